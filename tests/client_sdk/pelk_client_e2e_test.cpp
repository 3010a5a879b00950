// The client end to end through the C API against the test broadcaster on
// loopback: delegate messages in order and on their threads, every frame as
// the demuxer yields it from the bytes the broadcaster sent, connect
// failures each reported once, messages a delegate does not answer left
// unsent, and connect/disconnect cycles that leave no thread behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_sdk/PelkClient.h"
#include "client_sdk/PelkMediaSource.h"
#include "core/common/leaving_threads.h"
#include "core/common/worker_thread.h"
#include "platform/main_queue.h"
#include "platform/named_thread.h"
#include "tests/client_sdk/sdk_test_util.h"
#include "tools/broadcaster/broadcaster.h"

namespace sdk_test {
namespace {

using namespace std::chrono_literals;

// Records each message with the name of the thread it came on.
// Answers every message except those listed in `silent`.
class recording_client_delegate : public PelkClientSDKDelegate {
 public:
  bool responds_to(std::string_view selector) const override { return silent.count(std::string(selector)) == 0; }
  void connectionDidStart(PelkClient&) override { add("connectionDidStart"); }
  void connectionDidEnd(PelkClient&, const platform::error_ref& e) override {
    add("connectionDidEnd " + std::to_string(e->code()));
  }
  void connectionFailed(PelkClient&, const platform::error_ref& e) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failure_texts_.push_back(e->localized_description());
    }
    add("connectionFailed " + std::to_string(e->code()));
  }
  void sourceConnected(PelkClient&) override { add("sourceConnected"); }
  void sourceDisconnected(PelkClient&) override { add("sourceDisconnected"); }
  void OnStreamParsed(PelkClient&, const platform::dictionary_ref&) override { add("OnStreamParsed"); }
  void OnVideoSettings(PelkClient&, const platform::dictionary_ref&) override { add("OnVideoSettings"); }
  void OnAudioSettings(PelkClient&, const platform::dictionary_ref&) override { add("OnAudioSettings"); }
  void OnAvailableBitrates(PelkClient&, const platform::number_array&, const platform::number_ref&) override {
    add("OnAvailableBitrates");
  }

  struct event {
    std::string what, thread;
  };
  std::vector<event> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool has(const std::string& what) {
    for (const auto& e : snapshot())
      if (e.what == what) return true;
    return false;
  }
  // The thread a message came on ("" when not found).
  std::string thread_of(const std::string& what) {
    for (const auto& e : snapshot())
      if (e.what == what) return e.thread;
    return "?";
  }

  // The end reports (connectionDidEnd, connectionFailed) received so far.
  std::vector<std::string> ends() {
    std::vector<std::string> out;
    for (const auto& e : snapshot())
      if (e.what.rfind("connectionDidEnd", 0) == 0 || e.what.rfind("connectionFailed", 0) == 0) out.push_back(e.what);
    return out;
  }
  // Position of a message among those received (-1 when not found).
  int index_of(const std::string& what) {
    const auto events = snapshot();
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].what == what) return static_cast<int>(i);
    return -1;
  }

  // The message named here stays in the delegate, after being recorded,
  // until release(): a slow delegate. Set before connecting.
  std::string hold;
  bool holding() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    released_ = true;
    hold_released_.notify_all();
  }

  std::set<std::string> silent;

  // The texts of the connectionFailed errors so far.
  std::vector<std::string> failure_texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_texts_;
  }

 private:
  void add(std::string what) {
    const bool held = what == hold;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({std::move(what), platform::named_thread::current_name()});
    }
    if (!held) return;
    std::unique_lock<std::mutex> lock(hold_mutex_);
    holding_ = true;
    hold_released_.wait(lock, [&] { return released_; });
  }
  std::mutex mutex_;
  std::vector<event> events_;
  std::vector<std::string> failure_texts_;
  std::mutex hold_mutex_;
  std::condition_variable hold_released_;
  bool holding_ = false, released_ = false;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A UDP port on loopback that never answers, for as long as it lives.
