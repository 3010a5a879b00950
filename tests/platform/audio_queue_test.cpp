#include "platform/audio_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_virtual_device.h"
#include "platform/sdl_audio_device.h"
#include "tests/platform/media_samples.h"

using namespace platform;

namespace {

using platform_test::read_wav;
using platform_test::temp_wav;

audio_stream_format pcm_format(double rate, uint32_t channels) { return pcm16_format(rate, channels); }

// Feeds a queue from a block of PCM, one buffer of `frames` at each callback,
// and records on which threads the callbacks ran.
struct feeder {
  std::vector<int16_t> pcm;
  uint32_t channels = 2;
  size_t frames = 1024;
  size_t next = 0;  // next sample to send
  std::atomic<int> callbacks{0};
  std::set<std::string> threads;
  std::mutex mutex;

  bool fill(audio_queue* q, audio_queue_buffer* b) {
    const size_t n = std::min(frames * channels, pcm.size() - next);
    if (n == 0) return false;
    std::memcpy(b->audio_data, pcm.data() + next, n * 2);
    b->audio_data_byte_size = static_cast<uint32_t>(n * 2);
    next += n;
    return q->enqueue_buffer(b) == 0;
  }
  static void callback(void* user, audio_queue* q, audio_queue_buffer* b) {
    auto* f = static_cast<feeder*>(user);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lock(f->mutex);
      f->threads.insert(name);
    }
    ++f->callbacks;
    f->fill(q, b);
  }
  // Allocates four buffers, fills them and starts the queue.
  void start(audio_queue& q) {
    for (int i = 0; i < 4; ++i) {
      audio_queue_buffer* b = nullptr;
      ASSERT_EQ(q.allocate_buffer(static_cast<uint32_t>(frames * channels * 2), &b), 0);
      fill(&q, b);
    }
    ASSERT_EQ(q.prime(static_cast<uint32_t>(frames * 4), nullptr), 0);
    ASSERT_EQ(q.start(), 0);
  }
};

std::vector<int16_t> sine(double hz, double rate, size_t frames, uint32_t channels) {
  std::vector<int16_t> out(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<int16_t>(std::lrint(12000 * std::sin(2 * M_PI * hz * i / rate)));
  return out;
}

// Upward zero crossings of the first channel, per second of the span.
double frequency_of(const std::vector<int16_t>& s, uint32_t channels, size_t from, size_t to, double rate) {
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i)
    if (s[(i - 1) * channels] < 0 && s[i * channels] >= 0) ++crossings;
  return crossings * rate / static_cast<double>(to - from);
}

}  // namespace

