// Listener mode through the C API end to end: the push feeder pushes to a
// handle put in listener mode by pelk_accept on loopback, and what pelk_read
// hands out is compared byte for byte with what the feeder sent. Covers the
// clear and encrypted streams (agreed key, pre-shared key), the identity
// check, one stream at a time, the same feeder coming back after a restart,
// a stream whose decryption cannot be set up, and pelk-feeder as a program.
// Seeds are printed (PELK_TEST_SEED replays).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client/pelk.h"
#include "core/network/protocol_errors.h"
#include "tests/support/child_program.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_feeder.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/synthetic_ts.h"
#include "tests/support/test_seed.h"
#include "tests/support/udp_delay_relay.h"
#include "tests/support/udp_test_peer.h"
#include "tools/feeder/push_feeder.h"

namespace {

using bytes = std::vector<uint8_t>;

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A handle in listener mode with a reader thread that keeps everything
// pelk_read hands out, and the statuses and stream headers its callbacks saw.
class listening_handle {
 public:
  // session: the identity a feeder must present ("" for none);
  // decryption_type -1 for none, else pelk_configure_decryption's type.
  // latency_ms: the latency it grants (0: the handle's default).
  listening_handle(const char* session, int decryption_type = -1, const char* key = "", int latency_ms = 0) {
    EXPECT_EQ(pelk_init_connection_handle(&handle_), 0);
    EXPECT_EQ(pelk_configure_id(handle_, "listener", session), 0);
    if (latency_ms > 0) {
      EXPECT_EQ(pelk_configure_error_correction(handle_, latency_ms, 1, 0, 0, 0, false, false, 0, false), 0);
    }
    EXPECT_EQ(pelk_configure_local_nic(handle_, "127.0.0.1", 0), 0);
    if (decryption_type >= 0) {
      EXPECT_EQ(pelk_configure_decryption(handle_, decryption_type, key), 0);
    }
    PELK_CALLBACKS callbacks{};
    callbacks.status_changed = [](void*, PELK_STATUS s, void* u) {
      auto* self = static_cast<listening_handle*>(u);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->statuses_.push_back(static_cast<int>(s));
    };
    callbacks.new_stream = [](void*, PELK_STREAM_INFO info, void* u) {
      auto* self = static_cast<listening_handle*>(u);
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (info.valid) self->streams_.emplace_back(info.stream_id, info.stream_id_length);
    };
    callbacks.user_data = this;
    // A port the system just gave out; another taker in between makes the
    // accept fail, and the next port is tried.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      unsigned short free_port = 0;
      {
        pelk_test::udp_test_peer probe;
        free_port = probe.port();
      }
      if (pelk_accept(handle_, free_port, callbacks) == 0) port_ = free_port;
    }
    reader_ = std::thread([this] { read_loop(); });
  }
  ~listening_handle() {
    stop_.store(true);
    reader_.join();
    pelk_delete_connection_handle(handle_);
  }

