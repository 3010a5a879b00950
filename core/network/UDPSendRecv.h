#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/network/UDPNetwork.h"
#include "core/network/UDPNetworkHandler.h"
#include "core/network/sendrecv_logic.h"

// The request/reply link bound to one remote endpoint of a UDP network (the
// server link). Registers with the network as its endpoint's handler, keeps
// only datagrams whose ssrc (low 16 bits; MMTP packet_id but its two lowest
// bits) is the session's or the previous one, sends on one chosen socket,
// and keeps and forwards the DTLS outcome the network reports.
// Threads: the network calls it on its receive thread (the connection's
// worker); the endpoint is read and written there without a lock. No lock of
// its own beyond those of sendrecv_logic. Always owned by a shared_ptr.
class UDPSendRecv : public sendrecv_logic, public UDPNetworkHandler {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  UDPSendRecv(boost::asio::io_context& io, std::shared_ptr<UDPNetwork> network, endpoint remote, bool mmt,
              unsigned socket_index, bool serialise);
  ~UDPSendRecv() override;

  // A server link starts with the two-argument form: this one does nothing.
  bool start(std::shared_ptr<sendrecv_handler> handler) override;
  bool stop() override;
  // True while the network's DTLS with the peer has completed and the last
  // status said the server uses DTLS.
  bool dtls_protected() const override;
  certificate_details const& dtls_certificate_description() const override;
  bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool flag) override;

  // Starts the link and, unless unregistered, registers it for its endpoint.
  virtual bool start(std::shared_ptr<sendrecv_handler> handler, bool unregistered);
  virtual void getLocalEndpoint(unsigned short* port);
  // An IPv4-mapped address is given as IPv4.
  virtual void getEndpoint(boost::asio::ip::address* address, unsigned short* port);
  // Moves the registration to (address, port).
  virtual void setEndpoint(boost::asio::ip::address address, unsigned short port);
  bool handleReceive(const boost::system::error_code& error, unsigned long bytes, const buffer_ptr& packet,
                     bool receive_failed, std::optional<unsigned> tag) override;
  void on_send_failed() override;
  void heartbeat() override;
  void dtls_report_status(bool server_is_dtls, const certificate_details& details) override;
  // The network's first socket's descriptor; -1 without a network or socket.
  virtual int get_native_socket();
  virtual endpoint getEndpoint();
  virtual void disable_fast_send();

  static std::atomic<int64_t> m_active_objects;

 private:
  std::shared_ptr<UDPNetworkHandler> as_handler();
  // The ssrc filter; ssrc_seen receives the packet's ssrc for the log.
  bool accepted(const unsigned char* p, size_t size, bool& mmt, uint32_t& ssrc_seen);

  std::shared_ptr<UDPNetwork> network_;
  endpoint endpoint_;
  unsigned socket_index_;
  std::atomic<bool> server_is_dtls_{false};
  std::optional<certificate_details> details_;
};
