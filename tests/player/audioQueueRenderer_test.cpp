#include "player/audioQueueRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_virtual_device.h"
#include "tests/player/audio_test_support.h"
#include "tests/support/log_capture.h"

using namespace audio_test;
using platform::media_time;

namespace {

constexpr int64_t kFrames = 1024;        // per chunk
constexpr int64_t kChunkTicks = 1920;    // 1024 frames at 48 kHz
constexpr int64_t kStart = 900000;

// A clock that stands still until the test moves it (milliseconds).
class still_clock : public platform::media_clock {
 public:
  media_time time() const override { return media_time::make(ms.load(), 1000); }
  std::atomic<int64_t> ms{0};
};

// Records the renderer's messages in order. They come on the queue's thread
// (and priming rate reports on the test's); read after the device has settled.
class recording_renderer_delegate : public audioRendererDelegate {
 public:
  struct info {
    int64_t depth, min, max;
    float rate;
  };
  void onClockUpdate(media_time t) override { add("clock", t.value); }
  void onRenderedAudioFrame() override { add("audio"); }
  void onRenderedSilence() override { add("silence"); }
  void onAudioRendereringInfo(int64_t depth, int64_t min, int64_t max, float rate) override {
    std::lock_guard<std::mutex> lock(mutex);
    infos.push_back({depth, min, max, rate});
  }
  void onPause() override { add("pause"); }
  void onResume() override { add("resume"); }

  std::vector<int64_t> clock_times() {
    std::lock_guard<std::mutex> lock(mutex);
    return clocks;
  }
  int count(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  std::vector<info> infos_seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return infos;
  }
  std::vector<std::string> events_seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<int64_t> clocks;
  std::vector<info> infos;

 private:
  void add(const char* e, int64_t t = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(e);
    if (std::string(e) == "clock") clocks.push_back(t);
  }
};

// A renderer playing into a virtual sink on a manual clock, its rate clock
// standing still unless the test moves it.
struct stage {
  std::string wav;
  std::shared_ptr<platform::audio_virtual_device> device;
  std::shared_ptr<still_clock> clock = std::make_shared<still_clock>();
  std::shared_ptr<recording_renderer_delegate> events = std::make_shared<recording_renderer_delegate>();
  std::shared_ptr<audioQueueRenderer> renderer = audioQueueRenderer::init();
  platform::audio_stream_format format = audioDecoder::pcmFormat(48000, 2);
  int fed = 0;

  explicit stage(const char* wav_name = nullptr)
      : wav(wav_name ? platform_test::temp_wav(wav_name) : std::string()),
        device(std::make_shared<platform::audio_virtual_device>(platform::audio_virtual_device::clock_mode::manual,
                                                                wav)) {
    platform::audio_output_device::set_default_device(device);
    renderer->setDelegate(events);
    renderer->setRateClock(clock);
  }
  ~stage() {
    renderer->stop();
    renderer->destruct();
    platform::audio_output_device::set_default_device(nullptr);
    if (!wav.empty()) std::filesystem::remove(wav);
  }

  static int64_t time_of(int index) { return kStart + kChunkTicks * index; }

  // Chunk `fed` (0-based): 1024 frames of the value index + 1, or no PCM.
  void feed(bool with_pcm = true) {
    platform::data_ref pcm;
    if (with_pcm) {
      std::vector<int16_t> s(kFrames * 2, static_cast<int16_t>(fed + 1));
      pcm = platform::shared_data::copy(reinterpret_cast<const uint8_t*>(s.data()), s.size() * 2);
    }
    renderer->render(pcm, format, media_time::make(time_of(fed), 90000), kFrames);
    ++fed;
  }
  void feed_n(int n) {
    for (int i = 0; i < n; ++i) feed();
  }
  int refills() { return events->count("audio") + events->count("silence"); }
  // Plays until one more buffer has come back and been refilled.
  void one_refill() {
    const int before = refills();
    for (int i = 0; i < 2000 && refills() == before; ++i) device->advance_frames(64);
    ASSERT_EQ(refills(), before + 1);
  }
  // Plays until `n` buffers in all have come back and been refilled.
  void play_until_refills(int n) {
    for (int i = 0; i < 20000 && refills() < n; ++i) device->advance_frames(64);
    ASSERT_GE(refills(), n);
  }
  // Stops playing and answers what the sink played.
  std::vector<int16_t> played() {
    renderer->stop();
    renderer->destruct();
    platform::audio_output_device::set_default_device(nullptr);
    device.reset();
    uint32_t rate = 0, channels = 0;
    return platform_test::read_wav(wav, rate, channels);
  }
  // What the sink played, block by block of 1024 frames of fed chunks (each
  // chunk's value, 0 for silence), the silence before the start left out.
  std::vector<int> played_blocks() {
    const std::vector<int16_t> w = played();
    size_t at = 0;
    while (at < w.size() && w[at] == 0) ++at;
    std::vector<int> blocks;
    for (; at + kFrames * 2 <= w.size(); at += kFrames * 2) {
      const int16_t v = w[at];
      EXPECT_TRUE(std::all_of(w.begin() + at, w.begin() + at + kFrames * 2, [v](int16_t x) { return x == v; }))
          << "block " << blocks.size();
      blocks.push_back(v);
    }
    return blocks;
  }
};

}  // namespace

