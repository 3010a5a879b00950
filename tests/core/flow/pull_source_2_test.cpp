// The pull client end to end against the test broadcaster on loopback: each
// connect path, the refusals and redirects, the protocol messages both
// clients answer, the retry back-off and a server that dies mid-stream.
// Recovery under loss: pull_recovery_test.cpp.
#include "core/flow/pull_source_2.h"
#include "core/flow/pull_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/common/chunked_buffer_pool.h"
#include "core/common/worker_thread.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/common/logging.h"
#include "core/network/keepalive_messages.h"
#include "tests/core/common/dtls_harness.h"
#include "tests/support/fake_link.h"
#include "tests/support/pull_test_client.h"
#include "tests/support/loopback_broadcaster.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/pull_demo/received_payload.h"

namespace {

using pelk_test::loopback_broadcaster;

using bytes = std::vector<unsigned char>;
using steady = std::chrono::steady_clock;

using pelk_test::client_options;
using pelk_test::pull_client;

pull_outcome refuse(uint32_t code, uint32_t reason = 0) {
  pull_outcome o;
  o.kind = pull_outcome::refuse;
  o.result = code;
  o.reason = reason;
  return o;
}

// A short stream whose server refuses the pulls as full: a client told to
// retry keeps retrying.
broadcaster_config refusing_server_config() {
  broadcaster_config c = loopback_broadcaster(14, 1);
  c.outcomes = {refuse(3)};
  return c;
}

TEST(pull_source_2, local_port_search_over_the_counter) {
  struct port_case {
    int counter;
    int bind_ok_at;  // the port that binds; 0: none
    unsigned short port;
    int attempts;
    int counter_after;
  };
  const port_case cases[] = {
      {39999, 39999, 39999, 1, 40000},  // a success on 39999 leaves 40000 ...
      {39999, 30000, 30000, 2, 30001},  // a failure there wraps to 30000
      {40000, 30000, 30000, 1, 30001},  // left at 40000 by a success on 39999: back to 30000 first
      {37709, 0, 0, 9999, 37709},       // starts at 37710 and ends before 37709
      {30500, 0, 0, 10000, 30500},      // every bind failing: one pass over the range
      {37700, 37709, 37709, 10, 37710}, // a search that begins elsewhere tries 37709 in its turn
  };
  for (const port_case& c : cases) {
    SCOPED_TRACE(c.counter);
    std::atomic<int> counter{c.counter};
    int attempts = 0;
    std::set<int> tried;
    const unsigned short port = pull_source_2::search_local_port(counter, [&](unsigned short p) {
      ++attempts;
      tried.insert(p);
      return p == c.bind_ok_at;
    });
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(counter.load(), c.counter_after);
    EXPECT_EQ(static_cast<int>(tried.size()), attempts) << "no port twice";
    EXPECT_EQ(tried.count(40000), 0u);
  }
}

// A source stopped while a retry is pending makes no call afterwards, even
// when it is destroyed before the retry would have fired.
TEST(pull_source_2, stop_cancels_a_pending_retry) {
  broadcaster server(refusing_server_config());
  ASSERT_TRUE(server.start());
  {
    pull_client client(client_options{.retry = true});
    client.connect("127.0.0.1", server.port());
    ASSERT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.pulls >= 1; }, 3000));
    ASSERT_TRUE(client.wait([&] { return client.source()->retrying(); }, 1000));
  }  // stopped and destroyed with the retry pending
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server.stats().pulls, 1u);
}

TEST(pull_source_2, refusals_map_to_their_errors) {
  struct refusal_case {
    pull_outcome outcome;
    data_error expected;
  };
  pull_outcome old;
  old.kind = pull_outcome::old_request;
  const refusal_case cases[] = {
      {refuse(1), data_error_protocol},       {refuse(2), data_error_protocol},
      {refuse(3), data_error_full},           {refuse(5), data_error_full},
      {refuse(6), data_error_unknown},        {refuse(8), data_error_rejected},
      {refuse(9), data_error_authentication}, {refuse(10), data_error_no_source},
      {refuse(11), data_error_unknown},       {refuse(9, 47), data_error_certificate},
      {refuse(3, 250), data_error_full},      {old, data_error_not_supported},
  };
  const uint64_t seed = pelk_test::test_seed("pull_source_2 refusals");
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.outcome.result) + "/" + std::to_string(c.outcome.reason));
    broadcaster_config config = loopback_broadcaster(14, seed);
    config.outcomes = {c.outcome};
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client{client_options{}};
    client.connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.wait([&] { return client.fatal; }, 5000));
    EXPECT_EQ(client.error, c.expected);
    EXPECT_EQ(server.stats().key_exchanges, 1u);
  }
}