// At rate 1 the device plays exactly the enqueued PCM, buffer after buffer,
// the buffers come back on the queue's own thread, and the device clock is
// the frames played over the rate.
TEST(audio_queue, plays_enqueued_pcm_exactly_at_rate_one) {
  const std::string wav = temp_wav("rate_one");
  auto device = std::make_shared<audio_virtual_device>(audio_virtual_device::clock_mode::manual, wav);
  const auto bytes = platform_test::read_sample("aac_sample.aac.s16");
  feeder f;
  f.pcm.resize(bytes.size() / 2);
  std::memcpy(f.pcm.data(), bytes.data(), bytes.size());
  std::unique_ptr<audio_queue> q;
  ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &f, q, device), 0);
  uint32_t pitch = 1;
  ASSERT_EQ(q->set_property(audio_queue_property::enable_time_pitch, &pitch, sizeof pitch), 0);
  f.start(*q);
  const size_t total = f.pcm.size() / 2;
  device->advance_frames(total + 4800);  // and 0.1 s of silence after
  EXPECT_EQ(device->frames_played(), total + 4800);
  EXPECT_EQ(device->clock()->time().convert_scale(48000).value, static_cast<int64_t>(total + 4800));
  EXPECT_EQ(f.next, f.pcm.size());
  EXPECT_GE(f.callbacks.load(), static_cast<int>(total / 1024));
  q.reset();
  device.reset();
  uint32_t rate = 0, channels = 0;
  const auto played = read_wav(wav, rate, channels);
  std::filesystem::remove(wav);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(channels, 2u);
  ASSERT_EQ(played.size(), (total + 4800) * 2);
  EXPECT_TRUE(std::equal(f.pcm.begin(), f.pcm.end(), played.begin()));
  EXPECT_TRUE(std::all_of(played.begin() + f.pcm.size(), played.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(f.threads, std::set<std::string>{"pelk.audio.aq"});
}

// A buffer comes back once the device has begun to play it (its first frame
// is heard), not when the device pulls it (a period ahead), and the device
// clock counts the frames played; at a play rate the buffers come back every
// buffer / rate frames of the device.
TEST(audio_queue, buffers_come_back_as_their_first_frame_is_played) {
  struct rate_case {
    float rate;
    size_t spacing;  // device frames between two buffers coming back
  };
  const rate_case kCases[] = {{1.0f, 1000}, {1.25f, 800}, {0.8f, 1250}};
  for (const auto& c : kCases) {
    auto device = std::make_shared<audio_virtual_device>(audio_virtual_device::clock_mode::manual, std::string(), 10);
    feeder f;
    f.channels = 1;
    f.frames = 1000;
    f.pcm = sine(440, 48000, 48000, 1);
    std::vector<uint64_t> back;  // the device's frames played at each callback
    std::mutex mutex;
    struct ctx_t {
      feeder* f;
      audio_output_device* device;
      std::vector<uint64_t>* back;
      std::mutex* mutex;
    } ctx{&f, device.get(), &back, &mutex};
    auto callback = [](void* user, audio_queue* q, audio_queue_buffer* b) {
      auto* c = static_cast<ctx_t*>(user);
      {
        std::lock_guard<std::mutex> lock(*c->mutex);
        c->back->push_back(c->device->frames_played());
      }
      c->f->fill(q, b);
    };
    std::unique_ptr<audio_queue> q;
    ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 1), callback, &ctx, q, device), 0);
    uint32_t pitch = 1;
    ASSERT_EQ(q->set_property(audio_queue_property::enable_time_pitch, &pitch, sizeof pitch), 0);
    ASSERT_EQ(q->set_parameter(audio_queue_parameter::playback_rate, c.rate), 0);
    f.start(*q);
    EXPECT_TRUE(back.empty()) << c.rate;
    device->advance_frames(1);
    EXPECT_EQ(back, std::vector<uint64_t>{1}) << c.rate;
    // The second buffer has been pulled by now, but its first frame comes next.
    device->advance_frames(c.spacing - 1);
    EXPECT_EQ(back.size(), 1u) << c.rate;
    EXPECT_EQ(device->clock()->time().convert_scale(48000).value, static_cast<int64_t>(c.spacing)) << c.rate;
    device->advance_frames(1);
    EXPECT_EQ(back.size(), 2u) << c.rate;
    for (int i = 0; i < 20; ++i) device->advance_frames(c.spacing / 10);
    q->stop(true);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(back.size(), 3u) << c.rate;
    for (size_t i = 1; i < back.size(); ++i)
      EXPECT_NEAR(static_cast<double>(back[i] - back[i - 1]), static_cast<double>(c.spacing), c.spacing / 10.0)
          << c.rate << " buffer " << i;
  }
}

// With time pitch on, a play rate consumes the audio that much faster or
// slower and keeps its pitch (the varispeed algorithm moves the pitch with
// the rate); without time pitch the rate changes nothing.
TEST(audio_queue, play_rate_keeps_pitch) {
  struct rate_case {
    float rate;
    bool time_pitch;
    uint32_t algorithm;
    double consumed_per_second;  // source seconds taken per device second
    double frequency;            // of a 1 kHz source
  };
  const rate_case cases[] = {
      {1.25f, true, audio_time_pitch_algorithm::low_quality_zero_latency, 1.25, 1000},
      {0.8f, true, audio_time_pitch_algorithm::low_quality_zero_latency, 0.8, 1000},
      {1.25f, true, audio_time_pitch_algorithm::varispeed, 1.25, 1250},
      {1.25f, false, audio_time_pitch_algorithm::low_quality_zero_latency, 1.0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.time_pitch ? " time pitch " : " plain ") + std::to_string(c.algorithm));
    const std::string wav = temp_wav("rate");
    auto device = std::make_shared<audio_virtual_device>(audio_virtual_device::clock_mode::manual, wav);
    feeder f;
    f.pcm = sine(1000, 48000, 48000 * 6, 2);
    std::unique_ptr<audio_queue> q;
    ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &f, q, device), 0);
    const uint32_t on = c.time_pitch ? 1 : 0;
    ASSERT_EQ(q->set_property(audio_queue_property::enable_time_pitch, &on, 4), 0);
    ASSERT_EQ(q->set_property(audio_queue_property::time_pitch_algorithm, &c.algorithm, 4), 0);
    ASSERT_EQ(q->set_parameter(audio_queue_parameter::playback_rate, c.rate), 0);
    f.start(*q);
    device->advance_seconds(1.0);
    const size_t at_one = f.next;
    device->advance_seconds(1.0);
    device->advance_seconds(1.0);
    const double consumed = static_cast<double>(f.next - at_one) / 2 / 48000 / 2;
    EXPECT_NEAR(consumed, c.consumed_per_second, 0.03);
    q.reset();
    device.reset();
    uint32_t rate = 0, channels = 0;
    const auto played = read_wav(wav, rate, channels);
    std::filesystem::remove(wav);
    ASSERT_EQ(played.size(), 2u * 48000 * 3);
    EXPECT_NEAR(frequency_of(played, 2, 24000, 96000, 48000), c.frequency, c.frequency * 0.05);
  }
}