// The first five chunks are never played; chunks 6 to 9 fill the four
// buffers and playback starts with the ninth. Each clock report comes as
// its buffer begins to play, with that buffer's time: chunk 6's first.
TEST(audioQueueRenderer, discards_five_chunks_then_primes_four) {
  stage s;
  s.feed_n(5);
  EXPECT_EQ(s.renderer->inPCMCounter(), 5);
  EXPECT_EQ(s.renderer->pcmQueueSize(), 0);
  ASSERT_NE(s.renderer->myData(), nullptr);
  EXPECT_EQ(s.renderer->samplingRate(), 48000);
  s.feed_n(3);
  EXPECT_EQ(s.renderer->myData()->primedBufferCount, 3u);
  EXPECT_FALSE(s.renderer->myData()->started);
  s.feed();
  EXPECT_TRUE(s.renderer->myData()->started);
  EXPECT_EQ(s.renderer->pcmPTSArray(), (std::deque<int64_t>{s.time_of(5), s.time_of(6), s.time_of(7), s.time_of(8)}));
  EXPECT_TRUE(s.events->clock_times().empty());
  s.device->advance_frames(1);
  EXPECT_EQ(s.events->clock_times(), std::vector<int64_t>{s.time_of(5)});
  s.device->advance_frames(kFrames - 1);
  EXPECT_EQ(s.events->clock_times().size(), 1u);
  s.device->advance_frames(1);
  EXPECT_EQ(s.events->clock_times(), (std::vector<int64_t>{s.time_of(5), s.time_of(6)}));
}

// Without chunks the next refill plays the last chunk again, then silence;
// the fourth silence in a row reports a pause (once), and after it the
// fourth audio refill in a row reports the resume (once). The sink plays
// exactly that, and the clock repeats the last audio time over the gap.
TEST(audioQueueRenderer, replay_silence_pause_and_resume) {
  stage s("replay");
  s.feed_n(9);
  for (int i = 0; i < 9; ++i) s.one_refill();  // chunks 6-9, 9 again, four silences
  EXPECT_EQ(s.events->count("pause"), 1);
  EXPECT_TRUE(s.renderer->paused());
  for (int i = 0; i < 4; ++i) s.one_refill();  // further silence reports nothing
  EXPECT_EQ(s.events->count("pause"), 1);
  s.feed_n(6);
  for (int i = 0; i < 3; ++i) s.one_refill();
  EXPECT_EQ(s.events->count("resume"), 0);
  s.one_refill();
  EXPECT_EQ(s.events->count("resume"), 1);
  EXPECT_FALSE(s.renderer->paused());
  s.one_refill();
  s.one_refill();
  s.one_refill();
  EXPECT_EQ(s.events->count("pause"), 1);
  EXPECT_EQ(s.events->count("resume"), 1);

  // Each report is the time of the buffer that has just begun to play (the
  // sink has played every earlier one through, not this one yet); the replay
  // and the twelve silences (eight refilled before the new chunks came, four
  // in flight when they did) repeat the last audio time.
  std::vector<int64_t> expected_clocks = {s.time_of(5), s.time_of(6), s.time_of(7), s.time_of(8)};
  expected_clocks.insert(expected_clocks.end(), 13, s.time_of(8));
  expected_clocks.insert(expected_clocks.end(), {s.time_of(9), s.time_of(10), s.time_of(11)});
  EXPECT_EQ(s.events->clock_times(), expected_clocks);

  std::vector<int> expected = {6, 7, 8, 9, 9};
  expected.insert(expected.end(), 12, 0);
  expected.insert(expected.end(), {10, 11});
  EXPECT_EQ(s.played_blocks(), expected);
}