class silent_udp_port {
 public:
  silent_udp_port() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~silent_udp_port() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // True once a datagram waits at the port (the client's first request).
  bool has_datagram(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string url_of(uint16_t port) { return "pelk://127.0.0.1:" + std::to_string(port) + "/chan?kbps=1500"; }

broadcaster_config looped_sample() {
  broadcaster_config config;
  config.ts = ts_test::read_file("h264_aac.ts");
  config.loop = true;
  return config;
}

// The named threads come back to `before` (clients held by their pending
// main-queue jobs go once the queue runs).
::testing::AssertionResult threads_end_to(int before) {
  if (platform::main_queue::get().run_until([&] { return platform::named_thread::running_count() <= before; }, 10s))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << platform::named_thread::running_count() << " threads, " << before
                                       << " before";
}

// What the demuxer yields of a transport stream, frame by frame.
std::vector<std::string> demuxed(const ts_test::bytes& ts) {
  auto source = std::make_shared<fed_source>(std::make_shared<recording_delegate>());
  source->feed(ts, 1316);
  std::vector<std::string> out;
  while (auto f = source->get_video_frame())
    out.push_back("v " + f->PTS().to_string() + " " + f->DTS().to_string() + " " +
                  std::to_string(f->payload()->size()) + (f->isKeyFrame() ? " K" : ""));
  while (auto f = source->get_audio_frame())
    out.push_back("a " + f->PTS().to_string() + " " + std::to_string(f->payload()->size()));
  source->end_run();
  return out;
}

TEST(PelkClientE2E, DelegateOrderThreadsAndFramesAsDemuxed) {
  for (const char* sample : {"h264_aac.ts", "hevc_ac3.ts", "h264_opus.ts"}) {
    SCOPED_TRACE(sample);
    broadcaster_config config;
    config.ts = ts_test::read_file(sample);
    config.packet_rate = 400;
    broadcaster server(config);
    ASSERT_TRUE(server.start());

    auto delegate = std::make_shared<recording_client_delegate>();
    auto client = PelkClient::PelkClientWithUrl(url_of(server.port()), 500, std::string("sdk-user"),
                                                std::string("pw"), std::nullopt);
    client->setDelegate(delegate);
    ASSERT_TRUE(client->connect());

    std::vector<std::string> video, audio;
    const auto until = std::chrono::steady_clock::now() + 30s;
    const auto expected = demuxed(config.ts);
    while (video.size() + audio.size() < expected.size() && std::chrono::steady_clock::now() < until) {
      bool got = false;
      if (auto f = client->getVideoFrame()) {
        video.push_back("v " + f->PTS().to_string() + " " + f->DTS().to_string() + " " +
                        std::to_string(f->payload()->size()) + (f->isKeyFrame() ? " K" : ""));
        got = true;
      }
      if (auto f = client->getAudioFrame()) {
        audio.push_back("a " + f->PTS().to_string() + " " + std::to_string(f->payload()->size()));
        got = true;
      }
      if (!got) std::this_thread::sleep_for(2ms);
    }
    std::vector<std::string> got = video;
    got.insert(got.end(), audio.begin(), audio.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(client->isSourceConnected());

    EXPECT_TRUE(client->disconnect());
    EXPECT_TRUE(wait_for([&] { return delegate->has("connectionDidEnd 0"); }, 10s));
    EXPECT_FALSE(client->isConnected());

    // Order on the connector queue, and each message on its thread.
    std::vector<std::string> connector;
    for (const auto& e : delegate->snapshot())
      if (e.thread == "com.pelk.client.connector") connector.push_back(e.what);
    EXPECT_EQ(connector, (std::vector<std::string>{"OnAvailableBitrates", "connectionDidStart"}));
    EXPECT_EQ(delegate->thread_of("sourceConnected"), "");  // the connection's worker thread
    EXPECT_EQ(delegate->thread_of("OnStreamParsed"), "pelk.mediasource.read");
    EXPECT_EQ(delegate->thread_of("OnVideoSettings"), "pelk.mediasource.read");
    EXPECT_EQ(delegate->thread_of("OnAudioSettings"), "pelk.mediasource.read");
    EXPECT_EQ(delegate->thread_of("connectionDidEnd 0"), "");
  }
}

TEST(PelkClientE2E, ConnectFailuresReachTheDelegateOnce) {
  broadcaster_config config;
  config.ts = ts_test::read_file("h264_aac.ts");
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  silent_udp_port silent;
  ASSERT_NE(silent.port(), 0);
  struct Case {
    std::string url;
    std::optional<std::string> user, key;
    std::string expected;
  };
  const Case kCases[] = {
      {"pelk://127.0.0.1:70000/chan", std::string("u"), std::nullopt, "connectionFailed -19"},
      {url_of(server.port()), std::string("u"), std::string(40, 'a'), "connectionDidEnd -23"},
      {"pelk://127.0.0.1/", std::string("u"), std::nullopt, "connectionFailed -19"},
      {url_of(silent.port()), std::string("u"), std::nullopt, "connectionFailed -2"},  // after the connect's wait
      {url_of(server.port()), std::string(50, 'u'), std::nullopt, "connectionFailed 1"},  // identity refused
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto delegate = std::make_shared<recording_client_delegate>();
    auto client = PelkClient::PelkClientWithUrl(c.url, 500, c.user, std::string("pw"), c.key);
    client->setDelegate(delegate);
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(wait_for([&] { return !delegate->snapshot().empty(); }, 10s));
    std::this_thread::sleep_for(100ms);
    const auto events = delegate->snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, c.expected);
    EXPECT_EQ(events[0].thread, "com.pelk.client.connector");
  }
  // A code the connection cannot give from the client's arguments (the
  // identity is always configured), passed on once with its text.
  {
    auto delegate = std::make_shared<recording_client_delegate>();
    auto client = PelkClient::PelkClientWithUrl(url_of(server.port()), 500, std::nullopt, std::nullopt, std::nullopt);
    client->setDelegate(delegate);
    client->connectionFailed(-3);
    const auto events = delegate->snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, "connectionFailed -3");
    platform::main_queue::get().run_pending();
  }
  // Refused before anything is queued.
  for (const char* url : {"http://127.0.0.1/chan", "pelk://a\tb/c"}) {
    EXPECT_FALSE(PelkClient::PelkClientWithUrl(std::string(url), 500, std::nullopt, std::nullopt, std::nullopt)->connect());
  }
  EXPECT_FALSE(PelkClient::PelkClientWithUrl(std::nullopt, 500, std::nullopt, std::nullopt, std::nullopt)->connect());
}

// A delegate that does not answer a message does not get it; the others
// still come and the client's own state follows the connection regardless.
TEST(PelkClientE2E, UnansweredMessagesAreNotSent) {
  broadcaster server(looped_sample());
  ASSERT_TRUE(server.start());
  struct Case {
    std::string_view silent;
    const char* missing;  // the recorded message that must not come
  };
  const Case kCases[] = {
      {PelkClientSDKDelegate::kConnectionDidStart, "connectionDidStart"},
      {PelkClientSDKDelegate::kOnAvailableBitrates, "OnAvailableBitrates"},
      {PelkClientSDKDelegate::kSourceConnected, "sourceConnected"},
      {PelkClientSDKDelegate::kOnStreamParsed, "OnStreamParsed"},
      {PelkClientSDKDelegate::kOnVideoSettings, "OnVideoSettings"},
      {PelkClientSDKDelegate::kOnAudioSettings, "OnAudioSettings"},
      {PelkClientSDKDelegate::kConnectionDidEnd, "connectionDidEnd 0"},
      {PelkClientSDKDelegate::kConnectionFailed, "connectionFailed -19"},
  };
  const std::vector<std::string> kStarted = {"connectionDidStart", "OnAvailableBitrates", "sourceConnected",
                                             "OnStreamParsed",     "OnVideoSettings",     "OnAudioSettings"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.missing);
    const bool fails = c.silent == PelkClientSDKDelegate::kConnectionFailed;
    auto delegate = std::make_shared<recording_client_delegate>();
    delegate->silent.insert(std::string(c.silent));
    auto client = PelkClient::PelkClientWithUrl(fails ? "pelk://127.0.0.1:70000/chan" : url_of(server.port()), 500,
                                                std::string("quiet"), std::string("pw"), std::nullopt);
    client->setDelegate(delegate);
    ASSERT_TRUE(client->connect());
    if (fails) {
      // Nothing to wait for but the connector queue's job.
      client->connector_thread().sync([] {});
      EXPECT_TRUE(delegate->snapshot().empty());
      EXPECT_TRUE(platform::main_queue::get().run_until([&] { return !client->isConnected(); }, 5s));
      continue;
    }
    const auto all_but_missing = [&] {
      for (const auto& m : kStarted)
        if (m != c.missing && !delegate->has(m)) return false;
      return true;
    };
    ASSERT_TRUE(wait_for(all_but_missing, 10s));
    EXPECT_TRUE(wait_for([&] { return client->isConnected() && client->isSourceConnected(); }, 5s));
    EXPECT_TRUE(client->disconnect());
    EXPECT_TRUE(wait_for([&] { return !client->isConnected(); }, 10s));
    EXPECT_FALSE(client->isSourceConnected());
    if (c.silent != PelkClientSDKDelegate::kConnectionDidEnd) {
      EXPECT_TRUE(delegate->has("connectionDidEnd 0"));
    }
    EXPECT_FALSE(delegate->has(c.missing));
  }
}

