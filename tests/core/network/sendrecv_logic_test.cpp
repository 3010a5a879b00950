// The request/reply link, two links back to back through an in-process pipe.
#include "core/network/sendrecv_logic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/network/encrypted_control_packet.h"
#include "tests/core/network/recording_handler.h"
#include "tests/support/log_capture.h"

namespace {

using pelk_test::body_of;
using pelk_test::buffer_of;
using pelk_test::bytes_of;
using pelk_test::message_of;
using pelk_test::recording_handler;
using bytes = std::vector<uint8_t>;

// A link whose datagrams land in a queue; the test carries them across.
class pipe_link : public sendrecv_logic {
 public:
  // The mmt flag picks the link's flavour; the middle argument is true for every link here.
  pipe_link(boost::asio::io_context& io, bool mmt) : sendrecv_logic(io, true, mmt) {}
  // Joins the non-null buffers in the order first, second, third into one datagram and queues it.
  // It never fails, so a false from a send comes from the link itself.
  bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool) override {
    bytes datagram;
    for (const buffer_ptr* b : {&first, &second, &third}) {
      if (*b) datagram.insert(datagram.end(), b->data(), b->data() + b->payload_size());
    }
    wire.push_back(datagram);
    return true;
  }
  std::deque<bytes> wire;
};

// Little-endian: bytes 0x44, 0x33 read as 0x3344. u32 joins two such halves, so 44 33 22 11 at
// offset 8 reads as the ssrc 0x11223344.
uint16_t u16(const bytes& p, size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); }
uint32_t u32(const bytes& p, size_t at) {
  return static_cast<uint32_t>(u16(p, at)) | static_cast<uint32_t>(u16(p, at + 2)) << 16;
}

// One link with its own io_context, a hand-driven clock starting at 1000 and a recording handler.
// io is declared before link, so it exists when the initializer hands it to pipe_link. The clock
// lambda holds this, so a side must stay where it was built.
struct side {
  explicit side(bool mmt = false, uint32_t ssrc = 0) : link(std::make_shared<pipe_link>(io, mmt)) {
    link->set_clock([this] { return now; });
    link->set_ssrc(ssrc);
    handler = std::make_shared<recording_handler>();
    link->start(handler);
  }
  ~side() {
    // Stopping cancels the resend wait. restart is needed because a finished run leaves io
    // stopped, and poll then runs the cancelled handler.
    link->stop();
    io.restart();
    io.poll();  // the cancelled wait lets go of the link
  }
  // Runs the link's next resend-timer expiry (about 100 ms of real time)
  // with the link's clock at now + advance.
  void tick(int64_t advance = 100) {
    // The clock moves before the timer runs so that the expiry sees the new time. Exactly one
    // handler must run within 2 s of real time, or the test fails.
    now += advance;
    io.restart();
    ASSERT_EQ(io.run_one_for(std::chrono::seconds(2)), 1u);
  }
  boost::asio::io_context io;
  int64_t now = 1000;
  std::shared_ptr<pipe_link> link;
  std::shared_ptr<recording_handler> handler;
};

// Hands every queued datagram of from to to; returns how many.
size_t carry(side& from, side& to) {
  // Datagrams go across in queue order. Any reply that to produces lands in to's own queue, so
  // delivering it needs a second carry the other way.
  size_t n = 0;
  while (!from.link->wire.empty()) {
    bytes d = from.link->wire.front();
    from.link->wire.pop_front();
    to.link->handle_new_packet(buffer_of(d));
    ++n;
  }
  return n;
}

std::function<buffer_ptr(const buffer_ptr&)> answer_with(const bytes& body) {
  // body is copied into the lambda, and each call builds a fresh message with the 12 reserved
  // bytes in front.
  return [body](const buffer_ptr&) { return message_of(body); };
}

