/*
 * Plays PCM buffers that a client enqueues, through an audio_output_device, and gives each buffer
 * back through a callback once the device has begun to play it. enqueue_buffer runs samples
 * through process_locked, optionally stretching them with SoundTouch for playback rate, into
 * output_, which the device drains through pull. Positions are kept in input frames: runs_ gives
 * how many input frames each output frame stands for, pulls_ ties the device's pulls to the input
 * they used, heard_ advances in played, and markers_ hold each buffer's input span. Callbacks and
 * is_running notices run on the queue's own thread. Clients call new_output, allocate_buffer,
 * enqueue_buffer and start; stop drops what is queued, dispose also ends the thread.
 */
#include "platform/audio_queue.h"

// The library reports bad arguments by throwing; ours are checked before
// they reach it (channels 1 to 8, a positive rate), and this build has no
// exceptions.
#define ST_NO_EXCEPTION_HANDLING 1
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/common/logging.h"

namespace platform {

namespace {

// Clamps a mixed or scaled sample to the int16 range, so 30000 + 10000 becomes 32767.
int16_t saturate(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// Set only on the queue's own thread, letting stop and dispose tell whether they were called from
// inside a callback and must not wait for it.
thread_local const audio_queue* t_calling_back = nullptr;  // the queue whose thread this is

}  // namespace

int32_t audio_queue::new_output(const audio_stream_format& format, audio_queue_output_callback callback,
                                void* user_data, std::unique_ptr<audio_queue>& out,
                                std::shared_ptr<audio_output_device> device) {
  out.reset();
  if (!callback) return audio_status::queue_invalid_parameter;
  const uint32_t channels = format.channels_per_frame;
  if (format.format_id != audio_format_id::linear_pcm ||
      !(format.format_flags & audio_format_flag_is_signed_integer) || format.bits_per_channel != 16 ||
      channels == 0 || channels > 8 || format.bytes_per_frame != 2 * channels || !(format.sample_rate >= 1) ||
      format.sample_rate > 384000) {
    return audio_status::format_not_supported;
  }
  // A null device means the process default output device.
  if (!device) device = audio_output_device::default_device();
  std::unique_ptr<audio_queue> q(new audio_queue(format, callback, user_data, std::move(device)));
  // The thread gets a raw pointer; dispose, which runs from the destructor, waits for the thread
  // to finish before the queue is freed.
  q->thread_ = named_thread::start("pelk.audio.aq", [raw = q.get()](named_thread& self) { raw->run(self); });
  if (!q->thread_) return audio_status::unspecified;
  out = std::move(q);
  return audio_status::ok;
}

audio_queue::audio_queue(const audio_stream_format& format, audio_queue_output_callback callback, void* user_data,
                         std::shared_ptr<audio_output_device> device)
    : format_(format), frame_bytes_(format.bytes_per_frame), callback_(callback), user_data_(user_data),
      device_(std::move(device)) {}

audio_queue::~audio_queue() { dispose(true); }

// Linear search; a pointer the queue did not allocate yields null.
audio_queue::owned_buffer* audio_queue::find_locked(const audio_queue_buffer* b) {
  for (auto& o : buffers_) {
    if (o->buffer.get() == b) return o.get();
  }
  return nullptr;
}

int32_t audio_queue::allocate_buffer(uint32_t capacity, audio_queue_buffer** out) {
  if (!out) return audio_status::queue_invalid_parameter;
  *out = nullptr;
  if (capacity == 0) return audio_status::queue_invalid_parameter;
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  auto o = std::make_unique<owned_buffer>();
  o->bytes.resize(capacity);
  // The buffer points into o->bytes; each owned_buffer is held by a unique_ptr, so that address
  // stays put when buffers_ grows.
  o->buffer = std::make_unique<audio_queue_buffer>(capacity, o->bytes.data());
  *out = o->buffer.get();
  buffers_.push_back(std::move(o));
  return audio_status::ok;
}

int32_t audio_queue::free_buffer(audio_queue_buffer* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  owned_buffer* o = find_locked(buffer);
  if (!o) return audio_status::queue_invalid_buffer;
  // A buffer cannot be freed while it is queued or waiting for its callback.
  if (o->enqueued) return audio_status::queue_buffer_in_queue;
  buffers_.erase(std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& p) { return p.get() == o; }));
  return audio_status::ok;
}

