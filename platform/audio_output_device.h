#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media_clock.h"

namespace platform {

// What an output device plays from: an audio queue while it runs. pull is
// called on the device's thread under the device's lock and must not call
// back into the device.
class audio_device_source {
 public:
  virtual ~audio_device_source() = default;
  // Mixes (adds, saturating) up to `frames` frames into `out`; answers how
  // many frames of audio it had (the rest stays as it was).
  virtual size_t pull(int16_t* out, size_t frames) = 0;
  // Returns once the source has handled what the last pulls made due (its
  // callbacks ran), or after a bounded wait. Called by a device on a manual
  // clock, without its lock.
  virtual void settle() {}
};

// An audio output: opened at the format of the first source that starts,
// it keeps playing (silence when no source runs) until it is closed or a
// source of another format starts alone. Its clock follows the frames it
// has played. The device lock guards the sources and the format; a sink
// (SDL, virtual) renders through render() on its own thread.
class audio_output_device {
 public:
  virtual ~audio_output_device() = default;

  // The device every new audio queue plays on. A real-time virtual device
  // without a file until an application sets another (the player program
  // sets the SDL device).
  static std::shared_ptr<audio_output_device> default_device();
  static void set_default_device(std::shared_ptr<audio_output_device> device);

  // Adds a source of 16-bit interleaved PCM at `rate` Hz with `channels`.
  // False when another source of a different format is playing, or the sink
  // cannot open.
  bool attach(audio_device_source* source, uint32_t rate, uint32_t channels);
  // Removes the source; once this returns, the device no longer pulls from it.
  void detach(audio_device_source* source);

  // The device's clock: seconds of audio played since the device was made
  // (across format changes), moving between two renders with the host clock
  // on a real-time sink. Outlives the device (it then stands still).
  std::shared_ptr<const media_clock> clock() const { return clock_; }
  // Frames rendered since the device was made, at the formats of their time.
  uint64_t frames_played() const { return state_->frames_total.load(); }
  uint32_t sample_rate() const;
  uint32_t channels() const;

 protected:
  explicit audio_output_device(bool interpolate_clock);

  // Opens the sink at the format (closing it first when open); false on failure.
  virtual bool open_sink(uint32_t rate, uint32_t channels) = 0;
  // Both are called without the device lock (under the sink lock), so a
  // sink may wait for its thread, which renders under the device lock.
  virtual void close_sink() = 0;
  // Fills `out` with `frames` frames at the device's format: the sources'
  // audio mixed, silence elsewhere; advances the clock. Called by the sink
  // on its thread.
  void render(int16_t* out, size_t frames);
  // Renders one period of `period_ms` (at most max_frames frames) into
  // `buffer` and hands it to rendered(); 0 frames while the device is
  // closed. `rate` gets the rate it was rendered at.
  size_t render_period(uint32_t period_ms, uint64_t max_frames, std::vector<int16_t>& buffer, uint32_t& rate);
  // What was just rendered by render_period, under the device lock.
  virtual void rendered(const int16_t* samples, size_t frames, uint32_t rate, uint32_t channels) {}
  // Calls settle on every source (a manual-clock sink, after render).
  void settle_sources();
  // Closes the sink and empties the source list (for subclasses' destructors).
  void shut_down();

 private:
  struct clock_state {
    std::atomic<uint64_t> frames_total{0};
    std::mutex mutex;                // guards the fields below
    int64_t base_ns = 0;             // time played at earlier formats
    uint64_t frames_at_rate = 0;     // frames played at the current rate
    uint32_t rate = 0;
    int64_t last_render_host_ns = 0;
    int64_t last_render_ns = 0;      // length of the last render
    bool interpolate = false;
  };
  class device_clock;

  void render_locked(int16_t* out, size_t frames);

  std::shared_ptr<clock_state> state_;
  std::shared_ptr<const media_clock> clock_;
  std::mutex sink_mutex_;     // serialises opening and closing the sink; before the device lock
  std::mutex settle_mutex_;   // held while sources settle; taken before the device lock
  mutable std::mutex mutex_;  // the device lock
  std::vector<audio_device_source*> sources_;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  bool open_ = false;
};

}  // namespace platform
