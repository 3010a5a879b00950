// The multicast receiver: address handling and ssrc stamping on loopback,
// then any-source and source-specific reception, restarts and leaves inside
// a network namespace that the test makes for itself (root and iproute2
// needed; otherwise those tests report themselves skipped).
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/network/MulticastNetwork.h"
#include "tests/core/network/recording_handler.h"
#include "tests/core/network/transport_recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_test_peer.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using pelk_test::bytes_of;
using pelk_test::recording_network_handler;
using pelk_test::udp_test_peer;
using bytes = std::vector<uint8_t>;

// Local endpoint of the receiver's socket 0; tests use it both to aim datagrams and to check where
// start bound.
udp::endpoint bound(const MulticastNetwork& m) { return udp_test_peer::bound_endpoint(m.native_socket(0)); }

// Polls io until done() holds, at most timeout_ms.
bool poll_until(boost::asio::io_context& io, const std::function<bool()>& done, int timeout_ms) {
  // The deadline is checked before each round, so a false result comes after roughly timeout_ms
  // plus one poll.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // poll leaves the context stopped once it runs out of ready work; without restart, later
    // rounds would run no handlers at all.
    io.restart();
    io.poll();
    // The short sleep gives the kernel time to deliver without the loop spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(MulticastNetwork, address_settings) {
  struct Case {
    const char* group;
    const char* source;
    const char* local;
    bool ok;
    const char* bound;     // address of the bound socket when ok
    const char* log_text;  // when it fails
  };
  // An empty group means unicast, and the bound address follows the local address, with the IPv6
  // wildcard when local is empty. A failing case is matched by a substring of its log line, so the
  // last case checks only that the message names the multicast source.
  const Case kCases[] = {
      {"", "", "", true, "::", nullptr},                  // unicast on the IPv6 wildcard
      {"", "", "LocalHost", true, "::1", nullptr},        // "localhost" in any case: loopback
      {"", "", "127.0.0.1", true, "127.0.0.1", nullptr},  // the family follows the local address
      {"10.0.0.5", "", "", true, "0.0.0.0", nullptr},     // a unicast group: bound to local, no join
      {"10.0.0.5", "", "localhost", true, "127.0.0.1", nullptr},
      {"239.1.2.3", "", "::1", false, nullptr, "MulticastNetwork::start - conflicting address settings 239.1.2.3@::1"},
      {"239.1.2.3", "", "localhostx", false, nullptr, "MulticastNetwork::start - bad local ip provided (localhostx)"},
      {"239.1.2.300", "", "", false, nullptr, "MulticastNetwork::start - bad multicast address provided"},
      {"232.1.1.1", "::1", "", false, nullptr, "source address family does not match the group"},
      {"232.1.1.1", "nope", "", false, nullptr, "(multicast source)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.group) + " # " + c.source + " @ " + c.local);
    // Captures log output for the duration of the case so that the failure and "already" messages
    // can be searched.
    pelk_test::log_capture logs(1);
    boost::asio::io_context io;
    auto handler = std::make_shared<recording_network_handler>();
    auto m = std::make_shared<MulticastNetwork>(io, handler, nullptr, 0);
    EXPECT_EQ(m->start(c.group, 0, c.source, c.local, 1, "", 0), c.ok);
    if (c.ok) {
      EXPECT_EQ(bound(*m).address(), make_address(c.bound));
    } else {
      // A failed start leaves no open socket behind.
      EXPECT_EQ(m->native_socket(0), -1);
      EXPECT_TRUE(logs.contains(c.log_text));
    }
    // The second start fails after a failed first start too, so only stop makes the object
    // startable again.
    EXPECT_FALSE(m->start(c.group, 0, c.source, c.local, 1, "", 0)) << "already started, even after a failure";
    EXPECT_TRUE(logs.contains("MulticastNetwork::start - already started."));
    m->stop();
    // A second stop does nothing except log.
    m->stop();
    EXPECT_TRUE(logs.contains("MulticastNetwork::stop - already stopped."));
    io.restart();
    // stop cancels the pending async reads; their handlers run here with an abort error, while io
    // and m are still alive.
    io.poll();  // the aborted reads complete
  }
}

TEST(MulticastNetwork, stamps_the_ssrc_into_unicast_datagrams) {
  boost::asio::io_context io;
  auto handler = std::make_shared<recording_network_handler>();
  // The last argument, 16, is the headroom, as the next test names it.
  auto m = std::make_shared<MulticastNetwork>(io, handler, nullptr, 16);
  ASSERT_TRUE(m->start("", 0, "", "127.0.0.1", 1, "", 0));
  const udp::endpoint to = bound(*m);
  udp_test_peer sender;
  struct Case {
    uint32_t ssrc;
    bytes in;
    bytes out;
  };
  const bytes data96 = udp_test_peer::control_packet(96, 1, 3, 0, {5, 5});
  bytes stamped96 = data96;
  // The ssrc 0xA1B2C3D4 lands in bytes 8..11 as D4 C3 B2 A1, low byte first.
  stamped96[8] = 0xD4, stamped96[9] = 0xC3, stamped96[10] = 0xB2, stamped96[11] = 0xA1;
  bytes data101 = data96;
  // Payload type 101 selects the layout where only the ssrc's low 16 bits are written to bytes
  // 8..9. The sender's 0x77 0x66 in bytes 10..11 must survive.
  data101[1] = 101;
  data101[10] = 0x77, data101[11] = 0x66;
  bytes stamped101 = data101;
  stamped101[8] = 0xD4, stamped101[9] = 0xC3;  // 16-bit ssrc layout: bytes 10..11 kept
  // The short case and the ssrc-0 case expect the datagram to be handed on byte for byte.
  const Case kCases[] = {
      {0xA1B2C3D4, data96, stamped96},
      {0xA1B2C3D4, data101, stamped101},
      {0xA1B2C3D4, bytes(11, 1), bytes(11, 1)},  // too short to carry an ssrc
      {0, data96, data96},                        // ssrc 0: unchanged
  };
  for (const Case& c : kCases) {
    // The ssrc can be changed between datagrams without restarting the receiver.
    m->set_ssrc(c.ssrc);
    const size_t before = handler->received.size();
    ASSERT_TRUE(sender.send_to(to, c.in));
    // Each case adds exactly one datagram, so the test waits for growth past the previous count
    // instead of a fixed total.
    ASSERT_TRUE(poll_until(io, [&] { return handler->received.size() > before; }, 2000));
    EXPECT_EQ(handler->received.back(), c.out);
  }
  // After stop nothing more is handed on.
  m->stop();
  // The send result is not asserted, because only delivery to the handler matters here.
  sender.send_to(to, data96);
  const size_t count = handler->received.size();
  // The predicate is never true, so this simply lets 50 ms of polling pass to catch any late
  // delivery.
  poll_until(io, [] { return false; }, 50);
  EXPECT_EQ(handler->received.size(), count);
}

// A datagram longer than the room after the headroom is dropped and
// counted, never handed on cut short; one that just fits passes whole.
TEST(MulticastNetwork, drops_datagrams_larger_than_the_buffer) {
  boost::asio::io_context io;
  auto handler = std::make_shared<recording_network_handler>();
  constexpr uint32_t kHeadroom = 16;
  // The usable room in a poolless buffer once the headroom is set aside: kPoolessBufferSize minus
  // 16.
  constexpr size_t kRoom = MulticastNetwork::kPoolessBufferSize - kHeadroom;
  auto m = std::make_shared<MulticastNetwork>(io, handler, nullptr, kHeadroom);
  ASSERT_TRUE(m->start("", 0, "", "127.0.0.1", 1, "", 0));
  const udp::endpoint to = bound(*m);
  udp_test_peer sender;
  // kRoom + 1 and 4000 exceed the room, while kRoom and 20 fit. Since loopback keeps the order,
  // the handler should see exactly the last two.
  ASSERT_TRUE(sender.send_to(to, bytes(kRoom + 1, 1)));
  ASSERT_TRUE(sender.send_to(to, bytes(4000, 2)));
  ASSERT_TRUE(sender.send_to(to, bytes(kRoom, 3)));
  ASSERT_TRUE(sender.send_to(to, bytes(20, 4)));
  ASSERT_TRUE(poll_until(io, [&] { return handler->received.size() >= 2; }, 2000));
  EXPECT_EQ(handler->received, std::vector<bytes>({bytes(kRoom, 3), bytes(20, 4)}));
  // Both oversized datagrams are counted, not only the first.
  EXPECT_EQ(m->oversize_dropped(), 2u);
  m->stop();
  io.restart();
  io.poll();
}

TEST(MulticastNetwork, an_exhausted_pool_delays_reads_but_never_ends_them) {
  // Keeps every buffer it is handed until told to let go.
  struct holding_handler : recording_network_handler {
    // Keeping the shared buffer_ptr stops the pool from getting the buffer back while the test
    // holds it.
    bool handleReceive(const boost::system::error_code& e, unsigned long n, const buffer_ptr& d, bool f,
                       std::optional<unsigned> t) override {
      held.push_back(d);
      return recording_network_handler::handleReceive(e, n, d, f, t);
    }
    std::vector<buffer_ptr> held;
  };
  pelk_test::log_capture logs(4);
  boost::asio::io_context io;
  auto handler = std::make_shared<holding_handler>();
  auto pool = std::make_shared<chunked_buffer_pool>(1500, 4, false);
  // set_size(4) leaves four buffers for the receiver to draw from.
  ASSERT_TRUE(pool->set_size(4));
  auto m = std::make_shared<MulticastNetwork>(io, handler, pool, 0);
  ASSERT_TRUE(m->start("", 0, "", "127.0.0.1", 1, "", 0));
  // start issues its reads immediately. Each read that finds no buffer logs once, so the count is
  // the reads minus the four buffers.
  EXPECT_EQ(logs.count("MulticastNetwork::receive - No buffers available"), 96u) << "4 buffers for 100 reads";
  udp_test_peer sender;
  for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(sender.send_to(bound(*m), bytes(30, i)));
  // Each held buffer carries one datagram, so only four of the ten can arrive while the buffers
  // are held.
  ASSERT_TRUE(poll_until(io, [&] { return handler->received.size() == 4; }, 2000));
  // An extra 50 ms shows that no fifth datagram gets through.
  poll_until(io, [] { return false; }, 50);
  EXPECT_EQ(handler->received.size(), 4u) << "every buffer is held";
  // Once buffers are free again, the reads that waited retry (every second)
  // and pick up the rest.
  handler->held.clear();
  // Clearing inside the predicate also releases each buffer as soon as it is handed on, so the
  // retrying reads keep finding buffers. 8000 ms allows several of the one-second retries.
  ASSERT_TRUE(poll_until(io, [&] {
    handler->held.clear();
    return handler->received.size() == 10;
  }, 8000));
  // Delivery keeps the sending order even across the stalled reads.
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(handler->received[i], bytes(30, i));
  m->stop();
  io.restart();
  io.poll();
}

// ---- inside a network namespace -------------------------------------------

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string read_text(const std::string& path) {
  // Yields an empty string when the file cannot be read, so a find on it reports not found.
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A network namespace of the test's own: loopback up with multicast and the
// IPv4 multicast route; for IPv6 a veth pair (loopback does not loop IPv6
// multicast back). Deleted again when the object goes.
class test_namespace {
 public:
  test_namespace() {
    // Each early return records why_ and leaves ok_ false, so the tests skip with that reason
    // instead of failing.
    if (::geteuid() != 0) {
      why_ = "not root: cannot create a network namespace";
      return;
    }
    if (!shell("command -v ip")) {
      why_ = "no 'ip' command (iproute2 missing)";
      return;
    }
    // The process id in the name keeps concurrent test runs from colliding.
    name_ = "pelk_mc_" + std::to_string(::getpid());
    if (!shell("ip netns add " + name_)) {
      why_ = "'ip netns add' failed";
      return;
    }
    // Set as soon as the namespace exists, so the destructor deletes it even when the later setup
    // fails.
    created_ = true;
    const std::string in = "ip -n " + name_ + " ";
    // A fresh namespace has loopback down and no route for multicast groups, so sending to a group
    // there would have nowhere to go.
    if (!shell(in + "link set lo up multicast on") || !shell(in + "route add 224.0.0.0/4 dev lo")) {
      why_ = "could not set up loopback multicast in the namespace";
      return;
    }
    ok_ = true;
    // ok_ is already true, so the IPv4 test runs even if this part fails; only the IPv6 test
    // depends on v6_. nodad makes fd00::1 usable at once instead of after duplicate-address
    // detection.
    v6_ = shell(in + "link add pm0 type veth peer name pm1") && shell(in + "link set pm0 up multicast on") &&
          shell(in + "link set pm1 up") && shell(in + "-6 addr add fd00::1/64 dev pm0 nodad");
  }
  ~test_namespace() {
    if (created_) shell("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  bool v6() const { return v6_; }
  const std::string& why() const { return why_; }

  // Runs fn on a thread that has entered the namespace; false when it could not.
  bool run_inside(const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      // Opens the handle that 'ip netns add' creates under /var/run/netns.
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (!joined) return;
      // entered is written by the thread and read only after join, so no other synchronization is
      // needed.
      entered = true;
      // An ASSERT failing inside fn returns from fn only; the thread still ends and join returns.
      fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  std::string why_;
  bool created_ = false;
  bool ok_ = false;
  bool v6_ = false;
};

// The thread's own view of its namespace's membership tables.
std::string igmp() { return read_text("/proc/thread-self/net/igmp"); }
// thread-self resolves to the calling thread, so these tables belong to the namespace the thread
// entered, not to the process's.
std::string mcfilter() { return read_text("/proc/thread-self/net/mcfilter"); }
std::string igmp6() { return read_text("/proc/thread-self/net/igmp6"); }
std::string mcfilter6() { return read_text("/proc/thread-self/net/mcfilter6"); }

// A free UDP port of the namespace.
unsigned short free_port(bool v6) {
  // The probe binds an ephemeral port in the current namespace and closes it on return, leaving
  // the port number for the receiver to use.
  udp_test_peer probe(v6);
  return probe.port();
}

// A plain sender bound to a chosen address, sending through a chosen interface.
struct mc_sender {
  mc_sender(const char* local, unsigned interface_index = 0) {
    const udp::endpoint ep(make_address(local), 0);
    // The socket's family follows the local address.
    fd = ::socket(ep.protocol().family(), SOCK_DGRAM, 0);
    if (ep.address().is_v4()) {
      in_addr a{};
      // For IPv4 the outgoing multicast interface is chosen by address; for IPv6 it is chosen by
      // index, where 0 leaves the choice to the kernel.
      a.s_addr = htonl(ep.address().to_v4().to_uint());
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a));
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interface_index, sizeof(interface_index));
    }
    // ok reflects only the bind; the setsockopt results are not checked.
    ok = ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
  }
  ~mc_sender() { ::close(fd); }
  // Succeeds only when the whole datagram is accepted in one call.
  bool send(const udp::endpoint& to, const bytes& d) {
    return ::sendto(fd, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
           static_cast<ssize_t>(d.size());
  }
  int fd = -1;
  bool ok = false;
};

TEST(MulticastNetwork, ipv4_any_source_and_source_specific_in_a_namespace) {
  test_namespace ns;
  // Skipping happens before anything runs inside the namespace; the destructor still removes a
  // namespace that was created.
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  ASSERT_TRUE(ns.run_inside([&] {
    boost::asio::io_context io;
    const bytes packet = udp_test_peer::control_packet(96, 0, 1, 0, {1, 2, 3});

    // Any-source: joined on loopback, the ssrc stamped, the group left on stop.
    {
      auto handler = std::make_shared<recording_network_handler>();
      auto m = std::make_shared<MulticastNetwork>(io, handler, nullptr, 0);
      m->set_ssrc(0x01020304);
      const unsigned short port = free_port(false);
      ASSERT_TRUE(m->start("239.1.2.3", port, "", "127.0.0.1", 1, "", 0));
      // The group must appear in the kernel's IPv4 membership table after start; the matching
      // check after stop shows it was left.
      EXPECT_NE(igmp().find("030201EF"), std::string::npos) << igmp();
      mc_sender sender("127.0.0.1");
      ASSERT_TRUE(sender.ok);
      ASSERT_TRUE(sender.send(udp::endpoint(make_address("239.1.2.3"), port), packet));
      ASSERT_TRUE(poll_until(io, [&] { return !handler->received.empty(); }, 2000));
      EXPECT_EQ(udp_test_peer::ssrc(handler->received[0]), 0x01020304u);
      // Only the ssrc is rewritten; the payload after the 12-byte header arrives unchanged.
      EXPECT_EQ(bytes(handler->received[0].begin() + 12, handler->received[0].end()), bytes({1, 2, 3}));
      unsigned char ttl_byte = 0;
      socklen_t length = sizeof(ttl_byte);
      // IP_MULTICAST_TTL is read back as a single byte.
      ASSERT_EQ(::getsockopt(m->native_socket(0), IPPROTO_IP, IP_MULTICAST_TTL, &ttl_byte, &length), 0);
      EXPECT_EQ(ttl_byte, 1);
      m->stop();
      EXPECT_EQ(igmp().find("030201EF"), std::string::npos) << igmp();
      io.restart();
      io.poll();
    }

    // Source-specific: a silent socket is restarted by the heartbeat and
    // keeps its join; only the chosen source is received; left on stop.
    {
      pelk_test::log_capture logs(2);
      auto handler = std::make_shared<recording_network_handler>();
      auto m = std::make_shared<MulticastNetwork>(io, handler, nullptr, 0);
      const unsigned short port = free_port(false);
      // Giving a source turns the join into a source-specific one, which the kernel lists in
      // mcfilter rather than only in igmp.
      ASSERT_TRUE(m->start("232.1.1.1", port, "127.0.0.1", "127.0.0.1", 1, "", 0));
      const std::string filter = mcfilter();
      EXPECT_NE(filter.find("0xe8010101 0x7f000001"), std::string::npos) << filter;
      // The expected log names the socket index, group, port, source and local address; nothing is
      // sent, so the socket stays silent and the heartbeat restarts it.
      const std::string restart = "MulticastNetwork::ssm_heart_beat - restarting socket 0 232.1.1.1:" +
                                  std::to_string(port) + "@127.0.0.1#127.0.0.1";
      // Up to 4 s is allowed for the heartbeat to notice the silence.
      ASSERT_TRUE(poll_until(io, [&] { return logs.contains(restart); }, 4000));
      EXPECT_NE(m->native_socket(0), -1);
      EXPECT_NE(mcfilter().find("0xe8010101 0x7f000001"), std::string::npos) << "joined again after the restart";

      // Both addresses belong to loopback's 127/8, so the two senders can bind them and send
      // through lo.
      mc_sender chosen("127.0.0.1"), other("127.0.0.2");
      ASSERT_TRUE(chosen.ok && other.ok);
      const udp::endpoint group(make_address("232.1.1.1"), port);
      // The unwanted source sends first, so a broken filter would show up as an extra leading
      // datagram in the comparison below.
      ASSERT_TRUE(other.send(group, bytes(20, 0xBB)));
      ASSERT_TRUE(chosen.send(group, bytes(20, 0xAA)));
      ASSERT_TRUE(poll_until(io, [&] { return !handler->received.empty(); }, 2000));
      poll_until(io, [] { return false; }, 50);
      EXPECT_EQ(handler->received, std::vector<bytes>({bytes(20, 0xAA)}));
      m->stop();
      // Both the source filter entry and the group membership must be gone after stop.
      EXPECT_EQ(mcfilter().find("0xe8010101"), std::string::npos) << mcfilter();
      EXPECT_EQ(igmp().find("010101E8"), std::string::npos) << igmp();
      io.restart();
      io.poll();
    }
  })) << "could not enter the namespace";
}

TEST(MulticastNetwork, ipv6_any_source_and_source_specific_in_a_namespace) {
  test_namespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  if (!ns.v6()) GTEST_SKIP() << "no veth pair in the namespace for IPv6 multicast";
  ASSERT_TRUE(ns.run_inside([&] {
    boost::asio::io_context io;
    // The sender must send out pm0, whose index is looked up here.
    const unsigned index = ::if_nametoindex("pm0");
    ASSERT_NE(index, 0u);
    struct Case {
      const char* group;
      const char* source;
      const char* group_hex;
    };
    // group_hex is the group in the form the kernel lists it in igmp6 and mcfilter6. Only the
    // second case has a source, which makes it source-specific.
    const Case kCases[] = {{"ff15::1234", "", "ff150000000000000000000000001234"},
                           {"ff35::8000:1", "fd00::1", "ff350000000000000000000080000001"}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.group);
      auto handler = std::make_shared<recording_network_handler>();
      auto m = std::make_shared<MulticastNetwork>(io, handler, nullptr, 0);
      m->set_ssrc(0x0A0B0C0D);
      const unsigned short port = free_port(true);
      // The local address is empty; the interface name "pm0" selects where to join.
      ASSERT_TRUE(m->start(c.group, port, c.source, "", 1, "pm0", 0));
      EXPECT_NE(igmp6().find(c.group_hex), std::string::npos) << igmp6();
      // Only the source-specific case adds a filter entry.
      if (*c.source) {
        EXPECT_NE(mcfilter6().find(c.group_hex), std::string::npos) << mcfilter6();
      }
      mc_sender sender("fd00::1", index);
      ASSERT_TRUE(sender.ok);
      ASSERT_TRUE(sender.send(udp::endpoint(make_address(c.group), port),
                              udp_test_peer::control_packet(96, 0, 1, 0, {4})));
      ASSERT_TRUE(poll_until(io, [&] { return !handler->received.empty(); }, 2000));
      EXPECT_EQ(udp_test_peer::ssrc(handler->received[0]), 0x0A0B0C0Du);
      m->stop();
      EXPECT_EQ(igmp6().find(c.group_hex), std::string::npos) << igmp6();
      io.restart();
      io.poll();
    }
  })) << "could not enter the namespace";
}

}  // namespace
