// The player view: its statistics dictionary and aliases, the clock's drift
// rule and starvation notices, and, against the test broadcaster on
// loopback, delegate messages in order on the main queue, statistics that
// move, background and return, and automatic reconnection after the
// broadcaster restarts.
#include "player/pelkPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_queue.h"
#include "platform/named_thread.h"
#include "platform/view_application.h"
#include "tests/core/flow/ts_test_util.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using namespace std::chrono_literals;
using platform::main_queue;

const char* const kStatisticsKeys[] = {
    kPelkPlayerStatisticsNetworkBitrateKey,     kPelkPlayerStatisticsUnrecoveredPacketsKey,
    kPelkPlayerStatisticsDroppedPacketsKey,     kPelkPlayerStatisticsRTTKey,
    kPelkPlayerStatisticsJitterKey,             kPelkPlayerStreamSwitchKey,
    kPelkPlayerTotalVideoFramesReceivedKey,     kPelkPlayerTotalVideoBytesReceivedKey,
    kPelkPlayerCompressedVideoFramesDroppedKey, kPelkPlayerCompressedVideoQueueSizeKey,
    kPelkPlayerDecodedVideoFramesKey,           kPelkPlayerVideoDecoderErrors,
    kPelkPlayerVideoDecoderResets,              kPelkPlayerVideoRendererDropped,
    kPelkPlayerVideoRendererRendered,           kPelkPlayerTotalAudioFramesReceivedKey,
    kPelkPlayerTotalAudioBytesReceivedKey,      kPelkPlayerCompressedAudioFramesDroppedKey,
    kPelkPlayerCompressedAudioQueueSizeKey,     kPelkPlayerDecodedAudioFramesKey,
    kPelkPlayerDecodedAudioFramesFailedKey,     kPelkPlayerAudioRendererQueueSize,
    kPelkPlayerAudioRendererMinQueueSize,       kPelkPlayerAudioRendererMaxQueueSize,
    kPelkPlayerAudioRendererPlayRate,           kPelkPlayerAudioRendererFramesRendered,
    kPelkPlayerAudioRendererSilenceRendered,
};

int64_t stat(const platform::dictionary_ref& d, const char* key) {
  auto n = d->number_for(key);
  return n ? n->int64_value() : -1;
}

// Records each notice with whether it came on the main queue. Answers every
// message except those listed in `silent`.
class recording_player_delegate : public PelkPlayerDelegate {
 public:
  bool responds_to(std::string_view selector) const override { return silent.count(std::string(selector)) == 0; }
  void onConnecting(pelkPlayer&) override { add("onConnecting"); }
  void onConnected(pelkPlayer&) override { add("onConnected"); }
  void onDisconnected(pelkPlayer&, const platform::error_ref& e) override {
    add("onDisconnected " + std::to_string(e ? e->code() : 0));
  }
  void onFailedToConnect(pelkPlayer&, const platform::error_ref& e) override {
    add("onFailedToConnect " + std::to_string(e ? e->code() : 0));
  }
  void onReconnecting(pelkPlayer&) override { add("onReconnecting"); }
  void onSourceConnected(pelkPlayer&) override { add("onSourceConnected"); }
  void onSourceDisconnected(pelkPlayer&) override { add("onSourceDisconnected"); }
  void onVideoFormatChanged(pelkPlayer&, const platform::dictionary_ref& f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    video_format = f;
    format_threads.insert(platform::named_thread::current_name());
  }
  void onAudioFormatChanged(pelkPlayer&, const platform::dictionary_ref&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    format_threads.insert(platform::named_thread::current_name());
  }
  void onPause(pelkPlayer&) override { add("onPause"); }
  void onResume(pelkPlayer&) override { add("onResume"); }

  // The notices, in order; main-queue notices only (others are kept apart).
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  size_t count(const std::string& what) {
    size_t n = 0;
    for (const auto& s : notices()) n += s == what;
    return n;
  }
  platform::dictionary_ref videoFormat() {
    std::lock_guard<std::mutex> lock(mutex_);
    return video_format;
  }
  std::set<std::string> formatThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_threads;
  }

  std::set<std::string> silent;
  std::atomic<int> off_main{0};

 private:
  void add(std::string what) {
    if (!main_queue::is_main_thread()) ++off_main;
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> notices_;
  platform::dictionary_ref video_format;
  std::set<std::string> format_threads;
};

bool run_main_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return main_queue::get().run_until(done, timeout);
}