  void* handle() const { return handle_; }
  unsigned short port() const { return port_; }
  std::vector<int> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
  }
  bytes received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool wait_for_bytes(size_t n, int timeout_ms) {
    return wait_until([&] { return received().size() >= n; }, timeout_ms);
  }
  // Waits until the bytes read so far hold want as one run.
  bool wait_for_run(const bytes& want, int timeout_ms) {
    return wait_until(
        [&] {
          const bytes got = received();
          return std::search(got.begin(), got.end(), want.begin(), want.end()) != got.end();
        },
        timeout_ms);
  }

 private:
  void read_loop() {
    bytes buffer(65536);
    while (!stop_.load()) {
      int n = 0;
      const int rc = pelk_read(handle_, buffer.data(), static_cast<int>(buffer.size()), &n, nullptr, nullptr, false,
                               nullptr);
      if (rc == 0 && n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  void* handle_ = nullptr;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::vector<int> statuses_;
  std::vector<std::string> streams_;
  bytes received_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A feeder of this system's brand with its node and session, asking for a
// short latency, without key agreement unless a test asks for it.
push_feeder_config feeder_config(unsigned short port, const char* node, const char* session, bytes ts,
                                 uint64_t seed) {
  push_feeder_config c = pelk_test::loopback_feeder(port, std::move(ts), seed);
  c.brand = "pelk";
  c.node = node;
  c.session = session;
  c.latency_ms = 300;
  c.key_agreement = false;
  return c;
}

// Starts the feeder and waits for the listener's answer to its push: the
// feeder's state (streaming once accepted, refused) and the reply's result.
::testing::AssertionResult answered(push_feeder& feeder, push_feeder_stats::state_t state, uint32_t result) {
  if (!feeder.start()) return ::testing::AssertionFailure() << "the feeder did not start";
  feeder.wait_until([](const push_feeder_stats& s) { return s.state != push_feeder_stats::pushing; }, 5000);
  const push_feeder_stats s = feeder.stats();
  if (s.state == state && s.result == result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "state " << s.state << " result " << s.result;
}

::testing::AssertionResult streams(push_feeder& feeder) {
  return answered(feeder, push_feeder_stats::streaming, PROTOCOL_OK);
}

::testing::AssertionResult refused_with(push_feeder& feeder, uint32_t result) {
  return answered(feeder, push_feeder_stats::refused, result);
}

// The first want.size() bytes of got equal want; where they differ otherwise.
::testing::AssertionResult starts_with(const bytes& got, const bytes& want) {
  if (got.size() < want.size()) {
    return ::testing::AssertionFailure() << "only " << got.size() << " of " << want.size() << " bytes";
  }
  const auto diff = std::mismatch(want.begin(), want.end(), got.begin());
  if (diff.first == want.end()) return ::testing::AssertionSuccess();
  const size_t at = static_cast<size_t>(diff.first - want.begin());
  return ::testing::AssertionFailure() << "first difference at byte " << at << " (data packet " << at / 1316 << ")";
}

TEST(pelk_accept_e2e, pushed_stream_reads_back_byte_identical) {
  const uint64_t seed = pelk_test::test_seed("pelk_accept_e2e bytes");
  bytes key16(16);
  for (size_t i = 0; i < key16.size(); ++i) key16[i] = static_cast<uint8_t>(0xA0 + i);
  struct Case {
    const char* name;
    const char* identity;        // the listener's ("" takes any feeder)
    const char* feeder_session;
    bool agreed_key;             // the feeder offers a key and encrypts with the agreed one
    bool pre_shared;             // the payloads are encrypted with key16, configured on the handle
    double loss;
  };
  const Case kCases[] = {
      {"clear, no identity configured", "", "anything", false, false, 0.0},
      {"agreed key, 3 % loss", "pw", "pw", true, false, 0.03},
      {"pre-shared key", "pw", "pw", false, true, 0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    listening_handle listener(c.identity, c.pre_shared ? 0 : -1, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    ASSERT_NE(listener.port(), 0);
    EXPECT_EQ(listener.statuses(), std::vector<int>{PELK_STATUS_CONNECTING});
    // Listening: another accept or a connect on the handle is refused as busy.
    EXPECT_EQ(pelk_accept(listener.handle(), listener.port(), PELK_CALLBACKS{}), PELK_BUSY);
    // No feeder yet: a read is refused as on an unconnected handle.
    uint8_t buffer[188];
    int n = 0;
    EXPECT_EQ(pelk_read(listener.handle(), buffer, sizeof buffer, &n, nullptr, nullptr, false, nullptr),
              PELK_NOT_CONNECTED);

    push_feeder_config config =
        feeder_config(listener.port(), "feeder", c.feeder_session, pelk_test::make_synthetic_ts(300 * 7), seed);
    config.key_agreement = c.agreed_key;
    config.encrypt_with_agreed_key = c.agreed_key;
    if (c.pre_shared) config.payload_key = key16;
    config.paths[0].first.loss = c.loss;
    push_feeder feeder(config);
    ASSERT_TRUE(streams(feeder));
    EXPECT_EQ(feeder.stats().secret.empty(), !c.agreed_key);

    EXPECT_TRUE(listener.wait_for_bytes(feeder.ts().size(), 15000)) << "seed " << seed;
    EXPECT_TRUE(starts_with(listener.received(), feeder.ts())) << "seed " << seed;
    EXPECT_EQ(listener.statuses(), (std::vector<int>{PELK_STATUS_CONNECTING, PELK_STATUS_CONNECTED}));
    EXPECT_EQ(listener.streams(), std::vector<std::string>{"pushed"});

    PELK_STREAM_INFO info{};
    ASSERT_EQ(pelk_query_stream_info(listener.handle(), &info), 0);
    EXPECT_EQ(std::string(info.remote_address, info.remote_address_length), "127.0.0.1");
    PELK_CONNECTION_STATS connection{};
    PELK_NETWORK_STATS network{};
    PELK_ERROR_CORRECTION_STATS correction{};
    ASSERT_EQ(pelk_query_statistics(listener.handle(), &connection, &network, &correction), 0);
    EXPECT_EQ(std::string(connection.remote_address), "127.0.0.1");
    EXPECT_EQ(connection.error, 0);
    EXPECT_EQ(connection.dtls_protected, 0);
    int first = 0;
    int second = 0;
    EXPECT_EQ(pelk_get_descriptors(listener.handle(), &first, &second), 0);
    EXPECT_NE(second, 0);

    EXPECT_EQ(pelk_disconnect(listener.handle()), 0);
    EXPECT_EQ(listener.statuses().back(), PELK_STATUS_DISCONNECTED);
    feeder.stop();
  }
}

TEST(pelk_accept_e2e, identity_and_one_stream_at_a_time) {
  const uint64_t seed = pelk_test::test_seed("pelk_accept_e2e identity");
  listening_handle listener("pw");
  ASSERT_NE(listener.port(), 0);
  const bytes ts = pelk_test::make_synthetic_ts(1200 * 7);

  // A feeder without the listener's identity is refused with the
  // authentication code, and nothing starts.
  push_feeder wrong(feeder_config(listener.port(), "intruder", "pw-but-not-quite", ts, seed));
  EXPECT_TRUE(refused_with(wrong, PROTOCOL_AUTHENTICATION_ERROR));
  wrong.stop();

  push_feeder first(feeder_config(listener.port(), "feeder-a", "pw", ts, seed));
  ASSERT_TRUE(streams(first));
  ASSERT_TRUE(listener.wait_for_bytes(1316, 5000));

  // While it runs, a second feeder with the right identity is refused: the
  // listener takes one stream at a time.
  push_feeder second(feeder_config(listener.port(), "feeder-b", "pw", ts, seed + 1));
  EXPECT_TRUE(refused_with(second, PROTOCOL_SERVER_FULL_ERROR));
  second.stop();

  // The running stream was not disturbed.
  EXPECT_TRUE(listener.wait_for_bytes(ts.size(), 15000)) << "seed " << seed;
  EXPECT_TRUE(starts_with(listener.received(), ts)) << "seed " << seed;
  EXPECT_EQ(listener.statuses(), (std::vector<int>{PELK_STATUS_CONNECTING, PELK_STATUS_CONNECTED}));
  first.stop();
}

TEST(pelk_accept_e2e, same_feeder_after_a_restart_replaces_its_stream) {
  const uint64_t seed = pelk_test::test_seed("pelk_accept_e2e restart");
  listening_handle listener("pw");
  ASSERT_NE(listener.port(), 0);
  const bytes all = pelk_test::make_synthetic_ts(600 * 7);
  const bytes before(all.begin(), all.begin() + static_cast<long>(all.size() / 2));
  const bytes after(all.begin() + static_cast<long>(all.size() / 2), all.end());

  push_feeder_config config = feeder_config(listener.port(), "feeder", "pw", before, seed);
  config.trailing_ms = 10000;  // still live when it dies
  auto old_feeder = std::make_unique<push_feeder>(config);
  ASSERT_TRUE(streams(*old_feeder));
  ASSERT_TRUE(listener.wait_for_bytes(before.size(), 10000)) << "seed " << seed;
  EXPECT_TRUE(starts_with(listener.received(), before));
  // The encoder dies without a word and comes back on a new port.
  old_feeder.reset();

  config.ts = after;
  config.trailing_ms = 300;
  push_feeder restarted(config);
  ASSERT_TRUE(streams(restarted));
  EXPECT_TRUE(listener.wait_for_run(after, 15000)) << "seed " << seed;
  // The listener went on: a second stream header, no disconnect in between
  // (the repeated connected status is not passed on twice).
  EXPECT_EQ(listener.statuses(), (std::vector<int>{PELK_STATUS_CONNECTING, PELK_STATUS_CONNECTED}));
  EXPECT_EQ(listener.streams().size(), 2u);
  restarted.stop();
}

TEST(pelk_accept_e2e, failed_decryption_set_up_lets_the_next_push_in) {
  const uint64_t seed = pelk_test::test_seed("pelk_accept_e2e decryption");
  // A configured key that no cipher takes: a stream without a key of its
  // own cannot be decrypted.
  listening_handle listener("pw", 0, "not-a-hex-key");
  ASSERT_NE(listener.port(), 0);
  const bytes ts = pelk_test::make_synthetic_ts(300 * 7);

  push_feeder keyless(feeder_config(listener.port(), "keyless", "pw", ts, seed));
  EXPECT_TRUE(refused_with(keyless, PROTOCOL_NOT_SUPPORTED_ERROR));
  EXPECT_TRUE(wait_until([&] { return listener.statuses().size() >= 2; }, 2000));
  EXPECT_EQ(listener.statuses(), (std::vector<int>{PELK_STATUS_CONNECTING, PELK_STATUS_DISCONNECTED}));
  keyless.stop();

  // The listener let that source go: a stream with its own key comes in.
  push_feeder_config config = feeder_config(listener.port(), "keyed", "pw", ts, seed);
  config.key_agreement = true;
  config.encrypt_with_agreed_key = true;
  push_feeder keyed(config);
  ASSERT_TRUE(streams(keyed));
  EXPECT_TRUE(listener.wait_for_bytes(ts.size(), 15000)) << "seed " << seed;
  EXPECT_TRUE(starts_with(listener.received(), ts)) << "seed " << seed;
  EXPECT_EQ(listener.statuses().back(), PELK_STATUS_CONNECTED);
  keyed.stop();
}

// A further path of a bonded push has no stream of its own: alone it is
// refused and nothing is reported; beside its bonded push it is refused too,
// and the stream comes whole over the bonded push's own path.
TEST(pelk_accept_e2e, bonded_link_push_is_refused) {
  const uint64_t seed = pelk_test::test_seed("pelk_accept_e2e bonded link");
  listening_handle listener("pw");
  ASSERT_NE(listener.port(), 0);
  const bytes ts = pelk_test::make_synthetic_ts(300 * 7);

  push_feeder_config lone_config = feeder_config(listener.port(), "feeder", "pw", ts, seed);
  lone_config.bonded = true;
  lone_config.links_only = true;
  push_feeder lone(lone_config);
  EXPECT_TRUE(refused_with(lone, PROTOCOL_ERROR));
  lone.stop();
  EXPECT_EQ(listener.statuses(), std::vector<int>{PELK_STATUS_CONNECTING});

  push_feeder_config bonded_config = feeder_config(listener.port(), "feeder", "pw", ts, seed);
  bonded_config.bonded = true;
  bonded_config.paths.assign(2, feeder_path_config{});
  push_feeder bonded(bonded_config);
  ASSERT_TRUE(bonded.start());
  ASSERT_TRUE(bonded.wait_until([](const push_feeder_stats& s) { return s.paths[1].removed; }, 5000));
  const push_feeder_stats s = bonded.stats();
  EXPECT_TRUE(s.paths[0].accepted);
  EXPECT_EQ(s.result, PROTOCOL_ERROR);  // the further path's answer
  EXPECT_TRUE(listener.wait_for_bytes(ts.size(), 15000)) << "seed " << seed;
  EXPECT_TRUE(starts_with(listener.received(), ts)) << "seed " << seed;
  EXPECT_EQ(listener.statuses(), (std::vector<int>{PELK_STATUS_CONNECTING, PELK_STATUS_CONNECTED}));
  bonded.stop();
}

// pelk_disconnect from inside a status callback, which would wait for the
// very thread that runs it, is refused at once with PELK_BUSY: on the
// caller's thread inside pelk_accept (status connecting) as on the handle's
// worker (status connected). The connection goes on and ends from outside.
TEST(pelk_accept_e2e, disconnect_from_a_status_callback_is_refused) {
  const uint64_t seed = pelk_test::test_seed("pelk_accept_e2e disconnect in callback");
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<int, int>> answers;  // status, pelk_disconnect's result
  } seen;
  pelk_test::log_capture logs(4);
  void* handle = nullptr;
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  ASSERT_EQ(pelk_configure_id(handle, "listener", "pw"), 0);
  ASSERT_EQ(pelk_configure_local_nic(handle, "127.0.0.1", 0), 0);
  PELK_CALLBACKS callbacks{};
  callbacks.status_changed = [](void* h, PELK_STATUS s, void* u) {
    auto* self = static_cast<Seen*>(u);
    const int rc = s == PELK_STATUS_DISCONNECTED ? 0 : pelk_disconnect(h);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->answers.emplace_back(static_cast<int>(s), rc);
  };
  callbacks.user_data = &seen;
  auto answers = [&] {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.answers;
  };
  unsigned short port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    unsigned short free_port = 0;
    {
      pelk_test::udp_test_peer probe;
      free_port = probe.port();
    }
    if (pelk_accept(handle, free_port, callbacks) == 0) port = free_port;
  }
  ASSERT_NE(port, 0);
  {
    push_feeder feeder(feeder_config(port, "feeder", "pw", pelk_test::make_synthetic_ts(300 * 7), seed));
    ASSERT_TRUE(streams(feeder));
    EXPECT_TRUE(wait_until([&] { return answers().size() >= 2; }, 5000));
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{PELK_STATUS_CONNECTING, PELK_BUSY},
                                                            {PELK_STATUS_CONNECTED, PELK_BUSY}}));
    EXPECT_EQ(pelk_disconnect(handle), 0);
    feeder.stop();
  }
  EXPECT_EQ(answers().back().first, PELK_STATUS_DISCONNECTED);
  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
  EXPECT_EQ(logs.count("refused: called from a callback of the handle"), 2u);
}

// The feeder as a program: an ffmpeg-made stream pushed by pelk-feeder with
// its brand, the identity from its environment and encrypted payloads; the
// feeder's disconnect at its end ends the listening connection, and the
// feeder calls it no path given up. The identity is the feeder's password:
// no log line of the listener shows it, at any level.
TEST(pelk_accept_e2e, feeder_program_pushes_a_file) {
  const std::string path = std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts";
  std::ifstream in(path, std::ios::binary);
  const bytes ts{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(ts.empty());
  const std::string session = "Feeder-Pass-7f3a9c";
  pelk_test::log_capture logs(1);
  {
    listening_handle listener(session.c_str());
    ASSERT_NE(listener.port(), 0);
    pelk_test::child_program feeder({PELK_FEEDER, "--file", path, "--port", std::to_string(listener.port()),
                                     "--host", "127.0.0.1", "--rate", "200", "--latency", "300", "--brand", "pelk",
                                     "--encrypt", "1", "--trailing", "300"},
                                    {"PELK_FEEDER_SESSION=" + session});
    // Its standard output to the end: its seed and statistics lines. The
    // disconnect that ends a push is no path given up (it said
    // "feeder: path 0 given up (reason 13)" after every push).
    std::vector<std::string> said;
    for (std::string line; feeder.read_line(line, 30000);) said.push_back(line);
    EXPECT_EQ(feeder.wait(30000), 0);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back().rfind("feeder: state=", 0), 0u) << said.back();
    for (const std::string& line : said) EXPECT_EQ(line.find("given up"), std::string::npos) << line;
    EXPECT_TRUE(listener.wait_for_bytes(ts.size(), 5000));
    EXPECT_TRUE(starts_with(listener.received(), ts));
    EXPECT_TRUE(wait_until([&] { return listener.statuses().back() == PELK_STATUS_DISCONNECTED; }, 5000));
    EXPECT_EQ(listener.statuses(),
              (std::vector<int>{PELK_STATUS_CONNECTING, PELK_STATUS_CONNECTED, PELK_STATUS_DISCONNECTED}));
  }
  // The handle is gone: nothing logs any more.
  EXPECT_TRUE(logs.contains("push_source::start() stream="));
  for (const std::string& line : logs.lines) EXPECT_EQ(line.find(session), std::string::npos) << line;
}

}  // namespace