// "Use the old request": the newer client ends with error 16, the older one
// pulls the stream with message 101.
TEST(pull_source_2, falls_back_to_the_old_style_pull) {
  broadcaster_config config = loopback_broadcaster(7 * 100, pelk_test::test_seed("pull_source fallback"));
  pull_outcome old;
  old.kind = pull_outcome::old_request;
  config.outcomes = {old, pull_outcome{}};
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  pull_client client{client_options{}};
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(client.wait([&] { return client.fatal; }, 5000));
  ASSERT_EQ(client.error, data_error_not_supported);
  client.fall_back("127.0.0.1", server.port());
  ASSERT_TRUE(client.wait([&] { return client.ts.size() >= config.ts.size() || client.fatal; }, 5000));
  EXPECT_EQ(server.stats().old_pulls, 1u);
  std::lock_guard<std::mutex> lock(client.mutex_);
  EXPECT_FALSE(client.fatal);
  EXPECT_EQ(client.ts, config.ts);
  EXPECT_EQ(server.stats().channels.back(), "live");
}

// The older request at its fixed offsets.
TEST(pull_source, request_bytes) {
  struct request_case {
    int duration_ms;
    uint16_t seconds;
    std::string name;
    int used_redirects;
  };
  const request_case cases[] = {
      {1499, 1, "short", 0}, {1500, 2, std::string(70, 'n'), 2}, {0, 0, "x", 0}};
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.duration_ms);
    boost::asio::io_context io;
    unsigned ssrc = 0x01020304;
    auto link = std::make_shared<pelk_test::fake_link>(io, false);
    auto source = std::make_shared<pull_source>(nullptr, "id", c.name, io, ssrc, -1, 3, c.used_redirects, false);
    QoSSettings qos;
    qos.max_latency = 70000;
    source->configure(node_guid(std::string(140, 'c')), session_guid(std::string("the-session")), qos, true, 0.0f, "",
                      "", false, false, 7, c.duration_ms);
    source->init_network(0x0A0B0C0D, link);
    ASSERT_TRUE(source->send_pull_source());
    ASSERT_EQ(link->sent.size(), 1u);
    const bytes& d = link->sent[0];
    ASSERT_EQ(d.size(), 12u + 404u);
    const unsigned char* m = d.data() + 12;
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(m[at] | m[at + 1] << 8 | m[at + 2] << 16 | m[at + 3] << 24); };
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(m[at] | m[at + 1] << 8); };
    EXPECT_EQ(u32(0), 0xBF4A111Eu);
    EXPECT_EQ(u32(4), 404u);
    EXPECT_EQ(u32(8), 101u);
    EXPECT_EQ(u32(12), 2u);
    EXPECT_EQ(u32(16), 5u) << "no retransmission interval yet";
    EXPECT_EQ(u32(20), 70000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 24), 128), std::string(128, 'c')) << "cut to 128";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 152), 11), "the-session");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 184), std::min<size_t>(c.name.size(), 64)),
              c.name.substr(0, 64));
    if (c.name.size() < 64) {
      EXPECT_EQ(m[184 + c.name.size()], 0);
    }
    EXPECT_EQ(m[248], 2) << "serialised handling";
    EXPECT_EQ(u32(249), 0x01020304u) << "the ssrc of the previous connection";
    EXPECT_EQ(ssrc, 0x0A0B0C0Du) << "then the link's";
    EXPECT_EQ(u16(258), static_cast<uint16_t>(70000));
    EXPECT_EQ(m[265], 1);
    EXPECT_EQ(u32(267), 7u);
    EXPECT_EQ(u16(271), c.seconds);
    EXPECT_EQ(u16(273), 30334);
    EXPECT_EQ(m[275], c.used_redirects);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 276), 11), "the-session");
    source->stop();
  }
}

