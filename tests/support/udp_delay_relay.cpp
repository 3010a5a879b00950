/*
 * Implements the delay relay: the constructor opens two non-blocking loopback sockets and starts a
 * thread in run(). Each pass of run() sends the queued datagrams now due, waits on both sockets
 * until the next due time or 5 ms at most, then drains both sockets and queues copies of what it
 * read with their due times. The destructor clears running_, which each pass checks, and joins the
 * thread before closing the sockets.
 */
#include "tests/support/udp_delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

namespace pelk_test {

namespace {

// Longest wait per pass, which also bounds how long the destructor waits for the loop to stop.
constexpr int64_t kIdleWaitUs = 5000;

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int loopback_socket(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd);
    return -1;
  }
  // Room for the datagrams of a delay's worth of a fast stream.
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

// Control messages carry payload type 96 (plain) or 99 (sealed); every
// other datagram is stream data.
bool is_data(const unsigned char* bytes, ssize_t n) {
  if (n < 2) return false;
  const unsigned type = bytes[1] & 0x7Fu;
  return type != 96 && type != 99;
}

struct pending {
  bool to_server = false;
  std::vector<unsigned char> bytes;
};

}  // namespace

udp_delay_relay::udp_delay_relay(const endpoint& server, int delay_ms)
    : udp_delay_relay(server, delay_ms, relay_impairment{}) {}

udp_delay_relay::udp_delay_relay(const endpoint& server, int delay_ms, const relay_impairment& impairment)
    : server_(server), delay_us_(int64_t{std::max(delay_ms, 0)} * 1000), impairment_(impairment) {
  front_ = loopback_socket(&port_);
  back_ = loopback_socket(nullptr);
  // Without both sockets no thread starts, and the destructor then joins nothing.
  if (!ok()) return;
  thread_ = std::thread([this] { run(); });
}

udp_delay_relay::~udp_delay_relay() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  if (front_ >= 0) ::close(front_);
  if (back_ >= 0) ::close(back_);
}

void udp_delay_relay::run() {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(server_.port());
  server.sin_addr.s_addr = htonl(server_.address().to_v4().to_uint());
  sockaddr_in client{};
  bool client_known = false;
  // Due time -> datagram; equal times keep their order of arrival.
  std::multimap<int64_t, pending> queue;
  // One generator per direction (0 towards the server, 1 towards the client).
  std::mt19937_64 random[2] = {std::mt19937_64(impairment_.seed), std::mt19937_64(impairment_.seed ^ 0x9E3779B97F4A7C15ULL)};
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // When a datagram of that direction is due; -1 when the path loses it.
  const auto due_after = [&](int direction) -> int64_t {
    std::mt19937_64& r = random[direction];
    if (impairment_.loss > 0 && chance(r) < impairment_.loss) {
      ++lost_;
      return -1;
    }
    int64_t extra = 0;
    if (impairment_.reorder > 0 && chance(r) < impairment_.reorder) {
      ++held_back_;
      // Uniform extra hold below reorder_ms: with 40 ms and a draw of 0.5 the datagram waits 20000
      // us more, so datagrams arriving within that time leave before it.
      extra = static_cast<int64_t>(chance(r) * std::max(impairment_.reorder_ms, 0) * 1000.0);
    }
    return steady_us() + delay_us_ + extra;
  };
  std::vector<unsigned char> buffer(65536);
  bool head_dropped = false;
  while (running_.load()) {
    const int64_t now = steady_us();
    // Datagrams for the client are taken off the queue uncounted while no client has been heard
    // from.
    while (!queue.empty() && queue.begin()->first <= now) {
      const pending& p = queue.begin()->second;
      if (p.to_server) {
        ::sendto(back_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        ++to_server_;
      } else if (client_known) {
        ::sendto(front_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
        ++to_client_;
      }
      queue.erase(queue.begin());
    }
    // A due time already past clamps to 0, so ppoll returns at once.
    const int64_t wait_us = queue.empty() ? kIdleWaitUs : std::min(kIdleWaitUs, queue.begin()->first - now);
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    const timespec wait{0, static_cast<long>(std::max<int64_t>(wait_us, 0)) * 1000};
    if (::ppoll(fds, 2, &wait, nullptr) <= 0) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // Reads until the non-blocking socket has nothing left; each datagram makes its sender the
      // client that answers go to.
      const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      client = from;
      client_known = true;
      // The head drop takes no draw from the generator and counts as lost.
      if (impairment_.drop_first_data_to_server && !head_dropped && is_data(buffer.data(), n)) {
        head_dropped = true;
        ++lost_;
        continue;
      }
      const int64_t due = due_after(0);
      if (due >= 0) queue.emplace(due, pending{true, {buffer.begin(), buffer.begin() + n}});
    }
    for (;;) {
      // Everything arriving on back_ is taken as the server's answer; its sender is not checked.
      const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      const int64_t due = due_after(1);
      if (due >= 0) queue.emplace(due, pending{false, {buffer.begin(), buffer.begin() + n}});
    }
  }
}

}  // namespace pelk_test
