// Pictures without sound: whatever way the audio output fails to play (the
// device refuses to open, the device plays another format), the player paces
// its pictures by the host clock, and it goes back to the device clock once
// the sound plays. And an application that holds up the stream's reader in
// its format notice: the sound plays and pictures are shown after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "platform/audio_queue.h"
#include "platform/audio_virtual_device.h"
#include "platform/main_queue.h"
#include "player/pelkPlayer.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using namespace std::chrono_literals;

// A real-time virtual sink that will not open while `refuse` is set (an
// output device that is gone or taken by another program), and counts the
// frames of sound (not silence) it plays.
class failing_device : public platform::audio_virtual_device {
 public:
  failing_device() : audio_virtual_device(clock_mode::real_time) {}
  // Closed here, the sink's thread makes no more calls through this object
  // while it is taken down.
  ~failing_device() override { shut_down(); }
  std::atomic<bool> refuse{false};
  std::atomic<int64_t> heard{0};

 protected:
  bool open_sink(uint32_t rate, uint32_t channels) override {
    return !refuse && audio_virtual_device::open_sink(rate, channels);
  }
  void played_audio(const int16_t* samples, size_t frames, uint32_t rate, uint32_t channels) override {
    int64_t sound = 0;
    for (size_t f = 0; f < frames; ++f)
      sound += std::any_of(samples + f * channels, samples + (f + 1) * channels, [](int16_t v) { return v != 0; });
    heard += sound;
    audio_virtual_device::played_audio(samples, frames, rate, channels);
  }
};

// Keeps a device busy with silence at another format than the stream's.
struct other_format_player {
  std::unique_ptr<platform::audio_queue> queue;

  static void replay(void*, platform::audio_queue* q, platform::audio_queue_buffer* b) { q->enqueue_buffer(b); }

  bool start(const std::shared_ptr<platform::audio_output_device>& device) {
    if (platform::audio_queue::new_output(platform::pcm16_format(44100, 2), &replay, nullptr, queue, device) != 0)
      return false;
    for (int i = 0; i < 4; ++i) {
      platform::audio_queue_buffer* b = nullptr;
      if (queue->allocate_buffer(4096, &b) != 0) return false;
      b->audio_data_byte_size = 4096;  // zeroed at allocation
      if (queue->enqueue_buffer(b) != 0) return false;
    }
    return queue->start() == 0;
  }
};