// The server answers the newer pull request with "use the old request" and
// serves the older one that follows.
void serve_the_old_request(broadcaster_config& config) {
  pull_outcome old;
  old.kind = pull_outcome::old_request;
  config.outcomes = {old, pull_outcome{}};
}

// Connects the client; with old_style, waits for the newer client's refusal
// and falls back to the older one. False when the refusal does not come.
bool connect_client(pull_client& client, uint16_t port, bool old_style) {
  client.connect("127.0.0.1", port);
  if (!old_style) return true;
  if (!client.wait([&] { return client.fatal; }, 5000)) return false;
  client.fall_back("127.0.0.1", port);
  return true;
}

// A server's re-pull (110): the host at byte 12 and, in the longer form, a
// stream name at byte 76 and a flag at byte 140.
bytes repull_message(const std::string& host, const std::string* stream_name, bool flag) {
  bytes m(stream_name ? 141 : 76, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, 0xBF4A111E);
  put32(4, static_cast<uint32_t>(m.size()));
  put32(8, V2_REPULL_SOURCE);
  std::copy(host.begin(), host.end(), m.begin() + 12);
  if (stream_name) {
    std::copy(stream_name->begin(), stream_name->end(), m.begin() + 76);
    m[140] = flag ? 1 : 0;
  }
  return m;
}

// Both pull clients answer a re-pull, keep its host and stream name, tell
// the owner of a moved stream and pull again.
TEST(pull_source, repull_is_answered_followed_and_reported) {
  struct repull_case {
    const char* name;
    bool old_style;
    std::string host;
    bool longer;
    bool flag;
  };
  const repull_case cases[] = {
      {"newer client, longer form, empty host", false, "", true, true},
      {"older client, short form, the same host", true, "127.0.0.1", false, false},
      {"older client, longer form, empty host", true, "", true, false},
  };
  const std::string moved = "moved";
  const uint64_t seed = pelk_test::test_seed("pull_source repull");
  for (const repull_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = loopback_broadcaster(7 * 3000, seed);
    config.loop = true;
    if (c.old_style) serve_the_old_request(config);
    config.messages = {server_message{200, repull_message(c.host, c.longer ? &moved : nullptr, c.flag), true, true}};
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client{client_options{}};
    ASSERT_TRUE(connect_client(client, server.port(), c.old_style));
    auto pulls = [&](const broadcaster_stats& s) { return c.old_style ? s.old_pulls : s.pulls; };
    ASSERT_TRUE(server.wait_until([&](const broadcaster_stats& s) { return pulls(s) >= 2; }, 5000))
        << "pulled again after the re-pull";
    const broadcaster_stats stats = server.stats();
    EXPECT_EQ(pulls(stats), 2u);
    EXPECT_GE(stats.replies_received, 1u) << "the re-pull is answered";
    EXPECT_EQ(stats.channels.back(), c.longer ? moved : "live");
    {
      std::lock_guard<std::mutex> lock(client.mutex_);
      if (c.longer) {
        ASSERT_EQ(client.redirects.size(), 1u);
        EXPECT_EQ(client.redirects[0].address, "127.0.0.1");
        EXPECT_EQ(client.redirects[0].channel, moved);
        EXPECT_EQ(client.redirects[0].flag, c.flag);
      } else {
        EXPECT_TRUE(client.redirects.empty());
      }
    }
    // The new stream reaches the client: data keeps coming after the
    // second pull, more than what the chain still held of the first
    // stream (the server loops its stream).
    size_t packets_then = 0;
    {
      std::lock_guard<std::mutex> lock(client.mutex_);
      packets_then = client.packets;
    }
    EXPECT_TRUE(client.wait([&] { return client.fatal || client.packets >= packets_then + 2500; }, 20000))
        << "the stream goes on after the re-pull";
    std::lock_guard<std::mutex> lock(client.mutex_);
    EXPECT_FALSE(client.fatal);
  }
}