void audio_queue::output_locked(const int16_t* samples, size_t frames, double input) {
  if (frames == 0) return;
  output_.insert(output_.end(), samples, samples + frames * format_.channels_per_frame);
  // Records how many input frames each output frame of this run stands for: 100 frames out made
  // from 150 in gives 1.5.
  runs_.push_back({frames, input / static_cast<double>(frames)});
  input_out_ += input;
}

void audio_queue::receive_stretched_locked(std::vector<int16_t>& out) {
  const uint32_t channels = format_.channels_per_frame;
  for (;;) {
    stretch_out_.resize(4096 * channels);
    // Drains the stretcher in chunks of 4096 frames until it has nothing more to give.
    const unsigned n = stretcher_->receiveSamples(stretch_out_.data(), 4096);
    if (n == 0) break;
    for (size_t i = 0; i < n * channels; ++i)
      out.push_back(saturate(static_cast<int32_t>(std::lrint(stretch_out_[i] * 32768.0f))));
  }
}

void audio_queue::flush_stretcher_locked() {
  if (!stretcher_) return;
  // The library pads what it held with silence to push it out; all of it
  // together stands for the input it held.
  const double held = std::max(0.0, input_ - input_out_);
  stretcher_->flush();
  const uint32_t channels = format_.channels_per_frame;
  std::vector<int16_t> out;
  receive_stretched_locked(out);
  stretcher_.reset();
  if (out.empty()) {
    // When flushing yields no audio, that held input is still counted as gone, so heard_ can still
    // reach the ends of the markers it covers.
    input_out_ += held;
    return;
  }
  output_locked(out.data(), out.size() / channels, held);
}

void audio_queue::process_locked(const int16_t* samples, size_t frames) {
  const uint32_t channels = format_.channels_per_frame;
  // Stretching applies only with time-pitch enabled and a rate other than 1; otherwise samples
  // pass straight through at one input frame per output frame.
  const bool stretch = time_pitch_ && rate_ != 1.0f;
  // Back at rate 1: what the stretcher holds comes out before the new audio.
  if (!stretch) flush_stretcher_locked();
  input_ += static_cast<double>(frames);
  if (!stretch) {
    output_locked(samples, frames, static_cast<double>(frames));
    return;
  }
  if (!stretcher_) {
    stretcher_ = std::make_unique<soundtouch::SoundTouch>();
    stretcher_->setSampleRate(static_cast<unsigned>(format_.sample_rate));
    stretcher_->setChannels(channels);
    if (algorithm_ == audio_time_pitch_algorithm::low_quality_zero_latency) {
      // Short sequences: what the stretcher holds before it gives out audio
      // stays well below the few buffers an audio queue keeps in flight.
      stretcher_->setSetting(SETTING_USE_QUICKSEEK, 1);
      stretcher_->setSetting(SETTING_USE_AA_FILTER, 0);
      stretcher_->setSetting(SETTING_SEQUENCE_MS, 20);
      stretcher_->setSetting(SETTING_SEEKWINDOW_MS, 8);
      stretcher_->setSetting(SETTING_OVERLAP_MS, 4);
    }
  }
  // Varispeed changes speed and pitch together; every other algorithm changes tempo only and keeps
  // the pitch.
  if (algorithm_ == audio_time_pitch_algorithm::varispeed) {
    stretcher_->setRate(rate_);
    stretcher_->setTempo(1.0);
  } else {
    stretcher_->setTempo(rate_);
    stretcher_->setRate(1.0);
  }
  stretch_in_.resize(frames * channels);
  // int16 to float in [-1, 1) for the library.
  for (size_t i = 0; i < frames * channels; ++i) stretch_in_[i] = samples[i] / 32768.0f;
  stretcher_->putSamples(stretch_in_.data(), static_cast<unsigned>(frames));
  std::vector<int16_t> out;
  receive_stretched_locked(out);
  // Each frame out stands for `rate` frames in, but never for more than the
  // stretcher was given.
  const size_t n = out.size() / channels;
  // Example: at rate 1.5, 200 frames out stand for 300 frames in, capped at the input still not
  // accounted for.
  output_locked(out.data(), n, std::min(static_cast<double>(n) * rate_, std::max(0.0, input_ - input_out_)));
}

