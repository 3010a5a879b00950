#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "tools/broadcaster/broadcaster_config.h"

// The data side of one served stream: cuts the transport stream into
// payloads of seven 188-byte packets, makes each data packet (the 12-byte
// native header, the payload header, optionally the AES-CTR encrypted
// payload), groups the packets into FEC blocks and makes their FEC packets,
// and keeps a history of sent packets from which retransmissions are made.
// Used by one session on the broadcaster's loop thread; no locks.
class broadcaster_stream {
 public:
  static constexpr unsigned kPayloadBytes = 1316;
  static constexpr unsigned kHeaderBytes = 12;

  // new_headers: payload types 112/113 (16-bit ssrc) instead of 86/88.
  // A non-empty stream key encrypts the payloads; fec_type 'T', 'U' or 0
  // (none) as announced to this client.
  broadcaster_stream(const broadcaster_config& config, uint32_t ssrc, bool new_headers,
                     std::vector<unsigned char> stream_key, unsigned char fec_type);

  // Data packets in the stream; 0 for an endless (looped) one.
  uint64_t packet_count() const { return config_.loop ? 0 : chunks_; }
  bool done(uint64_t index) const { return !config_.loop && index >= chunks_; }
  uint16_t sequence_of(uint64_t index) const {
    return static_cast<uint16_t>(config_.first_sequence + index);
  }
  // Packet `index` as first sent, stamped with the 31-bit 90 kHz time ts;
  // kept in the history. Empty past the end of a stream that does not loop,
  // and once the stream's file no longer holds its bytes (source_lost()).
  buffer_ptr make_packet(uint64_t index, uint32_t ts);
  // The stream's file became shorter while it was served: nothing more can be sent.
  bool source_lost() const { return source_lost_; }
  // The FEC packets to send after packet `index`: empty unless it closes a
  // block (every fec_block packets, and the last packet of the stream).
  std::vector<buffer_ptr> fec_after(uint64_t index);
  // A retransmission of the kept packet with this sequence number (payload
  // type 88 or 113, byte 1 bit 7 kept); empty when it is not kept. index
  // receives the packet's index.
  buffer_ptr retransmission(uint16_t sequence, uint64_t& index) const;
  // FEC packets per block.
  int fec_count() const { return fec_count_; }
  unsigned fec_block_of(uint64_t index) const { return static_cast<unsigned>(index / block_size()) & 1023; }
  size_t history_size() const { return history_limit_; }
  const std::vector<unsigned char>& stream_key() const { return stream_key_; }
  // A 188-byte packet in ts[0, size) has the random-access flag set.
  static bool random_access(const unsigned char* ts, size_t size);
  // The transport-stream bytes of packet `index` (what a client must
  // deliver); empty when the stream's file no longer holds them.
  std::vector<unsigned char> payload_of(uint64_t index) const;
  // Bytes at the start of a stream that not_transport_stream_at() checks.
  static constexpr size_t kCheckedBytes = 188 * 8;
  // Where bytes stop being a transport stream (a 0x47 sync byte every 188
  // bytes over the first kCheckedBytes; a last packet may be cut short); -1
  // when they are one. The check of a file before it is served or pushed.
  static int64_t not_transport_stream_at(std::span<const unsigned char> head);

 private:
  uint64_t block_size() const { return static_cast<uint64_t>(config_.fec_block > 0 ? config_.fec_block : 1); }

  const broadcaster_config& config_;
  uint32_t ssrc_;
  bool new_headers_;
  std::vector<unsigned char> stream_key_;
  unsigned char fec_type_;
  uint64_t chunks_ = 0;
  int fec_count_ = 0;
  size_t history_limit_ = 0;
  std::vector<buffer_ptr> history_;          // by sequence number
  std::vector<uint64_t> history_index_;      // the index of each kept packet
  uint64_t newest_ = 0;                       // highest index made
  std::vector<buffer_ptr> block_;            // the current FEC block's packets
  bool source_lost_ = false;
};
