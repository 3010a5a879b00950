// Socket providers, the single-peer UDP network and the server link over
// loopback sockets; DTLS against the in-process OpenSSL server.
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/time_utils.h"
#include "core/common/worker_thread.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/network/UDPSendRecv.h"
#include "core/network/UDPSingleSocketProvider.h"
#include "tests/core/common/dtls_harness.h"
#include "tests/core/network/recording_handler.h"
#include "tests/core/network/transport_recorders.h"
#include "tests/support/dtls_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_on_worker.h"
#include "tests/support/udp_test_peer.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using pelk_test::body_of;
using pelk_test::buffer_of;
using pelk_test::bytes_of;
using pelk_test::message_of;
using pelk_test::recording_handler;
using pelk_test::udp_test_peer;
using bytes = std::vector<uint8_t>;

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

int sysctl_value(const char* path) {
  std::ifstream f(path);
  int v = 0;
  f >> v;
  return v;
}

TEST(UDPSingleSocketProvider, chooses_the_local_address_and_sets_options) {
  struct Case {
    const char* remote;
    const char* local;
    bool ok;
    const char* bound;  // address the socket is bound to
  };
  const Case kCases[] = {
      {nullptr, nullptr, true, "::"},
      {"10.1.2.3", nullptr, true, "0.0.0.0"},
      {"", nullptr, true, "0.0.0.0"},
      {"2001:db8::1", nullptr, true, "::"},
      {"2001:db8::1", "Localhost", true, "::1"},
      {"10.1.2.3", "Localhost", true, "127.0.0.1"},
      {nullptr, "Localhost", true, "127.0.0.1"},
      {nullptr, "", true, "::"},
      {nullptr, "127.0.0.1", true, "127.0.0.1"},
      {nullptr, "localhost", false, ""},
      {"server.example.com", nullptr, false, ""},
  };
  boost::asio::io_context io;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.remote ? c.remote : "(none)") + " / " + (c.local ? c.local : "(none)"));
    UDPSingleSocketProvider provider(io, false);
    ASSERT_EQ(provider.Create_socket(c.remote, 0, c.local, false, 0, 65536, false, 262144, "eth9", 0), c.ok);
    if (!c.ok) continue;
    const int fd = provider.GetSocket(0).native_handle();
    EXPECT_EQ(udp_test_peer::bound_endpoint(fd).address(), make_address(c.bound));
    EXPECT_NE(provider.getPort(0), 0);
    udp::endpoint requested;
    provider.get_remote_ep(requested);
    EXPECT_EQ(requested.port(), 0) << "the requested port, not the one the system chose";
    // Dual stack on the any-address (a socket bound to one IPv6 address
    // is IPv6-only in the kernel's eyes anyway).
    if (make_address(c.bound) == make_address("::")) {
      EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    }
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0) << "a system-chosen port is not shared";
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    provider.Close();
    EXPECT_FALSE(provider.GetSocket(0).is_open());
    provider.Close();  // twice is harmless
  }
}

