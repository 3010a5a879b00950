#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/common/DTLSHandler.h"
#include "core/common/DTLS_interface.h"
#include "core/common/buffer_ptr.h"
#include "core/common/certificate_details.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/network/UDPNetworkAcceptor.h"
#include "core/network/UDPNetworkHandler.h"
#include "core/network/UDPSocketProvider.h"
#include "core/network/port_config.h"

// The base of a connection's UDP networks: the sockets (one provider per
// local port), the buffer pool, the single handler (the server link) of the
// client role, the acceptor of the server role, and the client role's DTLS
// endpoint towards the handler's peer. Sends up to three buffers as one
// datagram (one DTLS record once the handshake has completed), stops and
// closes its sockets, answers the port getters. The concrete networks open
// the sockets, receive, and register the handler and the acceptor.
//
// DTLS fails closed: once the handshake with the peer has failed for any
// reason but "the peer does not speak DTLS" (a refused certificate, a failed
// set-up, a handshake that failed or expired after the peer sent a DTLS
// record), nothing more is sent to or taken from the peer, and the link is
// told (true, details). A peer that answers in the clear before it ever sent
// a DTLS record turns DTLS off and the session goes on in the clear; so does
// one that never answers the handshake at all.
//
// Threads: everything runs on the connection's worker thread, except the
// set-up before the receive job exists. The handler, acceptor and DTLS
// endpoint references are swapped under a leaf mutex and used through strong
// copies. Always owned by a shared_ptr.
class UDPNetwork : public DTLS_interface, public std::enable_shared_from_this<UDPNetwork> {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;
  static constexpr int kDefaultReceiveBufferSize = 1048576;

  UDPNetwork(boost::asio::io_context& service, std::shared_ptr<chunked_buffer_pool> pool, bool blocking);
  ~UDPNetwork() override;
  UDPNetwork(const UDPNetwork&) = delete;
  UDPNetwork& operator=(const UDPNetwork&) = delete;

  // The port-list forms; each calls start(ports). A null text counts as empty.
  virtual bool start(const char* remote, unsigned short port, const char* local, const std::string& device,
                     unsigned char tos);
  virtual std::vector<bool> start(const char* remote, const std::vector<unsigned short>& ports, const char* local,
                                  const std::string& device, unsigned char tos);
  virtual std::vector<bool> start(const char* remote, const std::vector<std::pair<unsigned short, std::string>>& ports,
                                  unsigned char tos);
  // Opens one socket per record: one flag per record.
  virtual std::vector<bool> start(const std::vector<port_config>& ports) = 0;
  virtual void gogo() = 0;
  virtual void stop();
  virtual void addHandler(const endpoint& peer, std::shared_ptr<UDPNetworkHandler> handler) = 0;
  virtual void removeHandler(const endpoint& peer) = 0;
  virtual void setAcceptor(std::shared_ptr<UDPNetworkAcceptor> acceptor) = 0;
  // Gathers the present buffers into one datagram to `to` on socket
  // socket_index. True when sent, or when nothing could be sent because the
  // network is stopped or the socket is missing or closed; false on a send
  // error, and when DTLS has failed with the peer (nothing goes out).
  virtual bool send(const endpoint& to, unsigned socket_index, const buffer_ptr& first, const buffer_ptr& second,
                    const buffer_ptr& third);
  virtual bool simple_async_send(endpoint to, unsigned socket_index, const buffer_ptr& datagram, int offset) = 0;
  virtual unsigned short getPort(int socket_index);
  virtual std::string get_local_device(int index);
  virtual std::string get_local_interface(int index);
  virtual unsigned short get_local_port(int index);
  virtual void configure(unsigned short hops, bool multicast, unsigned char type_of_service);
  virtual std::shared_ptr<chunked_buffer_pool> get_recv_buffers();
  virtual bool disable_fast_send();
  // The certificate check of the next client DTLS endpoint.
  virtual void set_tls_certificate_verification(bool verify, const std::string& expected_host);
  // Client role: the DTLS endpoint, whatever peer; server role: empty.
  virtual std::shared_ptr<DTLSHandler> get_DTLS_handler(const endpoint& peer);
  virtual bool is_server();

