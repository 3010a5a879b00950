#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/wire_fields.h"

// The stream information blocks a server sends after a pull reply and in a
// stream information update, the multiplex message and the RTMP output
// blocks. Plain records used on the connection's worker thread; no locks.
// Readers take the bytes received and follow the length rule (a block's
// fields within its size and the bytes at hand; fields not covered keep
// their defaults); bufferize writes into space bytes and returns the length
// written, 0 when it does not fit; visit is the shared walk over the fields.

// Stream information update (type 204). With bit 0 of its flags the block run
// begins at its first byte plus its declared length.
struct stream_message : wire_message<stream_message> {
  stream_message();
  stream_message(unsigned char const* bytes, size_t size) : stream_message() { read(bytes, size); }
  void visit(wire_visitor& io);

  bool has_stream_info() const { return (flags & 1) != 0; }

  uint8_t flags = 0;
};

// Flag bits of the stream description block.
enum : uint8_t {
  kInfoLive = 1,          // a live block follows
  kInfoProgressive = 2,   // a progressive block follows
  kInfoFileDownload = 4,  // a file-download block follows
  kInfoPayloadHeader = 8,  // the stream's packets carry the payload header
  kInfoProgressiveQueue = kInfoPayloadHeader,
};

// Stream description block with the wrapped stream key.
struct stream_info : wire_block<stream_info> {
  stream_info() = default;
  stream_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  // Decrypts the wrapped key with the session's protocol key into
  // stream_key. True when there is no key to unwrap or it was unwrapped;
  // false, with stream_key empty, when the protocol key or the vector does
  // not suit (the stream is then described without a key).
  bool unwrap_key(std::vector<unsigned char> const& protocol_key);

  uint8_t flags = 0;
  uint16_t packet_rate_16 = 0;     // older form of the maximum packet rate
  uint32_t bitrate_word = 0;       // 0xFFFFFFFF: packet rate x payload size
  uint32_t payload_size = 0;       // bytes per packet
  uint8_t stream_type = 0;         // bit 3 a download stream
  std::vector<unsigned char> key;  // wrapped; empty when not encrypted
  std::vector<unsigned char> iv;
  uint32_t max_packet_rate = 0;  // packets per second; the u16 when absent
  // Set only when the block carries the 32-bit packet rate.
  uint64_t bitrate = 0;
  std::vector<unsigned char> stream_key;  // unwrapped by unwrap_key
};

// Live block.
struct live_info : wire_block<live_info> {
  live_info() = default;
  live_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  bool has_next_seq() const { return (flags & 1) != 0; }

  uint16_t value = 0;
  uint8_t flags = 0;
  uint32_t next_seq = 0;  // the packet to expect next, when flag bit 0 is set
  uint64_t value64 = 0;
};

// Progressive block.
struct progressive_info : wire_block<progressive_info> {
  progressive_info() = default;
  progressive_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  uint32_t value = 0xFFFFFFFF;
  uint32_t value2 = 0;
};

// File-download block.
struct file_download_info : wire_block<file_download_info> {
  file_download_info() = default;
  file_download_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  uint64_t file_size = 0;
  uint32_t resume_seq = 0;  // the packet at which the transfer goes on
  uint32_t value = 0;
};

// Extended block of a stream information update.
struct stream_info_ex : wire_block<stream_info_ex> {
  stream_info_ex() = default;
  stream_info_ex(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  uint32_t value = 1;
};

// The block run: the description block, then the live, progressive and
// file-download blocks as its flags say, then, in an update from a sender
// above build 9932, the extended block; each at the previous block's start
// plus its size.
struct stream_info_run {
  static constexpr uint16_t kExtendedAfterBuild = 9932;

  // Reads the run from the size bytes at hand. with_extended: an update
  // whose sender's build is above 9932. False when the description block is
  // not there; a later block that is cut keeps its defaults and ends the run.
  bool debuffer(unsigned char const* bytes, size_t size, bool with_extended);
  // Writes the description and the blocks its flags name (and the extended
  // block when with_extended); the bytes written, 0 when they do not fit.
  int bufferize(unsigned char* out, size_t space, bool with_extended) const;

  stream_info info;
  live_info live;
  progressive_info progressive;
  file_download_info file_download;
  stream_info_ex extended;
  bool has_extended = false;
};

// Multiplex message (type 231): announces a stream multiplexed over the
// session; with flag bit 0 an RTMP output block follows at its first byte
// plus its declared length.
struct add_multiplexed_stream_message : wire_message<add_multiplexed_stream_message> {
  add_multiplexed_stream_message();
  add_multiplexed_stream_message(unsigned char const* bytes, size_t size)
      : add_multiplexed_stream_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  bool has_rtmp_out() const { return (flags & 1) != 0; }

  std::string name;
  uint32_t value = 0;
  uint8_t flags = 0;
};

// RTMP metadata block inside the RTMP output block.
struct rtmp_metadata {
  void visit(wire_visitor& io);

  uint16_t value_1 = 0;
  uint16_t value_2 = 0;
  uint32_t value_3 = 0;
  uint32_t value_4 = 0;
  uint32_t audio_sampling_rate = 0;
  uint8_t values[7] = {0, 0, 0, 0, 0, 0, 0};
  uint16_t value_16 = 0;  // the u8 at block byte 23 when the u16 is absent
  bool extended = false;  // the block's size is 27 or more (writers pad one byte)
};

// Reads the metadata block; returns its size field, 0 when it was not taken.
template <class T>
int read(unsigned char const* bytes, size_t size, T& out);
template <>
int read<rtmp_metadata>(unsigned char const* bytes, size_t size, rtmp_metadata& out);

// RTMP output block, after a multiplex message or a push message; its size
// field is two bytes.
struct rtmp_out_info : wire_block<rtmp_out_info, 2> {
  rtmp_out_info() = default;
  rtmp_out_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  std::string stream_name;
  std::string text_2;
  std::string text_3;
  std::string text_4;
  uint32_t value_6 = 0;
  uint8_t value_v = 255;
  uint8_t value_8 = 5;
  rtmp_metadata metadata;  // read when the block covers 24 bytes of it
  std::string text_5;
  uint8_t flags = 0;
  uint32_t value_12 = 1000;  // value_v when that was read
};
