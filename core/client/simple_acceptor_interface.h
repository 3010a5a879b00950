#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/common/worker_thread.h"
#include "core/network/UDPAcceptor.h"
#include "core/network/UDPAcceptorHandler.h"
#include "core/network/UDPNetwork.h"
#include "core/network/custom_io_params.h"
#include "core/flow/acceptors_interface_handler.h"

// The listener's acceptor front end: opens the listening UDP end points,
// checks the control-message magic of every first datagram from an unknown
// peer and hands it to its handler (the push acceptor); answers a bad magic
// or a message nobody handled with the 28-byte error reply.
// Threads: start and stop on the caller's thread (the connection object's,
// or the worker for a teardown); from the network's start on, every message
// arrives on the handle's worker thread. No lock: the handler is set before
// start and cleared by stop, both before and after the network delivers.
// Always owned by a shared_ptr (the UDP acceptor holds it weakly).
class simple_acceptor_interface : public UDPAcceptorHandler,
                                  public std::enable_shared_from_this<simple_acceptor_interface> {
 public:
  using end_point = std::pair<uint16_t, std::string>;  // (port, local address)

  static constexpr uint32_t kMagic = 0xBF4A111E;
  static constexpr uint32_t kMagicAlternative = 0xBF4A111F;
  static constexpr unsigned kPacketHeader = 12;
  static constexpr unsigned kErrorReplySize = 28;  // packet header and reply header
  static constexpr unsigned kReplyBufferSize = 1500;
  static constexpr unsigned char kTypeOfService = 0;

  simple_acceptor_interface(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool);
  ~simple_acceptor_interface() override;
  simple_acceptor_interface(const simple_acceptor_interface&) = delete;
  simple_acceptor_interface& operator=(const simple_acceptor_interface&) = delete;

  // Refused once started or when a handler is already set.
  bool set_handler(acceptors_interface_handler* handler);
  // Opens the end points (a UDPNetworkExternal when custom I/O is given, a
  // UDPNetworkSimple otherwise) and starts accepting; false when any end
  // point could not be opened. An empty list starts nothing and is true.
  bool start(std::vector<end_point> const& end_points, std::shared_ptr<custom_io_params> const& custom_io);
  // Forgets the handler, stops the UDP acceptor and the network; true.
  bool stop();

  // UDPAcceptorHandler
  buffer_ptr on_udp_acceptor_message(const buffer_ptr& request, const boost::asio::ip::udp::endpoint& from,
                                     unsigned socket, bool encrypted, bool& short_lived) override;

  bool started() const { return m_started; }
  // The local port of an opened end point (0 when there is none).
  unsigned short port(int socket_index) const;

 private:
  // Writes the error reply (result, the request's type echoed) into reply.
  static buffer_ptr error_reply(buffer_ptr reply, uint32_t type, uint32_t result);

  worker_thread& m_worker;
  std::shared_ptr<chunked_buffer_pool> m_pool;
  bool m_started = false;
  acceptors_interface_handler* m_handler = nullptr;
  std::shared_ptr<UDPNetwork> m_network;
  std::shared_ptr<UDPAcceptor> m_acceptor;
};
