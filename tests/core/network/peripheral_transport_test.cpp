// The custom-I/O network, the peer-to-peer link and the UDP acceptor:
// in-process read/send functions and loopback sockets.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/chunked_buffer_pool.h"
#include "core/common/worker_thread.h"
#include "core/network/P2PSendRecv.h"
#include "core/network/UDPAcceptor.h"
#include "core/network/UDPNetworkExternal.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/network/UDPSendRecv.h"
#include "tests/core/network/recording_handler.h"
#include "tests/core/network/transport_recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_test_peer.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using pelk_test::buffer_of;
using pelk_test::bytes_of;
using pelk_test::message_of;
using pelk_test::recording_acceptor;
using pelk_test::recording_handler;
using pelk_test::recording_network_handler;
using pelk_test::udp_test_peer;
using bytes = std::vector<uint8_t>;

// The application's side of custom packet I/O: datagrams waiting to be read
// (with their senders) and datagrams the network sent (with their targets).
struct app_io {
  // One datagram with its peer: the sender for inbound datagrams, the target for sent ones.
  struct datagram {
    bytes data;
    udp::endpoint peer;
  };
  // read consumes from the front; send appends every call, including short ones.
  std::deque<datagram> inbound;
  std::vector<datagram> sent;
  int reads = 0;
  int read_result_override = 0;  // non-zero: returned instead of reading
  int short_by = 0;              // the send function reports this many bytes fewer
  bool endless = false;          // every read returns a datagram

  // As used here, read returns the byte count, 0 when nothing waits, or a negative value on error.
  // The sender is filled in as IPv4 only, and only for datagrams taken from inbound.
  static int read(void* user, char* buffer, int size, sockaddr_in* from, void* context) {
    auto* self = static_cast<app_io*>(context);
    EXPECT_EQ(user, self);
    ++self->reads;
    // The override is checked before anything else, so the error and oversize cases do not depend
    // on what is queued.
    if (self->read_result_override != 0) return self->read_result_override;
    if (self->endless) {
      // Endless reads fill 20 bytes of 7 and leave from untouched.
      std::memset(buffer, 7, 20);
      return 20;
    }
    if (self->inbound.empty()) return 0;
    datagram d = std::move(self->inbound.front());
    self->inbound.pop_front();
    // The datagram is already popped, so one larger than size is lost and reported as -1.
    if (static_cast<int>(d.data.size()) > size) return -1;
    std::memcpy(buffer, d.data.data(), d.data.size());
    from->sin_family = AF_INET;
    from->sin_port = htons(d.peer.port());
    from->sin_addr.s_addr = htonl(d.peer.address().to_v4().to_uint());
    return static_cast<int>(d.data.size());
  }
  // The full data is recorded, but the reported count falls short_by bytes below length.
  static int send(void* user, char* data, int length, sockaddr_in* to, void* context) {
    auto* self = static_cast<app_io*>(context);
    EXPECT_EQ(user, self);
    const udp::endpoint peer(boost::asio::ip::address_v4(ntohl(to->sin_addr.s_addr)), ntohs(to->sin_port));
    self->sent.push_back({bytes(data, data + length), peer});
    return length - self->short_by;
  }
  // The same object serves as user and as both contexts, which read and send check through
  // EXPECT_EQ(user, self).
  custom_io_params params() {
    custom_io_params p;
    p.read_function = &app_io::read;
    p.send_function = &app_io::send;
    p.read_context = this;
    p.send_context = this;
    p.user = this;
    return p;
  }
};

struct external_fixture {
  // The worker runs before the network is built on it. The destructor stops the network before the
  // worker, and tolerates a network the test has reset.
  external_fixture() {
    worker->start();
    network = std::make_shared<UDPNetworkExternal>(*worker, pool, app.params());
  }
  ~external_fixture() {
    if (network) network->stop();
    worker->stop();
  }
  app_io app;
  std::shared_ptr<worker_thread> worker =
      std::make_shared<worker_thread>(true, 100, false, nullptr, "pelk custom io test");
  std::shared_ptr<chunked_buffer_pool> pool = std::make_shared<chunked_buffer_pool>(1500, 32, true);
  std::shared_ptr<UDPNetworkExternal> network;
};

// The address and port the custom-I/O tests treat as the server; no real socket is involved.
const udp::endpoint kServer(make_address("192.0.2.7"), 4000);