// A chunk without PCM is taken by a refill that replays it (an empty
// buffer): only that buffer's report enters the time list, so every report
// still names the buffer that has just begun to play and the chunk's own
// time is never reported.
TEST(audioQueueRenderer, chunk_without_pcm_keeps_reports_aligned) {
  stage s("no_pcm");
  s.feed_n(9);
  s.feed(false);  // chunk 10
  s.feed_n(2);    // chunks 11, 12
  s.play_until_refills(9);
  const auto clocks = s.events->clock_times();
  ASSERT_GE(clocks.size(), 7u);
  EXPECT_EQ(std::vector<int64_t>(clocks.begin(), clocks.begin() + 7),
            (std::vector<int64_t>{s.time_of(5), s.time_of(6), s.time_of(7), s.time_of(8), s.time_of(8), s.time_of(10),
                                  s.time_of(11)}));
  EXPECT_LE(s.renderer->pcmPTSArray().size(), 4u);
  const auto blocks = s.played_blocks();
  ASSERT_GE(blocks.size(), 7u);
  EXPECT_EQ(std::vector<int>(blocks.begin(), blocks.begin() + 7), (std::vector<int>{6, 7, 8, 9, 11, 12, 12}));
}

// Sixty chunks waiting at a refill: the ten oldest go, one is played, 49 remain.
TEST(audioQueueRenderer, chunk_queue_is_trimmed_to_fifty) {
  stage s;
  s.feed_n(9);
  s.feed_n(60);
  EXPECT_EQ(s.renderer->pcmQueueSize(), 60);
  s.one_refill();
  EXPECT_EQ(s.renderer->pcmQueueSize(), 49);
  EXPECT_EQ(s.renderer->pcmArray().front()->PTS().value, s.time_of(20));
}

// The controller's rate for a smoothed depth W and the window's smallest depth.
TEST(audioQueueRenderer, play_rate_for_depth) {
  struct rate_case {
    float weighted;
    std::optional<int> window_min;
    float rate;
  };
  const rate_case cases[] = {
      {2, std::nullopt, 1.0f},        {8, 5, 1.07f},  {12, std::nullopt, 1.0666667f}, {0, 0, 0.9533333f},
      {20, 10, 1.2f},                 {60, 40, 1.3f}, {1000, std::nullopt, 1.3f},     {1, std::nullopt, 0.9866667f},
  };
  for (const rate_case& c : cases)
    EXPECT_NEAR(audioQueueRenderer::playRateFor(c.weighted, c.window_min), c.rate, 1e-6) << c.weighted;
}

// On a manual clock, one rate update per 250 ms with the depth held at each
// row's value: the smoothed depth follows the halving rule, the rate rises
// and falls with it and reaches the queue; the window's adjustment starts at
// the sixtieth update.
TEST(audioQueueRenderer, play_rate_follows_the_depth) {
  struct row {
    int64_t depth;
    float weighted;
    float rate;
  };
  const row rows[] = {
      {1, 1.0f, 0.9866667f},       {10, 5.5f, 1.0233333f},       {6, 5.75f, 1.025f},
      {4, 4.875f, 1.0191667f},     {4, 4.4375f, 1.01625f},       {20, 12.21875f, 1.068125f},
      {30, 21.109375f, 1.1273958f}, {0, 10.5546875f, 1.0570313f}, {0, 5.2773438f, 1.0218490f},
      {0, 2.6386719f, 1.0042578f},
  };
  stage s;
  s.feed_n(9);  // the priming steps see a depth of 1
  auto period = [&s](int64_t depth) {
    while (s.renderer->pcmQueueSize() > depth) s.one_refill();
    while (s.renderer->pcmQueueSize() < depth) s.feed();
    s.clock->ms += 250;
    s.one_refill();
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.depth);
    period(r.depth);
    const auto infos = s.events->infos_seen();
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().depth, r.depth);
    EXPECT_EQ(infos.back().min, r.depth);
    EXPECT_EQ(s.renderer->minQueueSize(), r.depth);
    EXPECT_FLOAT_EQ(s.renderer->weighted_min_queue(), r.weighted);
    EXPECT_NEAR(infos.back().rate, r.rate, 1e-6);
    float queue_rate = 0;
    ASSERT_EQ(s.renderer->myData()->queue->get_parameter(platform::audio_queue_parameter::playback_rate, &queue_rate),
              0);
    EXPECT_FLOAT_EQ(queue_rate, infos.back().rate);
  }
  EXPECT_EQ(s.events->infos_seen().size(), std::size(rows));

  // Depth 5 until the window holds 60 updates; its smallest sample is 0.
  float weighted = rows[std::size(rows) - 1].weighted;
  for (size_t n = std::size(rows) + 1; n <= 60; ++n) {
    period(5);
    weighted = 0.5f * 5 + 0.5f * weighted;
    const float rate = s.events->infos_seen().back().rate;
    if (n < 60)
      EXPECT_NEAR(rate, audioQueueRenderer::playRateFor(weighted, std::nullopt), 1e-6) << n;
    else
      EXPECT_NEAR(rate, audioQueueRenderer::playRateFor(weighted, std::nullopt) - 0.02f, 1e-6) << n;
  }
}

