#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "core/common/buffer_ptr.h"

// The handle of a server-role per-peer DTLS endpoint; the networks of this
// system run none, so it is always empty.
class DTLSHolder;

// Receives the datagrams of a UDP network that no registered handler takes
// (the listener's acceptor, a peer-to-peer link). Called on the network's
// thread (the connection's worker).
class UDPNetworkAcceptor {
 public:
  virtual ~UDPNetworkAcceptor() = default;

  // One datagram from `from`, its payload size already set to length.
  virtual void handleReceive(const boost::system::error_code& error, unsigned long length,
                             const buffer_ptr& datagram, unsigned socket_index,
                             boost::asio::ip::udp::endpoint from, std::optional<unsigned> tag,
                             std::shared_ptr<DTLSHolder> holder) = 0;
};
