#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_output_device.h"
#include "platform/audio_wav_writer.h"
#include "platform/named_thread.h"

namespace platform {

// An output device without sound hardware, for tests and headless runs: it
// pulls audio a period at a time and plays it frame by frame at the device
// rate, either as a test moves its manual clock (advance_*, on the test's
// thread; the sources' callbacks have run when it returns) or on a thread of
// its own ("pelk.audio.sink") that follows the host clock every millisecond.
// Its clock and the sources' played reports follow the frames played, not
// the period pulled ahead of them. What it plays, silence included, goes to a
// WAV file when a path is given (written under the device lock); on the real
// clock it then also notes when that was heard, in a text file beside it
// (path + ".times"): lines of "host_ns frames", the host clock's time
// (steady clock, ns) at which the first `frames` frames of the WAV had been
// played, one line a period, so that the WAV can be set against what a
// screen showed at the same moments.
class audio_virtual_device : public audio_output_device {
 public:
  enum class clock_mode { manual, real_time };

  explicit audio_virtual_device(clock_mode mode, std::string wav_path = {}, uint32_t period_ms = 10);
  ~audio_virtual_device() override;

  // Manual clock only: moves the clock by `frames` frames at the device rate,
  // playing them (and pulling each period as its first frame is due), with
  // the sources settled after each stretch. Nothing while no source has
  // started (the device has no format).
  void advance_frames(uint64_t frames);
  void advance_seconds(double seconds);

 protected:
  bool open_sink(uint32_t rate, uint32_t channels) override;
  void close_sink() override {}
  void played_audio(const int16_t* samples, size_t frames, uint32_t rate, uint32_t channels) override;

 private:
  const clock_mode mode_;
  const std::string wav_path_;
  const uint32_t period_ms_;
  audio_wav_writer wav_;
  std::FILE* times_ = nullptr;     // the .times file, on the real clock with a WAV
  uint64_t wav_frames_ = 0;        // frames written to the WAV
  uint64_t times_noted_at_ = 0;    // wav_frames_ at the last line of the .times file
  uint32_t wav_rate_ = 0;
  uint32_t wav_channels_ = 0;
  std::shared_ptr<named_thread> thread_;
};

}  // namespace platform
