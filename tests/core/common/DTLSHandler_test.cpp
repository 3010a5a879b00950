#include "core/common/DTLSHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/common/logging.h"
#include "tests/core/common/dtls_harness.h"
#include "tests/support/test_seed.h"

namespace {

using dtls_harness::bytes;
using dtls_harness::link;
using dtls_harness::server_with;
using dtls_harness::text_bytes;

// Each datagram the client sent is whole records of at most the MTU.
void expect_whole_records(const bytes& d) {
  size_t pos = 0;
  while (pos < d.size()) {
    ASSERT_GE(d.size() - pos, 13u);
    pos += 13 + (static_cast<size_t>(d[pos + 11]) << 8 | d[pos + 12]);
  }
  EXPECT_EQ(pos, d.size());
  EXPECT_LE(d.size(), static_cast<size_t>(DTLSHandler::kMtu));
}

// Collects the log lines written while alive (all categories at debug).
class log_capture {
 public:
  log_capture() { set_advanced_logging(1, &log_capture::collect, this); }
  ~log_capture() { set_no_logging(); }
  bool has(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void collect(void* self, int, const char* text) { static_cast<log_capture*>(self)->lines_.emplace_back(text); }
  std::vector<std::string> lines_;
};

class DTLSHandlerTest : public ::testing::Test {
 protected:
  dtls_harness::test_root_scope trust_test_root_;
};

// Exchanges one application record each way over a completed handshake.
void expect_application_data_both_ways(link& l) {
  const std::string up = "from the server";
  ASSERT_TRUE(l.server.send(up));
  for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
  ASSERT_EQ(l.passed_up.size(), 1u);
  EXPECT_EQ(l.passed_up.back(), text_bytes(up));

  const std::string header(12, 'h'), body(1316, 'b');
  buffer_ptr record = l.client->handle_send({boost::asio::buffer(header), boost::asio::buffer(body)});
  ASSERT_TRUE(record);
  // One record: type 23, DTLS 1.2, and AES-GCM's 8-byte nonce and 16-byte tag.
  EXPECT_EQ(record.payload_size(), 13u + 8u + 1328u + 16u);
  EXPECT_EQ(record.data()[0], 23);
  EXPECT_EQ(record.data()[1], 0xFE);
  EXPECT_EQ(record.data()[2], 0xFD);
  l.server.receive(record.data(), record.payload_size());
  ASSERT_FALSE(l.server.received().empty());
  EXPECT_EQ(l.server.received().back(), header + body);
}

TEST_F(DTLSHandlerTest, handshake_with_openssl_server_then_data_both_ways) {
  struct Case {
    const char* leaf;
    const char* host;
    const char* cipher;
  };
  for (const Case& c : {Case{"dns", "a.example.com", "ECDHE-ECDSA-AES256-GCM-SHA384"},
                        Case{"rsa", "rsa.example.com", "ECDHE-RSA-AES256-GCM-SHA384"}}) {
    SCOPED_TRACE(c.leaf);
    link l(server_with(c.leaf));
    ASSERT_TRUE(l.start(true, c.host));
    // The owner hears of the completion outside the endpoint's lock, so it
    // can send at once (as the pull request is sent); a lock still held
    // here would hang the test.
    buffer_ptr first_record;
    l.owner->on_complete = [&] {
      EXPECT_TRUE(l.client->handshake_complete());
      EXPECT_TRUE(l.client->recorded_details().has_value());
      const std::string pull = "pull request";
      first_record = l.client->handle_send({boost::asio::buffer(pull)});
    };
    ASSERT_TRUE(l.handshake());
    EXPECT_EQ(l.owner->complete, 1);
    EXPECT_EQ(l.owner->failed, 0);
    EXPECT_EQ(l.owner->details.result, tls_verification::verified);
    EXPECT_TRUE(l.server.handshake_done());
    // What the server saw: DTLS 1.2, the cipher, and P-256 although the
    // server would rather have X25519.
    EXPECT_EQ(SSL_version(l.server.ssl()), DTLS1_2_VERSION);
    EXPECT_STREQ(SSL_get_cipher_name(l.server.ssl()), c.cipher);
    EXPECT_EQ(SSL_get_negotiated_group(l.server.ssl()), NID_X9_62_prime256v1);
    EXPECT_TRUE(l.passed_up.empty());
    ASSERT_TRUE(first_record);
    l.server.receive(first_record.data(), first_record.payload_size());
    ASSERT_EQ(l.server.received().size(), 1u);
    EXPECT_EQ(l.server.received()[0], "pull request");
    expect_application_data_both_ways(l);
  }
}

TEST_F(DTLSHandlerTest, offers_the_cipher_list_in_order) {
  // `openssl ciphers -s -tls1_2 '<the list>'` on the build machine (OpenSSL 3.0).
  const std::vector<std::string> expected = {
      "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
      "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-ECDSA-AES256-SHA384",     "ECDHE-ECDSA-CAMELLIA256-SHA384",
      "ECDHE-ECDSA-AES128-SHA256",     "ECDHE-ECDSA-CAMELLIA128-SHA256", "ECDHE-RSA-AES256-SHA384",
      "ECDHE-RSA-CAMELLIA256-SHA384",  "ECDHE-RSA-AES128-SHA256",       "ECDHE-RSA-CAMELLIA128-SHA256",
      "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",   "ECDHE-ECDSA-AES256-CCM8",
      "ECDHE-ECDSA-AES256-CCM",        "ECDHE-ECDSA-ARIA256-GCM-SHA384", "ECDHE-ARIA256-GCM-SHA384",
      "ECDHE-ECDSA-AES128-CCM8",       "ECDHE-ECDSA-AES128-CCM",        "ECDHE-ECDSA-ARIA128-GCM-SHA256",
      "ECDHE-ARIA128-GCM-SHA256",      "ECDHE-ECDSA-AES256-SHA",        "ECDHE-RSA-AES256-SHA",
      "ECDHE-ECDSA-AES128-SHA",        "ECDHE-RSA-AES128-SHA"};
  link l(server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  ASSERT_TRUE(l.handshake());
  EXPECT_EQ(l.server.client_ciphers(), expected);
}

// Every handshake datagram, in turn, lost once and, in a second run,
// delivered twice: the handshake completes and application data flows.
TEST_F(DTLSHandlerTest, each_handshake_datagram_dropped_or_duplicated_once) {
  size_t total = 0;
  {
    link clean(server_with("dns"));
    ASSERT_TRUE(clean.start(true, "a.example.com"));
    ASSERT_TRUE(clean.handshake());
    total = clean.ordinal;
  }
  ASSERT_GE(total, 8u);
  for (dtls_harness::fate f : {dtls_harness::drop, dtls_harness::duplicate}) {
    for (size_t k = 0; k < total; ++k) {
      SCOPED_TRACE((f == dtls_harness::drop ? "drop #" : "duplicate #") + std::to_string(k));
      link l(server_with("dns"));
      l.fate_of = [k, f](bool, size_t ordinal) { return ordinal == k ? f : dtls_harness::deliver; };
      ASSERT_TRUE(l.start(true, "a.example.com"));
      ASSERT_TRUE(l.handshake());
      EXPECT_EQ(l.owner->complete, 1);
      EXPECT_EQ(l.owner->failed, 0);
      EXPECT_EQ(l.owner->expired, 0);
      expect_application_data_both_ways(l);
    }
  }
}

// One datagram in ten lost and one in ten doubled, each way. (At one lost in
// five, the server's four-datagram flight arrived whole in only two rounds of
// five, and about one handshake in two hundred ran out of the client's
// designed limits, the 3 s window and OpenSSL's resend budget: a designed
// give-up, not what this test is about.)
TEST_F(DTLSHandlerTest, lossy_handshake_with_seed) {
  const uint64_t seed = pelk_test::test_seed("DTLSHandlerTest.lossy_handshake_with_seed");
  std::mt19937_64 random(seed);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    link l(server_with("dns"));
    int dropped = 0, duplicated = 0;
    l.fate_of = [&](bool, size_t) {
      const auto r = random() % 10;
      if (r < 1) return ++dropped, dtls_harness::drop;
      if (r < 2) return ++duplicated, dtls_harness::duplicate;
      return dtls_harness::deliver;
    };
    ASSERT_TRUE(l.start(true, "a.example.com"));
    ASSERT_TRUE(l.handshake()) << "dropped=" << dropped << " duplicated=" << duplicated;
    EXPECT_EQ(l.owner->complete, 1) << "failed=" << l.owner->failed << " expired=" << l.owner->expired
                                    << " error=" << static_cast<int>(l.owner->error)
                                    << " server done=" << l.server.handshake_done();
    std::printf("run %d: dropped %d, duplicated %d datagrams\n", run, dropped, duplicated);
    l.fate_of = [](bool, size_t) { return dtls_harness::deliver; };
    expect_application_data_both_ways(l);
  }
}

TEST_F(DTLSHandlerTest, flights_are_whole_records_within_the_mtu) {
  link l(server_with("rsa"));
  std::vector<bytes> sent;
  ASSERT_TRUE(l.start(true, "rsa.example.com"));
  while (!l.server.handshake_done() || l.owner->complete == 0) {
    for (const bytes& d : l.owner->sent) sent.push_back(d);
    l.pump_once();
    ASSERT_LT(sent.size(), 100u);
  }
  ASSERT_FALSE(sent.empty());
  for (const bytes& d : sent) expect_whole_records(d);
}

TEST(DTLSHandler, cut_flight_at_record_boundaries) {
  auto records = [](std::vector<size_t> bodies) {
    bytes b;
    for (size_t n : bodies) {
      bytes r(13 + n, 0x16);
      r[11] = static_cast<uint8_t>(n >> 8);
      r[12] = static_cast<uint8_t>(n);
      b.insert(b.end(), r.begin(), r.end());
    }
    return b;
  };
  using cuts = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    std::vector<size_t> bodies;
    cuts expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{100}, {{0, 113}}},
      {{587, 587, 587, 587, 587}, {{0, 1200}, {1200, 1200}, {2400, 600}}},  // 3000 bytes
      {{1267}, {{0, 1280}}},
      {{1267, 0}, {{0, 1280}, {1280, 13}}},
      {{1400, 10}, {{0, 1413}, {1413, 23}}},  // a record longer than the limit goes alone
  };
  for (const Case& c : cases) EXPECT_EQ(DTLSHandler::cut_flight(records(c.bodies), 1280), c.expected);
  // A tail that is not a whole record goes as it is.
  bytes b = records({10});
  b.insert(b.end(), {0x17, 0xFE});
  EXPECT_EQ(DTLSHandler::cut_flight(b, 1280), (cuts{{0, 25}}));
  b = records({10});
  b.resize(20);
  EXPECT_EQ(DTLSHandler::cut_flight(b, 1280), (cuts{{0, 20}}));
}