TEST(UDPNetworkExternal, request_and_reply_through_the_application_functions) {
  external_fixture f;
  EXPECT_EQ(f.network->start("192.0.2.7", 0, nullptr, "", 0), true);
  EXPECT_EQ(f.network->start("192.0.2.7", 0, nullptr, "", 0), false) << "already running";
  // Datagrams queued before gogo are discarded.
  f.app.inbound.push_back({bytes(30, 1), kServer});
  f.app.inbound.push_back({bytes(30, 2), kServer});
  // gogo reads and discards what is waiting, which empties the two queued datagrams.
  f.network->gogo();
  EXPECT_TRUE(f.app.inbound.empty());

  auto handler = std::make_shared<recording_handler>();
  // UDPSendRecv on the socketless network reports -1 as its native socket.
  auto link = std::make_shared<UDPSendRecv>(f.worker->io_service(), f.network, kServer, false, 0, true);
  ASSERT_TRUE(link->start(handler, false));
  EXPECT_EQ(link->get_native_socket(), -1);
  // The send function is called synchronously, so sent holds the request once this returns.
  ASSERT_TRUE(link->send_Tarn_message(message_of({1, 2, 3}), true, true, false));
  ASSERT_EQ(f.app.sent.size(), 1u);
  const bytes request = f.app.sent[0].data;
  EXPECT_EQ(f.app.sent[0].peer, kServer);
  // The request header carries payload type 96 and class 1; the message bytes follow the 12-byte
  // header.
  EXPECT_EQ(udp_test_peer::payload_type(request), 96u);
  EXPECT_EQ(udp_test_peer::delivery_class(request), 1u);
  EXPECT_EQ(bytes(request.begin() + 12, request.end()), bytes({1, 2, 3}));

  f.app.inbound.push_back({udp_test_peer::reply_to(request, 0, {9, 9}), kServer});
  // simple_receive returns the number of datagrams read in the cycle, here the single reply built
  // from the request.
  EXPECT_EQ(f.network->simple_receive(0), 1);
  ASSERT_EQ(handler->replies.size(), 1u);
  EXPECT_EQ(link->saved_send_count(), 0u) << "the reply ended the resends";

  // A read error reaches the owner as a receive failure.
  f.app.read_result_override = -5;
  // A negative read result reads nothing and reports a single SR_RECV_FAILED to the link's
  // handler.
  EXPECT_EQ(f.network->simple_receive(0), 0);
  EXPECT_EQ(handler->recv_failures, std::vector<int>({sendrecv_handler::SR_RECV_FAILED}));
  link->stop();
}

TEST(UDPNetworkExternal, sends_join_parts_and_a_short_send_fails) {
  external_fixture f;
  ASSERT_TRUE(f.network->start(nullptr, 0, nullptr, "", 0));
  const buffer_ptr a = buffer_of({1, 2}), b = buffer_of({3}), c = buffer_of({4, 5, 6});
  struct Case {
    buffer_ptr first, second, third;
    int short_by;
    bool ok;
    bytes sent;  // what the send function saw (empty: not called)
  };
  // Parts are joined in order and null parts are skipped. If all parts are null, or they total
  // more than 3000 bytes, the send function is never called. A short send has been called but
  // still fails.
  const Case kCases[] = {
      {a, b, c, 0, true, {1, 2, 3, 4, 5, 6}},
      {a, buffer_ptr(), c, 0, true, {1, 2, 4, 5, 6}},
      {a, buffer_ptr(), buffer_ptr(), 0, true, {1, 2}},
      {a, b, c, 1, false, {1, 2, 3, 4, 5, 6}},  // a short send is a failure
      {a, buffer_ptr(), buffer_ptr(), 1, false, {1, 2}},
      {buffer_ptr(), buffer_ptr(), buffer_ptr(), 0, false, {}},
      {buffer_of(bytes(2000, 1)), buffer_of(bytes(1001, 2)), buffer_ptr(), 0, false, {}},  // over 3000 bytes
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& k = kCases[i];
    SCOPED_TRACE(i);
    f.app.sent.clear();
    f.app.short_by = k.short_by;
    EXPECT_EQ(f.network->send(kServer, 3, k.first, k.second, k.third), k.ok);
    if (k.sent.empty()) {
      EXPECT_TRUE(f.app.sent.empty());
    } else {
      ASSERT_EQ(f.app.sent.size(), 1u);
      EXPECT_EQ(f.app.sent[0].data, k.sent);
      EXPECT_EQ(f.app.sent[0].peer, kServer);
    }
  }
  // Exactly 3000 bytes still go out in one call.
  f.app.short_by = 0;
  f.app.sent.clear();
  // Exactly 3000 bytes is the largest total that goes out.
  EXPECT_TRUE(f.network->send(kServer, 0, buffer_of(bytes(1500, 1)), buffer_of(bytes(1500, 2)), buffer_ptr()));
  ASSERT_EQ(f.app.sent.size(), 1u);
  EXPECT_EQ(f.app.sent[0].data.size(), 3000u);
  // The offset skips bytes at the front: from {4, 5, 6}, offset 1 leaves {5, 6}, while offset 4 is
  // past the end and fails.
  EXPECT_TRUE(f.network->simple_async_send(kServer, 0, c, 1));
  EXPECT_EQ(f.app.sent.back().data, bytes({5, 6}));
  EXPECT_FALSE(f.network->simple_async_send(kServer, 0, c, 4)) << "offset past the payload";

  // Without sockets the network has no port, device or interface to report.
  EXPECT_EQ(f.network->getPort(0), 0);
  EXPECT_EQ(f.network->get_local_port(2), 0);
  EXPECT_EQ(f.network->get_local_device(0), "");
  EXPECT_EQ(f.network->get_local_interface(1), "");
  EXPECT_TRUE(f.network->disable_fast_send());
}