TEST(sendrecv_logic, delivery_classes_frame_number_and_answer) {
  struct Case {
    bool tracked, resend;
    unsigned request_class;
    bool answered;
  };
  // The class comes from the two flags: untracked sends are class 0 whatever resend says, tracked
  // with resend is class 1, and tracked without it is class 2. Only classes 1 and 2 draw an
  // answer.
  const Case kCases[] = {{false, false, 0, false}, {false, true, 0, false}, {true, true, 1, true}, {true, false, 2, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request_class);
    side a(false, 0x11223344), b(false, 0x55667788);
    b.handler->answer = answer_with({9, 8, 7});
    ASSERT_TRUE(a.link->send_Tarn_message(message_of({1, 2, 3}), c.tracked, c.resend, false));
    ASSERT_EQ(a.link->wire.size(), 1u);
    const bytes request = a.link->wire.front();
    // The link writes its header over the 12 reserved bytes: byte 1 is type 96, byte 2 the class,
    // bytes 4 to 7 the counter 1 and bytes 8 to 11 a's ssrc, all little-endian. The body follows.
    EXPECT_EQ(request, (bytes{0, 96, static_cast<uint8_t>(c.request_class), 0, 1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 1, 2, 3}));
    EXPECT_EQ(a.link->saved_send_count(), c.tracked ? 1u : 0u);

    carry(a, b);
    ASSERT_EQ(b.handler->requests.size(), 1u);
    EXPECT_EQ(b.handler->requests[0], request);
    ASSERT_EQ(b.link->wire.size(), c.answered ? 1u : 0u) << "one-way messages get no answer";
    if (!c.answered) continue;
    const bytes reply = b.link->wire.front();
    // The reply keeps the request's counter but carries class + 2, so 1 becomes 3 and 2 becomes 4,
    // and it carries b's own ssrc.
    EXPECT_EQ(reply, (bytes{0, 96, static_cast<uint8_t>(c.request_class + 2), 0, 1, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 9, 8, 7}));
    carry(b, a);
    ASSERT_EQ(a.handler->replies.size(), 1u);
    EXPECT_EQ(a.handler->replies[0], reply);
    EXPECT_EQ(a.link->saved_send_count(), 0u);
    // Only a class 1 exchange leaves b a saved reply.
    EXPECT_EQ(b.link->saved_reply_count(), c.request_class == 1 ? 1u : 0u);
  }
}

