// The test broadcaster against the bytes the protocol fixes: requests are
// built here by hand from the message tables, and every reply, data,
// retransmitted and FEC packet is checked at its table offsets, so that a
// mistake shared by the broadcaster and the client's codecs cannot hide.
#include "tests/tools/broadcaster_wire.h"

namespace {

using namespace broadcaster_wire;

TEST(broadcaster_crypto, key_wraps_match_openssl) {
  // openssl dgst -sha256 of bytes 0..127, then openssl enc -aes-256-ctr of
  // bytes A0..AF from a zero vector; and with bytes 0..31 as the key and
  // the vector 0F0E..00.
  std::vector<unsigned char> secret(128);
  for (int i = 0; i < 128; ++i) secret[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> key(16);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
  std::vector<unsigned char> wrapped = key;
  ASSERT_TRUE(broadcaster_crypto::wrap_protocol_key(secret, wrapped));
  const bytes expected_protocol = {0xb6, 0xef, 0xc4, 0xcb, 0xff, 0xd0, 0x9f, 0x6b,
                                   0xb0, 0xd2, 0xc4, 0x99, 0x12, 0x07, 0x36, 0xff};
  EXPECT_EQ(bytes(wrapped.begin(), wrapped.end()), expected_protocol);

  std::vector<unsigned char> session(32);
  for (int i = 0; i < 32; ++i) session[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> iv(16);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(15 - i);
  wrapped = key;
  ASSERT_TRUE(broadcaster_crypto::wrap_stream_key(session, iv, wrapped));
  const bytes expected_stream = {0xd2, 0x10, 0x41, 0x9b, 0xe8, 0xd6, 0xe9, 0x8c,
                                 0xdb, 0x03, 0x6e, 0x61, 0x26, 0xef, 0x2b, 0x0e};
  EXPECT_EQ(bytes(wrapped.begin(), wrapped.end()), expected_stream);
  EXPECT_FALSE(broadcaster_crypto::wrap_stream_key(std::vector<unsigned char>(20), iv, wrapped));
}

TEST(link_impairment, seeded_decisions_repeat_and_follow_the_model) {
  const uint64_t seed = pelk_test::test_seed("link_impairment");
  impairment_model m;
  m.loss = 0.1;
  m.duplicate = 0.05;
  link_impairment a(m, seed);
  link_impairment b(m, seed);
  int lost = 0;
  int twice = 0;
  for (int i = 0; i < 20000; ++i) {
    const link_impairment::verdict x = a.judge();
    const link_impairment::verdict y = b.judge();
    ASSERT_EQ(x.copies, y.copies) << i;
    lost += x.copies == 0;
    twice += x.copies == 2;
  }
  EXPECT_NEAR(lost / 20000.0, 0.1, 0.015);
  EXPECT_NEAR(twice / 20000.0, 0.045, 0.015);

  impairment_model burst;
  burst.burst_enter = 0.01;
  burst.burst_leave = 0.25;
  link_impairment c(burst, seed);
  int runs = 0;
  int in_run = 0;
  bool previous = false;
  for (int i = 0; i < 20000; ++i) {
    const link_impairment::verdict v = c.judge();
    const bool dropped = v.copies == 0;
    if (dropped) {
      EXPECT_TRUE(v.burst);
      ++in_run;
    }
    runs += dropped && !previous;
    previous = dropped;
  }
  ASSERT_GT(runs, 0);
  EXPECT_GT(static_cast<double>(in_run) / runs, 2.0) << "losses come in bursts";
}

TEST(broadcaster, key_exchange_reply_carries_a_protocol_key_the_client_can_unwrap) {
  broadcaster server(base_config());
  ASSERT_TRUE(server.start());
  raw_client client(server);
  openssl_dh_key_pair mine(DH_Keys_interface::DH_1024);
  const bytes request = client.request(key_exchange_body(mine.get_public_key()), 0);
  bytes reply;
  ASSERT_TRUE(client.control(reply));
  // Packet header: plain, class 3, the request's counter and ssrc.
  EXPECT_EQ(reply[1], 96);
  EXPECT_EQ(le16(reply, 2), 3);
  EXPECT_EQ(le32(reply, 4), client.counter);
  EXPECT_EQ(le32(reply, 8), 0u);
  const bytes m = reply_body(reply);
  EXPECT_EQ(le32(m, 0), kMagic);
  EXPECT_EQ(le32(m, 4), m.size());
  EXPECT_EQ(le32(m, 8), 212u);
  EXPECT_EQ(le32(m, 12), 0u);
  size_t at = 16;
  const uint16_t key_length = le16(m, at);
  const std::vector<unsigned char> server_key(m.begin() + 18, m.begin() + 18 + key_length);
  at += 2 + key_length;
  const uint16_t wrapped_length = le16(m, at);
  std::vector<unsigned char> wrapped(m.begin() + static_cast<long>(at + 2),
                                     m.begin() + static_cast<long>(at + 2 + wrapped_length));
  at += 2 + wrapped_length;
  const uint16_t brand_length = le16(m, at);
  EXPECT_EQ(std::string(m.begin() + static_cast<long>(at + 2), m.begin() + static_cast<long>(at + 2 + brand_length)),
            "pelk-broadcaster");
  at += 2 + brand_length;
  ASSERT_EQ(m.size(), at + 8);
  EXPECT_EQ(m[at], 8);
  EXPECT_EQ(le32(m, at + 4), 30334u);

  ASSERT_TRUE(mine.calculate_shared_key(server_key.data(), static_cast<int>(server_key.size())));
  ASSERT_EQ(wrapped_length, 16);
  ASSERT_TRUE(encryption::decrypt_key_dh_new(wrapped, std::vector<unsigned char>(16, 0), mine.get_shared_key()));

  // A repeat of the request gets the same bytes.
  ASSERT_TRUE(client.peer.send_to(client.server, request));
  bytes again;
  ASSERT_TRUE(client.control(again));
  EXPECT_EQ(again, reply);

  // The pull request sealed with the unwrapped key is understood, and
  // answered sealed.
  openssl_aes_encryption cipher(openssl_aes_encryption::AES_128);
  ASSERT_TRUE(cipher.set_key(wrapped.data(), 16));
  bytes framed(12, 0);
  const bytes pull = pull_body("ch", {}, 1234, 1, 77);
  framed.insert(framed.end(), pull.begin(), pull.end());
  buffer_ptr header;
  buffer_ptr body;
  ASSERT_TRUE(encrypted_control_packet::seal(pelk_test::buffer_of(framed), cipher, 1, ++client.counter, 77, header,
                                             body));
  bytes sealed = pelk_test::bytes_of(header);
  const bytes rest = pelk_test::bytes_of(body);
  sealed.insert(sealed.end(), rest.begin(), rest.end());
  ASSERT_TRUE(client.peer.send_to(client.server, sealed));
  bytes answer;
  ASSERT_TRUE(client.control(answer));
  EXPECT_EQ(answer[1], 99);
  buffer_ptr opened = pelk_test::buffer_of(answer);
  bool drop = false;
  ASSERT_TRUE(encrypted_control_packet::open(opened, &cipher, drop));
  ASSERT_FALSE(drop);
  const bytes plain = reply_body(pelk_test::bytes_of(opened));
  EXPECT_EQ(le32(plain, 8), 210u);
  EXPECT_EQ(le32(plain, 12), 0u);
  EXPECT_EQ(le32(plain, 22), 1234u) << "the request time, echoed";
  EXPECT_EQ(server.stats().key_exchanges, 1u);
}

// A keep-alive (type 200) as the table lays it out, with the packets the
// client received and its estimate of the server's packet clock.
bytes keepalive_body(uint64_t packets, uint32_t clock) {
  bytes b;
  put32(b, kMagic);
  put32(b, 204);
  put32(b, 200);
  put16(b, 30334);
  b.resize(204, 0);
  b[14] = 79;
  for (int i = 0; i < 8; ++i) b[15 + i] = static_cast<uint8_t>(packets >> (8 * i));
  b[93] = 77;
  b[170] = 25;
  for (int i = 0; i < 4; ++i) b[196 + i] = static_cast<uint8_t>(clock >> (8 * i));
  return b;
}

TEST(broadcaster, pull_reply_data_retransmission_and_keepalive_at_their_offsets) {
  broadcaster_config config = base_config(70);  // 10 data packets, the last one 0 bytes short
  config.first_sequence = 65532;                // the sequence numbers wrap
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  raw_client client(server);
  bytes reply;
  std::vector<bytes> early;
  ASSERT_TRUE(client.pull(pull_body("live", {}, 0xCAFE, 1, 99), 99, reply, &early));
  const bytes m = reply_body(reply);
  EXPECT_EQ(le32(reply, 8), 99u) << "the reply carries the request's ssrc";
  EXPECT_EQ(le32(m, 8), 210u);
  EXPECT_EQ(le32(m, 12), 0u);
  EXPECT_EQ(le16(m, 16), 30334);
  const uint32_t ssrc = le32(m, 18);
  EXPECT_NE(ssrc & 0xFFFF, 0u);
  EXPECT_EQ(le32(m, 22), 0xCAFEu);
  EXPECT_EQ(m[26], 1) << "stream information follows, no multicast, no FEC";
  EXPECT_EQ(le32(m, 27), 1000u);
  EXPECT_EQ(le16(m, 31), 0) << "no public key without the client's";
  size_t at = 33;
  EXPECT_EQ(le32(m, at), 0x0A06u);
  at += 4;
  EXPECT_EQ(le16(m, at), 0);  // text
  at += 2;
  at += 1;  // flag byte
  const uint16_t brand = le16(m, at);
  at += 2 + brand;
  EXPECT_EQ(m[at], 8);  // version block
  at += 8;
  EXPECT_EQ(m[at], 0) << "FEC type letter";
  at += 1;
  EXPECT_EQ(m[at], 22);  // QoS settings block
  EXPECT_EQ(le32(m, at + 5), 1000u);
  EXPECT_EQ(le32(m, at + 18), 0xFFFFFFFFu) << "no FEC block time";
  at += 22;
  EXPECT_EQ(le32(m, at), 0u) << "reason";
  at += 4;
  const uint32_t declared = le32(m, 4);
  ASSERT_EQ(declared, at);
  // The stream information run after the declared length.
  EXPECT_EQ(m[at], 21);
  EXPECT_EQ(m[at + 1], 1 | 8) << "a live block follows; the packets carry the payload header";
  EXPECT_EQ(le16(m, at + 2), 1000);
  EXPECT_EQ(le32(m, at + 8), 1420u);
  EXPECT_EQ(le16(m, at + 13), 0) << "no stream key";
  EXPECT_EQ(le32(m, at + 17), 1000u);
  at += 21;
  EXPECT_EQ(m[at], 16);
  EXPECT_EQ(m[at + 3], 1);
  EXPECT_EQ(le32(m, at + 4), 65532u);
  at += 16;
  EXPECT_EQ(m[at], 5) << "the extended block of a server above build 9932";
  EXPECT_EQ(m.size(), at + 5);

  std::vector<bytes> data = early;
  const std::vector<bytes> more = client.packets(10 - early.size());
  data.insert(data.end(), more.begin(), more.end());
  ASSERT_EQ(data.size(), 10u);
  for (size_t i = 0; i < data.size(); ++i) {
    const bytes& p = data[i];
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 86);
    EXPECT_EQ(le16(p, 2), static_cast<uint16_t>(65532 + i));
    EXPECT_EQ(p[7] & 0x80, 0);
    EXPECT_EQ(le32(p, 8), ssrc);
    bool key = false;  // every 10th transport packet has the random-access indicator
    for (size_t t = i * 7; t < std::min<size_t>(i * 7 + 7, 70); ++t) key = key || t % 10 == 0;
    EXPECT_EQ(p[12], 0x01 | (key ? 0x04 : 0x00)) << "length code 1 and the key-frame bit; packet " << i;
    EXPECT_EQ(p[13], 0);
    const bytes payload(p.begin() + 14, p.end());
    const bytes expected(config.ts.begin() + static_cast<long>(i * 1316),
                         config.ts.begin() + static_cast<long>(std::min(config.ts.size(), (i + 1) * 1316)));
    EXPECT_EQ(payload, expected) << "packet " << i;
  }

  // Retransmission request (type 88): count at 12, entries from 16.
  bytes request = {0, 88, 0, 0, 0, 0, 0, 0};
  put32(request, ssrc);
  put16(request, 3);
  put16(request, 0);
  put16(request, 65533);
  put16(request, 1);
  put16(request, 4000);  // never sent
  ASSERT_TRUE(client.peer.send_to(client.server, request));
  const std::vector<bytes> again = client.packets(2);
  ASSERT_EQ(again.size(), 2u);
  for (const bytes& p : again) {
    EXPECT_EQ(p[1], 88);
    const uint16_t seq = le16(p, 2);
    const size_t i = static_cast<uint16_t>(seq - 65532);
    bytes original = data[i];
    original[1] = 88;
    EXPECT_EQ(p, original);
  }
  EXPECT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.not_in_history == 1; }, 2000));

  // Keep-alive: the reply's statistics blocks.
  client.request(keepalive_body(0, 0), ssrc);
  bytes ka;
  ASSERT_TRUE(client.control(ka));
  EXPECT_EQ(le16(ka, 2), 3);
  const bytes k = reply_body(ka);
  EXPECT_EQ(le32(k, 8), 200u);
  EXPECT_EQ(le32(k, 12), 0u);
  EXPECT_EQ(k[16], 69);
  EXPECT_EQ(le32(k, 17), 10u) << "packets sent";
  EXPECT_EQ(k[16 + 69], 33);
  EXPECT_EQ(le32(k, 16 + 69 + 1), 3u) << "sequence numbers requested";
  EXPECT_EQ(le32(k, 16 + 69 + 9), 2u) << "retransmitted";
  const broadcaster_stats s = server.stats();
  EXPECT_EQ(s.first_sent, 10u);
  EXPECT_TRUE(s.stream_done);
  EXPECT_EQ(s.redirect_hops, std::vector<uint32_t>{1});
}