TEST(UDPNetworkExternal, receive_cycle_limits_and_dispatch) {
  external_fixture f;
  ASSERT_TRUE(f.network->start(nullptr, 0, nullptr, "", 0));
  f.network->gogo();
  // No handler, no acceptor: dropped, still counted.
  f.app.inbound.push_back({bytes(20, 1), kServer});
  // A datagram that nobody takes still counts as read.
  EXPECT_EQ(f.network->simple_receive(0), 1);

  // No handler: the acceptor gets the datagram with its IPv4 sender.
  auto acceptor = std::make_shared<recording_acceptor>();
  f.network->setAcceptor(acceptor);
  f.app.inbound.push_back({bytes(20, 2), kServer});
  EXPECT_EQ(f.network->simple_receive(0), 1);
  ASSERT_EQ(acceptor->received, std::vector<bytes>({bytes(20, 2)}));
  // The acceptor receives the sender as decoded from the sockaddr_in that read filled in.
  EXPECT_EQ(acceptor->senders[0], kServer);

  // With a handler every datagram goes to it, whoever sent it.
  auto handler = std::make_shared<recording_network_handler>();
  // The handler is registered for kServer but receives a datagram from another address, and the
  // acceptor's count stays at 1.
  f.network->addHandler(kServer, handler);
  f.app.inbound.push_back({bytes(20, 3), udp::endpoint(make_address("198.51.100.1"), 9)});
  EXPECT_EQ(f.network->simple_receive(0), 1);
  EXPECT_EQ(handler->received, std::vector<bytes>({bytes(20, 3)}));
  EXPECT_EQ(acceptor->received.size(), 1u);

  // A read function that never runs dry yields 100 a cycle.
  f.app.endless = true;
  // A read function that never runs dry is cut off at 100 reads per cycle, on every cycle.
  EXPECT_EQ(f.network->simple_receive(0), 100);
  EXPECT_EQ(f.network->simple_receive(0), 100);
  f.app.endless = false;

  // A read function that claims more than the buffer holds: nothing handed on.
  const size_t before = handler->received.size();
  f.app.read_result_override = 5000;
  // 5000 is more than a 1500-byte buffer holds, so each of the 100 reads counts but nothing
  // reaches the handler.
  EXPECT_EQ(f.network->simple_receive(0), 100);
  EXPECT_EQ(handler->received.size(), before);
  f.app.read_result_override = 0;

  // The permanent job reads too; after stop the read function is not called.
  f.app.inbound.push_back({bytes(20, 4), kServer});
  // run_cycle runs the worker's permanent job, which performs the same receive.
  f.worker->run_cycle();
  EXPECT_EQ(handler->received.back(), bytes(20, 4));
  f.network->stop();
  const int reads = f.app.reads;
  f.app.inbound.push_back({bytes(20, 5), kServer});
  // After stop, simple_receive returns 0 and neither it nor the job calls read, so the read count
  // stays the same.
  EXPECT_EQ(f.network->simple_receive(0), 0);
  f.worker->run_cycle();
  EXPECT_EQ(f.app.reads, reads);
  // The handler stays registered until removeHandler; sends are unaffected by stop.
  EXPECT_TRUE(f.network->send(kServer, 0, buffer_of({1}), buffer_ptr(), buffer_ptr()));
}

