#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  // The device has now played `frames` more frames of what it pulled, in
  // the order pulled (frames the source had no audio for included). Called
  // under the device lock, like pull; a real-time sink calls it right after
  // the pull, a sink on its own clock as that clock moves.
  virtual void played(size_t frames) {}
  // Returns once the source has handled what the last pulls made due (its
  // callbacks ran), or after a bounded wait. Called by a device on a manual
  // clock, without its lock.
  virtual void settle() {}
};

// An audio output: opened at the format of the first source that starts,
// it keeps playing (silence when no source runs) until it is closed or a
// source of another format starts alone. After a failed open the sink is
// left alone for a pause (1 s, doubling with each failure in a row up to
// 16 s; an open that works starts over): sources that start meanwhile are
// refused at once, since a queue that cannot start is rebuilt and started
// again many times a second, and each open of a sound card that is not
// there has the sound library write its complaints. Its clock follows the frames it
// has played. The device lock guards the sources, the format and the period
// in play, the sink lock the opening and closing and the open pause; a sink renders on its own thread, through render() (SDL: pulled
// and played at once) or play() (virtual: a period pulled, then played as
// its clock moves).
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
  // (across format changes), to the frame; between two renders of a sink
  // that hands whole buffers to hardware it moves with the host clock.
  // Outlives the device (it then stands still).
  std::shared_ptr<const media_clock> clock() const { return clock_; }
  // Frames played since the device was made, at the formats of their time.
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
  // audio mixed, silence elsewhere; they count as played at once. Called by
  // the sink on its thread.
  void render(int16_t* out, size_t frames);
  // Plays up to `frames` frames, not beyond the period in play: when that
  // period has been played, the next one of `period_ms` is pulled from the
  // sources first. The clock and the sources move by the frames played,
  // which go to played_audio(). Answers the frames played; 0 while closed.
  size_t play(uint32_t period_ms, uint64_t frames);
  // What play() has just played, under the device lock.
  virtual void played_audio(const int16_t* samples, size_t frames, uint32_t rate, uint32_t channels) {}
  // Calls settle on every source (a manual-clock sink, after render).
  void settle_sources();
  // Closes the sink and empties the source list (for subclasses' destructors).
  void shut_down();
  // The clock the open pause is measured on, in milliseconds: the host's
  // monotonic clock (a test's device moves its own).
  virtual int64_t open_clock_ms() const;

  static constexpr int64_t kFirstOpenPauseMs = 1000;
  static constexpr int64_t kLongestOpenPauseMs = 16000;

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

  void pull_locked(int16_t* out, size_t frames);
  void played_locked(size_t frames);

  std::shared_ptr<clock_state> state_;
  std::shared_ptr<const media_clock> clock_;
  std::mutex sink_mutex_;     // serialises opening and closing the sink; before the device lock
  // Under the sink lock: after a failed open, no open before this time
  // (open_clock_ms); the pause after the next failure.
  std::optional<int64_t> next_open_ms_;
  int64_t open_pause_ms_ = kFirstOpenPauseMs;
  std::mutex settle_mutex_;   // held while sources settle; taken before the device lock
  mutable std::mutex mutex_;  // the device lock
  std::vector<audio_device_source*> sources_;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  bool open_ = false;
  std::vector<int16_t> period_;  // play(): the period pulled
  size_t period_frames_ = 0;
  size_t period_played_ = 0;
};

}  // namespace platform
