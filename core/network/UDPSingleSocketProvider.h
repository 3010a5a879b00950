#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/network/UDPSocketProvider.h"

// The socket provider of the UDP networks: one socket of its own, IPv6 with
// IPv6-only off where it can (IPv4 peers reach it too), else IPv4; buffer
// sizes, address reuse always off (see set_reuse_and_tos), type of service and hop
// limits set before the bind. Used from the network's thread; no lock.
class UDPSingleSocketProvider : public UDPSocketProvider {
 public:
  UDPSingleSocketProvider(boost::asio::io_context& io, bool blocking);
  ~UDPSingleSocketProvider() override;
  UDPSingleSocketProvider(const UDPSingleSocketProvider&) = delete;
  UDPSingleSocketProvider& operator=(const UDPSingleSocketProvider&) = delete;

  bool Create_socket(const char* remote_ip, unsigned short port, const char* local_ip, bool multicast,
                     unsigned short hops, int receive_buffer_size, bool, int send_buffer_size,
                     const std::string& device, unsigned char tos) override;
  boost::asio::ip::udp::socket& GetSocket(int* socket_number) override;
  boost::asio::ip::udp::socket& GetSocket(int socket_number) override;
  unsigned short getPort(int socket_number) override;
  void Close() override;
  int getCount() override { return 1; }
  void get_remote_ep(boost::asio::ip::udp::endpoint& out) override;

 private:
  // The steps of Create_socket, in order.
  void open_socket(boost::asio::ip::udp::endpoint& local_ep, const std::string& local_text,
                   const std::string& remote_text, const boost::asio::ip::address& remote_addr);
  void set_buffer_sizes(int send_buffer_size, int receive_buffer_size);
  void set_reuse_and_tos(unsigned char tos);
  bool bind_socket(const boost::asio::ip::udp::endpoint& local_ep);
  void set_hops(unsigned short hops, bool multicast);

  boost::asio::ip::udp::socket socket_;
  bool blocking_;
  boost::asio::ip::udp::endpoint bound_;
};