TEST(UDPSingleSocketProvider, buffer_sizes_tos_and_fixed_ports) {
  boost::asio::io_context io;
  // Linux doubles the size asked for (for its bookkeeping) and caps it at the
  // system maximum.
  const int rmem_max = sysctl_value("/proc/sys/net/core/rmem_max");
  const int wmem_max = sysctl_value("/proc/sys/net/core/wmem_max");
  UDPSingleSocketProvider a(io, false);
  ASSERT_TRUE(a.Create_socket("127.0.0.1", 0, nullptr, false, 0, 1048576, false, 262144, "", 0x10));
  const int fd = a.GetSocket(0).native_handle();
  ASSERT_GT(rmem_max, 0);
  ASSERT_GT(wmem_max, 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_RCVBUF), 2 * std::min(1048576, rmem_max));
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_SNDBUF), 2 * std::min(262144, wmem_max));
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), 0x10);

  // A fixed port is not shared: reuse is off and a second bind fails.
  const unsigned short port = a.getPort(0);
  a.Close();
  UDPSingleSocketProvider b(io, false), c(io, false);
  ASSERT_TRUE(b.Create_socket("127.0.0.1", port, nullptr, false, 0, 65536, false, 65536, "", 0));
  EXPECT_EQ(int_option(b.GetSocket(0).native_handle(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_FALSE(c.Create_socket("127.0.0.1", port, nullptr, false, 0, 65536, false, 65536, "", 0));
}

// Sockets on system-chosen ports each get a port of their own (two clients
// on one machine must never receive each other's datagrams).
TEST(UDPSingleSocketProvider, system_chosen_ports_are_never_shared) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<UDPSingleSocketProvider>> providers;
  std::set<unsigned short> ports;
  for (int i = 0; i < 800; ++i) {
    providers.push_back(std::make_unique<UDPSingleSocketProvider>(io, false));
    ASSERT_TRUE(providers.back()->Create_socket("127.0.0.1", 0, nullptr, false, 0, 4096, false, 4096, "", 0));
    const unsigned short port = providers.back()->getPort(0);
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " given to two sockets";
  }
}

using pelk_test::recording_acceptor;
using pelk_test::recording_network_handler;

// A worker that the test drives cycle by cycle, and a network on it.
struct network_fixture {
  network_fixture() {
    worker->start();
    network = std::make_shared<UDPNetworkSimple>(*worker, nullptr, false);
  }
  ~network_fixture() {
    network->stop();
    worker->stop();
  }
  std::shared_ptr<worker_thread> worker =
      std::make_shared<worker_thread>(true, 100, false, nullptr, "pelk link test");
  std::shared_ptr<UDPNetworkSimple> network;
};

// The network started on a loopback port with a recording acceptor (the
// server role: no DTLS), and the address to send to it.
struct acceptor_fixture : network_fixture {
  acceptor_fixture() {
    network->setAcceptor(acceptor);
    started = network->start("127.0.0.1", 0, nullptr, "", 0);
    to = udp::endpoint(make_address("127.0.0.1"), network->getPort(0));
  }
  std::shared_ptr<recording_acceptor> acceptor = std::make_shared<recording_acceptor>();
  bool started = false;
  udp::endpoint to;
};

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST(UDPNetworkSimple, start_forms_and_getters) {
  network_fixture f;
  pelk_test::log_capture logs(3);
  EXPECT_EQ(f.network->getPort(0), 0) << "not started";
  const std::vector<std::pair<unsigned short, std::string>> pairs = {{0, "127.0.0.1"}, {0, ""}};
  EXPECT_EQ(f.network->start(nullptr, pairs, 0), std::vector<bool>({true, true}));
  EXPECT_EQ(f.network->get_local_interface(0), "127.0.0.1");
  EXPECT_EQ(f.network->get_local_interface(1), "");
  EXPECT_EQ(f.network->get_local_device(1), "");
  EXPECT_NE(f.network->getPort(1), 0);
  EXPECT_EQ(f.network->start(nullptr, pairs, 0), std::vector<bool>({false, false})) << "already running";
  logs.clear();
  EXPECT_EQ(f.network->getPort(2), 0);
  EXPECT_TRUE(logs.contains("UDPNetwork::getPort index out of range. finished=0 index=2 size=2"));
  f.network->stop();
  EXPECT_EQ(f.network->getPort(0), 0);
  EXPECT_TRUE(logs.contains("UDPNetwork::getPort index out of range. finished=1 index=0 size=2"));

  // A failure on the second of three: true, false, false, still stopped.
  const std::vector<std::pair<unsigned short, std::string>> bad = {{0, ""}, {0, "not-an-address"}, {0, ""}};
  EXPECT_EQ(f.network->start(nullptr, bad, 0), std::vector<bool>({true, false, false}));
  EXPECT_EQ(f.network->getPort(0), 0);
  EXPECT_EQ(f.network->start(nullptr, std::vector<std::pair<unsigned short, std::string>>{}, 0),
            std::vector<bool>{});
  EXPECT_TRUE(f.network->start("127.0.0.1", std::vector<unsigned short>{}, nullptr, "", 0).empty());
}

TEST(UDPNetworkSimple, hands_on_100_datagrams_a_cycle_and_drops_oversize_ones) {
  acceptor_fixture f;
  ASSERT_TRUE(f.started);
  auto& acceptor = f.acceptor;
  const udp::endpoint& to = f.to;
  udp_test_peer peer;
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(peer.send_to(to, bytes(20, static_cast<uint8_t>(i))));
  settle();
  EXPECT_EQ(f.network->simple_receive(0), 100);
  EXPECT_EQ(acceptor->received.size(), 100u);
  EXPECT_EQ(f.network->simple_receive(0), 50);
  EXPECT_EQ(f.network->simple_receive(0), 0);
  ASSERT_EQ(acceptor->received.size(), 150u);
  EXPECT_EQ(acceptor->received[149], bytes(20, 149));
  EXPECT_EQ(acceptor->senders[0], peer.local_endpoint());

  // Longer than the 1500-byte receive buffer: dropped and counted, not cut.
  // A zero-length datagram is read, counted and dropped; the cycle goes on.
  peer.send_to(to, bytes(1600, 1));
  peer.send_to(to, bytes(1500, 2));
  peer.send_to(to, bytes());
  peer.send_to(to, bytes(7, 3));
  settle();
  EXPECT_EQ(f.network->simple_receive(0), 4);
  EXPECT_EQ(f.network->oversize_dropped(), 1u);
  ASSERT_EQ(acceptor->received.size(), 152u);
  EXPECT_EQ(acceptor->received[150], bytes(1500, 2));
  EXPECT_EQ(acceptor->received[151], bytes(7, 3));
}

// A host sending empty datagrams cannot starve the stream: they count
// against the cycle's 100 like any other, and what follows them arrives.
TEST(UDPNetworkSimple, empty_datagrams_do_not_end_the_cycle) {
  acceptor_fixture f;
  ASSERT_TRUE(f.started);
  auto& acceptor = f.acceptor;
  const udp::endpoint& to = f.to;
  udp_test_peer flooder, sender;
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(flooder.send_to(to, bytes()));
  ASSERT_TRUE(sender.send_to(to, bytes(5, 9)));
  settle();
  EXPECT_EQ(f.network->simple_receive(0), 100);
  EXPECT_TRUE(acceptor->received.empty());
  EXPECT_EQ(f.network->simple_receive(0), 21);
  EXPECT_EQ(acceptor->received, std::vector<bytes>({bytes(5, 9)}));
  EXPECT_EQ(f.network->simple_receive(0), 0);
}

TEST(UDPNetworkSimple, peer_datagrams_to_the_handler_others_to_the_acceptor) {
  // An IPv6 dual-stack socket too: an IPv4 peer arrives as ::ffff:127.0.0.1.
  for (const char* remote : {"127.0.0.1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(remote ? remote : "dual-stack");
    network_fixture f;
    auto acceptor = std::make_shared<recording_acceptor>();
    auto handler = std::make_shared<recording_network_handler>();
    f.network->setAcceptor(acceptor);  // server role: no DTLS
    ASSERT_TRUE(f.network->start(remote, 0, nullptr, "", 0));
    udp_test_peer peer, other;
    f.network->addHandler(peer.local_endpoint(), handler);
    EXPECT_FALSE(f.network->get_DTLS_handler(peer.local_endpoint()));
    const udp::endpoint to(make_address("127.0.0.1"), f.network->getPort(0));
    peer.send_to(to, {1, 1});
    other.send_to(to, {2, 2});
    settle();
    f.network->simple_receive(0);
    EXPECT_EQ(handler->received, std::vector<bytes>({{1, 1}}));
    EXPECT_EQ(acceptor->received, std::vector<bytes>({{2, 2}}));
    // Without an acceptor, other senders are dropped; removing the handler
    // clears the peer whatever endpoint is given.
    f.network->setAcceptor(nullptr);
    other.send_to(to, {3});
    settle();
    f.network->simple_receive(0);
    EXPECT_EQ(acceptor->received.size(), 1u);
    f.network->removeHandler(other.local_endpoint());
    peer.send_to(to, {4});
    settle();
    f.network->simple_receive(0);
    EXPECT_EQ(handler->received.size(), 1u);
  }
}

// The handler and acceptor are looked up once a cycle, yet a change made
// by a handler in the middle of a batch holds for the very next datagram:
// after removeHandler and a new acceptor the rest goes to the new acceptor,
// after stop nothing more is handed on (what was read with it is dropped).
TEST(UDPNetworkSimple, changes_made_during_a_batch_hold_for_the_next_datagram) {
  struct acting_handler : recording_network_handler {
    bool handleReceive(const boost::system::error_code& e, unsigned long n, const buffer_ptr& d, bool failed,
                       std::optional<unsigned> tag) override {
      recording_network_handler::handleReceive(e, n, d, failed, tag);
      if (received.size() == 2 && act) act();
      return true;
    }
    std::function<void()> act;
  };
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "removeHandler and a new acceptor");
    network_fixture f;
    auto first = std::make_shared<recording_acceptor>();
    auto second = std::make_shared<recording_acceptor>();
    auto handler = std::make_shared<acting_handler>();
    f.network->setAcceptor(first);  // server role: no DTLS
    ASSERT_TRUE(f.network->start("127.0.0.1", 0, nullptr, "", 0));
    udp_test_peer peer;
    f.network->addHandler(peer.local_endpoint(), handler);
    handler->act = [&] {
      if (stop) {
        f.network->stop();
      } else {
        f.network->removeHandler(peer.local_endpoint());
        f.network->setAcceptor(second);
      }
    };
    const udp::endpoint to(make_address("127.0.0.1"), f.network->getPort(0));
    for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(peer.send_to(to, {i}));
    settle();
    EXPECT_EQ(f.network->simple_receive(0), 5);
    EXPECT_EQ(handler->received, std::vector<bytes>({{0}, {1}}));
    EXPECT_TRUE(first->received.empty());
    EXPECT_EQ(second->received, stop ? std::vector<bytes>{} : std::vector<bytes>({{2}, {3}, {4}}));
  }
}

