#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"
#include "core/network/UDPSendRecv.h"

namespace pelk_test {

// A server link without a network: what the source sends is recorded (or
// only counted), and a test injects datagrams through handle_new_packet as
// if the network had received them. Same threading as the real link.
class fake_link : public UDPSendRecv {
 public:
  fake_link(boost::asio::io_context& io, bool mmt)
      : UDPSendRecv(io, nullptr, boost::asio::ip::udp::endpoint(), mmt, 0, true) {}

  bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool) override {
    if (!is_running() || !first) return false;
    ++sent_count;
    if (!record) {
      if (on_send) on_send(first);
      return true;
    }
    std::vector<uint8_t> datagram;
    for (const buffer_ptr* b : {&first, &second, &third}) {
      if (*b) datagram.insert(datagram.end(), b->data(), b->data() + b->payload_size());
    }
    sent.push_back(std::move(datagram));
    if (on_send) on_send(first);
    return true;
  }

  // Delivers one datagram to the link as received.
  bool inject(std::vector<uint8_t> const& bytes) {
    buffer_ptr b(new buffer_impl(static_cast<unsigned>(bytes.size() + 16), 0));
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    b.set_payload_size(static_cast<unsigned>(bytes.size()));
    return handle_new_packet(b);
  }

  // Whether the link reports a completed DTLS handshake.
  bool dtls_protected() const override { return dtls_complete; }

  bool record = true;
  bool dtls_complete = false;
  uint64_t sent_count = 0;
  std::vector<std::vector<uint8_t>> sent;
  std::function<void(buffer_ptr const&)> on_send;
};

}  // namespace pelk_test