// Rate changes while playing, as a depth controller makes them (back to 1
// included), leave no gap in what the device plays, and the source is used
// up at the rates asked.
TEST(audio_queue, rate_changes_leave_no_gap) {
  const std::string wav = temp_wav("rate_changes");
  auto device = std::make_shared<audio_virtual_device>(audio_virtual_device::clock_mode::manual, wav);
  feeder f;
  f.pcm = sine(1000, 48000, 48000 * 4, 2);
  std::unique_ptr<audio_queue> q;
  ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &f, q, device), 0);
  const uint32_t on = 1;
  const uint32_t algorithm = audio_time_pitch_algorithm::low_quality_zero_latency;
  ASSERT_EQ(q->set_property(audio_queue_property::enable_time_pitch, &on, 4), 0);
  ASSERT_EQ(q->set_property(audio_queue_property::time_pitch_algorithm, &algorithm, 4), 0);
  f.start(*q);
  double expected = 0;
  for (float rate : {1.0f, 1.3f, 1.0f, 0.95f}) {
    ASSERT_EQ(q->set_parameter(audio_queue_parameter::playback_rate, rate), 0);
    device->advance_seconds(0.5);
    expected += 0.5 * rate;
  }
  // Taken from the source = played + what the stretcher holds (up to about
  // 0.15 s of input at a rate other than 1).
  const double taken = static_cast<double>(f.next) / 2 / 48000;
  EXPECT_GE(taken, expected - 0.03);
  EXPECT_LE(taken, expected + 0.2);
  q.reset();
  device.reset();
  uint32_t rate = 0, channels = 0;
  const auto played = read_wav(wav, rate, channels);
  std::filesystem::remove(wav);
  ASSERT_EQ(played.size(), 2u * 48000 * 2);
  size_t run = 0, longest = 0;
  for (size_t i = 0; i < played.size() / 2; ++i) {
    run = std::abs(played[i * 2]) < 200 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 48u);  // under a millisecond: no gap anywhere
}

// Starved, the device plays silence and its clock goes on; audio enqueued
// later is heard from then on.
TEST(audio_queue, starvation_plays_silence_and_clock_runs) {
  auto device = std::make_shared<audio_virtual_device>(audio_virtual_device::clock_mode::manual);
  feeder f;
  f.pcm = sine(500, 48000, 4096, 2);
  std::unique_ptr<audio_queue> q;
  ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &f, q, device), 0);
  f.start(*q);
  device->advance_seconds(0.5);
  EXPECT_EQ(f.callbacks.load(), 4);  // all four came back; nothing left to send
  EXPECT_EQ(device->clock()->time().convert_scale(1000).value, 500);
  // The four idle buffers can be filled again.
  audio_queue_buffer* b = nullptr;
  ASSERT_EQ(q->allocate_buffer(4096, &b), 0);
  f.pcm = sine(500, 48000, 1024, 2);
  f.next = 0;
  ASSERT_TRUE(f.fill(q.get(), b));
  device->advance_seconds(0.1);
  EXPECT_EQ(f.callbacks.load(), 5);
  EXPECT_EQ(device->clock()->time().convert_scale(1000).value, 600);
}