// The older client sets the keepalive time-out on every source information
// (106), not only on the one that starts its receive chain.
TEST(pull_source, keepalive_timeout_follows_every_source_info) {
  struct step {
    bool with_info;  // the message's text at byte 12 is not empty
    int timeout_ms;
  };
  struct timeout_case {
    int latency_ms;
    std::vector<step> steps;
  };
  const timeout_case cases[] = {
      {1000, {{false, 10000}, {true, 5000}, {false, 10000}, {true, 5000}}},
      {30000, {{true, 30000}, {false, 30000}}},
  };
  for (const timeout_case& c : cases) {
    SCOPED_TRACE(c.latency_ms);
    boost::asio::io_context io;
    unsigned ssrc = 0;
    auto link = std::make_shared<pelk_test::fake_link>(io, false);
    auto source = std::make_shared<pull_source>(nullptr, "id", "live", io, ssrc, -1, 3, 0, false);
    QoSSettings qos;
    qos.max_latency = c.latency_ms;
    source->configure(node_guid(std::string("node")), session_guid(std::string("session")), qos, false, 0.0f, "", "",
                      false, false, -1, 0);
    source->init_network(0x0A0B0C0D, link);
    for (const step& s : c.steps) {
      bytes packet(12 + 760, 0);
      unsigned char* m = packet.data() + 12;
      const uint32_t head[] = {0xBF4A111E, 760, V2_SOURCE_INFO};
      for (int i = 0; i < 12; ++i) m[i] = static_cast<unsigned char>(head[i / 4] >> (8 * (i % 4)));
      m[12] = s.with_info ? 'x' : 0;
      m[753] = 0xE8;  // 1000 packets a second
      m[754] = 0x03;
      buffer_ptr b(new buffer_impl(static_cast<unsigned>(packet.size())));
      std::memcpy(b.data(), packet.data(), packet.size());
      b.set_payload_size(static_cast<unsigned>(packet.size()));
      source->on_Tarn_message(b);
      EXPECT_EQ(source->keepalive_timeout(), s.timeout_ms) << "with info " << s.with_info;
    }
    source->stop();
  }
}

// Both clients keep the largest payload of the stream's packets from the
// stream information: the newer its packet size, the older 1316 or 1420 by
// the source-information flag.
TEST(pull_source, largest_payload_from_the_stream_information) {
  struct payload_case {
    bool old_style;
    uint8_t stream_type;
    unsigned largest;
  };
  const payload_case cases[] = {{false, 0, 1420}, {true, 0, 1420}, {true, 4, 1316}};
  const uint64_t seed = pelk_test::test_seed("pull_source largest payload");
  for (const payload_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.old_style) + "/" + std::to_string(c.stream_type));
    broadcaster_config config = loopback_broadcaster(7 * 50, seed);
    config.stream_type = c.stream_type;
    if (c.old_style) serve_the_old_request(config);
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client{client_options{}};
    ASSERT_TRUE(connect_client(client, server.port(), c.old_style));
    ASSERT_TRUE(client.wait([&] { return client.info.has_value() || client.fatal; }, 5000));
    unsigned largest = 0;
    client.run([&] {
      largest = c.old_style ? client.old_source()->largest_payload() : client.source()->largest_payload();
    });
    EXPECT_EQ(largest, c.largest);
  }
}

TEST(pull_source_2, adaptive_list_goes_to_the_owner) {
  pull_outcome adaptive;
  adaptive.kind = pull_outcome::adaptive;
  adaptive.bitrates = {800000, 2400000};
  for (const bool with_handler : {true, false}) {
    broadcaster_config config = loopback_broadcaster(14, 1);
    config.outcomes = {adaptive};
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client(client_options{.adaptive_handler = with_handler});
    client.connect("127.0.0.1", server.port());
    if (with_handler) {
      ASSERT_TRUE(client.wait([&] { return !client.bitrates.empty(); }, 5000));
      EXPECT_EQ(client.bitrates, (std::vector<unsigned>{800000, 2400000}));
      EXPECT_FALSE(client.fatal);
    } else {
      ASSERT_TRUE(client.wait([&] { return client.fatal; }, 5000));
      EXPECT_EQ(client.error, data_error_adaptive_stream);
    }
  }
}