// The round trip in a keep-alive reply (after the 16-byte reply header, in
// the network block after its size byte, six u64 and four u32 before it).
constexpr size_t kReplyRoundTrip = 16 + 1 + 3 * 8 + 4 * 4;

// The broadcaster's packet clock (the data packets' timestamps) ms ago.
uint32_t packet_clock_ms_ago(int ms) {
  return static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz() - int64_t{ms} * 90) & 0x7FFFFFFF;
}

// A keep-alive's clock trails the server's packet clock by the forward delay
// of the fastest packets when it leaves and by the whole round trip when it
// arrives: the reply reports that, the smallest of the last few samples,
// and takes nothing from a client that has no packets or no clock, or from
// a clock ahead of this one or too far behind.
TEST(broadcaster, keepalive_reply_reports_the_round_trip_the_client_clock_shows) {
  broadcaster_config config = base_config(70);
  config.loop = true;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  raw_client client(server);
  bytes reply;
  ASSERT_TRUE(client.pull(pull_body("live", {}, 1, 0, 7), 7, reply));
  const uint32_t ssrc = le32(reply_body(reply), 18);
  struct round_trip_case {
    const char* name;
    uint64_t packets;
    int clock_ms_ago;  // INT32_MIN: no clock (0)
    uint32_t at_least;
    uint32_t below;
  };
  const round_trip_case cases[] = {
      {"no packets yet: nothing measured", 0, 400, 0, 1},
      {"no clock yet: nothing measured", 5, INT32_MIN, 0, 1},
      {"400 ms behind", 5, 400, 400, 60000},
      {"a clock ahead is no sample", 5, -1000, 400, 60000},
      {"20 s behind is no sample", 5, 20000, 400, 60000},
      {"30 ms behind: the smaller sample", 5, 30, 30, 400},
  };
  for (const round_trip_case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t clock = c.clock_ms_ago == INT32_MIN ? 0 : packet_clock_ms_ago(c.clock_ms_ago);
    client.request(keepalive_body(c.packets, clock), ssrc);
    bytes ka;
    do {
      ASSERT_TRUE(client.control(ka));
    } while (le32(reply_body(ka), 8) != 200);
    const uint32_t rtt = le32(reply_body(ka), kReplyRoundTrip);
    EXPECT_GE(rtt, c.at_least);
    EXPECT_LT(rtt, c.below);
  }
}