// A datagram is timed by its arrival, not by when the worker reads it: one
// left 30 ms in the socket carries a stamp at least 20 ms before the read
// and not before its sending, on the clock of queryPerformance90Khz.
TEST(UDPNetworkSimple, datagrams_carry_their_arrival_time) {
  acceptor_fixture f;
  ASSERT_TRUE(f.started);
  auto& acceptor = f.acceptor;
  const udp::endpoint& to = f.to;
  udp_test_peer peer;
  // Sends one datagram, leaves it wait_ms in the socket and reads it; its
  // stamp's age at the read, in ticks, and the send time.
  auto wait_in_socket = [&](int wait_ms, int64_t& sent, int64_t& read) {
    sent = Utils::TimeUtils::queryPerformance90Khz();
    EXPECT_TRUE(peer.send_to(to, {1, 2, 3}));
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    EXPECT_EQ(f.network->simple_receive(0), 1);
    read = Utils::TimeUtils::queryPerformance90Khz();
    return acceptor->arrivals.empty() ? int64_t{0} : read - acceptor->arrivals.back();
  };
  // The kernel turns its arrival stamping on a moment after the first socket
  // of the machine asks for it (a deferred job); a datagram that arrives
  // before then is stamped when read. Wait for that with short probes.
  int64_t sent = 0, read = 0;
  for (int i = 0; i < 100 && wait_in_socket(5, sent, read) < 3 * 90; ++i) {
  }
  wait_in_socket(30, sent, read);
  ASSERT_FALSE(acceptor->arrivals.empty());
  EXPECT_GE(acceptor->arrivals.back(), sent - 90) << "1 ms for the clocks' rounding";
  EXPECT_LE(acceptor->arrivals.back(), read - 20 * 90);
}