TEST_F(DTLSHandlerTest, unanswered_flight_is_resent_then_expires_once) {
  auto owner = std::make_shared<dtls_harness::test_owner>();
  auto client = std::make_shared<DTLSHandler>(owner);
  UDP_DTLS_interface_parameters parameters;
  ASSERT_TRUE(client->init_client_CTX(true, "a.example.com"));
  ASSERT_TRUE(client->initiate_dtls_handshake(parameters));
  ASSERT_EQ(owner->sent.size(), 1u);
  const bytes hello = owner->sent.front();
  owner->run_out();  // the resend chain ends by itself
  EXPECT_EQ(owner->expired, 1);
  // A peer that never answered is not known to speak DTLS: the specified
  // fall-back holds (no failure reported, sends stay plain).
  EXPECT_EQ(owner->failed, 0);
  EXPECT_FALSE(client->failed());
  const std::string text = "pull request";
  buffer_ptr plain = client->handle_send({boost::asio::buffer(text)});
  ASSERT_TRUE(plain);
  EXPECT_EQ(dtls_harness::to_bytes(plain), text_bytes(text));
  EXPECT_GE(owner->sent.size(), 2u);
  EXPECT_LE(owner->sent.size(), 1u + 24u);
  // The same ClientHello each time; OpenSSL gives each copy a fresh record
  // sequence number (bytes 5 to 10 of the record header).
  for (const bytes& d : owner->sent) {
    ASSERT_EQ(d.size(), hello.size());
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 5, hello.begin()));
    EXPECT_TRUE(std::equal(d.begin() + 11, d.end(), hello.begin() + 11));
  }
}