// The player's connection start, as the client reports it, without a connection.
std::shared_ptr<PelkClient> idle_client() {
  return PelkClient::PelkClientWithUrl(std::string("pelk://127.0.0.1:9/none"), 500, std::nullopt, std::nullopt,
                                       std::nullopt);
}

std::string url_of(uint16_t port) { return "pelk://127.0.0.1:" + std::to_string(port) + "/chan?kbps=1500"; }

broadcaster_config looped_sample(uint16_t port = 0) {
  broadcaster_config config;
  config.ts = ts_test::read_file("h264_aac.ts");
  config.packet_rate = 200;
  config.loop = true;
  config.port = port;
  return config;
}

}  // namespace

// A view that never connected: all 27 entries present and 0, no clock; the
// aliases are the client's own key objects.
TEST(pelkPlayer, StatisticsOfANewViewAndAliases) {
  auto player = pelkPlayer::initWithFrame({0, 0, 320, 240});
  const auto info = player->getSessionInfo();
  EXPECT_EQ(info->size(), 27u);
  for (const char* key : kStatisticsKeys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(info->number_for(key));
    EXPECT_EQ(info->number_for(key)->double_value(), 0.0);
  }
  EXPECT_EQ(info->number_for(kPelkPlayerAudioRendererPlayRate)->type(), platform::number::kind::float32);
  EXPECT_FALSE(player->getCurrentPTS().is_valid());
  EXPECT_EQ(kPelkPlayerAudioCodecKey, pelkAudioParamCodecKey);
  EXPECT_EQ(kPelkPlayerVideoParamWidthKey, pelkVideoParamWidthKey);
  EXPECT_EQ(kPelkPlayerVideoParamFrameRateKey, pelkVideoParamFrameRateKey);

  // Own figures count and reset; the play rate is a float.
  player->onAudioRendereringInfo(3, 1, 5, 1.07f);
  player->onRenderedSilence();
  player->onDecoderCreated();
  auto after = player->getSessionInfo();
  EXPECT_EQ(stat(after, kPelkPlayerAudioRendererMaxQueueSize), 5);
  EXPECT_FLOAT_EQ(after->number_for(kPelkPlayerAudioRendererPlayRate)->float_value(), 1.07f);
  EXPECT_EQ(stat(after, kPelkPlayerAudioRendererSilenceRendered), 1);
  EXPECT_EQ(stat(after, kPelkPlayerVideoDecoderResets), 1);
  player->resetStats();
  after = player->getSessionInfo();
  for (const char* key : kStatisticsKeys) EXPECT_EQ(after->number_for(key)->double_value(), 0.0) << key;
}

// A clock made before the picture view is kept for it; the picture view's
// clock is pulled to the audio time only when the two are more than 3000
// ticks apart; the starvation reports set isPaused and
// reach the delegate on the main queue, in order.
TEST(pelkPlayer, DriftCorrectionAndStarvation) {
  auto player = pelkPlayer::initWithFrame({0, 0, 320, 240});
  auto delegate = std::make_shared<recording_player_delegate>();
  player->setDelegate(delegate);
  // A clock made before the picture view exists goes to the view once made.
  ASSERT_TRUE(player->configureTimeBaseToRenderer(900000));
  auto client = idle_client();
  player->connectionDidStart(*client);
  ASSERT_TRUE(run_main_until([&] { return player->videoRenderer() != nullptr; }, 2s));
  auto clock = player->videoRenderer()->controlTimebase();
  ASSERT_TRUE(clock);
  // A second call keeps the clock of the connection.
  EXPECT_TRUE(player->configureTimeBaseToRenderer(5));
  EXPECT_EQ(player->videoRenderer()->controlTimebase(), clock);

  struct DriftCase {
    int64_t clock, audio, expected;
  };
  const DriftCase kCases[] = {
      {900000, 903000, 900000}, {900000, 897000, 900000},  // exactly 3000 apart: left alone
      {900000, 903001, 903001}, {900000, 896999, 896999},  // 3001 apart: the clock jumps to the audio
      {900000, 900000, 900000},
  };
  clock->set_rate(0);  // stands still, so only the correction moves it
  int64_t now = 0;
  for (const auto& c : kCases) {
    clock->set_time(platform::media_time::make(c.clock, 90000));
    player->onClockUpdate(platform::media_time::make(c.audio, 90000));
    main_queue::get().run_pending();
    now = clock->time_with_scale(90000).value;
    EXPECT_EQ(now, c.expected) << "clock " << c.clock << " audio " << c.audio;
  }
  EXPECT_EQ(player->getCurrentPTS().value, now);

  player->onPause();
  EXPECT_TRUE(player->isPaused());
  player->onResume();
  EXPECT_FALSE(player->isPaused());
  main_queue::get().run_pending();
  EXPECT_EQ(delegate->notices(), (std::vector<std::string>{"onConnected", "onPause", "onResume"}));
  EXPECT_EQ(delegate->off_main.load(), 0);
}

