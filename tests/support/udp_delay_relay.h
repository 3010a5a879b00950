#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/asio/ip/udp.hpp>

namespace pelk_test {

// What the relay's path does to the datagrams of each direction besides the
// delay: each is lost with probability loss, or else held back with
// probability reorder by up to reorder_ms more, so that later ones overtake
// it. Each direction has its own generator from seed (printed by the test).
struct relay_impairment {
  double loss = 0.0;
  double reorder = 0.0;
  int reorder_ms = 0;
  uint64_t seed = 1;
  // The first data datagram towards the server (the first that is not a
  // control message) is lost, whatever the draw: a certain loss at the
  // stream's head.
  bool drop_first_data_to_server = false;
};

// A UDP relay on loopback that delays every datagram by a fixed time in each
// direction, as a long network path between one client and one server would:
// the client sends to port(), the relay forwards to the server from a socket
// of its own, and the server's answers go back to the last client heard
// from. Without an impairment datagrams keep their order and nothing is
// lost; with one, the path loses and reorders datagrams of both directions,
// control messages and data alike. Lets an end-to-end test put a path
// between a client and the test broadcaster that the broadcaster itself
// knows nothing of.
// Threads: one thread of its own forwards; construction, the accessors and
// destruction are the caller's. The counters are atomics; no lock.
class udp_delay_relay {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  // Relays to server (IPv4 loopback) with delay_ms each way.
  udp_delay_relay(const endpoint& server, int delay_ms);
  // The same through a path that loses and reorders.
  udp_delay_relay(const endpoint& server, int delay_ms, const relay_impairment& impairment);
  ~udp_delay_relay();
  udp_delay_relay(const udp_delay_relay&) = delete;
  udp_delay_relay& operator=(const udp_delay_relay&) = delete;

  bool ok() const { return front_ >= 0 && back_ >= 0; }
  // The port clients send to (127.0.0.1).
  uint16_t port() const { return port_; }
  uint64_t to_server() const { return to_server_.load(); }
  uint64_t to_client() const { return to_client_.load(); }
  uint64_t lost() const { return lost_.load(); }          // both directions
  uint64_t held_back() const { return held_back_.load(); }  // both directions

 private:
  void run();

  endpoint server_;
  int64_t delay_us_ = 0;
  relay_impairment impairment_;
  int front_ = -1;  // faces the client
  int back_ = -1;   // faces the server
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> to_server_{0};
  std::atomic<uint64_t> to_client_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> held_back_{0};
  std::thread thread_;
};

}  // namespace pelk_test