// With announce_first_sequence, the pull reply is followed, before any data
// packet, by a stream information update (type 204, class 1) whose live
// block names the first sequence number, and the data waits for its answer
// (so that no data packet can overtake it on the way); with
// announce_last_sequence, the last data packet is followed by a last packet
// message (type 240, class 1) naming it, also when the data packets are held
// back by a first-send delay.
TEST(broadcaster, stream_start_and_end_announced) {
  for (const int delay_ms : {0, 50}) {
    SCOPED_TRACE("first-send delay " + std::to_string(delay_ms) + " ms");
    broadcaster_config config = base_config(70);  // 10 data packets
    config.first.delay_ms = delay_ms;
    config.first_sequence = 65532;
    config.announce_first_sequence = true;
    config.announce_last_sequence = true;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    raw_client client(server);
    bytes reply;
    std::vector<bytes> data;
    ASSERT_TRUE(client.pull(pull_body("live", {}, 1, 0, 7), 7, reply, &data));
    EXPECT_EQ(le32(reply_body(reply), 8), 210u);
    bytes update;
    ASSERT_TRUE(client.control(update, 2000, &data));
    EXPECT_TRUE(data.empty()) << "data before the update";
    EXPECT_EQ(le16(update, 2), 1) << "a request resent until answered";
    const bytes m = reply_body(update);
    EXPECT_EQ(le32(m, 8), 204u);
    ASSERT_EQ(le32(m, 4), 15u);
    EXPECT_EQ(m[14], 1) << "stream information follows";
    size_t at = 15;
    EXPECT_EQ(m[at], 21);
    EXPECT_EQ(m[at + 1], 1 | 8) << "a live block follows; the packets carry the payload header";
    EXPECT_EQ(le16(m, at + 13), 0) << "no stream key";
    at += m[at];
    EXPECT_EQ(m[at], 16);
    EXPECT_EQ(m[at + 3] & 1, 1) << "the first sequence is valid";
    EXPECT_EQ(le32(m, at + 4), 65532u);
    at += m[at];
    EXPECT_EQ(m[at], 5) << "the extended block of an update from a build above 9932";
    EXPECT_EQ(m.size(), at + 5);
    // Unanswered, the update comes again and the data waits.
    bytes again;
    ASSERT_TRUE(client.control(again, 2000, &data));
    EXPECT_EQ(le32(reply_body(again), 8), 204u);
    EXPECT_TRUE(data.empty()) << "data before the update was answered";
    bytes answer;
    put32(answer, kMagic);
    put32(answer, 16);
    put32(answer, 204);
    put32(answer, 0);
    ASSERT_TRUE(client.peer.send_to(client.server, udp_test_peer::reply_to(again, 7, answer)));
    bytes end;
    do {  // resends of the update already under way, then the end
      ASSERT_TRUE(client.control(end, 3000, &data));
    } while (le32(reply_body(end), 8) == 204);
    ASSERT_EQ(data.size(), 10u) << "the last packet message follows the last data packet";
    EXPECT_EQ(le16(data.front(), 2), 65532);
    EXPECT_EQ(le16(data.back(), 2), 5);
    EXPECT_EQ(le16(end, 2), 1);
    const bytes e = reply_body(end);
    EXPECT_EQ(le32(e, 4), 18u);
    EXPECT_EQ(le32(e, 8), 240u);
    EXPECT_EQ(le32(e, 14), 5u) << "the last data packet's sequence number";
    EXPECT_EQ(server.stats().stream_starts_announced, 1u);
    EXPECT_EQ(server.stats().stream_ends_announced, 1u);
  }
}

