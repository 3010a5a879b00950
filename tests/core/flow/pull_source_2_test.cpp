// The pull client end to end against the test broadcaster on loopback: each
// connect path, the refusals and redirects, recovery with ARQ and FEC under
// seeded loss (the transport stream that comes out is compared byte for
// byte with what the broadcaster sent, the statistics with its drop log),
// the retry back-off and a server that dies mid-stream.
#include "core/flow/pull_source_2.h"
#include "core/flow/pull_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/common/chunked_buffer_pool.h"
#include "core/common/worker_thread.h"
#include "core/network/UDPNetworkSimple.h"
#include "tests/core/common/dtls_harness.h"
#include "tests/support/fake_link.h"
#include "tests/support/synthetic_ts.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/pull_demo/received_payload.h"

namespace {

using bytes = std::vector<unsigned char>;
using steady = std::chrono::steady_clock;

struct client_options {
  std::string channel = "live";
  int latency_ms = 1000;
  fec_info fec{};
  bool adaptive_handler = true;
  bool verify_certificate = false;
  bool retry = false;
};

// The owner of one pull client: a worker thread of its own, the UDP network,
// and what the source reports, under a lock.
class pull_client : public network_source_status_handler,
                    public data_source_data_handler,
                    public pull_source_handler {
 public:
  explicit pull_client(const client_options& o) {
    worker_->start();
    network_ = std::make_shared<UDPNetworkSimple>(*worker_, pool_, false);
    source_ = std::make_shared<pull_source_2>(this, o.adaptive_handler ? this : nullptr, "e2e", o.channel,
                                              worker_->io_service(), ssrc_, o.fec, -1, 3, false, false);
    source_->set_data_handler(this);
    source_->set_extension_flag(true);
    QoSSettings qos;
    qos.max_latency = o.latency_ms;
    qos.latency_mode = 2;
    qos.stuff_null_on_unrecovered = true;
    source_->configure(node_guid(std::string("e2e-node")), "e2e-client", "", session_guid(std::string("e2e-session")),
                       qos, false, "", "", false, false, -1, 0, 0, 0, true, 1420, 0);
    source_->set_dtls_certificate_check(o.verify_certificate);
    retry_ = o.retry;
  }
  ~pull_client() override {
    run([this] {
      source_->stop();
      if (old_) old_->stop();
    });
    worker_->stop();
  }

  void connect(const std::string& host, unsigned short port) {
    run([this, host, port] { source_->start(network_, host, port, retry_, 0, true, false); });
  }
  // Runs f on the worker and waits for it.
  // The job's state is shared with it, so a job that runs after a timed-out
  // wait (a loaded machine) touches nothing of this frame.
  void run(std::function<void()> f) {
    struct job_state {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    };
    auto state = std::make_shared<job_state>();
    worker_->add_job([state, f = std::move(f)] {
      f();
      std::lock_guard<std::mutex> lock(state->m);
      state->done = true;
      state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->m);
    if (!state->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->done; }))
      ADD_FAILURE() << "worker job did not run within 30 s";
  }
  // The receive statistics as of now: gathered on the worker first (the
  // source itself gathers them once a second).
  void recv_stats(network_recv_stats* network, arq_recv_stats* arq, fec_recv_stats* fec) {
    run([this] { source_->gather_stats(); });
    source_->get_recv_stats(network, arq, fec);
  }
  // Calls read_and_check until it holds (the last requests and
  // retransmissions may still be in flight, for long on a loaded machine)
  // or 30 s have passed; the caller then checks what it read.
  void settle_stats(const std::function<bool()>& read_and_check) {
    const auto until = steady::now() + std::chrono::seconds(30);
    while (!read_and_check() && steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool wait(const std::function<bool()>& done, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }

  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fatal = true;
    error = source->last_error();
    fatal_at = steady::now();
    cv_.notify_all();
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const& i) override {
    std::lock_guard<std::mutex> lock(mutex_);
    info = i;
    ++infos;
    key = source_->stream_key();
    cv_.notify_all();
    return true;
  }
  void on_adaptive_info(std::vector<unsigned> const& list) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bitrates = list;
    cv_.notify_all();
  }
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence, unsigned, bool,
                               std::optional<long long>, std::optional<long long>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!payload || payload.payload_size() == 0) return true;  // a tick
    if (sequence == network_source::kNullSequence) {
      ++nulls;
      ++nulls_since_packet;
      cv_.notify_all();
      return true;
    }
    bytes chunk;
    if (!append_transport_stream(payload, key, chunk)) return true;
    // Each given-up packet is stood in for by one null, in its place.
    if (packets > 0 && static_cast<uint16_t>(sequence - last_sequence) != 1 + nulls_since_packet) ++out_of_order;
    last_sequence = sequence;
    nulls_since_packet = 0;
    ++packets;
    ts.insert(ts.end(), chunk.begin(), chunk.end());
    cv_.notify_all();
    return true;
  }

  std::shared_ptr<pull_source_2> source() const { return source_; }

  // The fallback the client session makes after error 16: the older pull
  // client on the same worker and network, with the redirects already used.
  void fall_back(const std::string& host, unsigned short port) {
    run([this, host, port] {
      const int used = static_cast<int>(source_->get_redirects());
      source_->stop();
      old_ = std::make_shared<pull_source>(this, "e2e-old", "live", worker_->io_service(), ssrc_, -1, 3, used, false);
      old_->set_data_handler(this);
      QoSSettings qos;
      qos.max_latency = 1000;
      qos.latency_mode = 2;
      qos.stuff_null_on_unrecovered = true;
      old_->configure(node_guid(std::string("e2e-node")), session_guid(std::string("e2e-session")), qos, false, 0.0f,
                      "", "", false, false, -1, 0);
      {
        // Not held across start: the source calls this client's handlers
        // under its own lock, so the two locks are never taken the other way.
        std::lock_guard<std::mutex> lock(mutex_);
        fatal = false;
      }
      old_->start(network_, host, port, false, ssrc_, true);
    });
  }
  void stop_fallback() {
    run([this] {
      if (old_) old_->stop();
    });
  }

  // Recorded, under mutex_ (read after wait, or with the lock).
  bool fatal = false;
  data_error error = data_error_none;
  steady::time_point fatal_at;
  std::optional<data_source_info> info;
  int infos = 0;
  bytes key;
  std::vector<unsigned> bitrates;
  bytes ts;
  uint64_t packets = 0;
  uint64_t nulls = 0;
  uint64_t out_of_order = 0;
  uint64_t nulls_since_packet = 0;
  int last_sequence = 0;
  std::mutex mutex_;

 private:
  std::condition_variable cv_;
  unsigned ssrc_ = 0;
  bool retry_ = false;
  std::shared_ptr<worker_thread> worker_ = std::make_shared<worker_thread>(false, 1, true, nullptr, "pull e2e");
  std::shared_ptr<chunked_buffer_pool> pool_ = std::make_shared<chunked_buffer_pool>(1452, 1024, true);
  std::shared_ptr<UDPNetworkSimple> network_;
  std::shared_ptr<pull_source_2> source_;
  std::shared_ptr<pull_source> old_;
};

