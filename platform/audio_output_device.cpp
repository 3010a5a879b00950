/*
 * Mixes every attached source into one sink at a single format and keeps a clock of what has been
 * played. A sink drives it on its own thread through render, or through play for a period pulled
 * ahead and played as its clock moves. Locks are taken sink lock first, then the device lock, then
 * the clock state's lock; the settle lock comes before the device lock. clock_state lives in a
 * shared_ptr, so device_clock keeps working after the device itself is gone.
 */
#include "platform/audio_output_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/audio_virtual_device.h"

namespace platform {

namespace {
std::mutex g_default_mutex;
std::shared_ptr<audio_output_device> g_default;
}  // namespace

class audio_output_device::device_clock : public media_clock {
 public:
  explicit device_clock(std::shared_ptr<clock_state> s) : state_(std::move(s)) {}
  // Time is base_ns plus the current rate's frames turned into nanoseconds, rounded toward zero:
  // 24000 frames at 48000 Hz add 0.5 s.
  media_time time() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int64_t ns = state_->base_ns;
    if (state_->rate > 0)
      ns += rescale_rounded(static_cast<int64_t>(state_->frames_at_rate), 1000000000, state_->rate,
                            time_rounding::toward_zero);
    if (state_->interpolate && state_->last_render_host_ns > 0) {
      // The last render is still being heard: it counts as it plays.
      const int64_t since = host_clock::shared()->time().value - state_->last_render_host_ns;
      // This term is never positive: the part of the last render not yet heard is taken back off.
      // A 10 ms render seen 4 ms ago takes off 6 ms; once 10 ms have passed it takes off nothing.
      ns += std::clamp<int64_t>(since, 0, state_->last_render_ns) - state_->last_render_ns;
    }
    return media_time::make(ns, 1000000000);
  }

 private:
  std::shared_ptr<clock_state> state_;
};

audio_output_device::audio_output_device(bool interpolate_clock) : state_(std::make_shared<clock_state>()) {
  state_->interpolate = interpolate_clock;
  clock_ = std::make_shared<device_clock>(state_);
}

std::shared_ptr<audio_output_device> audio_output_device::default_device() {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  // The first caller creates a real-time virtual device; every later caller receives that same
  // instance until set_default_device replaces it.
  if (!g_default) g_default = std::make_shared<audio_virtual_device>(audio_virtual_device::clock_mode::real_time);
  return g_default;
}

void audio_output_device::set_default_device(std::shared_ptr<audio_output_device> device) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_default = std::move(device);
}

uint32_t audio_output_device::sample_rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

uint32_t audio_output_device::channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

bool audio_output_device::attach(audio_device_source* source, uint32_t rate, uint32_t channels) {
  if (!source || rate == 0 || channels == 0) return false;
  // The sink opens and closes outside the device lock, since its thread
  // renders under that lock and closing waits for that thread.
  std::lock_guard<std::mutex> sink_lock(sink_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Attaching a source a second time changes nothing and reports success.
    if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return true;
    if (open_ && rate == rate_ && channels == channels_) {
      sources_.push_back(source);
      return true;
    }
    // Reopening at another format is only allowed when no source is playing; otherwise the sources
    // already attached would hear the wrong format.
    if (open_ && !sources_.empty()) return false;
  }
  // A failed open is not tried again before its pause has passed (nothing
  // is open then: the failure closed the sink).
  if (next_open_ms_ && open_clock_ms() < *next_open_ms_) return false;
  bool was_open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_open = open_;
    open_ = false;
  }
  // Closed outside the device lock, because close_sink may wait for the sink thread, and that
  // thread renders under the device lock.
  if (was_open) close_sink();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> clock_lock(state_->mutex);
    // Folds the frames played at the old rate into base_ns before the rate changes, so the clock
    // keeps running across the reopen.
    if (state_->rate > 0)
      state_->base_ns += rescale_rounded(static_cast<int64_t>(state_->frames_at_rate), 1000000000, state_->rate,
                                         time_rounding::toward_zero);
    state_->frames_at_rate = 0;
    state_->rate = rate;
    state_->last_render_host_ns = 0;
    rate_ = rate;
    channels_ = channels;
    period_frames_ = period_played_ = 0;  // what was pulled at the old format is not played
  }
  if (!open_sink(rate, channels)) {
    // Pauses run 1000, 2000, 4000, 8000 and then 16000 ms, staying at 16000 for each further
    // failure in a row.
    next_open_ms_ = open_clock_ms() + open_pause_ms_;
    open_pause_ms_ = std::min(open_pause_ms_ * 2, kLongestOpenPauseMs);
    return false;
  }
  next_open_ms_.reset();
  open_pause_ms_ = kFirstOpenPauseMs;
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  sources_.push_back(source);
  return true;
}

