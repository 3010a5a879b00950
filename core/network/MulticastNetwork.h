#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/network/UDPNetworkHandler.h"

// Receives a UDP stream on one port, from a multicast group (any-source, or
// source-specific with one sender) or as plain unicast, and hands every
// datagram to one UDPNetworkHandler (the pull client's server link) with the
// receiving session's ssrc stamped into the native header, so that packets
// a sender addressed to every receiver pass the link's ssrc filter. Keeps
// 100 reads outstanding per socket; a datagram longer than its buffer is
// dropped and counted, never handed on cut short. A source-specific socket
// that stays silent for 5 s is reopened by a 2.5 s heartbeat. Sends nothing.
// Threads: everything runs on the thread that runs the io_context (the
// connection's worker); no lock. Owned by a shared_ptr; every pending read
// and timer holds a reference, so the owner calls stop before letting go.
class MulticastNetwork : public std::enable_shared_from_this<MulticastNetwork> {
 public:
  static constexpr int kReadsPerSocket = 100;
  static constexpr int kSendBufferSize = 65536;
  static constexpr int kReceiveBufferSize = 2097152;
  static constexpr int kHeartbeatMs = 2500;
  static constexpr int64_t kSilenceMs = 5000;
  static constexpr unsigned kPoolessBufferSize = 1500;

  // pool may be null (each read then allocates 1500 bytes); each datagram is
  // placed headroom bytes into its buffer.
  MulticastNetwork(boost::asio::io_context& io, std::shared_ptr<UDPNetworkHandler> handler,
                   std::shared_ptr<chunked_buffer_pool> pool, uint32_t headroom);
  virtual ~MulticastNetwork();
  MulticastNetwork(const MulticastNetwork&) = delete;
  MulticastNetwork& operator=(const MulticastNetwork&) = delete;

  virtual void setHandler(std::shared_ptr<UDPNetworkHandler> handler);
  // 0: datagrams are handed on unchanged.
  virtual void set_ssrc(uint32_t ssrc);

  // group: multicast or unicast address, empty for unicast on local; source:
  // the sender of a source-specific group, empty for any-source; local: an
  // address, "localhost" or empty (wildcard). False when already started or
  // when the socket could not be opened, configured, joined and registered;
  // the receiver counts as started either way until stop.
  bool start(const std::string& group, uint16_t port, const std::string& source, const std::string& local,
             uint16_t hops, const std::string& interface_name, uint8_t tos);
  // Leaves the groups and closes every socket.
  void stop();

  bool is_stopped() const { return stopped_; }
  // The native descriptor of socket i; -1 when there is none (tests, diagnostics).
  int native_socket(size_t i) const;
  // Datagrams dropped because they did not fit the receive buffer.
  uint64_t oversize_dropped() const { return oversize_dropped_; }

 private:
  using socket_ptr = std::shared_ptr<boost::asio::ip::udp::socket>;

  // How a socket joined, kept for its leave.
  struct membership {
    bool joined = false;
    boost::asio::ip::address group;
    boost::asio::ip::address source;  // unspecified: any-source
    boost::asio::ip::address local;   // IPv4 interface address
    unsigned interface_index = 0;     // IPv6 interface
  };

  // What a socket is added with: the arguments of start.
  struct socket_settings {
    std::string group;
    uint16_t port = 0;
    std::string source;
    std::string local;
    uint16_t hops = 0;
    std::string interface_name;
    uint8_t tos = 0;
  };

  // The addresses a socket is opened, bound and joined with.
  struct socket_addresses {
    bool v6 = true;
    bool multicast = false;  // the group is a multicast address
    boost::asio::ip::address group;
    boost::asio::ip::address local;
  };

  // Opens, configures, binds and (for a multicast group) joins a socket, and
  // registers it as a new socket (number -1) or in slot number.
  bool add_socket(const socket_settings& settings, int number);
  // The steps of add_socket, in order; those returning bool fail the add.
  static bool resolve_addresses(const socket_settings& settings, socket_addresses& a);
  static bool open_socket(boost::asio::ip::udp::socket& s, bool v6);
  void set_socket_options(boost::asio::ip::udp::socket& s, uint8_t tos) const;
  static bool bind_socket(boost::asio::ip::udp::socket& s, const boost::asio::ip::udp::endpoint& ep);
  static bool join(boost::asio::ip::udp::socket& s, const socket_settings& settings, const socket_addresses& a,
                   unsigned interface_index, membership& m);
  static bool set_outbound_interface(boost::asio::ip::udp::socket& s, const socket_addresses& a,
                                     unsigned interface_index);
  static bool set_multicast_hops(boost::asio::ip::udp::socket& s, bool v6, uint16_t hops);
  size_t register_socket(const socket_ptr& s, const membership& m, int number);
  void leave(size_t i);
  void receive(size_t n);
  void handleReceive(const boost::system::error_code& ec, std::size_t length, const buffer_ptr& buffer, size_t n,
                     const socket_ptr& socket);
  void receive_restart(size_t n);
  void stop_socket(size_t i);
  void schedule_ssm_heartbeat();
  void ssm_heart_beat(const boost::system::error_code& ec);
  void stamp_ssrc(const buffer_ptr& buffer, size_t length) const;

  std::vector<int64_t> socket_health;
  bool stopped_ = true;
  uint32_t ssrc_ = 0;
  boost::asio::io_context& io_;
  std::shared_ptr<chunked_buffer_pool> pool_;
  std::vector<socket_ptr> m_multicast_sockets;
  std::vector<membership> memberships_;
  std::shared_ptr<UDPNetworkHandler> handler_;
  uint32_t headroom_;
  socket_settings settings_;  // as started; the heartbeat reopens sockets with them
  std::shared_ptr<boost::asio::steady_timer> heartbeat_timer_;
  uint64_t oversize_dropped_ = 0;
};