TEST(UDPNetworkSimple, send_gathers_buffers_and_sends_nothing_when_stopped) {
  network_fixture f;
  udp_test_peer peer;
  bytes got;
  udp::endpoint from;
  const buffer_ptr first = buffer_of({1, 2}), third = buffer_of({5, 6, 7});
  EXPECT_TRUE(f.network->send(peer.local_endpoint(), 0, first, buffer_ptr(), third)) << "never started";
  EXPECT_FALSE(f.network->dtls_send_packet(first, UDP_DTLS_interface_parameters{}));
  f.network->setAcceptor(std::make_shared<recording_acceptor>());
  ASSERT_TRUE(f.network->start("127.0.0.1", 0, nullptr, "", 0));
  EXPECT_TRUE(f.network->send(peer.local_endpoint(), 0, first, buffer_ptr(), third));
  ASSERT_TRUE(peer.receive(got, from, 1000));
  EXPECT_EQ(got, bytes({1, 2, 5, 6, 7}));
  EXPECT_EQ(from.port(), f.network->getPort(0));
  EXPECT_TRUE(f.network->simple_async_send(peer.local_endpoint(), 0, third, 1));
  ASSERT_TRUE(peer.receive(got, from, 1000));
  EXPECT_EQ(got, bytes({6, 7}));
  f.network->stop();
  EXPECT_TRUE(f.network->send(peer.local_endpoint(), 0, first, buffer_ptr(), third));
  EXPECT_FALSE(peer.receive(got, from, 50));
}