// A client that never answers the start announcement still gets the data,
// once the broadcaster's wait for the answer is over; and a broadcaster
// told not to wait sends the data right after the announcement.
TEST(broadcaster, data_after_an_unanswered_start_announcement) {
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "waits for the answer" : "does not wait");
    broadcaster_config config = base_config(70);
    config.announce_first_sequence = true;
    config.hold_data_until_start_answered = hold;
    config.start_answer_wait_ms = 600;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    raw_client client(server);
    bytes reply;
    ASSERT_TRUE(client.pull(pull_body("live", {}, 1, 0, 7), 7, reply));
    const auto announced = std::chrono::steady_clock::now();
    const std::vector<bytes> data = client.packets(10, 5000);
    const auto waited = std::chrono::steady_clock::now() - announced;
    EXPECT_EQ(data.size(), 10u);
    if (hold) {
      EXPECT_GE(waited, std::chrono::milliseconds(550)) << "data before the wait was over";
    }
  }
}

struct outcome_case {
  const char* name;
  pull_outcome outcome;
};

TEST(broadcaster, scripted_pull_outcomes) {
  pull_outcome redirect;
  redirect.kind = pull_outcome::redirect;
  redirect.redirect_host = "127.0.0.2";
  pull_outcome adaptive;
  adaptive.kind = pull_outcome::adaptive;
  adaptive.bitrates = {500000, 1500000, 3000000};
  pull_outcome old;
  old.kind = pull_outcome::old_request;
  std::vector<outcome_case> cases = {{"redirect", redirect}, {"adaptive", adaptive}, {"old request", old}};
  for (uint32_t code : {1u, 2u, 3u, 5u, 6u, 8u, 9u, 10u}) {
    pull_outcome refuse;
    refuse.kind = pull_outcome::refuse;
    refuse.result = code;
    refuse.reason = code == 9 ? 47 : 0;
    cases.push_back({"refusal", refuse});
  }
  for (const outcome_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.outcome.result));
    broadcaster_config config = base_config();
    config.outcomes = {c.outcome};
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    raw_client client(server);
    bytes reply;
    ASSERT_TRUE(client.pull(pull_body("live", {}, 5, 2, 1), 1, reply));
    const bytes m = reply_body(reply);
    const uint32_t declared = le32(m, 4);
    switch (c.outcome.kind) {
      case pull_outcome::redirect:
        ASSERT_EQ(le32(m, 12), 7u);
        ASSERT_EQ(declared, 16u);
        EXPECT_EQ(m[16], 9 + 3);
        EXPECT_EQ(le16(m, 17), 9);
        EXPECT_EQ(std::string(m.begin() + 19, m.end()), "127.0.0.2");
        break;
      case pull_outcome::adaptive:
        ASSERT_EQ(le32(m, 12), 12u);
        ASSERT_EQ(declared, 16u);
        EXPECT_EQ(le16(m, 17), 3);
        EXPECT_EQ(le32(m, 19), 500000u);
        EXPECT_EQ(le32(m, 23), 1500000u);
        EXPECT_EQ(le32(m, 27), 3000000u);
        EXPECT_EQ(m[16], m.size() - 16) << "the block's size counts it whole";
        break;
      case pull_outcome::old_request:
        EXPECT_EQ(le32(m, 12), 4u);
        break;
      default:
        EXPECT_EQ(le32(m, 12), c.outcome.result);
        EXPECT_EQ(declared, m.size());
        EXPECT_EQ(le32(m, declared - 4), c.outcome.reason) << "the reply's own reason, last";
        EXPECT_EQ(le32(m, 22), 5u);
        break;
    }
    EXPECT_EQ(server.stats().redirect_hops, std::vector<uint32_t>{2});
    EXPECT_EQ(server.stats().first_sent, 0u);
  }
}