// A connect against the broadcaster: notices in the view's order on the main
// queue, the format notices on the client's thread, pictures shown, the
// statistics moving; going to the background ends the connection silently,
// becoming active reconnects the same client, whose new audio output ends a
// pause the old one reported; a disconnect ends with one onDisconnected and
// the statistics reset.
TEST(pelkPlayer, ConnectPlayBackgroundAndDisconnect) {
  broadcaster server(looped_sample());
  ASSERT_TRUE(server.start());
  auto player = pelkPlayer::initWithFrame({0, 0, 320, 240});
  auto delegate = std::make_shared<recording_player_delegate>();
  player->setDelegate(delegate);
  player->connect(url_of(server.port()), std::string("viewer"), std::string("pw"), std::nullopt, 300);
  ASSERT_TRUE(run_main_until([&] { return delegate->count("onConnected") == 1; }, 20s));
  ASSERT_TRUE(run_main_until(
      [&] { return player->videoRenderer() && player->videoRenderer()->getRenderedFrames() >= 10; }, 20s));
  auto fmt = delegate->videoFormat();
  ASSERT_TRUE(fmt);
  ASSERT_TRUE(fmt->number_for(kPelkPlayerVideoParamWidthKey));
  EXPECT_EQ(fmt->number_for(kPelkPlayerVideoParamWidthKey)->int32_value(), 160);
  EXPECT_EQ(delegate->formatThreads(), (std::set<std::string>{"pelk.mediasource.read"}));
  EXPECT_TRUE(player->getCurrentPTS().is_valid());

  // The statistics move while the stream plays: each of these counts passes
  // its first reading. Waited for, not timed: on a loaded machine the
  // pictures may stand still for longer than any short window.
  ASSERT_TRUE(run_main_until(
      [&] { return stat(player->getSessionInfo(), kPelkPlayerStatisticsNetworkBitrateKey) > 0; }, 30s));
  const char* const kMoving[] = {kPelkPlayerTotalVideoFramesReceivedKey, kPelkPlayerTotalVideoBytesReceivedKey,
                                 kPelkPlayerDecodedVideoFramesKey,       kPelkPlayerVideoRendererRendered,
                                 kPelkPlayerTotalAudioFramesReceivedKey, kPelkPlayerTotalAudioBytesReceivedKey,
                                 kPelkPlayerDecodedAudioFramesKey,       kPelkPlayerAudioRendererFramesRendered};
  const auto first = player->getSessionInfo();
  auto second = first;
  run_main_until(
      [&] {
        second = player->getSessionInfo();
        return std::all_of(std::begin(kMoving), std::end(kMoving),
                           [&](const char* key) { return stat(second, key) > stat(first, key); });
      },
      30s);
  for (const char* key : kMoving) EXPECT_GT(stat(second, key), stat(first, key)) << key;
  EXPECT_EQ(stat(second, kPelkPlayerVideoDecoderResets), 1);

  // The audio output ran dry (reported as the renderer reports it).
  player->onPause();
  EXPECT_TRUE(player->isPaused());

  // Background: the client disconnects, no notice; active: onReconnecting at once, then onConnected.
  platform::application_notices::get().post_enter_background();
  ASSERT_TRUE(run_main_until([&] { return !player->client()->isConnected(); }, 30s));
  main_queue::get().run_for(300ms);
  platform::application_notices::get().post_become_active();
  ASSERT_TRUE(run_main_until([&] { return delegate->count("onConnected") == 2; }, 30s));

  // The reconnection plays through a new audio output, which starts unpaused.
  ASSERT_TRUE(run_main_until(
      [&] { return stat(player->getSessionInfo(), kPelkPlayerAudioRendererFramesRendered) >= 5; }, 30s));
  main_queue::get().run_pending();
  EXPECT_FALSE(player->isPaused());
  std::vector<std::string> pauses;
  for (const auto& n : delegate->notices())
    if (n == "onPause" || n == "onResume") pauses.push_back(n);
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.back(), "onResume");

  player->disconnect();
  ASSERT_TRUE(run_main_until([&] { return delegate->count("onDisconnected 0") == 1; }, 30s));
  main_queue::get().run_pending();
  EXPECT_EQ(stat(player->getSessionInfo(), kPelkPlayerDecodedVideoFramesKey), 0);

  std::vector<std::string> flow;
  for (const auto& n : delegate->notices())
    if (n.rfind("onSource", 0) != 0 && n != "onPause" && n != "onResume") flow.push_back(n);
  EXPECT_EQ(flow, (std::vector<std::string>{"onConnecting", "onConnected", "onReconnecting", "onConnected",
                                            "onDisconnected 0"}));
  EXPECT_EQ(delegate->off_main.load(), 0);
  player.reset();
  main_queue::get().run_pending();
}