// A client as the pull client sets it up: network on a local port towards
// the server, server link registered (which starts DTLS), owner = handler.
struct client_fixture : network_fixture {
  explicit client_fixture(const udp::endpoint& server, bool verify = false, const std::string& host = "") {
    network->set_tls_certificate_verification(verify, host);
    EXPECT_TRUE(network->start("127.0.0.1", 0, nullptr, "", 0));
    network->gogo();
    link = std::make_shared<UDPSendRecv>(worker->io_service(), network, server, false, 0, true);
    EXPECT_TRUE(link->start(handler, false));
  }
  ~client_fixture() { link->stop(); }
  // Runs worker cycles until done() holds, at most max_cycles of about 1 ms.
  bool cycle_until(const std::function<bool()>& done, int max_cycles = 2000) {
    return pelk_test::cycle_until(*worker, done, max_cycles);
  }
  std::shared_ptr<recording_handler> handler = std::make_shared<recording_handler>();
  std::shared_ptr<UDPSendRecv> link;
};

// A plain server: drops DTLS records, answers requests in the clear.
bool serve_plain(udp_test_peer& server, uint32_t ssrc, const bytes& body, bytes* request_out = nullptr) {
  bytes d;
  udp::endpoint from;
  while (server.receive(d, from, 1000)) {
    if (!d.empty() && d[0] >= 20 && d[0] <= 23) continue;  // ClientHello: not understood
    if (request_out) *request_out = d;
    return server.send_to(from, udp_test_peer::reply_to(d, ssrc, body));
  }
  return false;
}

TEST(UDPSendRecv, request_and_reply_with_a_plain_server) {
  udp_test_peer server;
  client_fixture c(server.local_endpoint());
  EXPECT_TRUE(c.link->send_Tarn_message(message_of({1, 2, 3}), true, true, false));
  bytes request;
  ASSERT_TRUE(serve_plain(server, 0, {9}, &request));
  EXPECT_EQ(udp_test_peer::payload_type(request), 96u);
  EXPECT_EQ(udp_test_peer::delivery_class(request), 1u);
  ASSERT_TRUE(c.cycle_until([&] { return !c.handler->replies.empty(); }));
  EXPECT_EQ(body_of(c.handler->replies[0]), bytes({9}));
  ASSERT_EQ(c.handler->dtls.size(), 1u);
  EXPECT_EQ(c.handler->dtls[0], std::make_pair(false, false)) << "the server does not speak DTLS";
  EXPECT_FALSE(c.link->dtls_protected());
  // Later messages go out in the clear.
  EXPECT_TRUE(c.link->send_Tarn_message(message_of({4}), false, false, false));
  bytes d;
  udp::endpoint from;
  ASSERT_TRUE(server.receive(d, from, 1000));
  EXPECT_EQ(body_of(d), bytes({4}));
}