TEST(broadcaster, old_style_pull_after_the_refusal) {
  broadcaster_config config = base_config(14);
  pull_outcome old;
  old.kind = pull_outcome::old_request;
  config.outcomes = {old, pull_outcome{}};
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  raw_client client(server);
  bytes reply;
  ASSERT_TRUE(client.pull(pull_body("news", {}, 5, 1, 1), 1, reply));
  EXPECT_EQ(le32(reply_body(reply), 12), 4u);
  client.request(old_pull_body("news", 0x01020304), 0);
  std::vector<bytes> early;
  ASSERT_TRUE(client.control(reply, 2000, &early));
  const bytes m = reply_body(reply);
  ASSERT_EQ(m.size(), 1270u);
  EXPECT_EQ(le32(m, 4), 1270u);
  EXPECT_EQ(le32(m, 8), 101u);
  EXPECT_EQ(le32(m, 12), 0u);
  const uint32_t ssrc = le32(m, 16);
  EXPECT_EQ(m[20], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 197)), "news");
  EXPECT_EQ(le16(m, 761), 1000);
  EXPECT_EQ(le32(m, 1261), 0x01020304u);
  EXPECT_EQ(le32(m, 1266), 1000u);
  std::vector<bytes> data = early;
  const std::vector<bytes> more = client.packets(2 - early.size());
  data.insert(data.end(), more.begin(), more.end());
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0][1], 86);
  EXPECT_EQ(le32(data[0], 8), ssrc);
  EXPECT_EQ(server.stats().old_pulls, 1u);
}