// Two broadcasters on one port, at 127.0.0.1 and 127.0.0.2, sharing the
// protocol keys they hand out.
struct two_servers {
  two_servers(uint64_t seed, std::shared_ptr<protocol_key_store> keys, std::vector<pull_outcome> first,
              std::vector<pull_outcome> second) {
    broadcaster_config ca = loopback_broadcaster(14, seed);
    ca.outcomes = std::move(first);
    ca.keys = keys;
    a = std::make_unique<broadcaster>(ca);
    EXPECT_TRUE(a->start());
    broadcaster_config cb = loopback_broadcaster(14, seed + 1);
    cb.address = "127.0.0.2";
    cb.port = a->port();
    cb.outcomes = std::move(second);
    cb.keys = keys;
    b = std::make_unique<broadcaster>(cb);
    EXPECT_TRUE(b->start());
  }
  std::unique_ptr<broadcaster> a;
  std::unique_ptr<broadcaster> b;
};

TEST(pull_source_2, redirects_same_server_second_server_and_loop) {
  const uint64_t seed = pelk_test::test_seed("pull_source_2 redirects");
  auto keys = std::make_shared<protocol_key_store>();
  pull_outcome to_self;
  to_self.kind = pull_outcome::redirect;
  to_self.redirect_host = "127.0.0.1";
  pull_outcome to_second;
  to_second.kind = pull_outcome::redirect;
  to_second.redirect_host = "127.0.0.2";
  {
    SCOPED_TRACE("same server");
    broadcaster_config config = loopback_broadcaster(14, seed);
    config.outcomes = {to_self, pull_outcome{}};
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client{client_options{}};
    client.connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.wait([&] { return client.infos > 0 || client.fatal; }, 30000));
    EXPECT_FALSE(client.fatal);
    EXPECT_EQ(server.stats().redirect_hops, (std::vector<uint32_t>{0, 0})) << "a redirect to the same host counts 0";
    EXPECT_EQ(client.source()->get_redirects(), 1u);
  }
  {
    SCOPED_TRACE("second server");
    two_servers s(seed, keys, {to_second}, {});
    pull_client client{client_options{}};
    client.connect("127.0.0.1", s.a->port());
    ASSERT_TRUE(client.wait([&] { return client.infos > 0 || client.fatal; }, 30000));
    EXPECT_FALSE(client.fatal);
    EXPECT_EQ(s.a->stats().redirect_hops, (std::vector<uint32_t>{0}));
    EXPECT_EQ(s.b->stats().redirect_hops, (std::vector<uint32_t>{1}));
    EXPECT_EQ(s.b->stats().key_exchanges, 0u) << "the key agreed with the first server is kept";
    EXPECT_EQ(client.source()->get_remote_addr(), "127.0.0.2");
  }
  {
    SCOPED_TRACE("loop between two servers");
    two_servers s(seed, keys, {to_second}, {to_self});
    pull_client client{client_options{}};
    client.connect("127.0.0.1", s.a->port());
    ASSERT_TRUE(client.wait([&] { return client.fatal; }, 30000));
    EXPECT_EQ(client.error, data_error_redirected);
    EXPECT_EQ(s.a->stats().pulls + s.b->stats().pulls, 4u)
        << "the first pull and three redirects, then the budget is spent";
  }
}

