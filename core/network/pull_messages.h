#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/pelk_guid.h"
#include "core/network/fec_info.h"
#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/qos_settings_block.h"
#include "core/network/reply_header.h"
#include "core/network/version_info.h"
#include "core/network/wire_fields.h"

// The session identifier of the pull and push messages: a zero-padded text
// in a 128-byte field.
using session_guid = pelk_guid<128, session_guid_t>;

// The key exchange and the pull request with their replies and the blocks
// appended to them. Plain records used on the connection's worker thread; no
// locks. Readers take the bytes received and follow the length rule (fields
// not covered keep their defaults); bufferize writes into space bytes and
// returns the length written, 0 when it does not fit; visit is the walk over
// the fields in wire order that both share.

// Key exchange request (type 212): the client's Diffie-Hellman public key and
// this system's version; 24 + key bytes long.
struct key_exchange_message : wire_message<key_exchange_message> {
  key_exchange_message();
  key_exchange_message(unsigned char const* bytes, size_t size) : key_exchange_message() {
    version = version_info();
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  std::vector<unsigned char> public_key;
  version_info version = version_info::current();
};

// Reply to the key exchange: the server's public key, the wrapped protocol
// key, the server's brand text and version.
struct key_exchange_reply : wire_message<key_exchange_reply, reply_header> {
  key_exchange_reply();
  key_exchange_reply(unsigned char const* bytes, size_t size) : key_exchange_reply() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  std::vector<unsigned char> public_key;
  std::vector<unsigned char> wrapped_key;
  std::string brand;
  version_info version;
};

// Flag bits of the pull request (byte 279).
enum : uint8_t {
  kPullAlwaysSet = 1,
  kPullProgressive = 2,  // a progressive download block follows the message
  kPullStartFlag = 4,
};

// Pull request (type 210; the stream sources reuse it as 211). Its length
// counts these fields only; the progressive download block (when flagged),
// the extension block and the playback block follow it in the datagram.
struct pull_message : wire_message<pull_message> {
  explicit pull_message(int type = V2_PULL_SOURCE_2);
  pull_message(unsigned char const* bytes, size_t size) : pull_message() { read(bytes, size); }
  void visit(wire_visitor& io);

  uint32_t application_type;  // 2566 from this system
  node_guid node;
  session_guid session;
  uint32_t request_time = 0;  // low 32 bits of the millisecond clock, echoed in the reply
  uint8_t redirect_hop = 1;
  uint8_t flags = kPullAlwaysSet;  // bit 0 is always written set
  qos_settings_block qos;          // 10, 10, 0, -1, -1, -1
  std::string channel;
  std::vector<unsigned char> public_key;
  uint16_t local_port = 0;
  uint32_t ssrc = 0;
};

// Progressive download block, 45 bytes.
struct progressive_download_info : wire_block<progressive_download_info> {
  progressive_download_info() = default;
  progressive_download_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  uint8_t kind = 1;  // 2 for a file transfer
  uint8_t seek_mode = 0;
  uint64_t start = 0;
  uint32_t cache_size = 0;
  uint16_t payload_size = 1420;
  uint64_t config_value = 0;
  uint64_t total = 0;
  // Written as total / payload_size rounded up (0 without a payload size);
  // a reader keeps the value received.
  uint32_t total_packets = 0;
  uint64_t range_end = 0;
};

// Option flags of the pull extension block.
enum : uint8_t {
  kPullExFecEnabled = 1,
  kPullExPlaybackFollows = 2,
  kPullExSendFlag = 4,
  kPullExClientFlag = 8,
};

// Pull extension block. The fixed fields take 64 bytes and the size byte
// cannot pass 255, so its five texts share 191 bytes; bufferize cuts them to
// fit (brand first, then the session id, the replace target, the second text
// and the first) so that the playback block stays where readers find it.
struct pull_message_ex : wire_block<pull_message_ex> {
  static constexpr size_t kFixedSize = 64;
  static constexpr size_t kTextRoom = 255 - kFixedSize;

  pull_message_ex() = default;
  pull_message_ex(unsigned char const* bytes, size_t size) {
    version = version_info();
    debuffer(bytes, size);
  }
  int bufferize(unsigned char* out, size_t space) const;
  void visit(wire_visitor& io);

  std::string text;  // sent empty
  fec_info fec;      // the enabled flag cleared at 1501 ms of latency or more
  uint8_t options = 0;
  std::string session_id;
  std::string second_text;
  std::string brand = "pelk";
  version_info version = version_info::current();
  uint32_t latency_mode = 2;  // pelk::latency_mode
  fec_info fec2;
  uint32_t replace_mode = 0;  // pelk::replace_mode of a pending replace
  std::string replace_target;
  uint32_t replace_exit_mode = 1;  // pelk::replace_exit_mode
  uint64_t config_value = 0;
};

// Playback block, 12 bytes.
struct playback_info : wire_block<playback_info> {
  playback_info() = default;
  playback_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  uint8_t seek_mode = 0;
  uint64_t start = 0;
  uint16_t packet_size = 1316;  // seven transport packets
};

// Flag bits of the pull reply (byte 26).
enum : uint8_t {
  kReplyStreamInfo = 1,  // the stream information follows the reply
  kReplyMulticast = 2,   // a multicast block follows
  kReplyStreamChange = 4,
  kReplyOldFec = 8,  // FEC type 'U' from servers of build 9200 on
};

// Reply to the pull request. Result 7 is followed by a redirect block, 12 by
// an adaptive block, 0 (with flag bit 0) by the stream information, each at
// the reply's first byte plus its declared length.
struct pull_reply : wire_message<pull_reply, reply_header> {
  static constexpr uint16_t kOldFecBuild = 9200;

  pull_reply();
  pull_reply(unsigned char const* bytes, size_t size) : pull_reply() { read(bytes, size); }
  void visit(wire_visitor& io);

  uint16_t build = 0;
  uint32_t ssrc = 0;
  uint32_t request_time = 0;  // echoed from the pull request
  uint8_t flags = 0;
  uint32_t max_latency = 0;  // ms
  std::vector<unsigned char> public_key;
  uint32_t application_type = 0;
  std::string text;
  uint8_t flag = 0;
  std::string brand;
  version_info version;
  uint8_t fec_type = 0;    // 'U', 'T' or 0 (none)
  qos_settings_block qos;  // started when 9 bytes of it are covered
  uint32_t reason = 0;     // a data_error for a refused pull
};

// Redirect block: the host to connect to instead. Its size byte counts the
// host, so hosts above 252 bytes cannot be written.
struct redirect_info : wire_block<redirect_info> {
  redirect_info() = default;
  explicit redirect_info(std::string h) : host(std::move(h)) {}
  redirect_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  std::string host;
};

// Adaptive block: the bitrates of the channel's adaptive set and what goes
// with them. Lists are taken whole or not at all.
struct adaptive_info : wire_block<adaptive_info> {
  adaptive_info() = default;
  adaptive_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  std::vector<uint32_t> bitrates;
  std::vector<uint32_t> values;
  uint8_t flag = 0;
  std::vector<std::string> names;
};