TEST(UDPSendRecv, every_delivery_class_over_loopback) {
  udp_test_peer server;
  client_fixture c(server.local_endpoint());
  c.link->set_ssrc(0x0A0B);
  bytes d;
  udp::endpoint from;
  // The client's requests: classes 0, 1, 2; the server answers 1 and 2.
  const std::pair<bool, bool> kSends[] = {{false, false}, {true, true}, {true, false}};
  for (const auto& [tracked, resend] : kSends) {
    const unsigned expected = !tracked ? 0 : (resend ? 1 : 2);
    SCOPED_TRACE(expected);
    const size_t replies = c.handler->replies.size();
    ASSERT_TRUE(c.link->send_Tarn_message(message_of({static_cast<uint8_t>(expected)}), tracked, resend, false));
    do {
      ASSERT_TRUE(server.receive(d, from, 1000));
    } while (udp_test_peer::payload_type(d) != 96);
    EXPECT_EQ(udp_test_peer::delivery_class(d), expected);
    EXPECT_EQ(udp_test_peer::ssrc(d), 0x0A0Bu);
    if (expected == 0) continue;
    server.send_to(from, udp_test_peer::reply_to(d, 0x0A0B, {0x42}));
    ASSERT_TRUE(c.cycle_until([&] { return c.handler->replies.size() > replies; }));
    EXPECT_EQ(udp_test_peer::delivery_class(c.handler->replies.back()), expected + 2);
  }

  // The server's requests: the client's owner answers; a repeated class-1
  // request gets the same bytes without reaching the owner again.
  c.handler->answer = [](const buffer_ptr&) { return message_of({0x55}); };
  const udp::endpoint to(make_address("127.0.0.1"), c.network->getPort(0));
  const bytes request = udp_test_peer::control_packet(96, 1, 300, 0x0A0B, {1});
  bytes first_answer;
  for (int repeat = 0; repeat < 2; ++repeat) {
    ASSERT_TRUE(server.send_to(to, request));
    ASSERT_TRUE(c.cycle_until([&] { return server.receive(d, from, 0); }));
    if (repeat == 0) first_answer = d;
  }
  EXPECT_EQ(d, first_answer);
  EXPECT_EQ(udp_test_peer::delivery_class(d), 3u);
  EXPECT_EQ(udp_test_peer::counter(d), 300u);
  EXPECT_EQ(body_of(d), bytes({0x55}));
  EXPECT_EQ(c.handler->requests.size(), 1u);
}

TEST(UDPSendRecv, resends_until_the_time_out_then_reports_once) {
  udp_test_peer server;
  client_fixture c(server.local_endpoint());
  int64_t now = 0;
  c.link->set_clock([&] { return now; });
  ASSERT_TRUE(c.link->send_Tarn_message(message_of({7}), true, true, false));
  int copies = 0;
  auto count = [&] {
    bytes d;
    udp::endpoint from;
    while (server.receive(d, from, 0)) {
      if (udp_test_peer::payload_type(d) == 96) ++copies;
    }
    return copies;
  };
  ASSERT_TRUE(c.cycle_until([&] { return count() >= 3; }));
  EXPECT_TRUE(c.handler->failed.empty());
  now = 10001;
  ASSERT_TRUE(c.cycle_until([&] { return !c.handler->failed.empty(); }));
  const int after_failure = count();
  c.cycle_until([] { return false; }, 300);
  EXPECT_EQ(count(), after_failure) << "no resend after the time-out";
  EXPECT_EQ(c.handler->failed.size(), 1u);
  EXPECT_EQ(c.handler->failed_reasons[0], sendrecv_handler::SR_TIMEOUT);
}

bytes native(unsigned pt, uint32_t ssrc) { return udp_test_peer::control_packet(pt, 0, 5, ssrc, {0xD0}); }

bytes mmtp(uint16_t packet_id) {
  return {0x40, 0x00, static_cast<uint8_t>(packet_id >> 8), static_cast<uint8_t>(packet_id), 0, 0, 0, 0,
          0,    0,    0,    1,    0, 0, 0xD1};
}

