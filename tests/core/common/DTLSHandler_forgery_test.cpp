// Forged records after the handshake: a spoofed datagram needs no key to
// carry an application record of the session's epoch, and one that fails
// authentication must be dropped, never end the connection, whatever the
// suite and its record protection.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/common/DTLSHandler.h"
#include "core/common/dtls_etm_authenticator.h"
#include "tests/core/common/dtls_harness.h"
#include "tests/support/test_seed.h"

namespace {

using dtls_harness::bytes;
using dtls_harness::link;
using dtls_harness::server_with;
using dtls_harness::text_bytes;

constexpr size_t kLongestForgery = 1400;

class DTLSHandlerForgeryTest : public ::testing::Test {
 protected:
  dtls_harness::test_root_scope trust_test_root_;
};

// An application record of epoch 1 with a sequence number far ahead of the
// server's and a body of the given length, random bytes.
bytes forged_record(size_t body, std::mt19937_64& random) {
  bytes record = {23, 0xFE, 0xFD, 0, 1, 0, 0x10, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body), 0, 0,
                  static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
  for (size_t i = 0; i < body; ++i) record.push_back(static_cast<uint8_t>(random()));
  return record;
}

struct SuiteCase {
  const char* suite;
  bool encrypt_then_mac;  // the server agrees to it (CBC suites)
};

// Every suite the client offers (DTLSHandlerTest.offers_the_cipher_list_in_order
// pins the list); the CBC ones with encrypt-then-MAC, as OpenSSL agrees by
// default, and without.
const SuiteCase kSuites[] = {
    {"ECDHE-ECDSA-AES256-GCM-SHA384", true},   {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
    {"ECDHE-RSA-AES256-GCM-SHA384", true},     {"ECDHE-RSA-AES128-GCM-SHA256", true},
    {"ECDHE-ECDSA-AES256-SHA384", true},       {"ECDHE-ECDSA-AES256-SHA384", false},
    {"ECDHE-ECDSA-CAMELLIA256-SHA384", true},  {"ECDHE-ECDSA-CAMELLIA256-SHA384", false},
    {"ECDHE-ECDSA-AES128-SHA256", true},       {"ECDHE-ECDSA-AES128-SHA256", false},
    {"ECDHE-ECDSA-CAMELLIA128-SHA256", true},  {"ECDHE-ECDSA-CAMELLIA128-SHA256", false},
    {"ECDHE-RSA-AES256-SHA384", true},         {"ECDHE-RSA-AES256-SHA384", false},
    {"ECDHE-RSA-CAMELLIA256-SHA384", true},    {"ECDHE-RSA-CAMELLIA256-SHA384", false},
    {"ECDHE-RSA-AES128-SHA256", true},         {"ECDHE-RSA-AES128-SHA256", false},
    {"ECDHE-RSA-CAMELLIA128-SHA256", true},    {"ECDHE-RSA-CAMELLIA128-SHA256", false},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", true},   {"ECDHE-RSA-CHACHA20-POLY1305", true},
    {"ECDHE-ECDSA-AES256-CCM8", true},         {"ECDHE-ECDSA-AES256-CCM", true},
    {"ECDHE-ECDSA-ARIA256-GCM-SHA384", true},  {"ECDHE-ARIA256-GCM-SHA384", true},
    {"ECDHE-ECDSA-AES128-CCM8", true},         {"ECDHE-ECDSA-AES128-CCM", true},
    {"ECDHE-ECDSA-ARIA128-GCM-SHA256", true},  {"ECDHE-ARIA128-GCM-SHA256", true},
    {"ECDHE-ECDSA-AES256-SHA", true},          {"ECDHE-ECDSA-AES256-SHA", false},
    {"ECDHE-RSA-AES256-SHA", true},            {"ECDHE-RSA-AES256-SHA", false},
    {"ECDHE-ECDSA-AES128-SHA", true},          {"ECDHE-ECDSA-AES128-SHA", false},
    {"ECDHE-RSA-AES128-SHA", true},            {"ECDHE-RSA-AES128-SHA", false},
};

class DTLSHandlerForgedLengthTest : public ::testing::TestWithParam<SuiteCase> {
 protected:
  dtls_harness::test_root_scope trust_test_root_;
};

// The suite forced at the server. After the handshake, a forged record of
// every length from 0 to 1400 bytes of body, alone and behind a real record:
// each is dropped, the real record passes, and after each the server's next
// record arrives; the client's records reach the server throughout. The
// shortest real record (one byte) passes.
TEST_P(DTLSHandlerForgedLengthTest, forged_records_of_every_length_leave_the_connection_up) {
  const SuiteCase& c = GetParam();
  const uint64_t seed = pelk_test::test_seed("DTLSHandlerForgedLengthTest.forged_records_of_every_length");
  std::mt19937_64 random(seed);
  const bool ecdsa = std::string(c.suite).find("ECDSA") != std::string::npos;
  pelk_test::dtls_test_server::options o = server_with(ecdsa ? "dns" : "rsa");
  o.ciphers = c.suite;
  o.encrypt_then_mac = c.encrypt_then_mac;
  link l(o);
  ASSERT_TRUE(l.start(true, ecdsa ? "a.example.com" : "rsa.example.com"));
  ASSERT_TRUE(l.handshake());
  ASSERT_EQ(l.owner->complete, 1);
  ASSERT_STREQ(SSL_get_cipher_name(l.server.ssl()), c.suite);
  int sent_up = 0;
  for (size_t body = 0; body <= kLongestForgery; ++body) {
    const bytes forged = forged_record(body, random);
    l.to_client(forged);
    ASSERT_TRUE(l.passed_up.empty()) << "a forged record of " << body << " bytes passed";
    ASSERT_TRUE(l.server.send("real"));
    bytes joined = l.server.take_datagrams().at(0);
    joined.insert(joined.end(), forged.begin(), forged.end());
    if (joined.size() > DTLSHandler::kMaxDatagram) joined.resize(DTLSHandler::kMaxDatagram);  // cut, as a datagram is
    l.to_client(joined);
    ASSERT_TRUE(l.server.send("next"));
    for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
    ASSERT_EQ(l.passed_up, (std::vector<bytes>{text_bytes("real"), text_bytes("next")}))
        << "after a forged record of " << body << " bytes (seed " << seed << ")";
    l.passed_up.clear();
    if (body % 100 == 0) {
      const std::string text = "up " + std::to_string(body);
      buffer_ptr record = l.client->handle_send({boost::asio::buffer(text)});
      ASSERT_TRUE(record);
      l.server.receive(record.data(), record.payload_size());
      ++sent_up;
      ASSERT_EQ(l.server.received().size(), static_cast<size_t>(sent_up));
      EXPECT_EQ(l.server.received().back(), text);
    }
  }
  ASSERT_TRUE(l.server.send("x"));
  for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
  ASSERT_EQ(l.passed_up.size(), 1u);
  EXPECT_EQ(l.passed_up[0], text_bytes("x"));
  EXPECT_EQ(l.owner->failed, 0);
}

INSTANTIATE_TEST_SUITE_P(EachOfferedSuite, DTLSHandlerForgedLengthTest, ::testing::ValuesIn(kSuites),
                         [](const ::testing::TestParamInfo<SuiteCase>& info) {
                           std::string name = info.param.suite;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name + (info.param.encrypt_then_mac ? "" : "_mac_then_encrypt");
                         });

// A real record with any one byte altered is dropped, the record itself
// passes once (its replay is dropped), and the next real record passes.
TEST_F(DTLSHandlerForgeryTest, altered_and_replayed_records_are_dropped) {
  for (const bool encrypt_then_mac : {true, false}) {
    SCOPED_TRACE(encrypt_then_mac ? "encrypt-then-MAC" : "MAC-then-encrypt");
    pelk_test::dtls_test_server::options o = server_with("dns");
    o.ciphers = "ECDHE-ECDSA-AES128-SHA256";
    o.encrypt_then_mac = encrypt_then_mac;
    link l(o);
    ASSERT_TRUE(l.start(true, "a.example.com"));
    ASSERT_TRUE(l.handshake());
    ASSERT_TRUE(l.server.send("original"));
    const bytes original = l.server.take_datagrams().at(0);
    for (size_t at = 0; at < original.size(); ++at) {
      bytes altered = original;
      altered[at] ^= 0x40;
      l.to_client(altered);
    }
    l.to_client(original);
    l.to_client(original);
    ASSERT_TRUE(l.server.send("after"));
    for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
    EXPECT_EQ(l.passed_up, (std::vector<bytes>{text_bytes("original"), text_bytes("after")}));
    EXPECT_EQ(l.owner->failed, 0);
  }
}

// The ServerHello's extension list: found when listed, and nothing read past
// the bytes at hand however the message is cut.
TEST(dtls_etm_authenticator, server_hello_extension_walk) {
  auto hello = [](std::vector<std::vector<uint8_t>> extensions) {
    bytes body = {0xFE, 0xFD};
    body.resize(2 + 32, 0x11);  // random
    body.insert(body.end(), {2, 0xAA, 0xBB, 0xC0, 0x2B, 0});  // session id, suite, compression
    bytes list;
    for (const auto& e : extensions) list.insert(list.end(), e.begin(), e.end());
    body.push_back(static_cast<uint8_t>(list.size() >> 8));
    body.push_back(static_cast<uint8_t>(list.size()));
    body.insert(body.end(), list.begin(), list.end());
    bytes m = {2, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()), 0, 1, 0, 0, 0,
               0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    m.reserve(m.size() + body.size());
    m.insert(m.end(), body.begin(), body.end());
    return m;
  };
  const std::vector<uint8_t> etm = {0, 22, 0, 0}, renegotiation = {0xFF, 1, 0, 1, 0}, ems = {0, 23, 0, 0};
  struct Case {
    bytes message;
    bool etm;
  };
  const Case cases[] = {{hello({renegotiation, etm, ems}), true},
                        {hello({etm}), true},
                        {hello({renegotiation, ems}), false},
                        {hello({}), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(dtls_etm_authenticator::server_hello_has_etm(c.message.data(), c.message.size()), c.etm);
    for (size_t cut = 0; cut < c.message.size(); ++cut) {
      // A cut message never parses, and the walk stays within the bytes.
      const std::vector<uint8_t> head(c.message.begin(), c.message.begin() + static_cast<long>(cut));
      EXPECT_FALSE(dtls_etm_authenticator::server_hello_has_etm(head.data(), head.size())) << "cut at " << cut;
    }
  }
  bytes not_a_hello = hello({etm});
  not_a_hello[0] = 1;
  EXPECT_FALSE(dtls_etm_authenticator::server_hello_has_etm(not_a_hello.data(), not_a_hello.size()));
}

}  // namespace

namespace {

// A forged record of epoch 1, before the client has its keys (after the
// server's first answer) or just before the server's Finished (the first
// record of that epoch the client reads): dropped, and the handshake
// completes. OpenSSL keeps such a record until the epoch starts and would
// then fail the handshake on it.
TEST_F(DTLSHandlerForgeryTest, forged_record_during_the_handshake_leaves_it_up) {
  std::mt19937_64 random(7);
  const SuiteCase suites[] = {{"ECDHE-ECDSA-AES128-SHA256", true},
                              {"ECDHE-ECDSA-AES128-SHA256", false},
                              {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
                              {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
                              {"ECDHE-ECDSA-AES128-CCM8", true}};
  for (const SuiteCase& c : suites) {
    for (const bool early : {true, false}) {
      for (const uint8_t type : {21, 22}) {
        for (const size_t body : {1, 20, 100}) {
          SCOPED_TRACE(std::string(c.suite) + (c.encrypt_then_mac ? "" : " mac-then-encrypt") +
                       (early ? " early" : " before Finished") + " type " + std::to_string(type) + " body " +
                       std::to_string(body));
          pelk_test::dtls_test_server::options o = server_with("dns");
          o.ciphers = c.suite;
          o.encrypt_then_mac = c.encrypt_then_mac;
          link l(o);
          ASSERT_TRUE(l.start(true, "a.example.com"));
          bytes forged = forged_record(body, random);
          forged[0] = type;
          // The link's pump, with the forged record put in between its halves.
          bool injected = false;
          for (int i = 0; i < 2000 && !injected; ++i) {
            while (!l.owner->sent.empty()) {
              l.server.receive(l.owner->sent.front().data(), l.owner->sent.front().size());
              l.owner->sent.pop_front();
            }
            if (!early && l.server.handshake_done()) l.to_client(forged), injected = true;
            for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
            if (early && i == 0) l.to_client(forged), injected = true;
            l.server.handle_timeout();
            l.owner->run_for(2);
          }
          ASSERT_TRUE(injected);
          ASSERT_TRUE(l.handshake());
          EXPECT_EQ(l.owner->complete, 1);
          EXPECT_EQ(l.owner->failed, 0);
          ASSERT_TRUE(l.server.send("after"));
          for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
          EXPECT_EQ(l.passed_up, std::vector<bytes>{text_bytes("after")});
        }
      }
    }
  }
}

}  // namespace