int32_t audio_queue::enqueue_buffer(audio_queue_buffer* buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  owned_buffer* o = find_locked(buffer);
  if (!o) return audio_status::queue_invalid_buffer;
  if (o->enqueued) return audio_status::queue_buffer_in_queue;
  if (buffer->audio_data_byte_size > buffer->audio_data_bytes_capacity) return audio_status::queue_invalid_buffer;
  // A trailing partial frame is ignored: 10 bytes of stereo (4-byte frames) give 2 frames.
  const size_t frames = buffer->audio_data_byte_size / frame_bytes_;
  std::vector<int16_t> samples(frames * format_.channels_per_frame);
  if (frames > 0) std::memcpy(samples.data(), buffer->audio_data, frames * frame_bytes_);
  const double start = input_;
  process_locked(samples.data(), frames);
  o->enqueued = true;
  // The marker spans the buffer's input frames [start, input_); an empty buffer gets start equal
  // to end.
  markers_.push_back({buffer, start, input_});
  return audio_status::ok;
}

int32_t audio_queue::prime(uint32_t frames_to_prepare, uint32_t* frames_prepared) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  // Only reports the frames already waiting in output_; nothing further is processed here.
  const uint64_t ready = output_.size() / format_.channels_per_frame;
  if (frames_prepared) *frames_prepared = static_cast<uint32_t>(std::min<uint64_t>(ready, frames_to_prepare));
  return audio_status::ok;
}

int32_t audio_queue::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (disposed_) return audio_status::queue_disposal_pending;
    if (running_) return audio_status::ok;
  }
  // Attached without the queue lock, because the device calls pull under its own lock and pull
  // then takes the queue lock.
  if (!device_->attach(this, static_cast<uint32_t>(format_.sample_rate), format_.channels_per_frame)) {
    PELK_LOG(3, 0) << "audio_queue::start - the output device does not take " << format_.sample_rate << " Hz "
                   << format_.channels_per_frame << " channels now";
    return audio_status::queue_cannot_start;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  // Each notice makes the queue thread call the is_running listeners once.
  ++pending_notices_;
  wake_.notify_all();
  return audio_status::ok;
}

void audio_queue::drop_output_locked() {
  output_.clear();
  // Every buffer that is queued, or returned but not yet called back, becomes free again; the
  // cleared returned_ ones get no callback.
  for (const auto& m : markers_) find_locked(m.buffer)->enqueued = false;
  for (auto* b : returned_) find_locked(b)->enqueued = false;
  markers_.clear();
  returned_.clear();
  stretcher_.reset();
  runs_.clear();
  // The time line starts again from zero, matching the output_ and runs_ that were just emptied.
  input_ = input_out_ = heard_ = 0;
  pulls_.clear();
}

int32_t audio_queue::stop(bool) {
  bool was_running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (disposed_) return audio_status::ok;
    was_running = running_;
    running_ = false;
  }
  // Detached first so the device no longer pulls while the output is dropped.
  device_->detach(this);
  std::unique_lock<std::mutex> lock(mutex_);
  drop_output_locked();
  if (was_running) {
    ++pending_notices_;
    wake_.notify_all();
  }
  // A callback that is running finishes before stop returns (unless stop is
  // called from it).
  if (t_calling_back != this) settled_.wait(lock, [this] { return !in_callback_; });
  return audio_status::ok;
}