void audio_output_device::detach(audio_device_source* source) {
  // Waiting for the settle lock means settle_sources is no longer iterating over this source once
  // detach returns.
  std::lock_guard<std::mutex> settle_lock(settle_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void audio_output_device::render(int16_t* out, size_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  pull_locked(out, frames);
  played_locked(frames);
}

size_t audio_output_device::play(uint32_t period_ms, uint64_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_ || rate_ == 0 || frames == 0) return 0;
  if (period_played_ >= period_frames_) {
    // A period is rate × period_ms / 1000 frames, e.g. 480 frames at 48000 Hz for 10 ms, and is
    // never shorter than one frame.
    period_frames_ = static_cast<size_t>(std::max<uint64_t>(1, static_cast<uint64_t>(rate_) * period_ms / 1000));
    period_played_ = 0;
    period_.resize(period_frames_ * channels_);
    pull_locked(period_.data(), period_frames_);
  }
  // Never plays past the end of the period in play; asked for 1000 frames with 480 left, it plays
  // 480 and the caller calls again.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, period_frames_ - period_played_));
  played_audio(period_.data() + period_played_ * channels_, n, rate_, channels_);
  period_played_ += n;
  played_locked(n);
  return n;
}

void audio_output_device::pull_locked(int16_t* out, size_t frames) {
  // Starts from silence so that each source only has to add its audio in.
  std::memset(out, 0, frames * channels_ * sizeof(int16_t));
  for (auto* s : sources_) s->pull(out, frames);
}

void audio_output_device::played_locked(size_t frames) {
  // The count and the clock move first: a source's played() may wake a
  // callback that reads them, and it must find the frames already counted.
  state_->frames_total.fetch_add(frames);
  {
    std::lock_guard<std::mutex> clock_lock(state_->mutex);
    state_->frames_at_rate += frames;
    if (state_->interpolate) {
      state_->last_render_host_ns = host_clock::shared()->time().value;
      // last_render_ns is how long this render lasts, e.g. 480 frames at 48000 Hz gives 10 ms,
      // which the clock then interpolates across.
      state_->last_render_ns = rate_ > 0 ? static_cast<int64_t>(frames) * 1000000000 / rate_ : 0;
    }
  }
  for (auto* s : sources_) s->played(frames);
}

void audio_output_device::settle_sources() {
  std::lock_guard<std::mutex> settle_lock(settle_mutex_);
  std::vector<audio_device_source*> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources = sources_;
  }
  // detach waits for the settle lock, so every source here lives.
  for (auto* s : sources) s->settle();
}

int64_t audio_output_device::open_clock_ms() const {
  // Milliseconds of the steady clock, which is monotonic, so the open pause cannot be shortened or
  // lengthened by changes to wall time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void audio_output_device::shut_down() {
  std::lock_guard<std::mutex> sink_lock(sink_mutex_);
  bool was_open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_open = open_;
    open_ = false;
    // Sources are dropped under the device lock before the sink closes, so a last render pulls
    // from none of them.
    sources_.clear();
  }
  if (was_open) close_sink();
}

}  // namespace platform