TEST(UDPNetworkExternal, gogo_drain_is_bounded) {
  external_fixture f;
  ASSERT_TRUE(f.network->start(nullptr, 0, nullptr, "", 0));
  f.app.endless = true;
  // The drain stops after kMaxDrained reads even though read never returns 0.
  f.network->gogo();  // returns
  EXPECT_EQ(f.app.reads, UDPNetworkExternal::kMaxDrained);
}

// ---- Peer-to-peer link ----------------------------------------------------

struct p2p_fixture {
  p2p_fixture() {
    worker->start();
    network = std::make_shared<UDPNetworkSimple>(*worker, nullptr, false);
    EXPECT_TRUE(network->start("127.0.0.1", 0, nullptr, "", 0));
    to_link = udp::endpoint(make_address("127.0.0.1"), network->getPort(0));
    // The link's peer starts out as a's endpoint; later steps move it.
    link = std::make_shared<P2PSendRecv>(worker->io_service(), network, a.local_endpoint(), true);
  }
  ~p2p_fixture() {
    // Teardown order: the link, then the network, then the worker.
    link->stop();
    network->stop();
    worker->stop();
  }
  bool receive_at(udp_test_peer& peer, bytes& got) {
    udp::endpoint from;
    return peer.receive(got, from, 1000);
  }
  void deliver() {
    // The pause gives loopback datagrams time to arrive before one receive cycle runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    network->simple_receive(0);
  }
  std::shared_ptr<worker_thread> worker = std::make_shared<worker_thread>(true, 100, false, nullptr, "pelk p2p test");
  std::shared_ptr<UDPNetworkSimple> network;
  udp_test_peer a, b, c;
  udp::endpoint to_link;
  std::shared_ptr<P2PSendRecv> link;
  std::shared_ptr<recording_handler> handler = std::make_shared<recording_handler>();
};

TEST(P2PSendRecv, follows_a_sender_that_passes_the_filter) {
  p2p_fixture f;
  EXPECT_FALSE(f.link->start(f.handler)) << "the one-argument start does nothing";
  EXPECT_FALSE(f.link->stop()) << "never started";
  ASSERT_TRUE(f.link->start(f.handler, false));
  // Starting the link marks the network as a server; stop clears the mark again.
  EXPECT_TRUE(f.network->is_server());
  int broadcast = 0;
  socklen_t length = sizeof(broadcast);
  // The link turns on SO_BROADCAST on the network's socket.
  ASSERT_EQ(::getsockopt(f.link->get_native_socket(), SOL_SOCKET, SO_BROADCAST, &broadcast, &length), 0);
  EXPECT_EQ(broadcast, 1);
  unsigned short port = 0;
  f.link->getLocalEndpoint(&port);
  EXPECT_EQ(port, f.to_link.port());
  // The filter compares only the low 16 bits: 0xFFFF1234 matches 0x1234, while c's 0x00059999
  // fails even though its high half 0x0005 matches.
  f.link->set_ssrc(0x00051234);
  f.handler->answer = [](const buffer_ptr&) { return message_of({7, 7}); };

  // b speaks with the session's ssrc (low 16 bits only): the endpoint moves to
  // b and the answer goes there.
  const bytes request = udp_test_peer::control_packet(96, 1, 5, 0xFFFF1234, {1});
  f.b.send_to(f.to_link, request);
  f.deliver();
  ASSERT_EQ(f.handler->requests.size(), 1u);
  EXPECT_EQ(f.link->getEndpoint(), f.b.local_endpoint());
  bytes got;
  ASSERT_TRUE(f.receive_at(f.b, got));
  // The answer goes back as class 3 and repeats the request's counter 5.
  EXPECT_EQ(udp_test_peer::delivery_class(got), 3u);
  EXPECT_EQ(udp_test_peer::counter(got), 5u);

  // c fails the filter: not handed on, the endpoint stays with b.
  f.c.send_to(f.to_link, udp_test_peer::control_packet(96, 1, 6, 0x00059999, {2}));
  // Too short: dropped.
  f.c.send_to(f.to_link, bytes(11, 0));
  f.deliver();
  EXPECT_EQ(f.handler->requests.size(), 1u);
  EXPECT_EQ(f.link->getEndpoint(), f.b.local_endpoint());
  // send_Tarn_message goes to the link's current endpoint, b, and c gets nothing within 50 ms.
  ASSERT_TRUE(f.link->send_Tarn_message(message_of({3}), false, false, false));
  ASSERT_TRUE(f.receive_at(f.b, got));
  EXPECT_EQ(bytes(got.begin() + 12, got.end()), bytes({3}));
  EXPECT_FALSE(f.c.receive(got, f.to_link, 50));

  // An MMTP-looking datagram is read as native: bytes 8..9 decide.
  bytes mmtp(20, 0);
  // The first two bytes give the MMTP signalling form, as in mmt_request. Bytes 8..9 carry 0x1234
  // low byte first, matching the session ssrc's low half, so the endpoint moves to c.
  mmtp[0] = 0x40;
  mmtp[1] = 0x02;
  mmtp[8] = 0x34;
  mmtp[9] = 0x12;
  f.c.send_to(f.to_link, mmtp);
  f.deliver();
  EXPECT_EQ(f.link->getEndpoint(), f.c.local_endpoint());

  // setEndpoint points the link anywhere; an IPv4-mapped address reads back as IPv4.
  f.link->setEndpoint(make_address("::ffff:127.0.0.1"), f.a.port());
  boost::asio::ip::address address;
  // The IPv4-mapped address set above reads back as plain IPv4.
  f.link->getEndpoint(&address, &port);
  EXPECT_EQ(address, make_address("127.0.0.1"));
  EXPECT_EQ(port, f.a.port());

  EXPECT_TRUE(f.link->stop());
  EXPECT_FALSE(f.network->is_server());
  // Once stopped, the link refuses to send.
  EXPECT_FALSE(f.link->send_Tarn_message(message_of({4}), false, false, false));
}