int32_t audio_queue::dispose(bool immediate) {
  stop(immediate);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second dispose, or the destructor after an explicit dispose, stops here.
    if (disposed_) return audio_status::ok;
    disposed_ = true;
    wake_.notify_all();
  }
  if (thread_) {
    thread_->cancel();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Notifying under the lock means the thread cannot check its wait predicate and then miss
      // the cancel.
      wake_.notify_all();
    }
    if (t_calling_back != this) thread_->wait_finished();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // From a callback the buffers stay until the queue is destroyed.
  if (t_calling_back != this) buffers_.clear();
  return audio_status::ok;
}

int32_t audio_queue::set_property(uint32_t id, const void* data, uint32_t size) {
  if (!data) return audio_status::queue_invalid_parameter;
  // Every property is a 32-bit unsigned value; any other size is refused.
  if (size != sizeof(uint32_t)) return audio_status::queue_invalid_property_size;
  uint32_t v;
  std::memcpy(&v, data, sizeof v);
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  switch (id) {
    case audio_queue_property::enable_time_pitch:
      time_pitch_ = v != 0;
      return audio_status::ok;
    case audio_queue_property::time_pitch_algorithm:
      if (v != audio_time_pitch_algorithm::low_quality_zero_latency && v != audio_time_pitch_algorithm::spectral &&
          v != audio_time_pitch_algorithm::time_domain && v != audio_time_pitch_algorithm::varispeed)
        return audio_status::queue_invalid_property;
      // Audio the stretcher still holds comes out under the old algorithm before the new one
      // applies.
      flush_stretcher_locked();
      algorithm_ = v;
      return audio_status::ok;
    default:
      return audio_status::queue_invalid_property;
  }
}

int32_t audio_queue::get_property(uint32_t id, void* data, uint32_t* size) {
  if (!data || !size) return audio_status::queue_invalid_parameter;
  if (*size < sizeof(uint32_t)) return audio_status::queue_invalid_property_size;
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  uint32_t v;
  switch (id) {
    case audio_queue_property::is_running:
      v = running_ ? 1 : 0;
      break;
    case audio_queue_property::enable_time_pitch:
      v = time_pitch_ ? 1 : 0;
      break;
    case audio_queue_property::time_pitch_algorithm:
      v = algorithm_;
      break;
    default:
      return audio_status::queue_invalid_property;
  }
  std::memcpy(data, &v, sizeof v);
  *size = sizeof v;
  return audio_status::ok;
}

int32_t audio_queue::add_property_listener(uint32_t id, audio_queue_property_listener fn, void* user_data) {
  if (!fn) return audio_status::queue_invalid_parameter;
  // Only is_running can be listened to; it is the only property this code notifies about.
  if (id != audio_queue_property::is_running) return audio_status::queue_invalid_property;
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  listeners_.push_back({id, fn, user_data});
  return audio_status::ok;
}

int32_t audio_queue::remove_property_listener(uint32_t id, audio_queue_property_listener fn, void* user_data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  const auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const listener& l) {
    return l.id == id && l.fn == fn && l.user_data == user_data;
  });
  if (it == listeners_.end()) return audio_status::queue_invalid_parameter;
  listeners_.erase(it);
  return audio_status::ok;
}

int32_t audio_queue::set_parameter(uint32_t id, float value) {
  if (!std::isfinite(value)) return audio_status::queue_invalid_parameter;
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return audio_status::queue_disposal_pending;
  switch (id) {
    case audio_queue_parameter::playback_rate:
      // Out-of-range values are clamped rather than refused; NaN and infinity were refused above.
      rate_ = std::clamp(value, 0.5f, 2.0f);
      return audio_status::ok;
    case audio_queue_parameter::volume:
      volume_ = std::clamp(value, 0.0f, 1.0f);
      return audio_status::ok;
    default:
      return audio_status::queue_invalid_parameter;
  }
}

int32_t audio_queue::get_parameter(uint32_t id, float* value) {
  if (!value) return audio_status::queue_invalid_parameter;
  std::lock_guard<std::mutex> lock(mutex_);
  if (id == audio_queue_parameter::playback_rate) {
    *value = rate_;
  } else if (id == audio_queue_parameter::volume) {
    *value = volume_;
  } else {
    return audio_status::queue_invalid_parameter;
  }
  return audio_status::ok;
}

