#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/asio/ip/udp.hpp>

namespace pelk_test {

// A UDP relay on loopback that delays every datagram by a fixed time in each
// direction, as a long network path between one client and one server would:
// the client sends to port(), the relay forwards to the server from a socket
// of its own, and the server's answers go back to the last client heard
// from. Datagrams keep their order; nothing is lost. Lets an end-to-end test
// put a round trip between a client and the test broadcaster that the
// broadcaster itself knows nothing of.
// Threads: one thread of its own forwards; construction, the accessors and
// destruction are the caller's. The counters are atomics; no lock.
class udp_delay_relay {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  // Relays to server (IPv4 loopback) with delay_ms each way.
  udp_delay_relay(const endpoint& server, int delay_ms);
  ~udp_delay_relay();
  udp_delay_relay(const udp_delay_relay&) = delete;
  udp_delay_relay& operator=(const udp_delay_relay&) = delete;

  bool ok() const { return front_ >= 0 && back_ >= 0; }
  // The port clients send to (127.0.0.1).
  uint16_t port() const { return port_; }
  uint64_t to_server() const { return to_server_.load(); }
  uint64_t to_client() const { return to_client_.load(); }

 private:
  void run();

  endpoint server_;
  int64_t delay_us_ = 0;
  int front_ = -1;  // faces the client
  int back_ = -1;   // faces the server
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> to_server_{0};
  std::atomic<uint64_t> to_client_{0};
  std::thread thread_;
};

}  // namespace pelk_test