TEST(UDPSendRecv, ssrc_filter) {
  udp_test_peer server;
  client_fixture c(server.local_endpoint());
  c.link->set_ssrc(0x00010002);
  c.link->set_ssrc(0x00030004);
  struct Case {
    const char* name;
    bytes datagram;
    bool accepted;
  };
  const Case kCases[] = {
      {"current ssrc", native(86, 0x00030004), true},
      {"previous ssrc", native(86, 0x00010002), true},
      {"upper half differs", native(86, 0xFFFF0004), true},
      {"newer layout, low 16 bits", native(101, 0x00000004), true},
      {"other ssrc", native(86, 0x00030005), false},
      {"mmtp id differs in its two lowest bits", mmtp(0x0007), true},
      {"mmtp id 0", mmtp(0x0000), true},
      {"mmtp other id", mmtp(0x0008), false},
      {"11 bytes", bytes(11, 0), false},
  };
  const udp::endpoint to(make_address("127.0.0.1"), c.network->getPort(0));
  pelk_test::log_capture logs(2);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const size_t before = c.handler->messages.size();
    ASSERT_TRUE(server.send_to(to, k.datagram));
    c.cycle_until([&] { return c.handler->messages.size() > before; }, k.accepted ? 2000 : 50);
    EXPECT_EQ(c.handler->messages.size(), before + (k.accepted ? 1 : 0));
  }
  EXPECT_EQ(logs.count("UDPSendRecv::handleReceive - ssrc error;"), 2u);
  EXPECT_TRUE(logs.contains("UDPSendRecv::handleReceive - ssrc error; ssrc=196613 expected=196612 mmt=0 prev=65538"));
}

TEST(UDPSendRecv, idle_link_reports_no_error) {
  udp_test_peer server;
  client_fixture c(server.local_endpoint());
  pelk_test::log_capture logs(3);
  const auto start = std::chrono::steady_clock::now();
  c.cycle_until([&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(1); }, 5000);
  for (const std::string& line : logs.lines) ADD_FAILURE() << line;
  EXPECT_TRUE(c.handler->recv_failures.empty());
}

// Moves datagrams between the client and the in-process DTLS server; plain
// datagrams the server gets are kept in plain.
struct dtls_server_peer {
  explicit dtls_server_peer(const std::string& leaf) : server(dtls_harness::server_with(leaf)) {}
  void pump(client_fixture& c) {
    c.worker->run_cycle();
    bytes d;
    udp::endpoint from;
    while (udp.receive(d, from, 1)) {
      client = from;
      if (d.empty()) continue;
      if (d[0] >= 20 && d[0] <= 23) {
        server.receive(d.data(), d.size());
        ++records;
      } else {
        plain.push_back(d);
      }
    }
    for (const auto& out : server.take_datagrams()) {
      if (answers_left == 0) continue;
      if (answers_left > 0) --answers_left;
      udp.send_to(client, out);
    }
  }
  bool pump_until(client_fixture& c, const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) pump(c);
    return done();
  }
  udp_test_peer udp;
  pelk_test::dtls_test_server server;
  udp::endpoint client;
  std::vector<bytes> plain;
  int records = 0;
  int answers_left = -1;  // datagrams the server may still send; -1: no limit
};