// With autoReconnect, a connection that ends because the broadcaster went
// away is taken up again by the same client once a broadcaster serves the
// port again: onReconnecting, then onConnected, no onDisconnected, and the
// statistics count on across the reconnection.
TEST(pelkPlayer, AutoReconnectAfterBroadcasterRestart) {
  auto first = std::make_unique<broadcaster>(looped_sample());
  ASSERT_TRUE(first->start());
  const uint16_t port = first->port();
  auto player = pelkPlayer::initWithFrame({0, 0, 320, 240});
  auto delegate = std::make_shared<recording_player_delegate>();
  player->setDelegate(delegate);
  player->setAutoReconnect(true);
  player->connect(url_of(port), std::string("viewer"), std::string("pw"), std::nullopt, 300);
  ASSERT_TRUE(run_main_until(
      [&] { return stat(player->getSessionInfo(), kPelkPlayerDecodedVideoFramesKey) >= 10; }, 20s));
  const auto client = player->client();

  first->stop();
  first.reset();
  auto second = std::make_unique<broadcaster>(looped_sample(port));
  ASSERT_TRUE(second->start());
  ASSERT_TRUE(run_main_until([&] { return delegate->count("onConnected") == 2; }, 60s));
  EXPECT_EQ(player->client(), client);
  const int64_t decoded = stat(player->getSessionInfo(), kPelkPlayerDecodedVideoFramesKey);
  ASSERT_TRUE(run_main_until(
      [&] { return stat(player->getSessionInfo(), kPelkPlayerDecodedVideoFramesKey) > decoded + 10; }, 20s));

  std::vector<std::string> flow;
  for (const auto& n : delegate->notices())
    if (n.rfind("onSource", 0) != 0 && n != "onPause" && n != "onResume") flow.push_back(n);
  EXPECT_EQ(flow, (std::vector<std::string>{"onConnecting", "onConnected", "onReconnecting", "onConnected"}));
  player->disconnect();
  ASSERT_TRUE(run_main_until([&] { return delegate->count("onDisconnected 0") == 1; }, 30s));
  player.reset();
  main_queue::get().run_pending();
}

// A disconnect right after connect wins over the connect: the connect ends
// with exactly one end notice, nothing follows it, and nothing of the
// connection keeps running.
TEST(pelkPlayer, DisconnectRightAfterConnect) {
  broadcaster server(looped_sample());
  ASSERT_TRUE(server.start());
  const int before = platform::named_thread::running_count();
  auto player = pelkPlayer::initWithFrame({0, 0, 320, 240});
  auto delegate = std::make_shared<recording_player_delegate>();
  player->setDelegate(delegate);
  player->connect(url_of(server.port()), std::string("viewer"), std::string("pw"), std::nullopt, 300);
  player->disconnect();
  const auto ends = [&] {
    size_t n = 0;
    for (const auto& s : delegate->notices())
      n += s.rfind("onFailedToConnect", 0) == 0 || s.rfind("onDisconnected", 0) == 0;
    return n;
  };
  ASSERT_TRUE(run_main_until([&] { return ends() > 0; }, 20s));
  EXPECT_TRUE(run_main_until([&] { return platform::named_thread::running_count() <= before; }, 20s))
      << platform::named_thread::running_count() << " threads, " << before << " before";
  main_queue::get().run_pending();
  EXPECT_EQ(ends(), 1u);
  const auto notices = delegate->notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_TRUE(notices.back().rfind("onFailedToConnect", 0) == 0 || notices.back().rfind("onDisconnected", 0) == 0)
      << notices.back();
  EXPECT_EQ(player->client(), nullptr);
  player.reset();
  main_queue::get().run_pending();
}
