#pragma once

#include <cstdint>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "tools/broadcaster/broadcaster_config.h"

// The data side of a progressive download: the served file cut into packets
// of unit bytes (packet n holds bytes n x unit on), numbered by the 32-bit
// progressive sequence (payload type 97), sent from a start offset after a
// seek (its first packet then holds only the bytes from the offset on).
// Every packet made is kept; a retransmission goes out as an ARQ answer
// (payload type 88), or as a late progressive packet (type 98) when the
// client has already passed its number. A file transfer carries the
// two-byte transfer header (seek generation, end of file; then the flow
// byte, bit 0 the end of file again for the receive chain); a progressive stream the payload header in its progressive form (key frame, end of file, stream index).
// Used by one session on the broadcaster's loop thread; no locks.
class progressive_stream {
 public:
  static constexpr unsigned kHeaderBytes = 12;
  static constexpr unsigned char kType = 97;
  static constexpr unsigned char kLateType = 98;
  static constexpr unsigned char kAnswerType = 88;

  // generation: the seek generation (server seeks so far, mod 4) a file
  // transfer's packets carry; stream_index: the index a progressive
  // stream's packets carry (0 to 3).
  progressive_stream(const broadcaster_config& config, uint32_t ssrc, uint64_t start_offset, unsigned generation,
                     unsigned stream_index);

  uint64_t first_index() const { return first_index_; }
  uint64_t packet_count() const { return count_; }
  bool done(uint64_t index) const { return index >= count_; }
  // Packet `index` as first sent, stamped with the 31-bit 90 kHz time ts.
  // Empty past the end, and once the served file no longer holds its bytes
  // (source_lost()).
  buffer_ptr make_packet(uint64_t index, uint32_t ts);
  // The served file became shorter while it was served: nothing more can be sent.
  bool source_lost() const { return source_lost_; }
  // The kept packet with this sequence number as an answer, or as a late
  // progressive packet; empty when it was not sent.
  buffer_ptr retransmission(uint32_t sequence, bool late) const;

  // Writes the 32-bit progressive sequence into a native packet header.
  static void set_sequence(unsigned char* packet, uint32_t sequence);
  // The byte offset a percentage seek (percent x 100) of a transport stream
  // goes to: the start of the last key frame (a video PES whose packet has
  // the random-access flag) whose PTS lies at or before that share of the
  // duration from the first video PTS; 0 when there is none.
  static uint64_t offset_of_percentage(const broadcaster_config& config, uint32_t duration_s, uint64_t position);

 private:
  const broadcaster_config& config_;
  uint32_t ssrc_;
  uint64_t start_;
  unsigned generation_;
  unsigned stream_index_;
  uint64_t first_index_ = 0;
  uint64_t count_ = 0;
  std::vector<buffer_ptr> sent_;  // by index - first_index_
  bool source_lost_ = false;
};
