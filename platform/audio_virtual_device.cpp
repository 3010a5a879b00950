#include "platform/audio_virtual_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/common/logging.h"

namespace platform {

audio_virtual_device::audio_virtual_device(clock_mode mode, std::string wav_path, uint32_t period_ms)
    : audio_output_device(false), mode_(mode), wav_path_(std::move(wav_path)),
      period_ms_(period_ms > 0 ? period_ms : 10) {}

audio_virtual_device::~audio_virtual_device() {
  if (thread_) {
    thread_->cancel();
    thread_->wait_finished();
  }
  shut_down();
  wav_.close();
  if (times_) std::fclose(times_);
}

bool audio_virtual_device::open_sink(uint32_t rate, uint32_t channels) {
  if (!wav_path_.empty() && wav_rate_ == 0) {
    // The file holds the first format only; a later one plays unrecorded.
    wav_rate_ = rate;
    wav_channels_ = channels;
    if (!wav_.open(wav_path_, rate, channels)) PELK_LOG(3, 0) << "audio_virtual_device: cannot write " << wav_path_;
    if (mode_ == clock_mode::real_time && wav_.is_open()) {
      times_ = std::fopen((wav_path_ + ".times").c_str(), "w");
      if (!times_) PELK_LOG(3, 0) << "audio_virtual_device: cannot write " << wav_path_ << ".times";
    }
  }
  if (mode_ == clock_mode::real_time && !thread_) {
    // One thread for the device's life; it plays while the device is open,
    // each millisecond what the host clock has made due since it opened.
    thread_ = named_thread::start("pelk.audio.sink", [this](named_thread& self) {
      auto since = std::chrono::steady_clock::now();
      uint64_t done = 0;  // frames played since `since`
      uint32_t rate = 0;
      while (!self.is_cancelled()) {
        const auto now = std::chrono::steady_clock::now();
        const uint32_t r = sample_rate();
        if (r != rate) {
          rate = r;
          since = now;
          done = 0;
        }
        const uint64_t due = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count() * static_cast<__int128>(r) /
            1000000000);
        while (done < due) {
          const size_t n = play(period_ms_, due - done);
          if (n == 0) {  // closed: start again from its next opening
            since = now;
            done = 0;
            break;
          }
          done += n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return thread_ != nullptr;
  }
  return true;
}

void audio_virtual_device::played_audio(const int16_t* samples, size_t frames, uint32_t rate, uint32_t channels) {
  if (rate != wav_rate_ || channels != wav_channels_ || !wav_.is_open()) return;
  wav_.write(samples, frames);
  wav_frames_ += frames;
  // The real-time sink plays what the host clock has made due, so these
  // frames are being heard now.
  const uint64_t period = std::max<uint64_t>(1, static_cast<uint64_t>(rate) * period_ms_ / 1000);
  if (times_ && (times_noted_at_ == 0 || wav_frames_ - times_noted_at_ >= period)) {
    std::fprintf(times_, "%lld %llu\n", static_cast<long long>(host_clock::shared()->time().value),
                 static_cast<unsigned long long>(wav_frames_));
    times_noted_at_ = wav_frames_;
  }
}

void audio_virtual_device::advance_frames(uint64_t frames) {
  if (mode_ != clock_mode::manual) return;
  while (frames > 0) {
    const size_t n = play(period_ms_, frames);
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