TEST(sendrecv_logic, counter_numbers_every_message_and_restarts_at_one) {
  side a, b;
  // Only i == 1 is tracked with resend (class 1); the other two are class 0. The counter still
  // numbers all three 1, 2, 3.
  for (int i = 0; i < 3; ++i) a.link->send_Tarn_message(message_of({}), i == 1, true, false);
  ASSERT_EQ(a.link->wire.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(u32(a.link->wire[i], 4), i + 1);
  b.handler->answer = answer_with({1});
  carry(a, b);
  EXPECT_EQ(b.link->saved_reply_count(), 1u);
  // restart drops saved replies and saved sends and resets the counter, so the next send is
  // numbered 1 again.
  EXPECT_TRUE(b.link->restart());
  EXPECT_EQ(b.link->saved_reply_count(), 0u);
  EXPECT_TRUE(a.link->restart());
  EXPECT_EQ(a.link->saved_send_count(), 0u);
  a.link->send_Tarn_message(message_of({}), false, false, false);
  EXPECT_EQ(u32(a.link->wire.back(), 4), 1u);
}

TEST(sendrecv_logic, resends_every_tick_until_timeout_then_reports_once) {
  // time-out given -> effective time-out
  const std::pair<int, int> kTimeouts[] = {{300, 300}, {0, 10000}, {-5, 10000}};
  for (const auto& [given, effective] : kTimeouts) {
    SCOPED_TRACE(given);
    side a;
    buffer_ptr message = message_of({5, 5});
    ASSERT_TRUE(a.link->send_Tarn_message_with_timeout(message, true, true, false, given));
    const bytes first = a.link->wire.back();
    // Due for resends up to time + timeout; one tick lands exactly there.
    a.tick(effective - 100);
    a.tick(100);
    EXPECT_EQ(a.link->wire.size(), 3u);
    for (const bytes& d : a.link->wire) EXPECT_EQ(d, first) << "a resend repeats the saved bytes";
    EXPECT_TRUE(a.handler->failed.empty());
    // One millisecond past the deadline the message is dropped rather than resent, and it is
    // reported once with SR_TIMEOUT and the caller's own message.
    a.tick(1);
    EXPECT_EQ(a.link->wire.size(), 3u) << "no resend once timed out";
    ASSERT_EQ(a.handler->failed.size(), 1u);
    EXPECT_EQ(a.handler->failed_reasons[0], sendrecv_handler::SR_TIMEOUT);
    EXPECT_EQ(a.handler->failed[0], bytes_of(message));
    a.tick(100);
    EXPECT_EQ(a.handler->failed.size(), 1u);
    EXPECT_EQ(a.link->saved_send_count(), 0u);
  }
}

TEST(sendrecv_logic, class_two_is_sent_once_and_forgotten_silently) {
  side a;
  // Tracked without resend is class 2. With a 150 ms time-out, the tick at 1100 keeps the message
  // saved without resending it, and the tick at 1200, past 1150, drops it with no on_send_failed.
  a.link->send_Tarn_message_with_timeout(message_of({}), true, false, false, 150);
  a.tick();
  EXPECT_EQ(a.link->wire.size(), 1u);
  EXPECT_EQ(a.link->saved_send_count(), 1u);
  a.tick();
  EXPECT_EQ(a.link->saved_send_count(), 0u);
  EXPECT_TRUE(a.handler->failed.empty());
}

TEST(sendrecv_logic, answered_request_stops_resending_and_stray_replies_are_ignored) {
  side a, b;
  b.handler->answer = answer_with({4});
  a.link->send_Tarn_message(message_of({}), true, true, false);
  carry(a, b);
  const bytes reply = b.link->wire.front();
  carry(b, a);
  ASSERT_EQ(a.handler->replies.size(), 1u);
  // The repeated reply finds no saved send any more and is not delivered again.
  a.link->handle_new_packet(buffer_of(reply));  // a second copy
  bytes stray = reply;
  // Byte 4 is the counter's low byte, so the reply now names counter 77. handle_new_packet still
  // returns true, but nothing is delivered.
  stray[4] = 77;  // a counter nobody used
  EXPECT_TRUE(a.link->handle_new_packet(buffer_of(stray)));
  EXPECT_EQ(a.handler->replies.size(), 1u);
  a.tick();
  EXPECT_TRUE(a.link->wire.empty());
}

TEST(sendrecv_logic, repeated_class_one_request_gets_the_cached_bytes) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    side a, b;
    if (encrypted) {
      const std::vector<unsigned char> key(16, 0x42);
      a.link->set_protocol_key(key);
      b.link->set_protocol_key(key);
    }
    b.handler->answer = answer_with({1, 2, 3, 4});
    a.link->send_Tarn_message(message_of({6}), true, true, false);
    const bytes request = a.link->wire.front();
    carry(a, b);
    ASSERT_EQ(b.link->wire.size(), 1u);
    const bytes reply = b.link->wire.front();
    b.link->wire.clear();
    // Both repeats are answered from b's cache with the exact bytes of the first reply, sealed
    // bytes included, and the handler sees only the first request.
    for (int repeat = 0; repeat < 2; ++repeat) b.link->handle_new_packet(buffer_of(request));
    ASSERT_EQ(b.link->wire.size(), 2u);
    EXPECT_EQ(b.link->wire[0], reply);
    EXPECT_EQ(b.link->wire[1], reply);
    EXPECT_EQ(b.handler->requests.size(), 1u);
    // Kept 10 s; then a repeat reaches the handler again.
    b.tick(10001);
    EXPECT_EQ(b.link->saved_reply_count(), 0u);
    b.link->handle_new_packet(buffer_of(request));
    EXPECT_EQ(b.handler->requests.size(), 2u);
  }
}