TEST(P2PSendRecv, ssrc_zero_accepts_everyone) {
  p2p_fixture f;
  // No ssrc is set here, so it stays 0, and the request with ssrc 0xABCD is accepted.
  ASSERT_TRUE(f.link->start(f.handler, true));
  f.b.send_to(f.to_link, udp_test_peer::control_packet(96, 0, 1, 0xABCD, {1}));
  f.deliver();
  EXPECT_EQ(f.handler->requests.size(), 1u);
  EXPECT_EQ(f.link->getEndpoint(), f.b.local_endpoint());
}

TEST(P2PSendRecv, on_a_network_without_sockets) {
  external_fixture f;
  ASSERT_TRUE(f.network->start(nullptr, 0, nullptr, "", 0));
  // The network has no socket, so start has nowhere to set broadcast and still succeeds.
  auto link = std::make_shared<P2PSendRecv>(f.worker->io_service(), f.network, kServer, true);
  auto handler = std::make_shared<recording_handler>();
  handler->answer = [](const buffer_ptr&) { return message_of({8}); };
  ASSERT_TRUE(link->start(handler, false)) << "no socket to set broadcast on, and none touched";
  EXPECT_EQ(link->get_native_socket(), -1);
  const udp::endpoint peer(make_address("198.51.100.4"), 7000);
  // The answer goes back to the datagram's own sender through the send function, not to kServer,
  // and repeats counter 9.
  f.app.inbound.push_back({udp_test_peer::control_packet(96, 1, 9, 0, {1}), peer});
  EXPECT_EQ(f.network->simple_receive(0), 1);
  ASSERT_EQ(f.app.sent.size(), 1u);
  EXPECT_EQ(f.app.sent[0].peer, peer);
  EXPECT_EQ(udp_test_peer::counter(f.app.sent[0].data), 9u);
  link->stop();
}

// ---- UDP acceptor ---------------------------------------------------------