std::vector<unsigned char> read_sample(const std::string& name) {
  std::ifstream in(std::string(PELK_TEST_DATA_DIR) + "/player/" + name + ".ts", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sample, looped, sent at its own pace (by its PCRs) as from a live encoder.
broadcaster_config paced_sample() {
  broadcaster_config config;
  config.ts = read_sample("play_sample");
  config.packet_rate = 14;
  config.pace_by_pcr = true;
  config.loop = true;
  return config;
}

int64_t rendered(const std::shared_ptr<pelkPlayer>& player) {
  auto view = player->videoRenderer();
  return view ? view->getRenderedFrames() : 0;
}

std::shared_ptr<const platform::media_clock> view_clock_source(const std::shared_ptr<pelkPlayer>& player) {
  auto view = player->videoRenderer();
  auto clock = view ? view->controlTimebase() : nullptr;
  return clock ? clock->clock() : nullptr;
}

// An application whose video format notice takes `hold` the first time (it
// runs on the stream's reader thread, which meanwhile reads nothing).
class slow_format_delegate : public PelkPlayerDelegate {
 public:
  explicit slow_format_delegate(std::chrono::milliseconds hold) : hold_(hold) {}
  void onVideoFormatChanged(pelkPlayer&, const platform::dictionary_ref&) override {
    if (!held_.exchange(true)) std::this_thread::sleep_for(hold_);
  }

 private:
  const std::chrono::milliseconds hold_;
  std::atomic<bool> held_{false};
};

// Keeps the calling thread, and every thread it starts while this lives, on
// the one processor it runs on (as on a busy machine, where a new thread
// waits for its turn); puts the thread back on all of them after.
class one_processor {
 public:
  one_processor() {
    CPU_ZERO(&all_);
    pinned_ = sched_getaffinity(0, sizeof all_, &all_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pinned_ = pinned_ && sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~one_processor() {
    if (pinned_) sched_setaffinity(0, sizeof all_, &all_);
  }
  one_processor(const one_processor&) = delete;
  one_processor& operator=(const one_processor&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t all_;
  bool pinned_ = false;
};

}  // namespace

// Each way the sound can fail to play: pictures are shown, paced by the host
// clock (before, the clock stood on a device clock that never moved, or on
// one the stream's sound was not part of). Where the device comes back, the
// clock follows the device again and the sound is heard.
TEST(pelkPlayerAudioOutput, PicturesGoOnWithoutSoundAndFollowItWhenItComes) {
  enum class way { device_refuses, device_plays_another_format };
  struct failure_case {
    const char* what;
    way how;
    bool comes_back;
  };
  const failure_case kCases[] = {
      {"the device refuses to open", way::device_refuses, false},
      {"the device refuses to open, then opens", way::device_refuses, true},
      {"the device plays another format", way::device_plays_another_format, true},
  };
  const broadcaster_config config = paced_sample();
  ASSERT_FALSE(config.ts.empty());
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  auto& main = platform::main_queue::get();
  const auto host = platform::host_clock::shared();

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto device = std::make_shared<failing_device>();
    other_format_player other;
    if (c.how == way::device_refuses) device->refuse = true;
    if (c.how == way::device_plays_another_format) {
      ASSERT_TRUE(other.start(device));
    }
    platform::audio_output_device::set_default_device(device);

    auto player = pelkPlayer::initWithFrame({0, 0, 192, 108});
    player->connect("pelk://127.0.0.1:" + std::to_string(server.port()) + "/chan?kbps=300", std::string("viewer"),
                    std::nullopt, std::nullopt, 300);
    EXPECT_TRUE(main.run_until([&] { return rendered(player) >= 10; }, 30s))
        << rendered(player) << " pictures shown";
    EXPECT_EQ(view_clock_source(player), host);
    const int64_t heard = player->getSessionInfo()->number_for(kPelkPlayerAudioRendererFramesRendered)->int64_value();
    EXPECT_EQ(heard, 0);

    if (c.comes_back) {
      device->refuse = false;
      if (other.queue) other.queue->stop(true);
      EXPECT_TRUE(main.run_until([&] { return view_clock_source(player) == device->clock(); }, 30s));
      EXPECT_TRUE(main.run_until(
          [&] {
            return player->getSessionInfo()->number_for(kPelkPlayerAudioRendererFramesRendered)->int64_value() > 10;
          },
          30s));
      // Paced by the sound again: the view's clock stays within the drift
      // rule's reach of the device's progress.
      const int64_t shown = rendered(player);
      EXPECT_TRUE(main.run_until([&] { return rendered(player) > shown + 10; }, 30s));
    }
    player->disconnect();
    main.run_for(200ms);
    player.reset();
    main.run_pending();
    other.queue.reset();
    platform::audio_output_device::set_default_device(nullptr);
  }
}

// The application holds the reader in its first video format notice for 3 s:
// the stream's backlog then arrives at once, more than the frame queues hold
// (2 s), and the frames that carried the formats are dropped. The formats
// still reach the player's readers: the sound is heard, and pictures, which
// follow its clock, are shown.
// All on one processor: the player's audio reader, started by the first
// audio format notice, then gets no turn while the backlog is taken in, as on
// a busy machine. With processors to spare it mostly takes the first audio
// frame at once, and a lost format showed only now and then.
TEST(pelkPlayerAudioOutput, SoundAndPicturesAfterASlowVideoFormatNotice) {
  one_processor pin;
  ASSERT_TRUE(pin.pinned());
  const broadcaster_config config = paced_sample();
  ASSERT_FALSE(config.ts.empty());
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  auto& main = platform::main_queue::get();
  auto device = std::make_shared<failing_device>();
  platform::audio_output_device::set_default_device(device);

  auto player = pelkPlayer::initWithFrame({0, 0, 192, 108});
  auto delegate = std::make_shared<slow_format_delegate>(3s);
  player->setDelegate(delegate);
  player->connect("pelk://127.0.0.1:" + std::to_string(server.port()) + "/chan?kbps=300", std::string("viewer"),
                  std::nullopt, std::nullopt, 300);
  // A second of sound (48 kHz), then ten more pictures shown.
  EXPECT_TRUE(main.run_until([&] { return device->heard.load() >= 48000; }, 60s))
      << device->heard.load() << " frames of sound heard";
  const int64_t shown = rendered(player);
  EXPECT_TRUE(main.run_until([&] { return rendered(player) >= shown + 10; }, 30s))
      << rendered(player) << " pictures shown, " << shown << " before";
  std::printf("heard %lld frames of sound; %lld pictures shown\n", static_cast<long long>(device->heard.load()),
              static_cast<long long>(rendered(player)));
  player->disconnect();
  main.run_for(200ms);
  player.reset();
  main.run_pending();
  platform::audio_output_device::set_default_device(nullptr);
}