TEST(sendrecv_logic, repeated_class_two_request_reaches_the_handler_every_time) {
  side a, b;
  b.handler->answer = answer_with({1});
  a.link->send_Tarn_message(message_of({}), true, false, false);
  const bytes request = a.link->wire.front();
  // Class 2 keeps no reply, so each repeat is a new request to the handler and each gets its own
  // answer.
  for (int i = 0; i < 3; ++i) b.link->handle_new_packet(buffer_of(request));
  EXPECT_EQ(b.handler->requests.size(), 3u);
  EXPECT_EQ(b.link->wire.size(), 3u);
}

TEST(sendrecv_logic, sealing_and_opening_with_a_protocol_key) {
  side a(false, 7), b(false, 8);
  const std::vector<unsigned char> key(32, 0x5A);
  a.link->set_protocol_key(key);
  b.link->set_protocol_key(key);
  b.handler->answer = answer_with({0xB0, 0xB1});
  buffer_ptr message = message_of({0xA0, 0xA1, 0xA2});
  const bytes before = bytes_of(message);
  // Read before the send because the sealed packet carries this value's low 32 bits at offset 12.
  const uint64_t iv = g_protocol_iv.load();
  ASSERT_TRUE(a.link->send_Tarn_message(message, true, true, false));
  EXPECT_EQ(bytes_of(message), before) << "the caller's buffer is left as it was";
  const bytes request = a.link->wire.front();
  // Sealing adds 7 bytes between header and body. The packet has type 99, class word 1 at offset
  // 2, ssrc 7 at offset 8, and from offset 19 a 3-byte ciphertext that differs from the plain
  // body.
  ASSERT_EQ(request.size(), 12u + 7u + 3u);
  EXPECT_EQ(request[1], 99);
  EXPECT_EQ(u16(request, 2), 1u);
  EXPECT_EQ(u32(request, 8), 7u);
  EXPECT_EQ(u32(request, 12), static_cast<uint32_t>(iv)) << "the vector counter's value goes on the wire";
  EXPECT_NE(bytes(request.begin() + 19, request.end()), bytes({0xA0, 0xA1, 0xA2}));

  carry(a, b);
  ASSERT_EQ(b.handler->requests.size(), 1u);
  // b opens the packet before its handler sees it: the type byte stays 99, but the body after the
  // 12-byte header is plain again.
  EXPECT_EQ(b.handler->requests[0][1], 99) << "an opened packet still reads type 99";
  EXPECT_EQ(body_of(b.handler->requests[0]), bytes({0xA0, 0xA1, 0xA2}));
  ASSERT_EQ(b.link->wire.size(), 1u);
  EXPECT_EQ(b.link->wire.front()[1], 99) << "an encrypted request is answered encrypted";
  carry(b, a);
  ASSERT_EQ(a.handler->replies.size(), 1u);
  EXPECT_EQ(body_of(a.handler->replies[0]), bytes({0xB0, 0xB1}));

  // A plain request is answered plain, key or not.
  b.link->wire.clear();
  bytes plain(12, 0);
  // A bare header of type 96 and class 2, sent to b while b still holds the key.
  sendrecv_logic::write_header(plain.data(), 96, 2, 40, 7);
  b.link->handle_new_packet(buffer_of(plain));
  ASSERT_EQ(b.link->wire.size(), 1u);
  EXPECT_EQ(b.link->wire.front()[1], 96);

  // A packet altered on the way is thrown away before any handler sees it.
  b.link->wire.clear();
  a.link->send_Tarn_message(message_of({1}), false, false, false);
  bytes altered = a.link->wire.back();
  // Flipping one bit in the last byte and one at offset 18, inside the added bytes, makes opening
  // fail. handle_new_packet returns false, and the request count stays at the earlier 2.
  altered.back() ^= 0x01;
  altered[18] ^= 0x80;
  EXPECT_FALSE(b.link->handle_new_packet(buffer_of(altered)));
  EXPECT_EQ(b.handler->requests.size(), 2u);
}