// The broadcaster's answer under `outcome` to a pull request of the newer
// client (or, with old_style, the older one), as the source receives it: a
// broadcaster session's answer to the request message (the older one as a
// twin source sends it on a fake link).
buffer_ptr broadcaster_pull_reply(bool old_style, const pull_outcome& outcome) {
  bytes request(12, 0);
  if (old_style) {
    boost::asio::io_context io;
    unsigned ssrc = 0;
    auto link = std::make_shared<pelk_test::fake_link>(io, false);
    auto source = std::make_shared<pull_source>(nullptr, "twin", "live", io, ssrc, -1, 3, 0, false);
    source->configure(node_guid(std::string("e2e-node")), session_guid(std::string("e2e-session")), QoSSettings{},
                      false, 0.0f, "", "", false, false, -1, 0);
    source->init_network(0x0A0B0C0D, link);
    EXPECT_TRUE(source->send_pull_source());
    source->stop();
    if (link->sent.size() != 1) {
      ADD_FAILURE() << "the twin sent " << link->sent.size() << " datagrams";
      return buffer_ptr();
    }
    request = link->sent[0];
  } else {
    pull_message message;
    message.channel = "live";
    request.resize(12 + 1400);
    const int n = message.bufferize(request.data() + 12, request.size() - 12);
    if (n <= 0) {
      ADD_FAILURE() << "the pull message does not fit";
      return buffer_ptr();
    }
    request.resize(12 + static_cast<size_t>(n));
  }
  broadcaster_config config = loopback_broadcaster(14, 1);
  config.outcomes = {outcome};
  broadcaster server(config);  // not started: only its answer is taken
  broadcaster_session session(server, nullptr);
  buffer_ptr b(new buffer_impl(static_cast<unsigned>(request.size())));
  std::memcpy(b.data(), request.data(), request.size());
  b.set_payload_size(static_cast<unsigned>(request.size()));
  return session.answer(b);
}

// A pull reply that waited on the source's lock while its owner stopped it
// (before any reply was handled) changes nothing: the source does not
// connect, its owner hears of no stream and no failure, and a redirect
// pulls nothing again.
TEST(pull_source, reply_handled_after_stop_is_dropped) {
  pull_outcome redirect;
  redirect.kind = pull_outcome::redirect;
  redirect.redirect_host = "127.0.0.2";
  struct late_reply_case {
    const char* name;
    bool old_style;
    pull_outcome reply;
  };
  const late_reply_case cases[] = {
      {"newer client, success", false, pull_outcome{}},
      {"newer client, redirect", false, redirect},
      {"newer client, refusal", false, refuse(3)},
      {"older client, success", true, pull_outcome{}},
      {"older client, redirect", true, redirect},
      {"older client, refusal", true, refuse(3)},
  };
  pull_outcome silent;
  silent.kind = pull_outcome::silent;
  pull_outcome old;
  old.kind = pull_outcome::old_request;
  const uint64_t seed = pelk_test::test_seed("pull_source late reply");
  for (const late_reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    const buffer_ptr reply = broadcaster_pull_reply(c.old_style, c.reply);
    ASSERT_TRUE(reply);
    // The first server leaves the pull unanswered; the second, where the
    // redirect points, must hear nothing (the first one's own count also
    // takes the link's resends of the unanswered pull).
    std::vector<pull_outcome> first = {silent};
    if (c.old_style) first = {old, silent};
    two_servers s(seed, std::make_shared<protocol_key_store>(), first, {silent});
    pull_client client{client_options{}};
    ASSERT_TRUE(connect_client(client, s.a->port(), c.old_style));
    auto pulls = [&](const broadcaster_stats& st) { return c.old_style ? st.old_pulls : st.pulls; };
    ASSERT_TRUE(s.a->wait_until([&](const broadcaster_stats& st) { return pulls(st) >= 1; }, 5000));
    const std::shared_ptr<network_source> source =
        c.old_style ? std::shared_ptr<network_source>(client.old_source()) : client.source();
    data_status status = data_status_connected;
    client.run([&] {
      source->stop();
      source->on_Tarn_reply(reply);
      status = source->status();
    });
    EXPECT_NE(status, data_status_connected);
    std::this_thread::sleep_for(std::chrono::milliseconds(pull_source_2::kRedirectDelayMs + 700));
    const broadcaster_stats second = s.b->stats();
    EXPECT_EQ(second.pulls + second.old_pulls + second.key_exchanges, 0u) << "nothing pulled after stop";
    client.run([&] { status = source->status(); });
    EXPECT_NE(status, data_status_connected);
    std::lock_guard<std::mutex> lock(client.mutex_);
    EXPECT_EQ(client.infos, 0);
    EXPECT_FALSE(client.fatal) << "error " << to_string(client.error);
  }
}

