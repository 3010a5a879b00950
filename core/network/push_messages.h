#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/network/fec_info.h"
#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/pull_messages.h"
#include "core/network/qos_settings_block.h"
#include "core/network/reply_header.h"
#include "core/network/version_info.h"
#include "core/network/wire_fields.h"

// The messages of a pushed stream and of a peer-to-peer target. Plain
// records used on the connection's worker thread; no locks. Readers take the
// bytes received and follow the length rule (fields not covered keep their
// defaults); bufferize writes into space bytes and returns the length
// written, 0 when it does not fit; visit is the shared walk over the fields.

// Push message (type 202, also read for 217, 218, 223 and 224). A stream
// description block and a live block follow it at its first byte plus its
// declared length, and, with flag bit 0 of flags2, an RTMP output block.
struct push_message : wire_message<push_message> {
  explicit push_message(int type = V2_PUSH);
  push_message(unsigned char const* bytes, size_t size) : push_message() { read(bytes, size); }
  void visit(wire_visitor& io);

  bool has_rtmp_out() const { return (flags2 & 1) != 0; }

  uint32_t application_type = 0;
  node_guid node;
  session_guid session;
  uint8_t flags = 0;       // four options of the pusher
  qos_settings_block qos;  // started when the message covers 284 bytes
  std::string stream_name;
  std::vector<unsigned char> public_key;
  uint16_t p2p_port = 0;
  std::string text;
  uint32_t latency_mode = 0;
  uint8_t flags2 = 0;  // bit 0 RTMP block, bit 1 16-bit ssrc, bit 2 pusher's own ssrc
  fec_info fec;        // started when 9 bytes of it are covered
  std::string brand;
  uint32_t multiplex_count = 0;
  version_info version;
};

// Reply to a push message. Pushers of build 9933 or more get the extended
// part. A redirect block (result 7) or a peer-to-peer target block (byte 150
// set) follows at the reply's first byte plus its declared length.
struct push_reply : wire_message<push_reply, reply_header> {
  static constexpr uint16_t kExtendedFromBuild = 9933;

  // A reply of type 202 with this system's build, version and brand.
  push_reply();
  push_reply(unsigned char const* bytes, size_t size) : push_reply() {
    build = 0;
    version = version_info();
    read(bytes, size);
  }
  int bufferize(unsigned char* out, size_t space, bool extended) const;
  void visit(wire_visitor& io);

  uint16_t build = 0;
  node_guid node;
  uint32_t ssrc = 0;
  uint8_t p2p = 0;  // 1: a peer-to-peer target block follows
  std::vector<unsigned char> public_key;
  // extended part
  std::string text;
  uint8_t flag = 0;
  uint32_t application_type = 2566;
  fec_info fec;  // the FEC the acceptor grants
  std::string brand = "pelk";
  version_info version;
  qos_settings_block qos;  // 10, maximum latency, 0, -1, -1, -1

 private:
  bool write_extended_ = true;  // consulted by visit while writing
};

// Peer-to-peer target block; the extended form has one more byte.
struct p2p_target : wire_block<p2p_target> {
  p2p_target() = default;
  p2p_target(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  int bufferize(unsigned char* out, size_t space, bool extended) const;
  void visit(wire_visitor& io);

  uint16_t port = 0;
  std::string address;
  uint32_t ssrc = 0;
  uint32_t value = 0;
  uint8_t value8 = 0;
  uint8_t extra = 0;       // extended form only
  bool has_extra = false;  // read: the block held it; visit writes it when set
};

// Flag bits of the peer-to-peer message.
enum : uint8_t { kP2pOldFec = 1, kP2pSamePort = 2 };

// Peer-to-peer message (type 203): a peer that sends the stream directly.
struct p2p_message : wire_message<p2p_message> {
  p2p_message();
  p2p_message(unsigned char const* bytes, size_t size) : p2p_message() { read(bytes, size); }
  void debuffer(unsigned char const* bytes, size_t size);
  int bufferize(unsigned char* out, size_t space, bool extended) const;
  void visit(wire_visitor& io);

  uint16_t port = 0;
  std::string host;
  uint32_t value = 0;
  uint32_t max_latency = 0;  // ms
  uint8_t flags = 0;
  uint16_t remote_port = 0;  // used when the same-port flag is set
  uint8_t fec_type = 0;      // 'U' when flag bit 0 is set, unless the letter says otherwise
  fec_info fec;

 private:
  bool write_extended_ = true;  // consulted by visit while writing
};
