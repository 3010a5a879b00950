#pragma once

// Builders of the test broadcaster's requests from the message tables, a raw
// client that sends them and reads the replies, and the little-endian readers
// and writers the wire tests check offsets with. Test thread only.

#include "tools/broadcaster/broadcaster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/common/encryption.h"
#include "core/common/openssl_aes_encryption.h"
#include "core/common/openssl_dh_key_pair.h"
#include "core/common/time_utils.h"
#include "core/common/worker_thread.h"
#include "core/flow/pelk_network_source_helpers.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/network/UDPSendRecv.h"
#include "core/network/encrypted_control_packet.h"
#include "core/network/pull_messages.h"
#include "core/network/stream_info_messages.h"
#include "core/recovery/sequencer.h"
#include "tests/core/common/dtls_harness.h"
#include "tests/core/network/recording_handler.h"
#include "tests/core/network/wire_test_util.h"
#include "tests/support/loopback_broadcaster.h"
#include "tests/support/run_on_worker.h"
#include "tests/support/synthetic_ts.h"
#include "tests/support/test_seed.h"
#include "tests/support/udp_test_peer.h"
#include "tools/broadcaster/broadcaster_crypto.h"
#include "tools/broadcaster/progressive_stream.h"

namespace broadcaster_wire {

using bytes = std::vector<uint8_t>;
using pelk_test::udp_test_peer;
using udp = boost::asio::ip::udp;

constexpr uint32_t kMagic = 0xBF4A111E;

// Checked reads: a read past the message throws, so a short reply fails its
// test instead of reading as zeros.
inline uint32_t le32(const bytes& b, size_t at) { return static_cast<uint32_t>(wire_test::le(b, at, 4)); }
inline uint16_t le16(const bytes& b, size_t at) { return static_cast<uint16_t>(wire_test::le(b, at, 2)); }
inline void put32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_text(bytes& b, const bytes& t) {
  put16(b, static_cast<uint16_t>(t.size()));
  b.insert(b.end(), t.begin(), t.end());
}
inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The key exchange request, from the message table: header, key, version block.
inline bytes key_exchange_body(const bytes& public_key) {
  bytes b;
  put32(b, kMagic);
  put32(b, 0);
  put32(b, 212);
  put16(b, 30334);
  put_text(b, public_key);
  b.insert(b.end(), {8, 1, 11, 0});
  put32(b, 30334);
  const uint32_t length = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 4, &length, 4);
  return b;
}

// The pull request, from the message table; extension blocks appended as given.
inline bytes pull_body(const std::string& channel, const bytes& public_key, uint32_t time, uint8_t hop, uint32_t ssrc,
                const bytes& after = {}) {
  bytes b;
  put32(b, kMagic);
  put32(b, 0);
  put32(b, 210);
  put16(b, 30334);
  put32(b, 0x0A06);
  for (int i = 0; i < 128; ++i) b.push_back(i < 4 ? static_cast<uint8_t>('n') : 0);
  for (int i = 0; i < 128; ++i) b.push_back(i < 4 ? static_cast<uint8_t>('s') : 0);
  put32(b, time);
  b.push_back(hop);
  b.push_back(1 | 4);
  b.push_back(22);
  put32(b, 10);
  put32(b, 1000);
  b.push_back(0);
  put32(b, 0xFFFFFFFF);
  put32(b, 0xFFFFFFFF);
  put32(b, 0xFFFFFFFF);
  put_text(b, text(channel));
  put_text(b, public_key);
  put16(b, 40000);
  put32(b, ssrc);
  const uint32_t length = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 4, &length, 4);
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

// The older pull request: 404 bytes at fixed offsets.
inline bytes old_pull_body(const std::string& channel, uint32_t time) {
  bytes b(404, 0);
  auto at32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  at32(0, kMagic);
  at32(4, 404);
  at32(8, 101);
  at32(12, 2);
  at32(16, 5);
  at32(20, 1000);
  std::memcpy(b.data() + 184, channel.data(), std::min<size_t>(channel.size(), 64));
  at32(260, time);
  return b;
}

struct raw_client {
  udp_test_peer peer;
  udp::endpoint server;
  uint32_t counter = 0;

  explicit raw_client(const broadcaster& b) : server(boost::asio::ip::make_address(b.address()), b.port()) {}
  bytes request(const bytes& body, uint32_t ssrc, unsigned delivery_class = 1) {
    const bytes packet = udp_test_peer::control_packet(96, delivery_class, ++counter, ssrc, body);
    EXPECT_TRUE(peer.send_to(server, packet));
    return packet;
  }
  // Sends a request and waits for the first control reply; data packets
  // that come before it go to early.
  bool pull(const bytes& body, uint32_t ssrc, bytes& reply, std::vector<bytes>* early = nullptr) {
    request(body, ssrc);
    return control(reply, 2000, early);
  }
  // The next control packet (payload type 96 or 99); data packets seen meanwhile go to data.
  bool control(bytes& out, int timeout_ms = 2000, std::vector<bytes>* data = nullptr) {
    udp::endpoint from;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (!peer.receive(out, from, 100)) continue;
      const unsigned type = udp_test_peer::payload_type(out);
      if (type == 96 || type == 99) return true;
      if (data) data->push_back(out);
    }
    return false;
  }
  // Data-side packets (anything but control) until count arrived or time ran out.
  std::vector<bytes> packets(size_t count, int timeout_ms = 3000) {
    std::vector<bytes> out;
    udp::endpoint from;
    bytes d;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
      if (peer.receive(d, from, 50) && udp_test_peer::payload_type(d) != 96 && udp_test_peer::payload_type(d) != 99) {
        out.push_back(d);
      }
    }
    return out;
  }
};

inline broadcaster_config base_config(size_t ts_packets = 70) {
  return pelk_test::loopback_broadcaster(ts_packets, pelk_test::test_seed("broadcaster"));
}

inline bytes reply_body(const bytes& packet) { return bytes(packet.begin() + 12, packet.end()); }

}  // namespace broadcaster_wire