TEST(UDPSendRecv, control_messages_travel_as_dtls_records_after_the_handshake) {
  dtls_harness::test_root_scope trust_test_root;
  dtls_server_peer s("dns");
  ASSERT_TRUE(s.server.ok());
  client_fixture c(s.udp.local_endpoint(), false, "a.example.com");
  ASSERT_TRUE(s.pump_until(c, [&] { return !c.handler->dtls.empty(); }));
  EXPECT_EQ(c.handler->dtls[0], std::make_pair(true, true));
  EXPECT_TRUE(s.server.handshake_done());
  EXPECT_TRUE(c.link->dtls_protected());
  EXPECT_EQ(c.link->dtls_certificate_description().result, tls_verification::verified);

  ASSERT_TRUE(c.link->send_Tarn_message(message_of({'h', 'i'}), true, false, false));
  ASSERT_TRUE(s.pump_until(c, [&] { return !s.server.received().empty(); }));
  EXPECT_TRUE(s.plain.empty()) << "nothing in the clear";
  const std::string& got = s.server.received().back();
  const bytes request(got.begin(), got.end());
  EXPECT_EQ(udp_test_peer::delivery_class(request), 2u);
  EXPECT_EQ(body_of(request), bytes({'h', 'i'}));

  const bytes reply = udp_test_peer::reply_to(request, 0, {'o', 'k'});
  ASSERT_TRUE(s.server.send(std::string(reply.begin(), reply.end())));
  ASSERT_TRUE(s.pump_until(c, [&] { return !c.handler->replies.empty(); }));
  EXPECT_EQ(body_of(c.handler->replies[0]), bytes({'o', 'k'}));

  // A data packet keeps its datagram's arrival time through decryption (in
  // place): left 30 ms in the socket, it is stamped well before it is read.
  const bytes data = native(86, 0);
  ASSERT_TRUE(s.server.send(std::string(data.begin(), data.end())));
  const int64_t sent = Utils::TimeUtils::queryPerformance90Khz();
  s.pump(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(s.pump_until(c, [&] { return !c.handler->messages.empty(); }));
  const int64_t read = Utils::TimeUtils::queryPerformance90Khz();
  EXPECT_EQ(c.handler->messages[0], data);
  ASSERT_EQ(c.handler->message_arrivals.size(), 1u);
  EXPECT_GE(c.handler->message_arrivals[0], sent - 90);
  EXPECT_LE(c.handler->message_arrivals[0], read - 20 * 90);
  c.handler->messages.clear();

  // A plain datagram from the peer after completion is dropped.
  const udp::endpoint to(make_address("127.0.0.1"), c.network->getPort(0));
  s.udp.send_to(to, native(86, 0));
  for (int i = 0; i < 50; ++i) s.pump(c);
  EXPECT_TRUE(c.handler->messages.empty());
}

TEST(UDPSendRecv, refused_certificate_ends_dtls_and_nothing_goes_out_in_the_clear) {
  dtls_harness::test_root_scope trust_test_root;
  dtls_server_peer s("dns");
  client_fixture c(s.udp.local_endpoint(), true, "wrong.example.org");
  ASSERT_TRUE(s.pump_until(c, [&] { return !c.handler->dtls.empty(); }));
  EXPECT_EQ(c.handler->dtls[0], std::make_pair(true, false));
  EXPECT_FALSE(c.link->dtls_protected());
  EXPECT_FALSE(c.network->get_DTLS_handler(s.udp.local_endpoint()));
  EXPECT_FALSE(c.link->send_Tarn_message(message_of({1}), false, false, false));
  for (int i = 0; i < 50; ++i) s.pump(c);
  EXPECT_TRUE(s.plain.empty());
}

// Once the server has spoken DTLS, a handshake that expires ends DTLS: the
// link hears (true, false), on which its source ends with the certificate
// error, and nothing goes out in the clear, then or later.
TEST(UDPSendRecv, expired_handshake_with_a_dtls_server_sends_nothing_in_the_clear) {
  dtls_harness::test_root_scope trust_test_root;
  dtls_server_peer s("dns");
  s.answers_left = 1;  // the HelloVerifyRequest, then silence
  client_fixture c(s.udp.local_endpoint(), true, "a.example.com");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (c.handler->dtls.empty() && std::chrono::steady_clock::now() < limit) s.pump(c);
  ASSERT_EQ(c.handler->dtls, (std::vector<std::pair<bool, bool>>{{true, false}}));
  EXPECT_GE(s.records, 2) << "the peer was sent its ClientHello and answered it";
  EXPECT_FALSE(c.link->dtls_protected());
  EXPECT_FALSE(c.network->get_DTLS_handler(s.udp.local_endpoint()));
  EXPECT_FALSE(c.link->send_Tarn_message(message_of({1}), true, true, false));
  for (int i = 0; i < 50; ++i) s.pump(c);
  EXPECT_TRUE(s.plain.empty());
}

}  // namespace
