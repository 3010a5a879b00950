#pragma once

#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/common/buffer_ptr.h"

class UDPNetwork;

// What a listener's UDP acceptor front end hands the first control message
// of an endpoint that has no link yet (the push acceptor implements it).
// Called on the listener's worker thread, one datagram at a time.
class acceptors_interface_handler {
 public:
  // message: the whole datagram (12-byte packet header, then the message);
  // reply: a buffer to write the reply into after 12 bytes of room, its
  // payload size set to cover both. True: send reply; false: not handled.
  virtual bool on_udp_message(buffer_ptr const& message, buffer_ptr& reply, std::shared_ptr<UDPNetwork> network,
                              boost::asio::ip::udp::endpoint remote, unsigned socket_index, bool& short_lived,
                              std::vector<unsigned char> const& protocol_key) = 0;
  virtual ~acceptors_interface_handler() = default;
};