TEST(PelkClientE2E, ConnectDisconnectCyclesLeaveNoThread) {
  broadcaster server(looped_sample());
  ASSERT_TRUE(server.start());
  const int before = platform::named_thread::running_count();
  for (int i = 0; i < 200; ++i) {
    auto delegate = std::make_shared<recording_client_delegate>();
    {
      auto client = PelkClient::PelkClientWithUrl(url_of(server.port()), 500, std::string("cycle"),
                                                  std::string("pw"), std::nullopt);
      client->setDelegate(delegate);
      ASSERT_TRUE(client->connect());
      // Even cycles end a started connection, odd ones a connect that may not
      // have begun yet: one disconnect ends either, with one end report.
      if (i % 2 == 0) {
        ASSERT_TRUE(wait_for([&] { return delegate->has("connectionDidStart"); }, 10s)) << i;
      }
      EXPECT_TRUE(client->disconnect());
      const bool ended = wait_for([&] { return !delegate->ends().empty(); }, 10s);
      if (!ended) {
        for (const auto& e : delegate->snapshot()) ADD_FAILURE() << e.what << " on " << e.thread;
      }
      ASSERT_TRUE(ended) << i;
      client->connector_thread().sync([] {});
      EXPECT_EQ(delegate->ends().size(), 1u) << i;
      // Nothing says the connection is up after its end.
      const int end = delegate->index_of(delegate->ends()[0]);
      EXPECT_LT(delegate->index_of("connectionDidStart"), end) << i;
      EXPECT_LT(delegate->index_of("sourceConnected"), end) << i;
      client->disconnect();  // again: nothing more happens
    }
    platform::main_queue::get().run_pending();
  }
  EXPECT_TRUE(threads_end_to(before));
  // Each stopped reader was counted for the exit wait and is off the count
  // again: a pair left open would hold every process exit for 2 s.
  EXPECT_TRUE(leaving_threads::wait(10s));
}

