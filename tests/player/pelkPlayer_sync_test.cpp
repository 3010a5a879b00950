// Pictures in step with the sound: the player plays ffmpeg's bars-and-tone
// sample (in two muxings) from the test broadcaster into a virtual audio
// sink whose clock the test moves by hand in step with real time (the
// network runs in real time).
// For each picture shown, the offset between its presentation time and the
// time of the audio the sink is playing at that moment is taken; p50 and p99
// are printed with the parts they are made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_virtual_device.h"
#include "platform/main_queue.h"
#include "platform/view_image_view.h"
#include "player/pelkPlayer.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using namespace std::chrono_literals;

struct clock_report {
  int64_t device_ticks;  // the sink's clock at the report, 90 kHz
  int64_t audio_ticks;   // the reported audio time
  int64_t clock_ticks;   // the picture view's clock then (0 without one)
};

// What the audio output chose at a play-rate update: the rate, and the
// smallest depth of its queue (in chunks) since the last update.
struct rate_report {
  int64_t smallest;
  float rate;
};

// A player that also keeps every clock report of its audio output and its
// play-rate updates.
class probed_player : public pelkPlayer {
 public:
  probed_player(const platform::view_rect& frame, std::shared_ptr<const platform::media_clock> device)
      : pelkPlayer(frame), device_(std::move(device)) {}
  void onClockUpdate(platform::media_time time) override {
    {
      auto renderer = videoRenderer();
      auto clock = renderer ? renderer->controlTimebase() : nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back({device_->time().convert_scale(90000).value, time.convert_scale(90000).value,
                          clock ? clock->time_with_scale(90000).value : 0});
    }
    pelkPlayer::onClockUpdate(time);
  }
  void onAudioRendereringInfo(int64_t queue, int64_t min, int64_t max, float rate) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rates_.push_back({min, rate});
    }
    pelkPlayer::onAudioRendereringInfo(queue, min, max, rate);
  }
  std::vector<clock_report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<rate_report> rates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rates_;
  }

 private:
  std::shared_ptr<const platform::media_clock> device_;
  std::mutex mutex_;
  std::vector<clock_report> reports_;
  std::vector<rate_report> rates_;
};

// The picture view's history clock: the sink's clock, noting at each read
// (one per image shown) what the picture view's own clock read then.
class show_probe : public platform::media_clock {
 public:
  show_probe(std::shared_ptr<const platform::media_clock> device, std::weak_ptr<UIImageViewRenderer> view)
      : device_(std::move(device)), view_(std::move(view)) {}
  platform::media_time time() const override {
    auto view = view_.lock();
    auto clock = view ? view->controlTimebase() : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    view_clock_.push_back(clock ? clock->time_with_scale(90000).value : INT64_MIN);
    return device_->time();
  }
  std::vector<int64_t> view_clock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_clock_;
  }

 private:
  std::shared_ptr<const platform::media_clock> device_;
  std::weak_ptr<UIImageViewRenderer> view_;
  mutable std::mutex mutex_;
  mutable std::vector<int64_t> view_clock_;
};

// The usual step of the audio time from one clock report to the next: one
// chunk (the median of the steps that move it on); 0 while none has.
int64_t one_chunk(const std::vector<clock_report>& reports) {
  std::vector<int64_t> steps;
  for (size_t i = 1; i < reports.size(); ++i)
    if (reports[i].audio_ticks > reports[i - 1].audio_ticks) steps.push_back(reports[i].audio_ticks - reports[i - 1].audio_ticks);
  if (steps.empty()) return 0;
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  return steps[steps.size() / 2];
}

// For each picture shown since the history clock was set (the last
// view_clock.size() of `shown`), its offset from the audio heard when it was
// shown, and the two parts of that offset.
struct picture_offsets {
  std::vector<double> offsets_ms, view_lead_ms, clock_lag_ms;
};