broadcaster_config server_config(size_t ts_packets, uint64_t seed) {
  broadcaster_config c;
  c.ts = pelk_test::make_synthetic_ts(ts_packets);
  c.packet_rate = 1000;
  c.latency_ms = 1000;
  c.seed = seed;
  return c;
}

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
  broadcaster_config c = server_config(14, 1);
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
    broadcaster_config config = server_config(14, seed);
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
  broadcaster_config config = server_config(7 * 100, pelk_test::test_seed("pull_source fallback"));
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

TEST(pull_source_2, adaptive_list_goes_to_the_owner) {
  pull_outcome adaptive;
  adaptive.kind = pull_outcome::adaptive;
  adaptive.bitrates = {800000, 2400000};
  for (const bool with_handler : {true, false}) {
    broadcaster_config config = server_config(14, 1);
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
    broadcaster_config ca = server_config(14, seed);
    ca.outcomes = std::move(first);
    ca.keys = keys;
    a = std::make_unique<broadcaster>(ca);
    EXPECT_TRUE(a->start());
    broadcaster_config cb = server_config(14, seed + 1);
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
    broadcaster_config config = server_config(14, seed);
    config.outcomes = {to_self, pull_outcome{}};
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client{client_options{}};
    client.connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.wait([&] { return client.infos > 0 || client.fatal; }, 5000));
    EXPECT_FALSE(client.fatal);
    EXPECT_EQ(server.stats().redirect_hops, (std::vector<uint32_t>{0, 0})) << "a redirect to the same host counts 0";
    EXPECT_EQ(client.source()->get_redirects(), 1u);
  }
  {
    SCOPED_TRACE("second server");
    two_servers s(seed, keys, {to_second}, {});
    pull_client client{client_options{}};
    client.connect("127.0.0.1", s.a->port());
    ASSERT_TRUE(client.wait([&] { return client.infos > 0 || client.fatal; }, 5000));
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
    ASSERT_TRUE(client.wait([&] { return client.fatal; }, 5000));
    EXPECT_EQ(client.error, data_error_redirected);
    EXPECT_EQ(s.a->stats().pulls + s.b->stats().pulls, 4u)
        << "the first pull and three redirects, then the budget is spent";
  }
}

TEST(pull_source_2, dtls_with_the_test_root_and_with_a_refused_certificate) {
  dtls_harness::test_root_scope trust_test_root;
  const uint64_t seed = pelk_test::test_seed("pull_source_2 dtls");
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good ? "ip_only" : "unknown");
    broadcaster_config config = server_config(28, seed);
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