// A disconnect wins over every connect asked for before it, also over those
// whose job has not run yet: each reports one failed connect on the
// connector queue, none reaches the server, and a connect asked for after
// the disconnect runs as usual.
TEST(PelkClientE2E, DisconnectWinsOverQueuedConnects) {
  broadcaster server(looped_sample());
  ASSERT_TRUE(server.start());
  const int before = platform::named_thread::running_count();
  {
    auto delegate = std::make_shared<recording_client_delegate>();
    auto client = PelkClient::PelkClientWithUrl(url_of(server.port()), 500, std::string("quick"), std::string("pw"),
                                                std::nullopt);
    client->setDelegate(delegate);
    // The connects wait behind a job that the test lets go after the disconnect.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    client->connector_thread().async([opened] { opened.wait(); });
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(client->connect());
    EXPECT_TRUE(client->disconnect());
    gate.set_value();
    client->connector_thread().sync([] {});
    std::vector<std::string> got;
    for (const auto& e : delegate->snapshot()) {
      got.push_back(e.what);
      EXPECT_EQ(e.thread, "com.pelk.client.connector") << e.what;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"connectionFailed -4", "connectionFailed -4"}));
    EXPECT_TRUE(platform::main_queue::get().run_until([&] { return !client->isConnected(); }, 5s));

    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(wait_for([&] { return delegate->has("connectionDidStart") && delegate->has("OnStreamParsed"); }, 10s));
    EXPECT_EQ(server.stats().pulls, 1u);
    EXPECT_TRUE(client->disconnect());
    ASSERT_TRUE(wait_for([&] { return delegate->has("connectionDidEnd 0"); }, 10s));
    client->connector_thread().sync([] {});
    EXPECT_EQ(delegate->ends().size(), 3u);
  }
  EXPECT_TRUE(threads_end_to(before));
}