TEST(pull_source_2, dtls_with_the_test_root_and_with_a_refused_certificate) {
  dtls_harness::test_root_scope trust_test_root;
  const uint64_t seed = pelk_test::test_seed("pull_source_2 dtls");
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "ip_only" : "unknown");
    broadcaster_config config = loopback_broadcaster(28, seed);
    config.dtls = true;
    config.certificate_file = dtls_harness::cert_path(good ? "ip_only.pem" : "unknown.pem");
    config.key_file = dtls_harness::cert_path(good ? "ip_only.key" : "unknown.key");
    config.encrypt = true;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client(client_options{.verify_certificate = true});
    client.connect("127.0.0.1", server.port());
    if (good) {
      ASSERT_TRUE(client.wait([&] { return client.ts.size() >= config.ts.size() || client.fatal; }, 5000));
      EXPECT_FALSE(client.fatal);
      std::lock_guard<std::mutex> lock(client.mutex_);
      EXPECT_EQ(client.ts, config.ts);
      EXPECT_EQ(server.stats().key_exchanges, 0u) << "DTLS replaces the key exchange";
    } else {
      ASSERT_TRUE(client.wait([&] { return client.fatal; }, 5000));
      EXPECT_EQ(client.error, data_error_certificate);
      EXPECT_EQ(server.stats().pulls, 0u);
    }
  }
}

TEST(pull_source_2, retries_back_off_two_then_four_seconds) {
  broadcaster server(refusing_server_config());
  ASSERT_TRUE(server.start());
  pull_client client(client_options{.retry = true});
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.pulls >= 3; }, 30000));
  // From each refusal to the next attempt's pull (the protocol key is kept,
  // so the pull is the attempt's first request). Never early; late by the
  // reconnect's own work and a loaded machine's scheduling at most, which
  // under a sanitizer on a busy CI machine reaches most of a second. The
  // upper bounds still tell each step from the next (2 s from 4 s, 4 s from 8 s).
  const std::vector<int64_t> t = server.stats().pull_times_ms;
  ASSERT_GE(t.size(), 3u);
  EXPECT_GE(t[1] - t[0], 1950);
  EXPECT_LE(t[1] - t[0], 3500);
  EXPECT_GE(t[2] - t[1], 3950);
  EXPECT_LE(t[2] - t[1], 5500);
  EXPECT_EQ(client.source()->retry_interval(), 8);
  std::lock_guard<std::mutex> lock(client.mutex_);
  EXPECT_FALSE(client.fatal) << "a retrying source does not give up";
}

TEST(pull_source_2, a_server_that_dies_mid_stream_is_reported_in_time) {
  broadcaster_config config = loopback_broadcaster(7 * 5000, 1);
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  pull_client client{client_options{}};
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(client.wait([&] { return client.packets >= 200; }, 5000));
  const steady::time_point killed = steady::now();
  server.stop();
  ASSERT_TRUE(client.wait([&] { return client.fatal; }, 13000));
  std::lock_guard<std::mutex> lock(client.mutex_);
  EXPECT_EQ(client.error, data_error_timeout);
  EXPECT_LE(client.fatal_at - killed, std::chrono::milliseconds(11000));
}


