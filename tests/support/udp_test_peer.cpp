/*
 * Implements the loopback UDP peer on a plain socket, with helpers that turn asio endpoints into
 * sockaddr structures and back. The constructor binds a loopback port the system picks, makes the
 * socket non-blocking, enlarges its receive buffer, asks for overflow drop counts, then reads the
 * bound port back. receive waits in poll, reads one datagram with recvmsg and keeps the drop count
 * the kernel attaches. The static helpers build and read the 12-byte native control header, whose
 * multi-byte fields are little-endian.
 */
#include "tests/support/udp_test_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pelk_test {

namespace {

// Fills out with the endpoint's address and port in network byte order and returns the length bind
// and sendto need; any address that is not IPv4 is written as IPv6 with its scope id.
socklen_t to_sockaddr(const boost::asio::ip::udp::endpoint& ep, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  if (ep.address().is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(ep.port());
    a->sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(ep.port());
  const auto bytes = ep.address().to_v6().to_bytes();
  std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
  a->sin6_scope_id = ep.address().to_v6().scope_id();
  return sizeof(sockaddr_in6);
}

// Any family but AF_INET6 is read as IPv4.
boost::asio::ip::udp::endpoint from_sockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&in);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
    return {boost::asio::ip::address_v6(bytes, a->sin6_scope_id), ntohs(a->sin6_port)};
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&in);
  return {boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), ntohs(a->sin_port)};
}

// Writes the low 16 bits little-endian; v must already reach at + 2. put16(v, 2, 0x0102) stores
// 0x02 then 0x01.
void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// 0x11223344 becomes 44 33 22 11.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  put16(v, at, x);
  put16(v, at + 2, x >> 16);
}

uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
  return static_cast<uint32_t>(v[at]) | static_cast<uint32_t>(v[at + 1]) << 8 |
         static_cast<uint32_t>(v[at + 2]) << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

}  // namespace

udp_test_peer::udp_test_peer(bool ipv6) : ipv6_(ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  // Port 0, so bind picks a free one, read back later through getsockname.
  const boost::asio::ip::udp::endpoint any(
      ipv6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
           : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
      0);
  sockaddr_storage addr;
  const socklen_t length = to_sockaddr(any, addr);
  // On failure fd_ goes back to -1, so ok() is false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Room for a whole test stream while a loaded machine keeps this thread
  // from reading (the system caps it), and a count of what overflowed.
  const int buffer = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
  socklen_t bound_length = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &bound_length);
  port_ = from_sockaddr(addr).port();
}

udp_test_peer::~udp_test_peer() {
  if (fd_ >= 0) ::close(fd_);
}

udp_test_peer::endpoint udp_test_peer::local_endpoint() const {
  return {ipv6_ ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
          port_};
}

bool udp_test_peer::send_to(const endpoint& to, const std::vector<uint8_t>& bytes) {
  sockaddr_storage addr;
  const socklen_t length = to_sockaddr(to, addr);
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), length);
  // A short or failed send counts once and is not retried.
  if (n != static_cast<ssize_t>(bytes.size())) {
    ++send_failures_;
    std::fprintf(stderr, "udp_test_peer: could not send %zu bytes to port %u\n", bytes.size(), to.port());
    return false;
  }
  return true;
}

bool udp_test_peer::receive(std::vector<uint8_t>& out, endpoint& from, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // Time-out or poll error: false, with out and from untouched.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  out.resize(65536);
  sockaddr_storage addr{};
  iovec io{out.data(), out.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr m{};
  m.msg_name = &addr;
  m.msg_namelen = sizeof(addr);
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(fd_, &m, 0);
  if (n < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      // The kernel's total so far, not a count since the last call; a datagram without this
      // message keeps the old value.
      std::memcpy(&overflow_drops_, CMSG_DATA(c), sizeof(uint32_t));
    }
  }
  out.resize(static_cast<size_t>(n));
  from = from_sockaddr(addr);
  return true;
}

std::vector<uint8_t> udp_test_peer::control_packet(unsigned payload_type, unsigned delivery_class, uint32_t counter,
                                                   uint32_t ssrc, const std::vector<uint8_t>& body) {
  // Bytes: 0 stays zero, 1 holds the payload type, 2-3 the class, 4-7 the counter without its top
  // bit, 8-11 the ssrc, all little-endian, then the body.
  std::vector<uint8_t> p(12 + body.size(), 0);
  p[1] = static_cast<uint8_t>(payload_type & 0x7F);
  put16(p, 2, delivery_class);
  put32(p, 4, counter & 0x7FFFFFFFu);
  put32(p, 8, ssrc);
  std::copy(body.begin(), body.end(), p.begin() + 12);
  return p;
}

std::vector<uint8_t> udp_test_peer::reply_to(const std::vector<uint8_t>& request, uint32_t ssrc,
                                             const std::vector<uint8_t>& body) {
  // A request of class 5 and counter 42 gets payload type 96, class 7 and counter 42.
  return control_packet(96, delivery_class(request) + 2, counter(request), ssrc, body);
}

unsigned udp_test_peer::payload_type(const std::vector<uint8_t>& p) { return p.size() < 2 ? 0 : p[1] & 0x7F; }

unsigned udp_test_peer::delivery_class(const std::vector<uint8_t>& p) {
  return p.size() < 4 ? 0 : static_cast<unsigned>(p[2] | p[3] << 8);
}

uint32_t udp_test_peer::counter(const std::vector<uint8_t>& p) {
  return p.size() < 8 ? 0 : get32(p, 4) & 0x7FFFFFFFu;
}

uint32_t udp_test_peer::ssrc(const std::vector<uint8_t>& p) { return p.size() < 12 ? 0 : get32(p, 8); }

udp_test_peer::endpoint udp_test_peer::bound_endpoint(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof(addr);
  // A default endpoint when getsockname fails.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return {};
  return from_sockaddr(addr);
}

}  // namespace pelk_test