// Running-state listeners are told of start and stop on the queue's thread;
// after stop no buffer comes back; bad calls are refused.
TEST(audio_queue, properties_listeners_and_errors) {
  auto device = std::make_shared<audio_virtual_device>(audio_virtual_device::clock_mode::manual);
  feeder f;
  f.pcm = sine(500, 48000, 48000, 2);
  std::unique_ptr<audio_queue> q;
  ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &f, q, device), 0);
  struct seen {
    std::mutex mutex;
    std::vector<uint32_t> running;
  } heard;
  auto listener = [](void* user, audio_queue* queue, uint32_t id) {
    uint32_t v = 0, size = 4;
    ASSERT_EQ(queue->get_property(id, &v, &size), 0);
    auto* h = static_cast<seen*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->running.push_back(v);
  };
  ASSERT_EQ(q->add_property_listener(audio_queue_property::is_running, listener, &heard), 0);
  f.start(*q);
  device->advance_seconds(0.05);
  const int before = f.callbacks.load();
  EXPECT_GT(before, 0);
  ASSERT_EQ(q->stop(true), 0);
  device->advance_seconds(0.5);
  EXPECT_EQ(f.callbacks.load(), before);
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(heard.mutex);
      if (heard.running.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(heard.mutex);
    EXPECT_EQ(heard.running, (std::vector<uint32_t>{1, 0}));
  }

  audio_queue_buffer* b = nullptr;
  ASSERT_EQ(q->allocate_buffer(16, &b), 0);
  audio_queue_buffer foreign(16, b->audio_data);
  const uint32_t one = 1;
  uint32_t v = 0, size = 4;
  b->audio_data_byte_size = 32;
  EXPECT_EQ(q->enqueue_buffer(b), audio_status::queue_invalid_buffer);  // more than its capacity
  EXPECT_EQ(q->enqueue_buffer(&foreign), audio_status::queue_invalid_buffer);
  b->audio_data_byte_size = 16;
  EXPECT_EQ(q->enqueue_buffer(b), 0);
  EXPECT_EQ(q->enqueue_buffer(b), audio_status::queue_buffer_in_queue);
  EXPECT_EQ(q->free_buffer(b), audio_status::queue_buffer_in_queue);
  EXPECT_EQ(q->set_property(audio_queue_property::is_running, &one, 4), audio_status::queue_invalid_property);
  EXPECT_EQ(q->set_property(audio_queue_property::enable_time_pitch, &one, 2),
            audio_status::queue_invalid_property_size);
  EXPECT_EQ(q->get_property(0x12345678, &v, &size), audio_status::queue_invalid_property);
  EXPECT_EQ(q->set_parameter(77, 1.0f), audio_status::queue_invalid_parameter);
  ASSERT_EQ(q->dispose(true), 0);
  EXPECT_EQ(q->start(), audio_status::queue_disposal_pending);
  EXPECT_EQ(q->allocate_buffer(16, &b), audio_status::queue_disposal_pending);

  std::unique_ptr<audio_queue> refused;
  audio_stream_format eight_bit = pcm_format(48000, 2);
  eight_bit.bits_per_channel = 8;
  EXPECT_EQ(audio_queue::new_output(eight_bit, &feeder::callback, &f, refused, device),
            audio_status::format_not_supported);
}

// A device plays one format at a time: a queue of another format starts
// only once the device has no other running queue; the clock goes on
// across the change.
TEST(audio_queue, device_takes_one_format_at_a_time) {
  auto device = std::make_shared<audio_virtual_device>(audio_virtual_device::clock_mode::manual);
  feeder a, b;
  a.pcm = sine(500, 48000, 48000, 2);
  b.pcm = sine(500, 44100, 44100, 1);
  b.channels = 1;
  std::unique_ptr<audio_queue> qa, qb;
  ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &a, qa, device), 0);
  ASSERT_EQ(audio_queue::new_output(pcm_format(44100, 1), &feeder::callback, &b, qb, device), 0);
  a.start(*qa);
  device->advance_seconds(0.25);
  EXPECT_EQ(qb->start(), audio_status::queue_cannot_start);
  qa->stop(true);
  b.start(*qb);
  EXPECT_EQ(device->sample_rate(), 44100u);
  device->advance_seconds(0.25);
  EXPECT_EQ(device->clock()->time().convert_scale(1000).value, 500);
  EXPECT_GT(b.callbacks.load(), 0);
}

// A sink that will not open while `refuse` is set, on an open clock the
// test moves; it notes when each open was tried.
class refusing_device : public audio_output_device {
 public:
  refusing_device() : audio_output_device(false) {}
  ~refusing_device() override { shut_down(); }
  bool refuse = true;
  int64_t now_ms = 0;
  std::vector<int64_t> opens;

 protected:
  bool open_sink(uint32_t, uint32_t) override {
    opens.push_back(now_ms);
    return !refuse;
  }
  void close_sink() override {}
  int64_t open_clock_ms() const override { return now_ms; }
};