struct replying_handler : UDPAcceptorHandler {
  // Records each request, its sender and its socket index. It also sets short_lived from
  // next_short_lived and returns a 12-byte 0xEE header followed by a byte holding the request
  // count.
  buffer_ptr on_udp_acceptor_message(const buffer_ptr& packet, const udp::endpoint& from, unsigned socket,
                                     bool encrypted, bool& short_lived) override {
    EXPECT_FALSE(encrypted);
    EXPECT_FALSE(short_lived);
    requests.push_back(bytes_of(packet));
    senders.push_back(from);
    sockets.push_back(socket);
    short_lived = next_short_lived;
    if (no_reply) return buffer_ptr();
    // The 0xEE header only fills space: the answered cases expect bytes 0..11 to hold the
    // acceptor's header instead.
    bytes reply(12, 0xEE);
    reply.push_back(static_cast<uint8_t>(requests.size()));
    return buffer_of(reply);
  }
  std::vector<bytes> requests;
  std::vector<udp::endpoint> senders;
  std::vector<unsigned> sockets;
  bool next_short_lived = false;
  bool no_reply = false;
};

struct acceptor_fixture : external_fixture {
  acceptor_fixture() {
    EXPECT_TRUE(network->start(nullptr, 0, nullptr, "", 0));
    // The acceptor runs on the fixture's own io_context and sends through the socketless network,
    // so its replies land in app.sent.
    acceptor = std::make_shared<UDPAcceptor>(io, handler, network);
    acceptor->start();
  }
  // Hands a datagram to the acceptor and runs the posted handling.
  void feed(const bytes& d, const udp::endpoint& from = kPeer, unsigned socket = 0) {
    // handleReceive posts the handling to io; restart plus poll runs it before feed returns.
    acceptor->handleReceive(boost::system::error_code(), d.size(), buffer_of(d), socket, from, std::nullopt,
                            nullptr);
    io.restart();
    io.poll();
  }
  // Declared inline so that it can serve as feed's default argument.
  static inline const udp::endpoint kPeer{make_address("203.0.113.9"), 6000};
  boost::asio::io_context io;
  std::shared_ptr<replying_handler> handler = std::make_shared<replying_handler>();
  std::shared_ptr<UDPAcceptor> acceptor;
};

bytes mmt_request(unsigned delivery_class, uint32_t counter, uint32_t ssrc) {
  // Starts from a native control packet and overwrites the first two bytes to give the MMTP
  // signalling form.
  bytes p = udp_test_peer::control_packet(96, delivery_class, counter, ssrc, bytes(12, 0));
  p[0] = 0x40;  // MMTP, version bits
  p[1] = 0x02;  // signalling message
  return p;
}