// A file transfer changes to another stream: the broadcaster restarts the
// data under the ssrc the change carries and the client delivers the new
// stream whole after its new description; a refused change ends the source
// with the change's own table (authentication gives 1 here, not 8).
TEST(pull_source_2, change_stream_of_a_file_transfer) {
  struct change_case {
    const char* name;
    pull_outcome outcome;
    data_error error;
  };
  const change_case cases[] = {
      {"accepted", pull_outcome{}, data_error_none},
      {"authentication", refuse(9), data_error_unknown},
      {"not found", refuse(10), data_error_no_source},
  };
  const uint64_t seed = pelk_test::test_seed("pull_source_2 change");
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = loopback_broadcaster(7 * 100, seed);
    config.file_transfer = true;
    config.outcomes = {pull_outcome{}, c.outcome};
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client(client_options{.file_transfer = true});
    bool changed = true;
    client.run([&] { changed = client.source()->change_stream("other", config.ts.size(), 0, -1); });
    EXPECT_FALSE(changed) << "nothing to change before the stream is described";
    client.connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.wait([&] { return client.ts.size() >= config.ts.size() || client.fatal; }, 8000));
    const unsigned ssrc_before = client.source()->get_ssrc();
    client.run([&] { changed = client.source()->change_stream("other", config.ts.size(), 0, -1); });
    EXPECT_TRUE(changed);
    EXPECT_NE(client.source()->get_ssrc(), ssrc_before) << "a new ssrc for the new stream";
    if (c.error == data_error_none) {
      ASSERT_TRUE(client.wait([&] { return client.ts.size() >= 2 * config.ts.size() || client.fatal; }, 8000))
          << client.ts.size();
      std::lock_guard<std::mutex> lock(client.mutex_);
      EXPECT_FALSE(client.fatal);
      EXPECT_EQ(client.infos, 2) << "the change reply describes the new stream";
      ASSERT_EQ(client.ts.size(), 2 * config.ts.size());
      EXPECT_TRUE(std::equal(config.ts.begin(), config.ts.end(), client.ts.begin() + config.ts.size()));
    } else {
      ASSERT_TRUE(client.wait([&] { return client.fatal; }, 5000));
      EXPECT_EQ(client.error, c.error);
    }
    EXPECT_EQ(server.stats().changes, 1u);
    EXPECT_EQ(server.stats().channels.back(), "other");
  }
}

// Peer-to-peer delivery: the server names a second broadcaster as the peer;
// the client's peer keepalives reach it, it sends the rest of the stream,
// and the client delivers it after what the server sent. A peer that stays
// silent is given up after 4 s and the server is told (221).
TEST(pull_source_2, peer_to_peer_delivery_from_a_second_broadcaster) {
  const uint64_t seed = pelk_test::test_seed("pull_source_2 p2p");
  for (const bool peer_sends : {true, false}) {
    SCOPED_TRACE(peer_sends ? "peer sends" : "peer silent");
    broadcaster_config peer_config = loopback_broadcaster(7 * 300, seed + 1);
    peer_config.peer = peer_sends;
    peer_config.first.loss = 0.05;  // asked again from the peer, not the server
    peer_config.unimpaired_head = 5;
    peer_config.unimpaired_tail = 50;
    broadcaster peer(peer_config);
    ASSERT_TRUE(peer.start());
    broadcaster_config config = loopback_broadcaster(7 * 100, seed);
    if (!peer_sends) config.first.loss = 1.0;  // nothing but the peer could deliver
    config.p2p_at_ms = 1500;
    config.p2p_host = "127.0.0.1";
    config.p2p_port = peer.port();
    config.p2p_remote_port = peer.port();
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client{client_options{}};
    client.connect("127.0.0.1", server.port());
    if (peer_sends) {
      const size_t total = config.ts.size() + peer_config.ts.size();
      ASSERT_TRUE(client.wait([&] { return client.ts.size() >= total || client.fatal; }, 10000)) << client.ts.size();
      EXPECT_TRUE(client.source()->p2p_active());
      EXPECT_GE(peer.stats().p2p_keepalives, 1u);
      // Every loss asked of the peer (a loaded machine may ask twice).
      EXPECT_GE(peer.stats().requested, peer.stats().first_dropped);
      EXPECT_EQ(server.stats().requested, 0u);
      EXPECT_EQ(server.stats().p2p_failed, 0u);
      std::lock_guard<std::mutex> lock(client.mutex_);
      EXPECT_FALSE(client.fatal);
      ASSERT_EQ(client.ts.size(), total);
      EXPECT_TRUE(std::equal(config.ts.begin(), config.ts.end(), client.ts.begin()));
      EXPECT_TRUE(std::equal(peer_config.ts.begin(), peer_config.ts.end(), client.ts.begin() + config.ts.size()));
    } else {
      ASSERT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.p2p_failed >= 1; }, 8000));
      EXPECT_FALSE(client.source()->p2p_active());
      EXPECT_GE(peer.stats().other_messages, 1u) << "the keepalives reached the silent peer";
      std::lock_guard<std::mutex> lock(client.mutex_);
      EXPECT_FALSE(client.fatal);
    }
    EXPECT_EQ(server.stats().p2p_targets_sent, 1u);
  }
}

}  // namespace
