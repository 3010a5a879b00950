#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/common/buffer_ptr.h"

// Puts the MPU payloads of one asset on the wire as big-endian MMTP packets
// (version 01, packet_id = the stream's ssrc). With AL-FEC each data packet
// is a source packet whose payload ends in its 4-byte SS_ID, and every block
// of source_symbols source packets is followed by repair_symbols repair
// packets (repair FEC payload ID, then the GF(2^8) repair symbol over the
// whole source packets zero-padded to the longest). SS_IDs count on past
// 65535 and a block may span that point. Repair packets keep the packet_id
// and take their own sequence numbers, so the data numbering has no holes.
// Test peer: plain state, used by one sending thread; no locks.
class mmtp_packetizer {
 public:
  static constexpr int kMpuType = 0;
  static constexpr int kGfdType = 1;
  static constexpr int kRepairType = 3;
  static constexpr size_t kHistory = 4096;

  struct options {
    uint16_t packet_id = 0;
    uint32_t first_sequence = 0;
    bool al_fec = false;
    uint32_t first_ss_id = 0;
    int source_symbols = 8;  // k of each block, 1..255
    int repair_symbols = 2;  // m of each block, k + m within the code's 256
  };

  explicit mmtp_packetizer(options const& opt);

  // Appends the packet of one MPU payload as mpu_packager makes it (a
  // leading byte that is not sent, the 8-byte MPU payload header, its
  // bytes), then the repair packets of the block it completes. False, nothing
  // appended, when the payload is shorter than its headers.
  bool mpu_packet(const buffer_ptr& payload, uint32_t timestamp, bool rap, std::vector<buffer_ptr>& out);
  // Appends the packet that marks the end of a stored stream, as a server
  // ends one: a generic-file-delivery packet with no data whose header has
  // the end-of-file flag (B); with AL-FEC a source packet like the others.
  void end_of_file_packet(uint32_t timestamp, std::vector<buffer_ptr>& out);
  // Appends the repair packets of an unfinished block (nothing without one).
  void flush(uint32_t timestamp, std::vector<buffer_ptr>& out);

  // Answers an ARQ request packet (signalling message 0x0207: a first MMTP
  // sequence number F and a mask whose bit 7 - (i & 7) of byte i >> 3 asks
  // for F + i): appends a copy of each named data packet still held (the last
  // kHistory sent), with the retransmission flag (bit 5 of byte 1) set, and
  // returns how many. 0 for anything that is not a whole request.
  // requested (when given): how many numbers the request named.
  size_t answer_arq_request(const unsigned char* p, size_t size, std::vector<buffer_ptr>& out,
                            size_t* requested = nullptr) const;

  uint32_t next_sequence() const { return sequence_; }
  uint32_t next_ss_id() const { return ss_id_; }

 private:
  // One data packet of the asset (type: MPU or file delivery) with body as
  // its payload, kept for retransmission and counted into the AL-FEC block.
  void data_packet(int type, const unsigned char* body, size_t size, uint32_t timestamp, bool rap,
                   std::vector<buffer_ptr>& out);
  void repair_block(uint32_t timestamp, std::vector<buffer_ptr>& out);

  options opt_;
  uint32_t sequence_;
  uint32_t repair_sequence_ = 0;
  uint32_t ss_id_;
  std::vector<buffer_ptr> block_;  // source packets of the open block
  std::deque<buffer_ptr> history_;  // the last data packets sent, oldest first
};