// A device that cannot be opened is tried again at a pace that grows to one
// open in 16 s, however often a queue starts on it (a player rebuilds its
// queue about 20 times a second); every start meanwhile is refused at once.
// Once the device opens, the pace starts over from the next failure.
TEST(audio_queue, failed_device_open_is_retried_at_a_bounded_pace) {
  auto device = std::make_shared<refusing_device>();
  feeder f;
  f.pcm = sine(500, 48000, 48000, 2);
  std::unique_ptr<audio_queue> q;
  ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &f, q, device), 0);
  for (; device->now_ms < 60000; device->now_ms += 50) EXPECT_EQ(q->start(), audio_status::queue_cannot_start);
  EXPECT_EQ(device->opens, (std::vector<int64_t>{0, 1000, 3000, 7000, 15000, 31000, 47000}));

  device->refuse = false;
  for (; q->start() != audio_status::ok && device->now_ms < 120000; device->now_ms += 50) {
  }
  EXPECT_EQ(device->opens.back(), 63000);
  q->stop(true);
  q.reset();
  ASSERT_EQ(audio_queue::new_output(pcm_format(44100, 1), &feeder::callback, &f, q, device), 0);
  device->refuse = true;
  device->opens.clear();
  for (const int64_t end = device->now_ms + 4000; device->now_ms < end; device->now_ms += 50)
    EXPECT_EQ(q->start(), audio_status::queue_cannot_start);
  EXPECT_EQ(device->opens, (std::vector<int64_t>{63000, 64000, 66000}));
}

// The real-time devices (the default virtual one, and SDL through its
// dummy driver when no sound hardware is wanted) play on threads of their
// own; their clocks only move forward.
TEST(audio_queue, real_time_devices_play) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  struct device_case {
    const char* what;
    std::shared_ptr<audio_output_device> device;
  };
  const device_case cases[] = {{"default", audio_output_device::default_device()},
                               {"sdl", sdl_audio_device::create()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.device) {
      std::printf("skipped %s: SDL has no audio driver here\n", c.what);
      continue;
    }
    feeder f;
    f.pcm = sine(500, 48000, 48000, 2);
    std::unique_ptr<audio_queue> q;
    ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &f, q,
                                      c.what == std::string("default") ? nullptr : c.device),
              0);
    EXPECT_EQ(q->device(), c.device);
    f.start(*q);
    double last = c.device->clock()->time().seconds();
    bool forward = true;
    for (int i = 0; i < 3000 && f.callbacks.load() < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const double now = c.device->clock()->time().seconds();
      forward = forward && now >= last;
      last = now;
    }
    EXPECT_GE(f.callbacks.load(), 8);
    EXPECT_TRUE(forward);
    EXPECT_GT(last, 0.0);
    q.reset();
  }
}

// A real-time sink with a WAV notes beside it when its frames were heard:
// the frame counts grow and end within the WAV, the host times grow, and the
// frames never run ahead of the host clock since before the sink opened
// (a loaded machine makes the sink late, never early: a note late by any
// amount still holds). A manual-clock sink, whose clock is not the host's,
// notes nothing.
TEST(audio_queue, real_time_sink_notes_when_its_wav_was_heard) {
  for (const auto mode : {audio_virtual_device::clock_mode::real_time, audio_virtual_device::clock_mode::manual}) {
    const bool real_time = mode == audio_virtual_device::clock_mode::real_time;
    SCOPED_TRACE(real_time ? "real time" : "manual");
    const std::string wav = temp_wav(real_time ? "times_real" : "times_manual");
    auto device = std::make_shared<audio_virtual_device>(mode, wav);
    feeder f;
    f.pcm = sine(500, 48000, 48000, 2);
    const long long opened_ns = host_clock::shared()->time().value;  // no frame is due before
    std::unique_ptr<audio_queue> q;
    ASSERT_EQ(audio_queue::new_output(pcm_format(48000, 2), &feeder::callback, &f, q, device), 0);
    f.start(*q);
    if (real_time) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (f.callbacks.load() < 8 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      device->advance_seconds(0.2);
    }
    q.reset();
    device.reset();  // closes both files
    uint32_t rate = 0, channels = 0;
    const auto played = read_wav(wav, rate, channels);
    ASSERT_EQ(rate, 48000u);
    std::ifstream in(wav + ".times");
    std::vector<std::pair<long long, long long>> notes;
    long long ns, frames;
    while (in >> ns >> frames) notes.push_back({ns, frames});
    std::filesystem::remove(wav);
    std::filesystem::remove(wav + ".times");
    if (!real_time) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_GE(notes.size(), 5u);
    EXPECT_LE(notes.back().second, static_cast<long long>(played.size() / channels));
    for (size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(notes[i].second, notes[i - 1].second) << i;
        EXPECT_GT(notes[i].first, notes[i - 1].first) << i;
      }
      // The frames heard by a note took at least their own length of host
      // time since the opening.
      EXPECT_LE(notes[i].second * 1000000000LL, (notes[i].first - opened_ns) * 48000) << i;
    }
  }
}
