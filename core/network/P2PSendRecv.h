#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/network/UDPNetwork.h"
#include "core/network/UDPNetworkAcceptor.h"
#include "core/network/sendrecv_logic.h"

// The request/reply link (native flavour) to a peer whose endpoint can
// change. Installs itself as its network's acceptor, so it gets every
// datagram no registered handler takes, from any endpoint; a datagram that
// passes its ssrc filter (low 16 bits of the session's or the previous ssrc;
// everything while the ssrc is 0) makes its sender the endpoint, so replies
// and later messages go to whoever spoke last. Allows broadcast on the
// network's first socket, where there is one, so the endpoint may be a
// broadcast address. Sends on socket 0.
// Threads: the network calls it on its receive thread (the connection's
// worker), where setEndpoint and the sends also run; the endpoint sits
// behind a leaf mutex all the same. Always owned by a shared_ptr.
class P2PSendRecv : public sendrecv_logic, public UDPNetworkAcceptor {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  P2PSendRecv(boost::asio::io_context& io, std::shared_ptr<UDPNetwork> network, endpoint remote, bool serialise);
  ~P2PSendRecv() override;

  // The link starts with the two-argument form: this one does nothing.
  bool start(std::shared_ptr<sendrecv_handler> handler) override;
  // False when not running; otherwise also leaves the network without an acceptor.
  bool stop() override;
  bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool flag) override;

  // Starts the link and makes it the network's acceptor (displacing any
  // other). unregistered is not used.
  virtual bool start(std::shared_ptr<sendrecv_handler> handler, bool unregistered);
  virtual void getLocalEndpoint(unsigned short* port);
  virtual endpoint getEndpoint();
  // An IPv4-mapped address is given as IPv4.
  virtual void getEndpoint(boost::asio::ip::address* address, unsigned short* port);
  virtual void setEndpoint(boost::asio::ip::address address, unsigned short port);
  void handleReceive(const boost::system::error_code& error, unsigned long length, const buffer_ptr& datagram,
                     unsigned socket_index, endpoint from, std::optional<unsigned> tag,
                     std::shared_ptr<DTLSHolder> holder) override;
  // The network's first socket's descriptor; -1 without a network or socket.
  virtual int get_native_socket();
  virtual void disable_fast_send();

 private:
  std::shared_ptr<UDPNetworkAcceptor> as_acceptor();

  std::shared_ptr<UDPNetwork> network_;
  mutable std::mutex endpoint_mutex_;  // leaf: endpoint_
  endpoint endpoint_;
};