TEST_F(DTLSHandlerTest, stop_ends_resending) {
  auto owner = std::make_shared<dtls_harness::test_owner>();
  auto client = std::make_shared<DTLSHandler>(owner);
  UDP_DTLS_interface_parameters parameters;
  ASSERT_TRUE(client->init_client_CTX(false, ""));
  ASSERT_TRUE(client->initiate_dtls_handshake(parameters));
  owner->run_for(300);
  const size_t before = owner->sent.size();
  EXPECT_GE(before, 2u);
  client->stop();
  owner->run_out();
  EXPECT_EQ(owner->sent.size(), before);
  EXPECT_EQ(owner->expired, 0);
}

TEST_F(DTLSHandlerTest, after_completion_empty_datagram_repeats_until_application_data) {
  link l(server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  ASSERT_TRUE(l.handshake());
  const int at_completion = l.owner->sent_count;
  l.owner->run_for(400);
  ASSERT_GT(l.owner->sent_count, at_completion);
  for (const bytes& d : l.owner->sent) EXPECT_TRUE(d.empty());
  // The first application record stops the repeats.
  ASSERT_TRUE(l.server.send("x"));
  for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
  const int at_data = l.owner->sent_count;
  l.owner->run_out();
  EXPECT_EQ(l.owner->sent_count, at_data);
  EXPECT_EQ(l.owner->expired, 0);
}

TEST_F(DTLSHandlerTest, completed_handshake_without_application_data_reports_nothing) {
  link l(server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  ASSERT_TRUE(l.handshake());
  l.owner->run_out();  // the repeats stop 3001 ms after the last flight
  EXPECT_EQ(l.owner->expired, 0);
  EXPECT_EQ(l.owner->complete, 1);
}

TEST_F(DTLSHandlerTest, plain_answer_before_any_dtls_falls_back) {
  link l(server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  const bytes plain = {0x80, 0x56, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  l.to_client(plain);
  EXPECT_EQ(l.owner->failed, 1);
  EXPECT_EQ(l.owner->error, dtls_error_non_dtls);
  EXPECT_EQ(l.owner->details.result, tls_verification::certificate_not_valid);
  ASSERT_EQ(l.passed_up.size(), 1u);
  EXPECT_EQ(l.passed_up[0], plain);
  // The ClientHello is no longer resent.
  l.owner->sent.clear();
  l.owner->run_out();
  EXPECT_TRUE(l.owner->sent.empty());
}

TEST_F(DTLSHandlerTest, plain_datagram_from_a_dtls_peer_is_dropped) {
  const bytes plain = {0x80, 0x56, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  link l(server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  // Mid-handshake: after the server's first answer.
  l.pump_once();
  l.to_client(plain);
  EXPECT_EQ(l.owner->failed, 0);
  EXPECT_TRUE(l.passed_up.empty());
  ASSERT_TRUE(l.handshake());
  EXPECT_EQ(l.owner->complete, 1);
  // After completion.
  l.to_client(plain);
  EXPECT_EQ(l.owner->failed, 0);
  EXPECT_TRUE(l.passed_up.empty());
  expect_application_data_both_ways(l);
}

TEST_F(DTLSHandlerTest, refused_certificate_stops_all_traffic) {
  log_capture logs;
  link l(server_with("expired"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  ASSERT_TRUE(l.handshake());
  EXPECT_EQ(l.owner->complete, 0);
  EXPECT_EQ(l.owner->failed, 1);
  EXPECT_EQ(l.owner->error, dtls_error_certificate);
  EXPECT_EQ(l.owner->details.result, tls_verification::certificate_expired);
  EXPECT_TRUE(logs.has("DTLSHandler::handle_receive - TLS certificate verification failed. error: certificate "
                       "expired; expected hostname: a.example.com"));
  // Nothing in the clear and nothing protected either way afterwards.
  const std::string text = "pull request";
  EXPECT_FALSE(l.client->handle_send({boost::asio::buffer(text)}));
  ASSERT_TRUE(l.server.send("stream"));
  for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
  l.to_client({0x80, 0x56, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_TRUE(l.passed_up.empty());
  EXPECT_EQ(l.owner->failed, 1);
}

TEST_F(DTLSHandlerTest, failed_set_up_sends_and_passes_nothing) {
  const std::set<std::string> no_roots;
  const int64_t live = DTLSHandler::m_active_objects.load();
  for (bool verify : {true, false}) {
    set_trusted_certificates_for_testing(&no_roots);
    auto owner = std::make_shared<dtls_harness::test_owner>();
    auto client = std::make_shared<DTLSHandler>(owner);
    EXPECT_EQ(DTLSHandler::m_active_objects.load(), live + 1);
    EXPECT_FALSE(client->init_client_CTX(verify, "a.example.com"));
    UDP_DTLS_interface_parameters parameters;
    EXPECT_FALSE(client->initiate_dtls_handshake(parameters));
    EXPECT_TRUE(owner->sent.empty());
    const std::string text = "pull request";
    EXPECT_FALSE(client->handle_send({boost::asio::buffer(text)}));
    EXPECT_FALSE(client->handle_receive(dtls_harness::to_buffer({0x80, 0x56, 1, 2}), parameters));
    EXPECT_FALSE(client->handle_receive(dtls_harness::to_buffer({22, 0xFE, 0xFD, 0}), parameters));
    client.reset();
    EXPECT_EQ(DTLSHandler::m_active_objects.load(), live);
  }
  set_trusted_certificates_for_testing(nullptr);
}

TEST_F(DTLSHandlerTest, send_before_completion_is_plain_and_bounded) {
  link l(server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  const std::string a(12, 'a'), b(1316, 'b'), big(1500, 'x'), rest(200, 'r');
  struct Case {
    std::vector<boost::asio::const_buffer> pieces;
    size_t size;  // 0: nothing to send
  };
  const Case cases[] = {
      {{boost::asio::buffer(a), boost::asio::buffer(b)}, 1328},
      {{boost::asio::buffer(a), boost::asio::buffer(big), boost::asio::const_buffer(), boost::asio::buffer(b)}, 1328},
      {{boost::asio::buffer(big)}, 0},
      {{boost::asio::buffer(b), boost::asio::buffer(rest)}, 0},  // 1516 bytes do not fit one datagram
      {{boost::asio::buffer(big.data(), 1499)}, 1499},
  };
  for (const Case& c : cases) {
    buffer_ptr d = l.client->handle_send(c.pieces);
    EXPECT_EQ(d ? d.payload_size() : 0u, c.size);
  }
  buffer_ptr d = l.client->handle_send({boost::asio::buffer(a), boost::asio::buffer(b)});
  EXPECT_EQ(dtls_harness::to_bytes(d), text_bytes(a + b));
}

TEST_F(DTLSHandlerTest, records_after_completion) {
  link l(server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  std::vector<bytes> server_flights;
  ASSERT_TRUE(l.handshake());
  // A handshake record after completion yields nothing.
  l.to_client({22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 9, 0, 1, 20});
  EXPECT_TRUE(l.passed_up.empty());
  expect_application_data_both_ways(l);
  l.passed_up.clear();

  // A damaged record yields nothing and leaves nothing behind for the next.
  ASSERT_TRUE(l.server.send("one"));
  bytes damaged = l.server.take_datagrams().at(0);
  damaged.back() ^= 0x01;
  l.to_client(damaged);
  EXPECT_TRUE(l.passed_up.empty());
  // A short, truncated record likewise.
  l.to_client({23, 0xFE, 0xFD, 0, 1});
  EXPECT_TRUE(l.passed_up.empty());
  // Two records in one datagram: the first passes on, the second is dropped
  // rather than read as the next datagram's payload.
  ASSERT_TRUE(l.server.send("two"));
  ASSERT_TRUE(l.server.send("three"));
  bytes joined;
  for (const bytes& d : l.server.take_datagrams()) joined.insert(joined.end(), d.begin(), d.end());
  l.to_client(joined);
  ASSERT_TRUE(l.server.send("four"));
  for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
  ASSERT_EQ(l.passed_up.size(), 2u);
  EXPECT_EQ(l.passed_up[0], text_bytes("two"));
  EXPECT_EQ(l.passed_up[1], text_bytes("four"));
  // A replayed record is dropped.
  ASSERT_TRUE(l.server.send("five"));
  const bytes five = l.server.take_datagrams().at(0);
  l.to_client(five);
  l.to_client(five);
  ASSERT_EQ(l.passed_up.size(), 3u);
  EXPECT_EQ(l.passed_up[2], text_bytes("five"));
}

// Pumps until done() or, at the latest, bound_ms of wall time.
bool pump_for(link& l, const std::function<bool()>& done, int bound_ms) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!done() && std::chrono::steady_clock::now() < limit) l.pump_once();
  return done();
}

// A forged application record during the handshake is fed to it and
// stops nothing: the lost ClientHello is still resent and the handshake
// completes; with a silent peer the handshake still ends, and as a failure
// (the peer "spoke" DTLS), not by falling back to the clear.
TEST_F(DTLSHandlerTest, forged_application_record_during_handshake_stops_no_resends) {
  const bytes forged = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2, 7, 7};
  {
    link l(server_with("dns"));
    l.fate_of = [](bool, size_t ordinal) { return ordinal == 0 ? dtls_harness::drop : dtls_harness::deliver; };
    ASSERT_TRUE(l.start(true, "a.example.com"));
    l.to_client(forged);
    EXPECT_TRUE(l.passed_up.empty());
    EXPECT_EQ(l.owner->failed, 0);
    ASSERT_TRUE(pump_for(l, [&] { return l.owner->complete + l.owner->failed + l.owner->expired > 0; }, 6000));
    ASSERT_EQ(l.owner->complete, 1) << "failed=" << l.owner->failed << " error=" << l.owner->error
                                    << " expired=" << l.owner->expired;
    expect_application_data_both_ways(l);
  }
  {
    auto owner = std::make_shared<dtls_harness::test_owner>();
    auto client = std::make_shared<DTLSHandler>(owner);
    UDP_DTLS_interface_parameters parameters;
    ASSERT_TRUE(client->init_client_CTX(false, ""));
    ASSERT_TRUE(client->initiate_dtls_handshake(parameters));
    EXPECT_FALSE(client->handle_receive(dtls_harness::to_buffer(forged), parameters));
    owner->sent.clear();
    owner->run_out();
    EXPECT_GE(owner->sent.size(), 2u);
    EXPECT_EQ(owner->expired, 0);
    EXPECT_EQ(owner->failed, 1);
    EXPECT_EQ(owner->error, dtls_error_handshake);
    client->stop();
  }
}

// OpenSSL gives up after 12 time-outs in a row; the endpoint has 3001 ms.
// A total outage of 2.5 s from the first ClientHello, then a clear link:
// the handshake completes.
TEST_F(DTLSHandlerTest, handshake_survives_an_outage_of_2500_ms_from_the_start) {
  link l(server_with("dns"));
  const auto clears = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  int lost = 0;
  l.fate_of = [&](bool, size_t) {
    if (std::chrono::steady_clock::now() < clears) return ++lost, dtls_harness::drop;
    return dtls_harness::deliver;
  };
  ASSERT_TRUE(l.start(true, "a.example.com"));
  ASSERT_TRUE(pump_for(l, [&] { return l.owner->complete + l.owner->failed + l.owner->expired > 0; }, 8000));
  EXPECT_GE(lost, 15) << "the ClientHello was resent through the outage";
  EXPECT_EQ(l.owner->complete, 1);
  EXPECT_EQ(l.owner->failed, 0);
  EXPECT_EQ(l.owner->expired, 0);
  expect_application_data_both_ways(l);
}

// Once the server has answered with DTLS, a handshake that expires is a
// failure: reported once as dtls_error_handshake, and from then on nothing
// goes out in the clear and nothing plain is passed on.
TEST_F(DTLSHandlerTest, expiry_after_the_peer_spoke_dtls_fails_closed) {
  link l(server_with("dns"));
  // The server's first answer (the HelloVerifyRequest) arrives; then silence.
  bool answered = false;
  l.fate_of = [&](bool to_server, size_t) {
    if (answered) return dtls_harness::drop;
    if (!to_server) answered = true;
    return dtls_harness::deliver;
  };
  ASSERT_TRUE(l.start(true, "a.example.com"));
  ASSERT_TRUE(pump_for(l, [&] { return l.owner->failed + l.owner->expired > 0; }, 8000));
  EXPECT_TRUE(answered);
  EXPECT_EQ(l.owner->expired, 0);
  EXPECT_EQ(l.owner->failed, 1);
  EXPECT_EQ(l.owner->error, dtls_error_handshake);
  EXPECT_TRUE(l.client->failed());
  const std::string text = "pull request";
  EXPECT_FALSE(l.client->handle_send({boost::asio::buffer(text)}));
  l.to_client({0x80, 0x56, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_TRUE(l.passed_up.empty());
  // Nothing more is resent, and the failure is not reported twice.
  l.owner->sent.clear();
  l.owner->run_out();
  EXPECT_TRUE(l.owner->sent.empty());
  EXPECT_EQ(l.owner->failed, 1);
}

// A handshake message OpenSSL cannot accept (a forged ServerHello of a
// version the client does not offer) fails the handshake at once.
TEST_F(DTLSHandlerTest, fatal_handshake_error_fails_closed_at_once) {
  link l(server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  // Handshake record, DTLS 1.0 header, epoch 0: a ServerHello with garbage.
  bytes forged = {22, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const bytes body = {2, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0xFE, 0xFF, 0x12, 0x34};
  forged[12] = static_cast<uint8_t>(body.size());
  forged.insert(forged.end(), body.begin(), body.end());
  l.to_client(forged);
  EXPECT_EQ(l.owner->failed, 1);
  EXPECT_EQ(l.owner->error, dtls_error_handshake);
  const std::string text = "pull request";
  EXPECT_FALSE(l.client->handle_send({boost::asio::buffer(text)}));
  l.owner->sent.clear();
  l.owner->run_out();
  EXPECT_TRUE(l.owner->sent.empty());
}

}  // namespace