TEST(sendrecv_logic, type_99_without_a_key_passes_unchanged_and_a_bad_key_sends_nothing) {
  side a, b;
  a.link->set_protocol_key(std::vector<unsigned char>(16, 1));
  a.link->send_Tarn_message(message_of({1, 2}), false, false, false);
  // b has no key, so the type 99 packet reaches its handler byte for byte as sealed.
  const bytes sealed = a.link->wire.back();
  carry(a, b);
  ASSERT_EQ(b.handler->requests.size(), 1u);
  EXPECT_EQ(b.handler->requests[0], sealed);

  // A key of an unsupported length leaves the link unable to seal: nothing
  // goes out, nothing is saved, rather than sending in the clear.
  a.link->set_protocol_key(std::vector<unsigned char>(5, 1));
  EXPECT_FALSE(a.link->send_Tarn_message(message_of({1}), true, true, false));
  EXPECT_TRUE(a.link->wire.empty());
  EXPECT_EQ(a.link->saved_send_count(), 0u);
  // An empty key goes back to plain packets.
  a.link->set_protocol_key({});
  EXPECT_TRUE(a.link->send_Tarn_message(message_of({1}), false, false, false));
  EXPECT_EQ(a.link->wire.back()[1], 96);
}

#ifndef NDEBUG
// The cipher keeps state between calls: sealing on one thread and opening
// on another is a fault that debug builds stop at. A new key binds the
// cipher to its next user.
TEST(sendrecv_logic_death, cipher_used_on_a_second_thread_asserts) {
  // The threadsafe style runs the death statement in a freshly started child process, away from
  // this process's threads and cipher.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        side a;
        a.link->set_protocol_key(std::vector<unsigned char>(16, 1));
        a.link->send_Tarn_message(message_of({1}), false, false, false);
        const bytes sealed = a.link->wire.back();
        std::thread([&] { a.link->handle_new_packet(buffer_of(sealed)); }).join();
      },
      "cipher is used on a second thread");
  side a;
  // Here the key is set on a worker thread, yet the later send on the test thread succeeds; after
  // the second key, a send from another thread succeeds too.
  std::thread([&] { a.link->set_protocol_key(std::vector<unsigned char>(16, 1)); }).join();
  EXPECT_TRUE(a.link->send_Tarn_message(message_of({1}), false, false, false));
  a.link->set_protocol_key(std::vector<unsigned char>(16, 2));
  std::thread([&] { EXPECT_TRUE(a.link->send_Tarn_message(message_of({2}), false, false, false)); }).join();
}
#endif

