#pragma once

#include <boost/asio/ip/udp.hpp>

#include "core/common/buffer_ptr.h"

// What a UDP acceptor asks for the reply to a new peer's first control
// request (the listener's acceptor front end implements it). Called on the
// acceptor's io thread, without the acceptor's lock held.
class UDPAcceptorHandler {
 public:
  // packet: the request, view at its 12-byte native header; encrypted is
  // false for every request passed on. Returns the reply: 12 bytes reserved
  // for the header, then the message, payload size covering both; an empty
  // buffer for none. Setting short_lived (false on entry) keeps the reply
  // 150 ms instead of 3 s.
  virtual buffer_ptr on_udp_acceptor_message(const buffer_ptr& packet, const boost::asio::ip::udp::endpoint& from,
                                             unsigned socket, bool encrypted, bool& short_lived) = 0;
  virtual ~UDPAcceptorHandler() = default;
};