// A disconnect while the connect runs (to a port that never answers, so
// only the disconnect ends it), early or late in it: one failed connect,
// reported as not connected with its text, and the connection handle (its
// worker thread and sockets) released at once, while the client lives on.
TEST(PelkClientE2E, DisconnectDuringTheConnectReportsNotConnectedAndFreesTheHandle) {
  silent_udp_port silent;
  ASSERT_NE(silent.port(), 0);
  for (const int delay_ms : {0, 20, 100, 400}) {
    SCOPED_TRACE(delay_ms);
    const int64_t workers_before = worker_thread::objcount.load();
    auto delegate = std::make_shared<recording_client_delegate>();
    auto client = PelkClient::PelkClientWithUrl(url_of(silent.port()), 500, std::string("cut"), std::string("pw"),
                                                std::nullopt);
    client->setDelegate(delegate);
    ASSERT_TRUE(client->connect());
    // The handle exists: the media source has set it up and connects.
    ASSERT_TRUE(wait_for([&] { return worker_thread::objcount.load() > workers_before; }, 10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    EXPECT_TRUE(client->disconnect());
    ASSERT_TRUE(wait_for([&] { return !delegate->ends().empty(); }, 10s));
    client->connector_thread().sync([] {});
    EXPECT_EQ(delegate->ends(), (std::vector<std::string>{"connectionFailed -4"}));
    EXPECT_EQ(delegate->failure_texts(), (std::vector<std::string>{"Not connected"}));
    EXPECT_TRUE(wait_for([&] { return worker_thread::objcount.load() == workers_before; }, 5s))
        << worker_thread::objcount.load() - workers_before << " connection handle(s) left";
    platform::main_queue::get().run_pending();
  }
}

// A delegate slow in a message of a successful connect while the
// application disconnects: the connection still ends with exactly one
// report, connectionDidEnd, after connectionDidStart.
TEST(PelkClientE2E, OneEndReportWhileTheDelegateIsSlow) {
  broadcaster server(looped_sample());
  ASSERT_TRUE(server.start());
  for (const char* slow : {"connectionDidStart", "OnAvailableBitrates"}) {
    SCOPED_TRACE(slow);
    auto delegate = std::make_shared<recording_client_delegate>();
    delegate->hold = slow;
    auto client = PelkClient::PelkClientWithUrl(url_of(server.port()), 500, std::string("slow"), std::string("pw"),
                                                std::nullopt);
    client->setDelegate(delegate);
    ASSERT_TRUE(client->connect());
    // The stream runs (the reader thread has parsed it) while the connector
    // queue is still in the slow message.
    ASSERT_TRUE(wait_for([&] { return delegate->holding() && delegate->has("OnStreamParsed"); }, 10s));
    EXPECT_TRUE(client->disconnect());
    delegate->release();
    client->connector_thread().sync([] {});
    EXPECT_EQ(delegate->ends(), (std::vector<std::string>{"connectionDidEnd 0"}));
    EXPECT_LT(delegate->index_of("connectionDidStart"), delegate->index_of("connectionDidEnd 0"));
    EXPECT_TRUE(wait_for([&] { return !client->isConnected(); }, 5s));
  }
}

class counting_source_delegate : public PelkMediaSourceDelegate {
 public:
  void connectionFailed(int32_t) override { ++failed; }
  void connectionDidEnd(int32_t) override { ++ended; }
  std::atomic<int> failed{0}, ended{0};
  std::atomic<int> worker_locked{0};  // see locking_worker_source
};

// A media source whose connection worker, when the connection reports its
// end, waits until the handle is being let go and then takes the handle lock
// (as a delegate's bitrate switch does).
class locking_worker_source : public PelkMediaSource {
 public:
  locking_worker_source(const std::string& url, const std::shared_ptr<counting_source_delegate>& delegate)
      : PelkMediaSource(url, "u", "pw", "", 500, platform::weak_delegate<PelkMediaSourceDelegate>(delegate)),
        delegate_(delegate.get()) {}
  void notifyDisconnect() override {
    PelkMediaSource::notifyDisconnect();
    wait_for([&] { return !has_connection(); }, 10s);
    notifyAvailableBitrates();
    ++delegate_->worker_locked;
  }

 private:
  counting_source_delegate* delegate_;  // outlives the source
};

// Ends `step` within a minute, or ends the test program: a deadlock fails
// the test instead of hanging it.
void within_a_minute(const char* what, const std::function<void()>& step) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 6000 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (!done) {
      std::fprintf(stderr, "%s deadlocked\n", what);
      std::abort();
    }
  });
  step();
  done = true;
  watchdog.join();
}