// The sink reports each buffer as its first frame is played, so from one
// report to the next it plays the buffer reported first: audio time moves
// from that buffer's time to the next one's. Spans around a replay or
// silence (no step of one chunk) are left out, as are pictures shown before
// the sound started or after the last report.
picture_offsets measure(const std::vector<clock_report>& reports, int64_t chunk,
                        const std::vector<platform::image_view::shown>& shown, const std::vector<int64_t>& view_clock) {
  picture_offsets out;
  if (chunk <= 0 || view_clock.size() > shown.size()) return out;
  const size_t first_probed = shown.size() - view_clock.size();
  for (size_t i = first_probed; i < shown.size(); ++i) {
    const auto& s = shown[i];
    if (!s.image || !s.pts.is_valid()) continue;
    const int64_t at = s.shown_at.convert_scale(90000).value;
    auto it = std::upper_bound(reports.begin(), reports.end(), at,
                               [](int64_t t, const clock_report& r) { return t < r.device_ticks; });
    if (it == reports.begin() || it == reports.end()) continue;  // before the sound started, or after it ended
    const auto& prev = *(it - 1);
    const auto& next = *it;
    if (next.audio_ticks - prev.audio_ticks != chunk) continue;
    const double heard = prev.audio_ticks + static_cast<double>(chunk) * (at - prev.device_ticks) /
                                                 static_cast<double>(next.device_ticks - prev.device_ticks);
    const int64_t pts = s.pts.convert_scale(90000).value;
    const int64_t clock = view_clock[i - first_probed];
    out.offsets_ms.push_back(std::abs(pts - heard) / 90.0);
    out.view_lead_ms.push_back((pts - clock) / 90.0);
    out.clock_lag_ms.push_back((heard - clock) / 90.0);
  }
  return out;
}

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * p / 100)];
}