// A queue that cannot be made (a format the output does not take) fails
// the set-up at the time-pitch step; the next chunk rebuilds the queue and
// playback starts once eight more chunks came (the count of discarded chunks
// is kept).
TEST(audioQueueRenderer, failed_set_up_is_rebuilt_with_the_next_chunk) {
  pelk_test::log_capture logs(3);
  stage s;
  const auto good = s.format;
  s.format = audioDecoder::pcmFormat(48000, 9);
  s.feed();
  ASSERT_NE(s.renderer->myData(), nullptr);
  EXPECT_TRUE(s.renderer->myData()->failed);
  EXPECT_EQ(s.renderer->myData()->queue, nullptr);
  EXPECT_EQ(logs.count("AudioQueueNewOutput"), 1u);
  EXPECT_EQ(logs.count("set kAudioQueueProperty_EnableTimePitch"), 1u);
  s.format = good;
  s.feed_n(7);
  EXPECT_EQ(logs.count("Audio queue failed, trying to recover"), 1u);
  EXPECT_FALSE(s.renderer->myData()->failed);
  EXPECT_FALSE(s.renderer->myData()->started);
  s.feed();
  EXPECT_TRUE(s.renderer->myData()->started);
  s.one_refill();
  EXPECT_EQ(s.events->clock_times(), std::vector<int64_t>{s.time_of(5)});
}

// Decoder, renderer and sink together: the sink plays ffmpeg's decode of
// each sample from the sixth chunk on, then the last chunk once more, with
// nothing but silence before and after.
TEST(audioQueueRenderer, sink_plays_ffmpegs_decode) {
  for (const codec_case& c : kCodecs) {
    SCOPED_TRACE(c.name);
    stage s(c.name);
    auto rec = std::make_shared<recording_delegate>();
    rec->next = s.renderer;
    auto decoder = make_decoder(c, rec);
    for (const auto& f : sample_frames(c, kStart)) decoder->decode(f);
    ASSERT_GT(rec->chunks.size(), 10u);
    if (c.codec != 5) {
      EXPECT_TRUE(rec->all_pcm() == platform_test::read_sample(std::string(c.file) + ".s16"));
    }
    s.device->advance_seconds(0.7);
    const std::vector<int16_t> wav = s.played();

    bytes expected_bytes;
    for (size_t i = 5; i < rec->chunks.size(); ++i)
      expected_bytes.insert(expected_bytes.end(), rec->chunks[i].pcm.begin(), rec->chunks[i].pcm.end());
    expected_bytes.insert(expected_bytes.end(), rec->chunks.back().pcm.begin(), rec->chunks.back().pcm.end());
    std::vector<int16_t> expected(expected_bytes.size() / 2);
    std::memcpy(expected.data(), expected_bytes.data(), expected.size() * 2);

    auto start = std::search(wav.begin(), wav.end(), expected.begin(), expected.begin() + 256);
    ASSERT_NE(start, wav.end());
    ASSERT_GE(wav.end() - start, static_cast<long>(expected.size()));
    EXPECT_TRUE(std::all_of(wav.begin(), start, [](int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), start));
    EXPECT_TRUE(std::all_of(start + static_cast<long>(expected.size()), wav.end(), [](int16_t v) { return v == 0; }));
    EXPECT_GT(wav.end() - start, static_cast<long>(expected.size()));  // silence after the replay
  }
}

// A chunk longer than a queue buffer (an AAC frame decoding to twice the
// samples its format announced) is played in buffer-sized pieces, each at its
// own time: nothing of it is lost.
TEST(audioQueueRenderer, chunk_longer_than_a_buffer_is_played_in_pieces) {
  stage s("pieces");
  s.feed_n(9);
  std::vector<int16_t> pcm(kFrames * 2 * 2, 100);
  std::fill(pcm.begin() + kFrames * 2, pcm.end(), 101);
  s.renderer->render(platform::shared_data::copy(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2),
                     s.format, media_time::make(kStart, 90000), kFrames);
  const auto waiting = s.renderer->pcmArray();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0]->PTS().value, kStart);
  EXPECT_EQ(waiting[1]->PTS().value, kStart + kChunkTicks);
  s.play_until_refills(9);
  const auto blocks = s.played_blocks();
  ASSERT_GE(blocks.size(), 6u);
  EXPECT_EQ(std::vector<int>(blocks.begin(), blocks.begin() + 6), (std::vector<int>{6, 7, 8, 9, 100, 101}));
}