TEST(UDPAcceptor, answers_new_peers_and_drops_what_it_must) {
  struct Case {
    const char* name;
    bytes request;
    bool handler_asked;
    bool answered;
  };
  const bytes body(12, 0x11);
  // Classes 1 and 2 get answers, and class 0 reaches the handler but gets none. Classes 3 and 4,
  // types 97 and 99, and plain data are dropped. 24 bytes (a 12-byte header plus 12) passes where
  // 23 does not.
  const Case kCases[] = {
      {"class 1", udp_test_peer::control_packet(96, 1, 100, 0xA1B2C3D4, body), true, true},
      {"class 2", udp_test_peer::control_packet(96, 2, 101, 0xA1B2C3D4, body), true, true},
      {"class 0", udp_test_peer::control_packet(96, 0, 102, 0xA1B2C3D4, body), true, false},
      {"class 3", udp_test_peer::control_packet(96, 3, 103, 0xA1B2C3D4, body), false, false},
      {"class 4", udp_test_peer::control_packet(96, 4, 104, 0xA1B2C3D4, body), false, false},
      {"type 97", udp_test_peer::control_packet(97, 1, 105, 0xA1B2C3D4, body), false, false},
      {"encrypted", udp_test_peer::control_packet(99, 1, 106, 0xA1B2C3D4, body), false, false},
      {"24 bytes", udp_test_peer::control_packet(96, 1, 107, 0xA1B2C3D4, bytes(12, 0)), true, true},
      {"23 bytes", udp_test_peer::control_packet(96, 1, 108, 0xA1B2C3D4, bytes(11, 0)), false, false},
      {"MMT signalling", mmt_request(1, 109, 0x01020304), true, true},
      {"data packet", bytes(40, 0x56), false, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    acceptor_fixture f;
    f.feed(k.request);
    EXPECT_EQ(f.handler->requests.size(), k.handler_asked ? 1u : 0u);
    if (k.handler_asked) {
      EXPECT_EQ(f.handler->requests[0], k.request);
      EXPECT_EQ(f.handler->senders[0], acceptor_fixture::kPeer);
    }
    ASSERT_EQ(f.app.sent.size(), k.answered ? 1u : 0u);
    if (!k.answered) continue;
    const bytes& reply = f.app.sent[0].data;
    EXPECT_EQ(f.app.sent[0].peer, acceptor_fixture::kPeer);
    ASSERT_EQ(reply.size(), 13u);
    // The header the acceptor completes: type 96, class 3, counter and ssrc
    // of the request, whatever its class or form.
    EXPECT_EQ(bytes(reply.begin(), reply.begin() + 4), bytes({0, 96, 3, 0}));
    EXPECT_EQ(bytes(reply.begin() + 4, reply.begin() + 12), bytes(k.request.begin() + 4, k.request.begin() + 12));
    EXPECT_EQ(reply[12], 1);
  }
}

TEST(UDPAcceptor, repeated_requests_are_answered_from_the_cache) {
  acceptor_fixture f;
  const bytes request = udp_test_peer::control_packet(96, 1, 7, 0x5555, bytes(12, 0));
  f.feed(request);
  // The repeat is not passed to the handler; the cached reply is sent again.
  f.feed(request);
  EXPECT_EQ(f.handler->requests.size(), 1u);
  ASSERT_EQ(f.app.sent.size(), 2u);
  EXPECT_EQ(f.app.sent[0].data, f.app.sent[1].data) << "the same bytes again";

  // Another port of the same address, another socket, another counter: new requests.
  f.feed(request, udp::endpoint(acceptor_fixture::kPeer.address(), 6001));
  f.feed(request, acceptor_fixture::kPeer, 1);
  f.feed(udp_test_peer::control_packet(96, 1, 8, 0x5555, bytes(12, 0)));
  EXPECT_EQ(f.handler->requests.size(), 4u);
  // The last request, counter 8, arrived on socket 0.
  EXPECT_EQ(f.handler->sockets.back(), 0u);
  // Four different requests, four cache entries.
  EXPECT_EQ(f.acceptor->cached_reply_count(), 4u);

  // A handler that answers nothing leaves nothing behind: it is asked again.
  f.handler->no_reply = true;
  const bytes other = udp_test_peer::control_packet(96, 1, 9, 0x5555, bytes(12, 0));
  f.feed(other);
  f.feed(other);
  // Nothing was cached, so both copies reached the handler: 4 + 2 = 6.
  EXPECT_EQ(f.handler->requests.size(), 6u);
  f.handler->no_reply = false;

  // A short-lived reply expires after 150 ms and the handler is asked again;
  // the 3-second ones are still there.
  f.handler->next_short_lived = true;
  const bytes brief = udp_test_peer::control_packet(96, 2, 10, 0x5555, bytes(12, 0));
  f.feed(brief);
  EXPECT_EQ(f.acceptor->cached_reply_count(), 5u);
  // Polls for up to 400 × 5 ms = 2 s until the short-lived entry is gone.
  for (int i = 0; i < 400 && f.acceptor->cached_reply_count() == 5u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.io.restart();
    f.io.poll();
  }
  EXPECT_EQ(f.acceptor->cached_reply_count(), 4u);
  f.feed(brief);
  // The brief request has now reached the handler twice: requests 7 and 8.
  EXPECT_EQ(f.handler->requests.size(), 8u);

  // Aged at once, every entry goes at the next poll; a repeat then asks the
  // handler again.
  f.acceptor->expire_cached_replies();
  f.io.restart();
  f.io.poll();
  EXPECT_EQ(f.acceptor->cached_reply_count(), 0u);
  f.feed(request);
  EXPECT_EQ(f.handler->requests.size(), 9u);

  // After stop: requests are dropped silently and cached replies not resent.
  pelk_test::log_capture logs(1);
  f.acceptor->stop();
  const size_t sent = f.app.sent.size();
  f.feed(request);
  // Even a 5-byte datagram is dropped without a log line once the acceptor is stopped.
  f.feed(bytes(5, 0));
  EXPECT_EQ(f.app.sent.size(), sent);
  EXPECT_EQ(logs.count("UDPAcceptor::"), 0u);
}

TEST(UDPAcceptor, reply_shorter_than_its_header_is_not_sent) {
  struct tiny_handler : UDPAcceptorHandler {
    buffer_ptr on_udp_acceptor_message(const buffer_ptr&, const udp::endpoint&, unsigned, bool, bool&) override {
      // Three bytes cannot hold the 12-byte header the acceptor fills in, so the reply is neither
      // sent nor cached.
      return buffer_of({1, 2, 3}, 3);
    }
  };
  acceptor_fixture f;
  auto tiny = std::make_shared<tiny_handler>();
  auto acceptor = std::make_shared<UDPAcceptor>(f.io, tiny, f.network);
  acceptor->start();
  acceptor->handleReceive(boost::system::error_code(), 24, buffer_of(udp_test_peer::control_packet(96, 1, 1, 1, bytes(12, 0))),
                          0, acceptor_fixture::kPeer, std::nullopt, nullptr);
  f.io.restart();
  f.io.poll();
  EXPECT_TRUE(f.app.sent.empty());
  EXPECT_EQ(acceptor->cached_reply_count(), 0u);
}

// Work still queued or timed when the network or the handler goes away,
// without stop(): it finds them gone and sends nothing (before, it called
// into freed memory).
TEST(UDPAcceptor, outlives_its_network_and_handler_without_stop) {
  const bytes request = udp_test_peer::control_packet(96, 1, 7, 0x5555, bytes(12, 0));
  const bytes other = udp_test_peer::control_packet(96, 1, 8, 0x5555, bytes(12, 0));
  // post queues the handling without polling, leaving it to run after something has been reset.
  auto post = [](acceptor_fixture& f, const bytes& d) {
    f.acceptor->handleReceive(boost::system::error_code(), d.size(), buffer_of(d), 0, acceptor_fixture::kPeer,
                              std::nullopt, nullptr);
  };
  {
    // The network goes while a new request and a repeat of a cached one wait.
    acceptor_fixture f;
    f.feed(request);
    ASSERT_EQ(f.app.sent.size(), 1u);
    post(f, request);
    post(f, other);
    // The queued new request still reaches the handler, bringing the count to 2, but neither it
    // nor the cached repeat is sent.
    f.network.reset();
    f.io.restart();
    f.io.poll();
    EXPECT_EQ(f.app.sent.size(), 1u);
    EXPECT_EQ(f.handler->requests.size(), 2u);
  }
  {
    // The handler goes while a request waits.
    acceptor_fixture f;
    post(f, request);
    // With the handler gone, nothing is sent and nothing is cached.
    f.handler.reset();
    f.io.restart();
    f.io.poll();
    EXPECT_TRUE(f.app.sent.empty());
    EXPECT_EQ(f.acceptor->cached_reply_count(), 0u);
  }
}

TEST(UDPAcceptor, over_a_socket_network) {
  // The listener's set-up: acceptor installed, network started on loopback,
  // requests from a peer arrive through the receive job.
  std::shared_ptr<worker_thread> worker = std::make_shared<worker_thread>(true, 100, false, nullptr, "pelk acc");
  worker->start();
  auto network = std::make_shared<UDPNetworkSimple>(*worker, nullptr, false);
  auto handler = std::make_shared<replying_handler>();
  auto acceptor = std::make_shared<UDPAcceptor>(worker->io_service(), handler, network);
  acceptor->start();
  // This start takes (port, address) pairs and returns a result for each; [0] belongs to the
  // single loopback entry on port 0.
  ASSERT_TRUE(network->start(nullptr, std::vector<std::pair<unsigned short, std::string>>{{0, "127.0.0.1"}}, 0)[0]);
  // gogo runs before the peer sends, so its drain cannot swallow the request.
  network->gogo();
  udp_test_peer peer;
  const udp::endpoint to(make_address("127.0.0.1"), network->getPort(0));
  peer.send_to(to, udp_test_peer::control_packet(96, 1, 42, 0x77, bytes(12, 0)));
  bytes got;
  udp::endpoint from;
  bool answered = false;
  // Up to 2000 cycles, each followed by a 1 ms wait for the answer.
  for (int i = 0; i < 2000 && !answered; ++i) {
    worker->run_cycle();
    answered = peer.receive(got, from, 1);
  }
  ASSERT_TRUE(answered);
  // The answer comes from the listening port itself.
  EXPECT_EQ(from.port(), to.port());
  EXPECT_EQ(udp_test_peer::counter(got), 42u);
  EXPECT_EQ(udp_test_peer::ssrc(got), 0x77u);
  acceptor->stop();
  network->stop();
  worker->stop();
}

}  // namespace