namespace {

// A seed, from `from` on, whose first `whole` first sends on the feeder's
// first path all go out. (Chosen while the listener started its stream at
// the first packet that arrived; a lost first packet is now asked for, see
// feeder_program_first_datagram_lost_is_asked_for, and the seeds stay.)
uint64_t seed_keeping_head(const impairment_model& model, uint64_t from, int whole) {
  for (uint64_t seed = from;; ++seed) {
    // The feeder judges path 0's first sends with the generator of stream 0.
    link_impairment first(model, link_impairment::derive_seed(seed, 0));
    bool kept = true;
    for (int i = 0; i < whole; ++i) kept = kept && first.judge().copies != 0;
    if (kept) return seed;
  }
}

// A value of pelk-feeder's closing line ("name=value").
uint64_t feeder_value(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + name.size() + 2, nullptr, 10);
}

}  // namespace

// Behind a 200 ms round trip that only the path makes (a relay delays every
// datagram both ways), pelk-feeder reports the round trip it measures from
// the listener's keep-alives, as the broadcaster does, and the listener asks
// for each loss about once: it asked 7.6 times while it took the round trip
// for 0 ms.
TEST(pelk_accept_e2e, feeder_program_behind_a_relay_reports_its_round_trip) {
  impairment_model lossy;
  lossy.loss = 0.05;
  const uint64_t seed = seed_keeping_head(lossy, pelk_test::test_seed("pelk_accept_e2e relay"), 3);
  std::printf("feeder seed %llu\n", static_cast<unsigned long long>(seed));
  const bytes ts = pelk_test::make_synthetic_ts(1200 * 7);
  char tmpl[] = "/tmp/pelk_accept_relay_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, ts.data(), ts.size()), static_cast<ssize_t>(ts.size()));
  close(fd);
  const std::string path = tmpl;
  {
    // Room for 8 round trips and more: the listener asks for a loss once
    // and then once a round trip (with less room it asks twice at once).
    listening_handle listener("pw", -1, "", 2500);
    ASSERT_NE(listener.port(), 0);
    pelk_test::udp_delay_relay relay(
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), listener.port()), 100);
    ASSERT_TRUE(relay.ok());
    pelk_test::child_program feeder({PELK_FEEDER, "--file", path, "--port", std::to_string(relay.port()), "--rate",
                                     "250", "--latency", "2500", "--loss", "0.05", "--seed", std::to_string(seed),
                                     "--trailing", "1500", "--brand", "pelk"},
                                    {"PELK_FEEDER_SESSION=pw"});
    ASSERT_TRUE(feeder.running());
    // The round trip the listener goes by, while the stream runs.
    std::atomic<int> shown_rtt{0};
    std::atomic<bool> ended{false};
    std::thread watch([&] {
      while (!ended.load()) {
        int latency = 0, rtt = 0;
        if (pelk_query_latency(listener.handle(), &latency, &rtt) == PELK_OK && rtt > shown_rtt.load()) {
          shown_rtt.store(rtt);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    std::string line, last;
    while (feeder.read_line(line, 60000)) {
      if (line.rfind("feeder: state=", 0) == 0) last = line;
    }
    ended.store(true);
    watch.join();
    EXPECT_EQ(feeder.wait(20000), 0);
    EXPECT_TRUE(listener.wait_for_bytes(ts.size(), 5000));
    EXPECT_TRUE(starts_with(listener.received(), ts));
    std::printf("%s; the listener showed a round trip of %d ms\n", last.c_str(), shown_rtt.load());
    const uint64_t dropped = feeder_value(last, "dropped");
    ASSERT_GT(dropped, 0u);
    // 7.6 while the listener took the round trip for 0 ms; 4.0-4.5 on a
    // loaded machine now, most of it asked for in the first second, before
    // the first keep-alive reply tells the listener the round trip.
    EXPECT_LT(static_cast<double>(feeder_value(last, "retransmitted")) / static_cast<double>(dropped), 6.0);
    // The relay's delay both ways is the least a measurement can find.
    EXPECT_GE(feeder_value(last, "rtt"), 200u);
    EXPECT_GE(shown_rtt.load(), 200);
  }
  ::unlink(path.c_str());
}

// pelk-feeder's first data datagram is lost on the way (a relay 100 ms each
// way drops it): its push names the first packet, so the listener asks for
// it like any other loss and the stream reads back from its first byte.
// The listener used to start at whichever packet came first, 7 TS packets
// into the file, and count nothing lost.
TEST(pelk_accept_e2e, feeder_program_first_datagram_lost_is_asked_for) {
  const bytes ts = pelk_test::make_synthetic_ts(300 * 7);
  pelk_test::scratch_dir scratch("pelk_accept_head");
  const std::string path = scratch.file("stream.ts");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
  }
  listening_handle listener("pw", -1, "", 1500);
  ASSERT_NE(listener.port(), 0);
  pelk_test::relay_impairment head;
  head.drop_first_data_to_server = true;
  pelk_test::udp_delay_relay relay(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), listener.port()), 100, head);
  ASSERT_TRUE(relay.ok());
  const int rc = pelk_test::run_program({PELK_FEEDER, "--file", path, "--port", std::to_string(relay.port()),
                                         "--rate", "250", "--latency", "1500", "--trailing", "600", "--brand", "pelk"},
                                        60000, {"PELK_FEEDER_SESSION=pw"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(relay.lost(), 1u);
  EXPECT_TRUE(listener.wait_for_bytes(ts.size(), 10000));
  EXPECT_TRUE(starts_with(listener.received(), ts));
}

namespace {

// A seed, from `from` on, whose first `head` first sends on the feeder's
// first path go out and whose send of data packet `last` is dropped: a
// loss the listener never learns of without packets after it.
uint64_t seed_dropping(const impairment_model& model, uint64_t from, int head, uint64_t last) {
  for (uint64_t seed = from;; ++seed) {
    link_impairment first(model, link_impairment::derive_seed(seed, 0));
    bool fits = true;
    for (uint64_t i = 0; i <= last; ++i) {
      const bool kept = first.judge().copies != 0;
      fits = fits && (i < static_cast<uint64_t>(head) ? kept : i < last || !kept);
    }
    if (fits) return seed;
  }
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// pelk-feeder run to its end against a listener (a port with nothing on it
// when port is 0): its exit status, the first line of its standard error
// and the seed it printed.
struct feeder_run {
  int status = -1;
  std::string error;
  std::string seed_line;
};

feeder_run run_feeder(const std::vector<std::string>& switches, const std::vector<std::string>& env) {
  char err[] = "/tmp/pelk_feeder_err_XXXXXX";
  const int fd = mkstemp(err);
  if (fd >= 0) close(fd);
  feeder_run run;
  {
    std::vector<std::string> args = {PELK_FEEDER};
    args.insert(args.end(), switches.begin(), switches.end());
    pelk_test::child_program feeder(args, env, err);
    std::string line;
    while (feeder.read_line(line, 60000)) {
      if (line.rfind("feeder to ", 0) == 0) run.seed_line = line;
    }
    run.status = feeder.wait(30000);
  }
  run.error = first_line(err);
  ::unlink(err);
  return run;
}

}  // namespace

// pelk-feeder as a program names each way a push fails in one line on
// standard error and exits 1; it takes the brand a listener takes by
// default, takes its seed from PELK_TEST_SEED, and goes on with null
// packets after the file so that the listener asks for a lost last packet.
// The listener's delivery is compared with the file where the feeder says
// it all went. Before: "state=2 result=1" on standard output without
// --brand, "result=9" for a wrong identity, exit 0 with packets missing.
TEST(pelk_accept_e2e, feeder_program_names_each_failure_in_one_line) {
  const std::string path = std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts";
  std::ifstream in(path, std::ios::binary);
  const bytes ts{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(ts.empty());
  const uint64_t file_packets = (ts.size() + 1315) / 1316;
  impairment_model lossy;
  lossy.loss = 0.1;
  const std::string seed =
      std::to_string(seed_dropping(lossy, pelk_test::test_seed("pelk_accept_e2e feeder failures"), 3, file_packets - 1));
  std::printf("feeder seed %s (its last data packet of the file is dropped)\n", seed.c_str());
  const std::string refused = "pelk-feeder: the receiver refused the push: ";
  const std::string all = std::to_string(file_packets);
  struct feeder_case {
    const char* name;
    std::vector<std::string> switches;
    std::vector<std::string> env;
    int status;
    std::string error;  // the first line of standard error, or its start when it ends in "..."
  };
  const std::vector<std::string> pw = {"PELK_FEEDER_SESSION=pw"};
  const feeder_case kCases[] = {
      {"the default brand", {}, pw, 0, ""},
      {"another brand", {"--brand", "other"}, pw, 1,
       refused + "not accepted (a brand it does not take, a key agreement that failed or a stream it cannot set "
                 "up) (result 1)"},
      {"a wrong identity", {}, {"PELK_FEEDER_SESSION=wrong"}, 1,
       refused + "wrong session identity (PELK_FEEDER_SESSION) (result 9)"},
      {"no identity", {}, {}, 1, refused + "wrong session identity (PELK_FEEDER_SESSION) (result 9)"},
      {"every packet dropped", {"--loss", "1", "--trailing", "200"}, pw, 1,
       "pelk-feeder: " + all + " of " + all +
           " data packets of the file were dropped by --loss and not sent again (the receiver did not ask for them)"},
      {"the last packet dropped, no trailing packets", {"--loss", "0.1", "--seed", seed, "--trailing", "0"}, pw, 1,
       "pelk-feeder: ..."},
      {"losses repaired, the seed from PELK_TEST_SEED", {"--loss", "0.1"},
       {"PELK_FEEDER_SESSION=pw", "PELK_TEST_SEED=" + seed}, 0, ""},
  };
  for (const feeder_case& c : kCases) {
    SCOPED_TRACE(c.name);
    listening_handle listener("pw");
    ASSERT_NE(listener.port(), 0);
    std::vector<std::string> switches = {"--file", path, "--port", std::to_string(listener.port())};
    switches.insert(switches.end(), c.switches.begin(), c.switches.end());
    const feeder_run run = run_feeder(switches, c.env);
    EXPECT_EQ(run.status, c.status);
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(run.error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << run.error;
      EXPECT_NE(run.error.find(" data packets of the file were dropped by --loss and not sent again"),
                std::string::npos)
          << run.error;
    } else {
      EXPECT_EQ(run.error, c.error);
    }
    if (c.status == 0) {
      EXPECT_TRUE(listener.wait_for_bytes(ts.size(), 5000));
      EXPECT_TRUE(starts_with(listener.received(), ts));
    }
    for (const std::string& e : c.env) {
      if (e.rfind("PELK_TEST_SEED=", 0) == 0) {
        EXPECT_NE(run.seed_line.find(" seed " + seed + " "), std::string::npos) << run.seed_line;
      }
    }
  }
}

// A second feeder while one streams is refused with "server full"; a push
// that nothing answers fails after the link's time-out (before: the feeder
// waited silently for ever).
TEST(pelk_accept_e2e, feeder_program_refused_when_full_and_unanswered) {
  const std::string path = std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts";
  {
    listening_handle listener("pw");
    ASSERT_NE(listener.port(), 0);
    const std::string port = std::to_string(listener.port());
    pelk_test::child_program first({PELK_FEEDER, "--file", path, "--port", port, "--rate", "100", "--trailing",
                                    "20000"},
                                   {"PELK_FEEDER_SESSION=pw"});
    ASSERT_TRUE(listener.wait_for_bytes(1316, 10000));
    const feeder_run second =
        run_feeder({"--file", path, "--port", port, "--node", "second"}, {"PELK_FEEDER_SESSION=pw"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.error, "pelk-feeder: the receiver refused the push: server full (result 3)");
  }
  unsigned short free_port = 0;
  {
    pelk_test::udp_test_peer probe;
    free_port = probe.port();
  }
  const feeder_run run = run_feeder({"--file", path, "--port", std::to_string(free_port)}, {"PELK_FEEDER_SESSION=pw"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error, "pelk-feeder: no answer from 127.0.0.1:" + std::to_string(free_port) + " within 10 s");
}
