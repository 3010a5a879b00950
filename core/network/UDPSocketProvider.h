#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>

// Opens, configures, binds and closes the UDP socket behind one local port of
// a UDP network. Used from the network's thread only; no lock.
class UDPSocketProvider {
 public:
  virtual ~UDPSocketProvider() = default;

  // Opens, configures and binds the socket. A null text means the address is
  // not given. The seventh argument is not used. False on a parse or bind
  // failure; failed options are logged and set-up goes on.
  virtual bool Create_socket(const char* remote_ip, unsigned short port, const char* local_ip, bool multicast,
                             unsigned short hops, int receive_buffer_size, bool, int send_buffer_size,
                             const std::string& device, unsigned char tos) = 0;
  // The socket; writes 0 into socket_number when it is not null.
  virtual boost::asio::ip::udp::socket& GetSocket(int* socket_number) = 0;
  virtual boost::asio::ip::udp::socket& GetSocket(int socket_number) = 0;
  // The bound local port read from the system; 0 when that fails.
  virtual unsigned short getPort(int socket_number) = 0;
  // Shuts the socket down and closes it; harmless when already closed.
  virtual void Close() = 0;
  virtual int getCount() { return 1; }
  // The endpoint the socket was bound to as requested (default: out unchanged).
  virtual void get_remote_ep(boost::asio::ip::udp::endpoint& out) {}
};
