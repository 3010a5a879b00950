#include "platform/audio_virtual_device.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "core/common/logging.h"

namespace platform {

audio_virtual_device::audio_virtual_device(clock_mode mode, std::string wav_path, uint32_t period_ms)
    : audio_output_device(mode == clock_mode::real_time), mode_(mode), wav_path_(std::move(wav_path)),
      period_ms_(period_ms > 0 ? period_ms : 10) {}

audio_virtual_device::~audio_virtual_device() {
  if (thread_) {
    thread_->cancel();
    thread_->wait_finished();
  }
  shut_down();
  wav_.close();
}

bool audio_virtual_device::open_sink(uint32_t rate, uint32_t channels) {
  if (!wav_path_.empty() && wav_rate_ == 0) {
    // The file holds the first format only; a later one plays unrecorded.
    wav_rate_ = rate;
    wav_channels_ = channels;
    if (!wav_.open(wav_path_, rate, channels)) PELK_LOG(3, 0) << "audio_virtual_device: cannot write " << wav_path_;
  }
  if (mode_ == clock_mode::real_time && !thread_) {
    // One thread for the device's life; it renders while the device is open.
    thread_ = named_thread::start("pelk.audio.sink", [this](named_thread& self) {
      std::vector<int16_t> buffer;
      auto next = std::chrono::steady_clock::now();
      while (!self.is_cancelled()) {
        uint32_t r = 0;
        const size_t frames = render_period(period_ms_, UINT64_MAX, buffer, r);
        if (frames == 0) {
          next = std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms_);
        } else {
          next += std::chrono::nanoseconds(static_cast<int64_t>(frames) * 1000000000 / r);
        }
        std::this_thread::sleep_until(next);
      }
    });
    return thread_ != nullptr;
  }
  return true;
}

void audio_virtual_device::rendered(const int16_t* samples, size_t frames, uint32_t rate, uint32_t channels) {
  if (rate == wav_rate_ && channels == wav_channels_) wav_.write(samples, frames);
}

void audio_virtual_device::advance_frames(uint64_t frames) {
  if (mode_ != clock_mode::manual) return;
  while (frames > 0) {
    uint32_t rate = 0;
    const size_t n = render_period(period_ms_, frames, period_, rate);
    if (n == 0) return;
    settle_sources();
    frames -= n;
  }
}

void audio_virtual_device::advance_seconds(double seconds) {
  const uint32_t rate = sample_rate();
  if (rate == 0 || seconds <= 0) return;
  advance_frames(static_cast<uint64_t>(std::llround(seconds * rate)));
}

}  // namespace platform