// A connect that nobody answers fails after the connect's wait; deleting
// its handle ends the connection, whose end report comes on the handle's
// worker while the deletion waits for that worker. The worker takes the
// handle lock there: the handle is deleted outside that lock, so both go on
// and one failed connect is reported.
TEST(PelkClientE2E, FailedConnectReleasesTheHandleWhileItsWorkerTakesTheHandleLock) {
  silent_udp_port silent;
  ASSERT_NE(silent.port(), 0);
  auto delegate = std::make_shared<counting_source_delegate>();
  auto source = std::make_shared<locking_worker_source>(url_of(silent.port()), delegate);
  within_a_minute("start", [&] { source->start(); });
  within_a_minute("the media source's end", [&] { source.reset(); });
  EXPECT_EQ(delegate->worker_locked.load(), 1);  // the end report came on the worker
  EXPECT_EQ(delegate->failed.load(), 1);
  EXPECT_EQ(delegate->ended.load(), 0);
}

// The end of a connect that nobody answers, stopped while it waits, may be
// reported on the handle's worker before the connecting thread deletes the
// handle (which ends that worker). A program that exits once it has the
// report must still wait for that worker: while a client worker lives, the
// process exit's wait for leaving threads is not over when the end comes.
class exit_watching_delegate : public PelkMediaSourceDelegate {
 public:
  void connectionFailed(int32_t) override {
    if (worker_thread::objcount.load() > 0 && leaving_threads::wait(0ms)) ++unwaited;
    ++failed;
  }
  std::atomic<int> failed{0}, unwaited{0};
};

TEST(PelkClientE2E, AStoppedConnectsWorkerIsWaitedForAtExitWhenItsEndIsReported) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    silent_udp_port silent;
    ASSERT_NE(silent.port(), 0);
    auto delegate = std::make_shared<exit_watching_delegate>();
    auto source = std::make_shared<PelkMediaSource>(url_of(silent.port()), "u", "pw", "", 500,
                                                    platform::weak_delegate<PelkMediaSourceDelegate>(delegate));
    std::thread starter([&] { source->start(); });
    EXPECT_TRUE(silent.has_datagram(10s));
    source->stop();
    starter.join();
    source.reset();
    EXPECT_EQ(delegate->failed.load(), 1);
    EXPECT_EQ(delegate->unwaited.load(), 0);
  }
}

}  // namespace
}  // namespace sdk_test