TEST(sendrecv_logic, receive_path_sizes_and_packet_kinds) {
  side b;
  b.handler->answer = answer_with({1});
  // A 12-byte header of type 96 and class 2 with no body; the copy with byte 1 set to 86 is a data
  // packet.
  bytes header_only(12, 0);
  sendrecv_logic::write_header(header_only.data(), 96, 2, 3, 0);
  bytes data_packet = header_only;
  data_packet[1] = 86;
  struct Case {
    const char* name;
    bytes packet;
    bool result;
    size_t requests, messages;
  };
  // An 11-byte packet, one short of a header, returns true yet reaches no callback. A bare class 2
  // header goes to on_Tarn_message, and type 86 goes to on_message.
  const Case kCases[] = {
      {"11 bytes", bytes(11, 0), true, 0, 0},
      {"header only", header_only, true, 1, 0},
      {"data packet", data_packet, true, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    b.handler->requests.clear();
    b.handler->messages.clear();
    EXPECT_EQ(b.link->handle_new_packet(buffer_of(c.packet)), c.result);
    EXPECT_EQ(b.handler->requests.size(), c.requests);
    EXPECT_EQ(b.handler->messages.size(), c.messages);
  }
  b.link->stop();
  EXPECT_FALSE(b.link->handle_new_packet(buffer_of(header_only))) << "a stopped link takes nothing";
}

TEST(sendrecv_logic, start_stop_and_sends_while_stopped) {
  side a;
  // start on a running link returns false, and stop returns true only the first time.
  EXPECT_FALSE(a.link->start(a.handler));
  EXPECT_TRUE(a.link->stop());
  EXPECT_FALSE(a.link->stop());
  // Saved even though the send fails; resent once the link runs again.
  EXPECT_FALSE(a.link->send_Tarn_message(message_of({}), true, true, false));
  EXPECT_TRUE(a.link->wire.empty());
  EXPECT_EQ(a.link->saved_send_count(), 1u);
  EXPECT_FALSE(a.link->send_message(buffer_ptr(), buffer_ptr(), false));
  // Runs the wait cancelled by stop before the link starts again.
  a.io.restart();
  a.io.poll();
  ASSERT_TRUE(a.link->start(a.handler));
  a.tick();
  EXPECT_EQ(a.link->wire.size(), 1u);
}

TEST(sendrecv_logic, stored_answer_serves_the_request_without_the_handler) {
  side a, b;
  bytes request(12, 0);
  sendrecv_logic::write_header(request.data(), 96, 1, 1, 0);
  // The stored reply is later matched by a's first request, numbered 1 and of class 1.
  b.link->addReply(buffer_of(request), message_of({0xCC}));
  EXPECT_EQ(b.link->saved_reply_count(), 1u);
  EXPECT_TRUE(b.link->wire.empty()) << "storing sends nothing";
  a.link->send_Tarn_message(message_of({}), true, true, false);  // numbered 1
  carry(a, b);
  EXPECT_TRUE(b.handler->requests.empty());
  ASSERT_EQ(b.link->wire.size(), 1u);
  // Served from the store: class 3, counter 1, b's ssrc 0 and the stored body 0xCC. b's handler is
  // never asked.
  EXPECT_EQ(b.link->wire.front(), (bytes{0, 96, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xCC}));
  carry(b, a);
  EXPECT_EQ(a.handler->replies.size(), 1u);
}

TEST(sendrecv_logic, ssrc_history) {
  side a;
  // set_ssrc returns the value it replaces; the side constructor already set 0.
  EXPECT_EQ(a.link->set_ssrc(5), 0u);
  EXPECT_EQ(a.link->set_ssrc(9), 5u);
  EXPECT_EQ(a.link->get_ssrc(), 9u);
  EXPECT_EQ(a.link->get_previous_ssrc(), 5u);
}

// An MMTP signalling packet: 14-byte MMTP header (version 01, type 2), a
// 2-byte signalling payload header, then the message id.
bytes mmt_signalling(uint16_t id, bool with_id = true) {
  // The id goes in big-endian, high byte first, unlike the little-endian native header, and 0xAB
  // follows it. Without the id the packet ends after 16 bytes.
  bytes p = {0x40, 0x02, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0x00, 0x00};
  if (with_id) {
    p.push_back(static_cast<uint8_t>(id >> 8));
    p.push_back(static_cast<uint8_t>(id));
    p.push_back(0xAB);
  }
  return p;
}

TEST(sendrecv_logic, mmt_flavour_classes) {
  side b(true);
  b.handler->answer = answer_with({0x77});
  // One-way ids reach on_Tarn_message and the answer goes out unchanged.
  for (uint16_t id : {0x0207, 0x0208, 0x020A}) {
    // These ids are treated as one-way requests: the answer leaves exactly as built, reserved
    // bytes and all, with no native header written over it.
    EXPECT_TRUE(b.link->handle_new_packet(buffer_of(mmt_signalling(id))));
  }
  EXPECT_EQ(b.handler->requests.size(), 3u);
  ASSERT_EQ(b.link->wire.size(), 3u);
  EXPECT_EQ(b.link->wire[0], (bytes{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x77}));
  // Package access, AL-FEC, measurement: class 4, matching no send, still
  // handed to the owner.
  for (uint16_t id : {0x0000, 0x0203, 0x0205}) b.link->handle_new_packet(buffer_of(mmt_signalling(id)));
  // These reach on_mmt_reply, not on_Tarn_message.
  EXPECT_EQ(b.handler->mmt_replies.size(), 3u);
  // A signalling packet too short for its message id is dropped.
  EXPECT_TRUE(b.link->handle_new_packet(buffer_of(mmt_signalling(0, false))));
  EXPECT_EQ(b.handler->mmt_replies.size(), 3u);
  EXPECT_EQ(b.handler->requests.size(), 3u);
  // Native packets other than control messages pass through to on_message.
  bytes native(12, 0);
  sendrecv_logic::write_header(native.data(), 86, 2, 1, 0);
  b.link->handle_new_packet(buffer_of(native));
  EXPECT_EQ(b.handler->messages.size(), 1u);
}

// An MMT session begins with native control messages (key exchange, pull):
// on an MMT link they are sent, matched and answered as on a native link.
TEST(sendrecv_logic, mmt_flavour_speaks_native_control_messages) {
  // a is the MMT link and b a native one. a's ssrc 0x1234 shows up in the last four header bytes
  // as 34 12 0 0.
  side a(true, 0x1234), b(false, 0x5678);
  b.handler->answer = answer_with({9, 8, 7});
  ASSERT_TRUE(a.link->send_Tarn_message(message_of({1, 2, 3}), true, true, false));
  EXPECT_EQ(a.link->saved_send_count(), 1u);
  carry(a, b);
  ASSERT_EQ(b.handler->requests.size(), 1u);
  const bytes reply = b.link->wire.front();
  EXPECT_EQ(reply, (bytes{0, 96, 3, 0, 1, 0, 0, 0, 0x78, 0x56, 0, 0, 9, 8, 7}));
  carry(b, a);
  ASSERT_EQ(a.handler->replies.size(), 1u) << "the reply ends the saved send";
  EXPECT_EQ(a.handler->replies[0], reply);
  EXPECT_EQ(a.link->saved_send_count(), 0u);
  EXPECT_TRUE(a.handler->messages.empty());
  EXPECT_TRUE(a.handler->mmt_replies.empty());

  // The server's requests get a native reply, and a repeat the saved one.
  a.handler->answer = answer_with({5});
  ASSERT_TRUE(b.link->send_Tarn_message(message_of({4}), true, true, false));
  const bytes request = b.link->wire.front();
  carry(b, a);
  ASSERT_EQ(a.link->wire.size(), 1u);
  EXPECT_EQ(a.link->wire.front(), (bytes{0, 96, 3, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0, 5}));
  // The repeat is answered with a's saved reply, byte for byte, without asking a's handler.
  a.link->handle_new_packet(buffer_of(request));
  ASSERT_EQ(a.link->wire.size(), 2u);
  EXPECT_EQ(a.link->wire[1], a.link->wire[0]);
  EXPECT_EQ(a.handler->requests.size(), 1u);
}

TEST(sendrecv_logic, idle_link_writes_no_warning) {
  pelk_test::log_capture logs(3);
  {
    side a;
    // Three idle resend-timer expiries. The side is destroyed inside the block, so stopping also
    // happens while logs captures.
    for (int i = 0; i < 3; ++i) a.tick();
  }
  // The message is streamed only when the expectation fails, so front() runs only when lines is
  // non-empty.
  EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();
}

}  // namespace