  // The first provider's socket; a closed socket when there is none.
  boost::asio::ip::udp::socket& sock0();
  void set_receive_buffer_size(int bytes) { receive_buffer_size_ = bytes; }
  int get_receive_buffer_size() const { return receive_buffer_size_; }

  // Client DTLS towards peer: creates the endpoint (replacing and stopping
  // any earlier one) and sends the first handshake datagram.
  void setup_dtls_client_handler(const endpoint& peer);
  // The datagram to hand to the link, or an empty handle for none.
  buffer_ptr dtls_client_decrypt_if_needed(const buffer_ptr& datagram, const endpoint& from);
  // The same with the endpoint already at hand (dtls may be null).
  buffer_ptr dtls_decrypt(const std::shared_ptr<DTLSHandler>& dtls, const buffer_ptr& datagram, const endpoint& from);
  const certificate_details& query_dtls_certificate_description(const endpoint& peer);
  // The client DTLS handshake has completed and traffic is protected.
  bool dtls_secured();
  // The client DTLS has failed with the peer: traffic with it is blocked.
  bool dtls_failed() const { return dtls_failed_.load(); }

  // DTLS_interface
  void dtls_handshake_complete(const certificate_details& details) override;
  buffer_ptr dtls_allocate_buffer() override;
  void dtls_handshake_failed(dtls_error error, const certificate_details& details) override;
  bool dtls_send_packet(const buffer_ptr& datagram, const UDP_DTLS_interface_parameters& parameters) override;
  void dtls_state_unknown_expired(const UDP_DTLS_interface_parameters& parameters) override;
  boost::asio::io_context& dtls_get_io_service() override;

  static std::atomic<int64_t> m_active_objects;

 protected:
  std::shared_ptr<UDPNetworkHandler> load_handler() const;
  void store_handler(std::shared_ptr<UDPNetworkHandler> handler);
  std::shared_ptr<UDPNetworkAcceptor> load_acceptor() const;
  void store_acceptor(std::shared_ptr<UDPNetworkAcceptor> acceptor);
  std::shared_ptr<DTLSHandler> load_dtls() const;
  std::shared_ptr<DTLSHandler> exchange_dtls(std::shared_ptr<DTLSHandler> dtls);

  // The handler, acceptor and client DTLS endpoint as a receive loop sees
  // them. refresh_refs loads all three under the lock only when one of them
  // was replaced since the last load (otherwise it costs one atomic read),
  // so a datagram costs no lock; a loop drops its snapshot when it ends.
  struct refs_snapshot {
    bool loaded = false;
    uint64_t generation = 0;
    std::shared_ptr<UDPNetworkHandler> handler;
    std::shared_ptr<UDPNetworkAcceptor> acceptor;
    std::shared_ptr<DTLSHandler> dtls;
  };
  void refresh_refs(refs_snapshot& refs) const;
  // Ends the client DTLS after a failure other than "peer without DTLS".
  void fail_dtls(const certificate_details& details);
  const void* self_address() const { return static_cast<const void*>(this); }

  std::atomic<bool> finished_{true};
  std::shared_ptr<chunked_buffer_pool> pool_;
  boost::asio::io_context& io_;
  bool blocking_;
  bool multicast_ = false;
  unsigned short hops_ = 0;
  unsigned char type_of_service_ = 0;
  int receive_buffer_size_ = kDefaultReceiveBufferSize;
  std::vector<std::shared_ptr<UDPSocketProvider>> m_sockets;
  std::vector<port_config> ports_;
  bool verify_certificate_ = false;
  std::string expected_host_;

 private:
  mutable std::mutex refs_mutex_;  // leaf: the three references below
  std::atomic<uint64_t> refs_generation_{0};  // bumped under refs_mutex_ by every replacement
  std::shared_ptr<UDPNetworkAcceptor> acceptor_;
  std::shared_ptr<UDPNetworkHandler> handler_;
  std::shared_ptr<DTLSHandler> dtls_;
  std::atomic<bool> dtls_failed_{false};
  boost::asio::ip::udp::socket unopened_;
};