struct recovery_case {
  const char* name;
  double loss;
  double burst_enter;
  double burst_leave;
  unsigned char fec;
  bool encrypt;
};

// The stream that comes out is the stream that went in, whole and in order,
// and the client's counts agree with the broadcaster's.
TEST(pull_source_2, recovers_loss_with_arq_and_fec) {
  const recovery_case cases[] = {
      {"clean", 0.0, 0.0, 1.0, 0, false},
      {"5% i.i.d. ARQ", 0.05, 0.0, 1.0, 0, true},
      {"5% i.i.d. FEC T", 0.05, 0.0, 1.0, 'T', false},
      {"5% bursts FEC U", 0.0, 0.0125, 0.25, 'U', true},
      {"5% bursts FEC T", 0.0, 0.0125, 0.25, 'T', false},
  };
  const uint64_t seed = pelk_test::test_seed("pull_source_2 recovery");
  for (const recovery_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = server_config(7 * 1500, seed);
    config.first.loss = c.loss;
    config.first.burst_enter = c.burst_enter;
    config.first.burst_leave = c.burst_leave;
    config.first.delay_ms = 5;
    config.retransmission.delay_ms = 5;
    config.fec.delay_ms = 5;
    config.unimpaired_head = 5;
    config.unimpaired_tail = 50;
    config.fec_type = c.fec;
    config.fec_overhead = 20;
    config.fec_block = 20;
    config.encrypt = c.encrypt;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    client_options o;
    o.fec.enabled = c.fec != 0;
    o.fec.mode2 = c.fec != 0;
    o.fec.fec_type = c.fec == 'U' ? 'U' : 'T';
    pull_client client(o);
    client.connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.wait([&] { return client.ts.size() >= config.ts.size() || client.fatal; }, 30000))
        << client.ts.size() << " of " << config.ts.size() << ", " << client.nulls << " given up";
    network_recv_stats net;
    arq_recv_stats arq;
    fec_recv_stats fec;
    broadcaster_stats s;
    client.settle_stats([&] {
      client.recv_stats(&net, &arq, &fec);
      s = server.stats();
      return arq.recovered + fec.fec_rebuilt == s.first_dropped && arq.requested == s.requested &&
             arq.retransmitted == s.retransmitted - s.retransmit_dropped;
    });
    std::lock_guard<std::mutex> lock(client.mutex_);
    EXPECT_FALSE(client.fatal);
    EXPECT_EQ(client.ts, config.ts) << "byte for byte";
    EXPECT_EQ(client.out_of_order, 0u);
    EXPECT_EQ(client.nulls, 0u);
    EXPECT_EQ(arq.not_recovered, 0u);
    EXPECT_EQ(arq.recovered + fec.fec_rebuilt, s.first_dropped) << "every dropped packet came back once";
    EXPECT_EQ(arq.requested, s.requested);
    EXPECT_EQ(arq.retransmitted, s.retransmitted - s.retransmit_dropped);
    if (c.fec != 0 && s.first_dropped > 0) {
      EXPECT_GT(fec.fec_rebuilt, 0u);
    }
  }
}

// At 25 % loss with a short latency some gaps are given up: each is counted
// and stuffed with a null packet, and nothing comes twice or out of order.
TEST(pull_source_2, heavy_loss_stuffs_every_given_up_gap) {
  const uint64_t seed = pelk_test::test_seed("pull_source_2 heavy loss");
  broadcaster_config config = server_config(7 * 1000, seed);
  config.first.loss = 0.25;
  config.retransmission.loss = 0.5;
  config.first.delay_ms = 20;
  config.retransmission.delay_ms = 20;
  config.unimpaired_head = 5;
  config.unimpaired_tail = 50;
  config.latency_ms = 120;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  pull_client client(client_options{.latency_ms = 120});
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.stream_done; }, 30000));
  ASSERT_TRUE(client.wait([&] { return client.packets + client.nulls >= 1000 - 5; }, 30000));
  arq_recv_stats arq;
  client.settle_stats([&] {
    client.recv_stats(nullptr, &arq, nullptr);
    std::lock_guard<std::mutex> lock(client.mutex_);
    return client.nulls == arq.not_recovered && client.packets + arq.not_recovered == 1000u;
  });
  std::lock_guard<std::mutex> lock(client.mutex_);
  EXPECT_EQ(client.out_of_order, 0u);
  EXPECT_GT(arq.not_recovered, 0u);
  EXPECT_EQ(client.nulls, arq.not_recovered);
  EXPECT_EQ(client.packets + arq.not_recovered, 1000u);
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
  broadcaster_config config = server_config(7 * 5000, 1);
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

}  // namespace