// The seek request, from the message table: header, mode, position, the
// client's new ssrc.
bytes seek_body(uint8_t mode, uint64_t position, uint32_t ssrc) {
  bytes b;
  put32(b, kMagic);
  put32(b, 27);
  put32(b, 205);
  put16(b, 30334);
  b.push_back(mode);
  put32(b, static_cast<uint32_t>(position));
  put32(b, static_cast<uint32_t>(position >> 32));
  put32(b, ssrc);
  return b;
}

// A download's seeks: a byte seek, and a percentage of a file whose length
// (--length) is known, restart the file there under the client's new ssrc
// and name the sequence it resumes at; a percentage of a file of unknown
// length is refused as not supported, with no blocks, and the session
// stays as it was (it used to restart at the file's start and call that
// the percentage).
TEST(broadcaster, progressive_seeks_served_or_refused) {
  struct seek_case {
    const char* name;
    uint32_t duration_s;
    uint8_t mode;
    uint64_t position;
    uint32_t result;
    std::vector<uint64_t> starts;
  };
  const seek_case kCases[] = {
      {"bytes, length unknown", 0, 1, 2632, 0, {0, 2632}},
      {"percentage, length known", 2, 3, 5000, 0, {0, 0}},
      {"percentage, length unknown", 0, 3, 5000, 4, {0}},
  };
  for (const seek_case& c : kCases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = base_config(70);
    config.progressive = true;
    config.progressive_duration_s = c.duration_s;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    raw_client client(server);
    bytes reply;
    ASSERT_TRUE(client.pull(pull_body("file", {}, 5, 0, 7), 7, reply));
    const uint32_t ssrc = le32(reply_body(reply), 18);
    client.request(seek_body(c.mode, c.position, ssrc + 1), ssrc + 1);
    bytes m;
    while (client.control(reply) && le32(m = reply_body(reply), 8) != 205) {
    }
    ASSERT_GE(m.size(), 17u);
    ASSERT_EQ(le32(m, 8), 205u);
    EXPECT_EQ(le32(m, 12), c.result);
    if (c.result == 0) {
      EXPECT_EQ(m[16], 2) << "a file-download block follows";
      EXPECT_GT(m.size(), 17u);
    } else {
      EXPECT_EQ(m[16], 0) << "no blocks";
      EXPECT_EQ(m.size(), 17u);
      EXPECT_EQ(le32(m, 4), 17u);
    }
    EXPECT_EQ(server.stats().seeks, 1u);
    EXPECT_EQ(server.stats().progressive_starts, c.starts);
  }
}

}  // namespace
