#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace pelk_test {

// A UDP endpoint on loopback for transport tests: the far end of a link (a
// server that answers control requests, a sender of data packets). Plain
// POSIX socket, non-blocking; every wait is bounded by the caller's time-out.
// Deterministic: it answers exactly what the test tells it to, and keeps a
// count of datagrams it could not send or that overflowed its receive
// buffer. One thread.
class udp_test_peer {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  // Binds 127.0.0.1 (or ::1) on a port the system chooses.
  explicit udp_test_peer(bool ipv6 = false);
  ~udp_test_peer();
  udp_test_peer(const udp_test_peer&) = delete;
  udp_test_peer& operator=(const udp_test_peer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  unsigned short port() const { return port_; }
  endpoint local_endpoint() const;

  bool send_to(const endpoint& to, const std::vector<uint8_t>& bytes);
  // One datagram, waiting at most timeout_ms; false when none came.
  bool receive(std::vector<uint8_t>& out, endpoint& from, int timeout_ms);
  // Datagrams that send_to could not send.
  int send_failures() const { return send_failures_; }
  // Datagrams the system threw away because the receive buffer was full
  // (as of the last datagram received).
  uint32_t overflow_drops() const { return overflow_drops_; }

  // A native control packet: the 12-byte header (payload type, class,
  // counter, ssrc) and body.
  static std::vector<uint8_t> control_packet(unsigned payload_type, unsigned delivery_class, uint32_t counter,
                                             uint32_t ssrc, const std::vector<uint8_t>& body);
  // The plain answer to a plain native request: class + 2, the request's counter.
  static std::vector<uint8_t> reply_to(const std::vector<uint8_t>& request, uint32_t ssrc,
                                       const std::vector<uint8_t>& body);
  // Header fields of a received native packet (0 when too short).
  static unsigned payload_type(const std::vector<uint8_t>& p);
  static unsigned delivery_class(const std::vector<uint8_t>& p);
  static uint32_t counter(const std::vector<uint8_t>& p);
  static uint32_t ssrc(const std::vector<uint8_t>& p);
  // The address a socket is bound to (getsockname).
  static endpoint bound_endpoint(int fd);

 private:
  int fd_ = -1;
  bool ipv6_ = false;
  unsigned short port_ = 0;
  int send_failures_ = 0;
  uint32_t overflow_drops_ = 0;
};

}  // namespace pelk_test