size_t audio_queue::pull(int16_t* out, size_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t channels = format_.channels_per_frame;
  // Run dry while the stretcher holds audio: out with it, so the buffers
  // in flight can finish.
  if (output_.size() / channels < frames && running_) flush_stretcher_locked();
  const size_t n = std::min(frames, output_.size() / channels);
  auto it = output_.begin();
  for (size_t i = 0; i < n * channels; ++i, ++it) {
    const int32_t s = volume_ == 1.0f ? *it : static_cast<int32_t>(std::lrint(*it * volume_));
    // Mixed by adding to what the device and other sources left in out, with saturation.
    out[i] = saturate(out[i] + s);
  }
  output_.erase(output_.begin(), it);
  double input = 0;
  // Walks the runs to sum how many input frames the n frames taken out stand for.
  for (size_t left = n; left > 0;) {
    output_run& r = runs_.front();
    const size_t k = std::min(left, r.frames);
    input += static_cast<double>(k) * r.input_per_frame;
    r.frames -= k;
    left -= k;
    if (r.frames == 0) runs_.pop_front();
  }
  // Recorded even when n is 0, so the silence the device plays for this queue keeps pulls_ aligned
  // with played.
  if (frames > 0) pulls_.push_back({frames, n, input});
  return n;
}

void audio_queue::played(size_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The queue's time line moves with the frames heard, each standing for
  // the input frames it was made of, so a buffer comes back once the device
  // has begun to play it: what it reports then is what is being heard.
  while (frames > 0 && !pulls_.empty()) {
    pull_record& p = pulls_.front();
    const size_t k = std::min(frames, p.left);
    const size_t audio = std::min(k, p.audio);
    if (audio > 0) {
      // Silence in a pull moves nothing; audio frames move heard_ in proportion. A pull of 300
      // audio frames for 450 input, played 200, adds 300 to heard_.
      const double input = p.input * static_cast<double>(audio) / static_cast<double>(p.audio);
      heard_ += input;
      p.input -= input;
      p.audio -= audio;
    }
    p.left -= k;
    frames -= k;
    if (p.left == 0) pulls_.pop_front();
  }
  bool due = false;
  auto begun = [this](const marker& m) {
    // A buffer with audio counts as begun once heard_ is past its start; an empty one once heard_
    // reaches its end. The 1e-6 absorbs rounding in the accumulated doubles.
    return m.end - m.start < 1e-6 ? m.end <= heard_ + 1e-6 : m.start + 1e-6 < heard_;
  };
  while (!markers_.empty() && begun(markers_.front())) {
    audio_queue_buffer* b = markers_.front().buffer;
    markers_.pop_front();
    find_locked(b)->enqueued = false;
    returned_.push_back(b);
    due = true;
  }
  if (due) wake_.notify_all();
}

bool audio_queue::idle_locked() const { return returned_.empty() && pending_notices_ == 0 && !in_callback_; }

void audio_queue::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits for returned buffers and notices to be handled, for at most one second.
  settled_.wait_for(lock, std::chrono::seconds(1), [this] { return idle_locked(); });
}

void audio_queue::run(named_thread& self) {
  t_calling_back = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return self.is_cancelled() || !returned_.empty() || pending_notices_ > 0; });
    if (self.is_cancelled()) break;
    in_callback_ = true;
    // Returned buffers go before is_running notices; each pass handles exactly one item.
    if (!returned_.empty()) {
      audio_queue_buffer* b = returned_.front();
      returned_.pop_front();
      lock.unlock();
      // Runs without the lock, so the callback can enqueue the buffer again or call other queue
      // methods.
      callback_(user_data_, this, b);
      lock.lock();
    } else {
      --pending_notices_;
      // Listeners are copied so a listener may add or remove listeners while the list is being
      // called.
      const std::vector<listener> listeners = listeners_;
      lock.unlock();
      for (const auto& l : listeners) l.fn(l.user_data, this, l.id);
      lock.lock();
    }
    // Cleared and announced on settled_, which stop and settle wait on.
    in_callback_ = false;
    settled_.notify_all();
  }
  t_calling_back = nullptr;
}

}  // namespace platform
