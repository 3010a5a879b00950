#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/network/data_error.h"
#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/recv_stats.h"
#include "core/network/reply_header.h"
#include "core/network/send_stats.h"
#include "core/network/wire_fields.h"

// The small control messages of a running connection: the keep-alive with the
// receiver's statistics and its reply with the peer's send statistics, and the
// one-shot notices and requests. Plain records, used on the connection's
// worker thread; no locks. Each has a reader from the bytes received (a
// field that the declared length or the bytes do not cover keeps its
// default), a bufferize from its base (wire_message or wire_block) and visit,
// the walk over its fields in wire order that both share.

// Keep-alive (type 200, 204 bytes): the receive statistics as they stand when
// it is prepared, the flow, the clock's first value and the last sequence
// released in order. Also sent with type 220 by a peer-to-peer link.
struct keepalive_message : wire_message<keepalive_message> {
  explicit keepalive_message(int type = V2_KEEP_ALIVE_2);
  keepalive_message(unsigned char const* bytes, size_t size) : keepalive_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  network_recv_stats network;
  arq_recv_stats arq;
  fec_recv_stats fec;
  uint8_t flow = 0;
  uint32_t clock = 0;      // clock_source::get
  uint32_t last_good = 0;  // last sequence the QoS filter released in order
};

// Bonded keep-alive (type 233): the body of the type-200 keep-alive just sent,
// then the link's client identifier text.
struct bonded_alt_keepalive_message : wire_message<bonded_alt_keepalive_message> {
  bonded_alt_keepalive_message();
  bonded_alt_keepalive_message(unsigned char const* bytes, size_t size)
      : bonded_alt_keepalive_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  keepalive_message keepalive;  // its header is not sent
  std::string client_id;
};

// Reads the network send statistics block at bytes; returns its size field,
// or 0 when it was not taken.
template <class T>
int read(unsigned char const* bytes, size_t size, T& out);
template <>
int read<network_send_stats>(unsigned char const* bytes, size_t size, network_send_stats& out);

// Reply to a keep-alive: the peer's network, ARQ and FEC send statistics and
// four single bytes. A reply that covers fewer than 60 bytes carries none.
struct keepalive_reply : wire_message<keepalive_reply, reply_header> {
  keepalive_reply();
  keepalive_reply(unsigned char const* bytes, size_t size) : keepalive_reply() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  network_send_stats network;
  arq_send_stats arq;
  fec_send_stats fec;
  uint8_t trailer[4] = {0, 0, 0, 0};
};

// Disconnect with reason (type 206, 18 bytes).
struct disconnect_message : wire_message<disconnect_message> {
  explicit disconnect_message(data_error reason = data_error_none);
  disconnect_message(unsigned char const* bytes, size_t size) : disconnect_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  uint32_t reason = data_error_none;  // a data_error code
};

// Seek request (type 205, 27 bytes).
struct seek_message : wire_message<seek_message> {
  seek_message();
  seek_message(uint8_t mode, uint64_t position, uint32_t ssrc);
  seek_message(unsigned char const* bytes, size_t size) : seek_message() { read(bytes, size); }
  void visit(wire_visitor& io);

  uint8_t mode = 0;       // pelk::seek_mode: 1 byte offset, 2 resume position, 3 percent x 100
  uint64_t position = 0;  // in the unit of the mode
  uint32_t ssrc = 0;      // the sender's ssrc from this request on
};

// Flag bits of the seek reply and the file information update: which blocks
// follow the message, at its first byte plus its declared length (the
// file-download block after the progressive one).
enum : uint8_t { kProgressiveFollows = 1, kFileDownloadFollows = 2 };

// Reply to a seek request.
struct seek_reply : wire_message<seek_reply, reply_header> {
  seek_reply();
  seek_reply(unsigned char const* bytes, size_t size) : seek_reply() { read(bytes, size); }
  void visit(wire_visitor& io);

  uint8_t flags = 0;
};

// File information update (type 209).
struct file_info_message : wire_message<file_info_message> {
  file_info_message();
  file_info_message(unsigned char const* bytes, size_t size) : file_info_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  uint8_t flags = 0;
};

// Bitrate request (type 207, 26 bytes): the bitrate as a u32 (0xFFFFFFFF when
// it does not fit) and in full. A reader given only the u32 keeps that.
struct bitrate_message : wire_message<bitrate_message> {
  explicit bitrate_message(uint64_t bitrate = 0);
  bitrate_message(unsigned char const* bytes, size_t size) : bitrate_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  uint64_t bitrate = 0;
};

// Stop-on-drop request (type 208, 18 bytes).
struct stop_on_drop_message : wire_message<stop_on_drop_message> {
  explicit stop_on_drop_message(unsigned value = 0);
  stop_on_drop_message(unsigned char const* bytes, size_t size) : stop_on_drop_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  uint32_t value = 0;
};

// Client limit update (type 243, 22 bytes).
struct client_limit_update : wire_message<client_limit_update> {
  explicit client_limit_update(long long limit = 0);
  client_limit_update(unsigned char const* bytes, size_t size) : client_limit_update() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  uint64_t limit = 0;
};

// Last packet of a transfer (type 240).
struct last_packet_message : wire_message<last_packet_message> {
  last_packet_message();
  last_packet_message(unsigned char const* bytes, size_t size) : last_packet_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  uint32_t seq = 0;
};

// Multicast block: group, port and source (empty for any-source multicast).
struct multicast_info : wire_block<multicast_info> {
  multicast_info() = default;
  multicast_info(unsigned char const* bytes, size_t size) { debuffer(bytes, size); }
  void visit(wire_visitor& io);

  std::string group;
  uint16_t port = 0;
  std::string source;
};

// Multicast configuration (type 242): a multicast block at byte 14, started
// when 20 bytes of the message are covered.
struct multicast_info_message : wire_message<multicast_info_message> {
  multicast_info_message();
  multicast_info_message(unsigned char const* bytes, size_t size) : multicast_info_message() {
    read(bytes, size);
  }
  void visit(wire_visitor& io);

  multicast_info info;
};

// Application payload (type 270), handed to the demultiplexed source.
struct custom_message : wire_message<custom_message> {
  custom_message();
  custom_message(unsigned char const* bytes, size_t size) : custom_message() { read(bytes, size); }
  void visit(wire_visitor& io);

  uint32_t value = 0;
  std::vector<unsigned char> payload;
  uint32_t index = 0xFFFFFFFF;  // multiplex index
};