std::vector<unsigned char> read_sample(const std::string& name) {
  std::ifstream in(std::string(PELK_TEST_DATA_DIR) + "/player/" + name + ".ts", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same bars and tone, muxed two ways: audio gathered into PES of 16 AAC
// frames (341 ms, ffmpeg's default), and one AAC frame a PES (21 ms), as
// live encoders send it. The demuxer hands audio on a PES at a time.
class pelkPlayerSync : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(pelkPlayerSync, PicturesFollowTheAudioClock) {
  auto device = std::make_shared<platform::audio_virtual_device>(platform::audio_virtual_device::clock_mode::manual,
                                                                 std::string(), 10);
  platform::audio_output_device::set_default_device(device);
  broadcaster_config config;
  config.ts = read_sample(GetParam());
  ASSERT_FALSE(config.ts.empty());
  // The stream arrives at its own pace, as from a live encoder (its PCRs
  // pace the packets): fed faster, the audio would pile up and the play rate
  // rise, and the pictures' clock, at rate 1, drift from the sound.
  config.packet_rate = 14;
  config.pace_by_pcr = true;
  // Looped, so that a play that goes on past the sample's 4 s (a late start,
  // pictures lost while the machine stalled) still has pictures to measure;
  // an idle machine measures enough in the first pass, and pictures
  // measured across the seam keep their offsets.
  config.loop = true;
  broadcaster server(config);
  ASSERT_TRUE(server.start());

  auto player = std::make_shared<probed_player>(platform::view_rect{0, 0, 192, 108}, device->clock());
  player->connect("pelk://127.0.0.1:" + std::to_string(server.port()) + "/chan?kbps=300", std::string("viewer"),
                  std::nullopt, std::nullopt, 300);
  auto& main = platform::main_queue::get();
  ASSERT_TRUE(main.run_until([&] { return player->videoRenderer() != nullptr; }, 20s));
  auto probe = std::make_shared<show_probe>(device->clock(), player->videoRenderer());
  player->videoRenderer()->set_history_clock(probe);

  // The sink plays 1 ms at a time, in step with real time: a real device's
  // clock moves smoothly, frame by frame, so steps as long as the sink's
  // 10 ms period would make every picture wait for the next step.
  // It plays until more than kPictures pictures are measured, not for a
  // fixed time: a loaded machine connects and starts later, and a fixed span
  // of play measured too few of them. The count is taken on this thread
  // between runs of the main queue, which is where pictures are shown. Only
  // a player that shows no pictures or plays no sound plays on for a
  // minute, and then fails below.
  constexpr size_t kPictures = 40;
  const auto measured = [&] {
    const auto reports = player->reports();
    return measure(reports, one_chunk(reports), player->videoRenderer()->history(), probe->view_clock())
        .offsets_ms.size();
  };
  const auto start = std::chrono::steady_clock::now();
  for (int step = 1; std::chrono::steady_clock::now() < start + 60s; ++step) {
    device->advance_frames(48);
    const auto due = start + step * 1ms;
    main.run_until([&] { return std::chrono::steady_clock::now() >= due; }, 2ms);
    main.run_pending();
    if (step % 50 == 0 && measured() > kPictures) break;
  }
  player->disconnect();
  main.run_for(200ms);

  const auto reports = player->reports();
  ASSERT_GT(reports.size(), 20u) << "the audio output reported too little";
  const auto shown = player->videoRenderer()->history();
  const auto view_clock = probe->view_clock();
  ASSERT_LE(view_clock.size(), shown.size());
  const int64_t chunk = one_chunk(reports);
  ASSERT_GT(chunk, 0);
  const auto [offsets_ms, view_lead_ms, clock_lag_ms] = measure(reports, chunk, shown, view_clock);
  ASSERT_GT(offsets_ms.size(), kPictures);
  int corrections = 0, repeats = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    corrections += reports[i].clock_ticks != 0 && std::llabs(reports[i].clock_ticks - reports[i].audio_ticks) > 3000;
    repeats += i > 0 && reports[i].audio_ticks == reports[i - 1].audio_ticks;
  }
  std::vector<double> rates, smallest;
  for (const auto& r : player->rates()) {
    rates.push_back(r.rate);
    smallest.push_back(static_cast<double>(r.smallest));
  }
  const double p50 = percentile(offsets_ms, 50);
  const double p99 = percentile(offsets_ms, 99);
  std::printf("%s: A/V offset over %zu pictures: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", GetParam(),
              offsets_ms.size(), p50, p99, percentile(offsets_ms, 100));
  std::printf("  picture ahead of the view's clock when shown: p1 %.1f, p50 %.1f, p99 %.1f ms\n",
              percentile(view_lead_ms, 1), percentile(view_lead_ms, 50), percentile(view_lead_ms, 99));
  std::printf("  view's clock behind the audio heard: p1 %.1f, p50 %.1f, p99 %.1f ms; %d corrections in %zu reports\n",
              percentile(clock_lag_ms, 1), percentile(clock_lag_ms, 50), percentile(clock_lag_ms, 99), corrections,
              reports.size());
  // Each report that repeats the last time is a replay or silence: the sound
  // stood still while the pictures' clock ran on.
  // A queue that runs nearly dry keeps the play rate below 1: the sound
  // falls behind the pictures' clock until the next pull-back.
  ASSERT_FALSE(rates.empty());
  std::printf("  audio: %d reports of a replay or silence; play rate p1 %.4f, p50 %.4f, p99 %.4f; "
              "queue's smallest depth p50 %.0f chunks\n",
              repeats, percentile(rates, 1), percentile(rates, 50), percentile(rates, 99), percentile(smallest, 50));
  // After each pull-back the clock reads the time of the audio heard; it may
  // then run up to 1/30 s from it before the next one: while the play rate is
  // away from 1, and while the sound stands still (a replay or silence: the
  // clock runs on, pulled back only past 1/30 s, so when the sound resumes it
  // can be up to 1/30 s ahead), and a picture is shown up to 3.5 ms before
  // its time; a loaded machine shows it a little later. A player whose
  // pictures do not follow the sound is off by far more. (The goal, p99
  // within 20 ms, is reported, not asserted.)
  EXPECT_LE(p50, 3000 / 90.0 + 3.5 + 3.0);
  EXPECT_LE(p99, 150.0);
  player.reset();
  main.run_pending();
  platform::audio_output_device::set_default_device(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Samples, pelkPlayerSync, ::testing::Values("play_sample", "play_sample_small_pes"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
