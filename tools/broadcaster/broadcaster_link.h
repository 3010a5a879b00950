#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/network/UDPNetwork.h"
#include "core/network/UDPNetworkHandler.h"
#include "core/network/sendrecv_logic.h"

// The broadcaster's end of the request/reply link with one client: sends
// through the broadcaster's network to the client's endpoint and takes every
// datagram the network routes from it. Replies carry the ssrc of the request
// they answer (the client's link only keeps its own ssrc), and the server's
// own messages the session's ssrc, which the session sets before sending.
// Threads: the broadcaster's loop thread only. Always owned by a shared_ptr.
class broadcaster_link : public sendrecv_logic, public UDPNetworkHandler {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  broadcaster_link(boost::asio::io_context& io, std::shared_ptr<UDPNetwork> network, endpoint peer);

  bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool flag) override;
  bool handleReceive(const boost::system::error_code& error, unsigned long bytes, const buffer_ptr& packet,
                     bool receive_failed, std::optional<unsigned> tag) override;
  void heartbeat() override {}
  void on_send_failed() override {}
  void dtls_report_status(bool, const certificate_details&) override {}

  const endpoint& peer() const { return peer_; }

 private:
  std::shared_ptr<UDPNetwork> network_;
  endpoint peer_;
};
