/*
 * Plays PCM chunks through a platform audio queue with a fixed set of buffers. render sets the
 * queue up on demand, skips the first chunks, appends each chunk to pcm_array_ and primes one
 * buffer per chunk until every buffer is in and the queue starts. From then on the output callback
 * refills each played buffer with the oldest chunk, the last chunk once more, or silence, reports
 * the played time as the clock, and once per rate period sets the playback rate from the smallest
 * queue depth seen. lock_ (recursive) guards renderer state, pcm_mutex_ the chunk deque, and the
 * record's lock the stopping flag around enqueues.
 */
#include "player/audioQueueRenderer.h"

#include <algorithm>
#include <cstring>

#include "core/common/logging.h"

namespace {

// Timescale of the presentation times kept in pcm_pts_array_.
constexpr int32_t kTimescale = 90000;
// Reset value for running_min_, above any real queue depth, so the first depth noted replaces it.
constexpr uint64_t kNoMinimum = 0x7FFFFFFF;

// The record's stopping flag, read under its lock.
bool stopping(MyData& d) {
  std::lock_guard<std::mutex> record_lock(d.lock);
  return d.stopping;
}

}  // namespace

// Buffers the record does not own, or a record without renderer, are ignored; the refill runs
// under lock_ and as a callback, so the played buffer is reported first.
void MyAudioQueueOutputCallback(void* inUserData, platform::audio_queue*, platform::audio_queue_buffer* inBuffer) {
  auto* myData = static_cast<MyData*>(inUserData);
  audioQueueRenderer* renderer = myData->renderer;
  const int index = MyFindQueueBuffer(myData, inBuffer);
  if (!renderer || index < 0) return;
  std::lock_guard<std::recursive_mutex> lock(renderer->lock_);
  renderer->MyEnqueueBuffer(inBuffer, index, true);
}

int MyFindQueueBuffer(MyData* myData, platform::audio_queue_buffer* inBuffer) {
  if (!myData || !inBuffer) return -1;
  for (int i = 0; i < MyData::kBufferCount; ++i)
    if (myData->buffers[i] == inBuffer) return i;
  return -1;
}

// The running value is read but not used; only a failed read is logged.
void MyAudioQueueIsRunningCallback(void*, platform::audio_queue* inAQ, uint32_t) {
  uint32_t running = 0;
  uint32_t size = sizeof running;
  if (!inAQ || inAQ->get_property(platform::audio_queue_property::is_running, &running, &size) != 0)
    PELK_LOG(3, 0) << "get kAudioQueueProperty_IsRunning";
}

// Rate updates use the host clock until setRateClock replaces it.
audioQueueRenderer::audioQueueRenderer() : rate_clock_(platform::host_clock::shared()) {}

audioQueueRenderer::~audioQueueRenderer() {
  destruct();
  depth_window_.reset();
}

std::shared_ptr<audioQueueRenderer> audioQueueRenderer::init() {
  return std::shared_ptr<audioQueueRenderer>(new audioQueueRenderer());
}

void audioQueueRenderer::onDecodedAudioFrame(platform::data_ref pcm, platform::media_time presentationTimeStamp,
                                             const platform::audio_stream_format& format, int64_t frames) {
  render(std::move(pcm), format, presentationTimeStamp, frames);
}

// samplesPerFrame here is the byte size of one decoded frame, as sendSetup gives it, and becomes
// the queue's buffer size.
void audioQueueRenderer::setupWithFormat(const platform::audio_stream_format& format, int64_t samplesPerFrame) {
  // A second set-up replaces the queue (never under the renderer's lock: a
  // stop waits for a refill, which takes it).
  if (my_data_) destruct();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  setupLocked(format, samplesPerFrame);
}

// The record exists before the queue so the callback's user data points at it. Every failure sets
// failed, and the next render stops, destructs and sets up anew. The depth statistics start over
// with each set-up.
bool audioQueueRenderer::setupLocked(const platform::audio_stream_format& format, int64_t bufferBytes) {
  stream_format_ = format;
  auto data = std::make_unique<MyData>();
  data->renderer = this;
  MyData* d = data.get();
  running_min_.store(kNoMinimum);
  running_max_.store(0);
  min_queue_size_.store(-1);
  // A size of 0 or above the 32-bit signed range becomes 0, which makes buffer allocation fail
  // below.
  buffer_bytes_ = bufferBytes > 0 && bufferBytes <= 0x7FFFFFFF ? static_cast<uint32_t>(bufferBytes) : 0;
  my_data_ = std::move(data);

  // The record's lock is held for the whole set-up.
  std::lock_guard<std::mutex> record_lock(d->lock);
  if (platform::audio_queue::new_output(format, MyAudioQueueOutputCallback, d, d->queue) != 0 || !d->queue) {
    PELK_LOG(3, 0) << "AudioQueueNewOutput";
    d->failed = true;
  }
  // Without time pitch the rate controller would change the pitch: the set-up
  // counts as failed, so the next chunk tries again.
  const uint32_t on = 1;
  if (!d->queue || d->queue->set_property(platform::audio_queue_property::enable_time_pitch, &on, sizeof on) != 0) {
    PELK_LOG(3, 0) << "set kAudioQueueProperty_EnableTimePitch";
    d->failed = true;
    return false;
  }
  const uint32_t algorithm = platform::audio_time_pitch_algorithm::low_quality_zero_latency;
  if (d->queue->set_property(platform::audio_queue_property::time_pitch_algorithm, &algorithm, sizeof algorithm) !=
      0) {
    PELK_LOG(3, 0) << "set kAudioQueueProperty_EnableTimePitch";
    d->failed = true;
    return false;
  }
  // Allocation stops at the first failure; MyEnqueueBuffer leaves the missing buffers alone.
  for (int i = 0; i < MyData::kBufferCount; ++i) {
    if (buffer_bytes_ == 0 || d->queue->allocate_buffer(buffer_bytes_, &d->buffers[i]) != 0) {
      d->buffers[i] = nullptr;
      PELK_LOG(3, 0) << "AudioQueueAllocateBuffer";
      d->failed = true;
      break;
    }
  }
  if (d->queue->add_property_listener(platform::audio_queue_property::is_running, MyAudioQueueIsRunningCallback, d) !=
      0) {
    PELK_LOG(3, 0) << "AudioQueueAddPropertyListener";
    d->failed = true;
  }
  // appendChunk uses this rate to time the pieces of a long chunk.
  sampling_rate_.store(static_cast<int>(format.sample_rate));
  return !d->failed;
}

void audioQueueRenderer::render(platform::data_ref pcm, const platform::audio_stream_format& format,
                                platform::media_time time, int64_t frames) {
  // Stop and destruct run before lock_ is taken, as destruct needs.
  if (my_data_ && my_data_->failed) {
    PELK_LOG(3, 0) << "Audio queue failed, trying to recover";
    stop();
    destruct();
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The size is frames × channels × 2 bytes of 16-bit PCM: 1024 frames in stereo give 4096.
  if (!my_data_) setupLocked(format, frames * format.channels_per_frame * 2);
  // The count is not reset by setupLocked, so only the first chunks the renderer ever gets are
  // dropped.
  if (in_pcm_counter_.load() < kDiscardedChunks) {
    ++in_pcm_counter_;
    return;
  }
  appendChunk(pcm, time);

  MyData* d = my_data_.get();
  // Once started, only the output callback takes chunks from pcm_array_.
  if (d->started) return;
  // Before start, each chunk enqueues the next unused buffer, which takes the oldest chunk
  // waiting.
  if (d->primedBufferCount < MyData::kBufferCount) {
    const int index = static_cast<int>(d->primedBufferCount);
    MyEnqueueBuffer(d->buffers[index], index, false);
    ++d->primedBufferCount;
  }
  // Starts once every buffer is in; the prime count is four chunks of frames, clamped to 32 bits.
  if (d->primedBufferCount == MyData::kBufferCount && d->queue && !d->failed) {
    const int64_t prime_frames = std::clamp<int64_t>(frames * 4, 0, 0xFFFFFFFF);
    if (d->queue->prime(static_cast<uint32_t>(prime_frames), nullptr) != 0 || d->queue->start() != 0)
      d->failed = true;
    else
      d->started = true;
  }
}

// A null chunk, an unknown frame size or a chunk that fits one buffer is kept whole.
void audioQueueRenderer::appendChunk(const platform::data_ref& pcm, const platform::media_time& time) {
  const uint32_t frame_bytes = 2 * stream_format_.channels_per_frame;
  std::lock_guard<std::mutex> lock(pcm_mutex_);
  if (!pcm || buffer_bytes_ < frame_bytes || frame_bytes == 0 || pcm->size() <= buffer_bytes_) {
    pcm_array_.push_back(std::make_shared<const pcmBuffer>(pcm, time));
    return;
  }
  // A chunk longer than a queue buffer is played in buffer-sized pieces, each
  // at its own time, so none of it is lost.
  const size_t piece = buffer_bytes_ / frame_bytes * frame_bytes;
  const int rate = sampling_rate_.load();
  for (size_t at = 0; at < pcm->size(); at += piece) {
    const size_t n = std::min(piece, pcm->size() - at);
    platform::media_time t = time;
    if (time.is_valid() && rate > 0)
      t = platform::media_time::make(
          time.value + platform::rescale_rounded(static_cast<int64_t>(at / frame_bytes), time.timescale, rate,
                                                 platform::time_rounding::toward_zero),
          time.timescale);
    pcm_array_.push_back(std::make_shared<const pcmBuffer>(platform::shared_data::copy(pcm->bytes() + at, n), t));
  }
}

// Order per refill: report the buffer just played, update the rate from the current depth, then
// fill with the oldest chunk. A chunk without PCM, or a stop seen in enqueueAudio, falls through
// to refill.
int32_t audioQueueRenderer::MyEnqueueBuffer(platform::audio_queue_buffer* buffer, int, bool from_callback) {
  MyData* d = my_data_.get();
  if (!d || !buffer) return 0;  // a buffer that set-up could not make is left alone
  if (stopping(*d)) return 0;
  if (from_callback) reportPlayedBuffer(*d);
  updateRate(noteQueueDepth());
  const pcmBufferRef chunk = takeOldestChunk();
  if (chunk) {
    last_known_pcm_ = chunk;
    if (chunk->hasPCM()) {
      if (const std::optional<int32_t> status = enqueueAudio(*d, buffer, *chunk)) return *status;
    }
  }
  return refill(*d, buffer);
}

// pcm_pts_array_ records, per enqueued buffer, its time in 90 kHz ticks or -1 for a refill; the
// front is taken as the buffer just played. Silence repeats the last rendered time as the clock,
// and any other negative value reports nothing.
void audioQueueRenderer::reportPlayedBuffer(MyData& d) {
  if (pcm_pts_array_.empty()) return;
  const int64_t v = pcm_pts_array_.front();
  pcm_pts_array_.pop_front();
  platform::media_time played = platform::media_time::invalid();
  if (v >= 0) {
    played = platform::media_time::make(v, kTimescale);
    d.lastRenderedPTS = played;
    delegate_.send("onRenderedAudioFrame", [](audioRendererDelegate& r) { r.onRenderedAudioFrame(); });
  } else if (v == -1) {
    played = d.lastRenderedPTS;
    delegate_.send("onRenderedSilence", [](audioRendererDelegate& r) { r.onRenderedSilence(); });
  }
  if (played.is_valid()) onClockUpdate(played);
}

// Tracks the smallest and largest depth since the last rate update.
int64_t audioQueueRenderer::noteQueueDepth() {
  const int64_t depth = pcmQueueSize();
  const uint64_t q = static_cast<uint64_t>(depth);
  if (q > running_max_.load()) running_max_.store(q);
  if (q < running_min_.load()) running_min_.store(q);
  return depth;
}

// Before taking one chunk the deque is cut to kMaxQueuedChunks by dropping the oldest.
pcmBufferRef audioQueueRenderer::takeOldestChunk() {
  pcmBufferRef chunk;
  std::lock_guard<std::mutex> lock(pcm_mutex_);
  while (pcm_array_.size() > kMaxQueuedChunks) pcm_array_.pop_front();
  if (!pcm_array_.empty()) {
    chunk = pcm_array_.front();
    pcm_array_.pop_front();
  }
  return chunk;
}

// Popping when there are more than four entries keeps this path at five at most. Returns nullopt
// when stopping, so the caller's refill runs.
std::optional<int32_t> audioQueueRenderer::enqueueAudio(MyData& d, platform::audio_queue_buffer* buffer,
                                                        const pcmBuffer& chunk) {
  if (pcm_pts_array_.size() > 4) pcm_pts_array_.pop_front();
  pcm_pts_array_.push_back(chunk.PTS().convert_scale(kTimescale).value);
  std::unique_lock<std::mutex> record_lock(d.lock);
  if (d.stopping) return std::nullopt;
  const int32_t status = enqueuePCM(buffer, chunk);
  if (status != 0) {
    PELK_LOG(3, 0) << "AudioQueueEnqueueBuffer failed err=" << status;
    d.failed = true;
    return status;
  }
  // The record's lock is released before counting, so delegate messages are sent without it.
  record_lock.unlock();
  countAudioRefill();
  return status;
}

// The -1 entry is pushed even when stopping, though nothing is enqueued then.
int32_t audioQueueRenderer::refill(MyData& d, platform::audio_queue_buffer* buffer) {
  pcm_pts_array_.push_back(-1);
  int32_t status = 0;
  bool silence = false;
  {
    std::lock_guard<std::mutex> record_lock(d.lock);
    if (!d.stopping) {
      if (last_known_pcm_) {
        // The last chunk is heard a second time, once.
        status = enqueuePCM(buffer, *last_known_pcm_);
        // Cleared so a second refill in a row goes to silence.
        last_known_pcm_.reset();
      } else {
        status = EnqueueSilence(buffer, kSilenceFrames);
        silence = true;
      }
    }
  }
  // A failing enqueue marks the record failed and the next render rebuilds the queue.
  if (status != 0) {
    d.failed = true;
  } else if (silence) {
    countSilenceRefill();
  }
  return status;
}

// After kRunsToReport audio refills in a row while paused, onResume is sent once; without a
// delegate that answers it, paused_ stays as it is.
void audioQueueRenderer::countAudioRefill() {
  silence_pushed_in_row_.store(0);
  if (++audio_pushed_in_row_ >= kRunsToReport && paused_.load() && delegate_.responds("onResume")) {
    paused_.store(false);
    delegate_.send("onResume", [](audioRendererDelegate& r) { r.onResume(); });
  }
}

// Mirror of countAudioRefill: kRunsToReport silences in a row while playing send onPause once.
void audioQueueRenderer::countSilenceRefill() {
  audio_pushed_in_row_.store(0);
  if (++silence_pushed_in_row_ >= kRunsToReport && !paused_.load() && delegate_.responds("onPause")) {
    paused_.store(true);
    delegate_.send("onPause", [](audioRendererDelegate& r) { r.onPause(); });
  }
}

// The first call only sets the checkpoint; after that the rate changes at most once per
// kRateUpdateMs. The new weighted minimum is half this period's minimum and half the stored one,
// where a stored -1 counts as none. Running min and max restart after each update.
void audioQueueRenderer::updateRate(int64_t depth) {
  const int64_t now = nowMs();
  if (!last_check_point_) last_check_point_ = now;
  if (now - *last_check_point_ < kRateUpdateMs) return;

  const uint64_t smallest = running_min_.load();
  depth_window_.put(static_cast<int>(smallest));
  min_queue_size_.store(static_cast<int64_t>(smallest));
  const float w = weighted_min_queue_.load();
  const float weighted =
      w == -1.0f ? static_cast<float>(smallest) : 0.5f * static_cast<float>(smallest) + 0.5f * w;
  weighted_min_queue_.store(weighted);
  std::optional<int> window_min;
  // The window term is used only once depth_window_ is full.
  if (depth_window_.is_full()) window_min = depth_window_.nth_element(kWindow - 1);
  const float rate = playRateFor(weighted, window_min);

  delegate_.send("onAudioRendereringInfo:min:max:rate:", [&](audioRendererDelegate& r) {
    r.onAudioRendereringInfo(depth, static_cast<int64_t>(smallest), static_cast<int64_t>(running_max_.load()), rate);
  });
  if (my_data_ && my_data_->queue) my_data_->queue->set_parameter(platform::audio_queue_parameter::playback_rate, rate);
  running_min_.store(kNoMinimum);
  running_max_.store(0);
  last_check_point_ = now;
}

// Aims at a minimum depth of 2 chunks, slowing twice as steeply below it. Weighted 0 gives 1 −
// 2/75 ≈ 0.973; weighted 5 gives 1 + 3/150 = 1.02, plus 0.02 for a window minimum of 4, so 1.04,
// then capped at kMaxRate.
float audioQueueRenderer::playRateFor(float weightedMinQueue, std::optional<int> windowMin) {
  const float adjustment = windowMin ? static_cast<float>(*windowMin - 2) / 100.0f : 0.0f;
  float rate = weightedMinQueue < 2.0f ? 1.0f + (weightedMinQueue - 2.0f) / 75.0f
                                       : 1.0f + (weightedMinQueue - 2.0f) / 150.0f;
  rate += adjustment;
  return rate > kMaxRate ? kMaxRate : rate;
}

// A chunk larger than the buffer is cut to its capacity.
int32_t audioQueueRenderer::enqueuePCM(platform::audio_queue_buffer* buffer, const pcmBuffer& chunk) {
  const size_t size = chunk.data() ? chunk.data()->size() : 0;
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, buffer->audio_data_bytes_capacity));
  if (n > 0) std::memcpy(buffer->audio_data, chunk.data()->bytes(), n);
  buffer->audio_data_byte_size = n;
  return my_data_->queue->enqueue_buffer(buffer);
}

// Bytes are frames × bytes per sample × channels, capped at capacity: 1024 frames of 16-bit stereo
// give 4096. A size of 0 or less enqueues nothing and returns 0.
int32_t audioQueueRenderer::EnqueueSilence(platform::audio_queue_buffer* buffer, int audioFrames) {
  MyData* d = my_data_.get();
  if (!d || !d->queue || !buffer) return 0;
  const int64_t wanted = int64_t{audioFrames} * (stream_format_.bits_per_channel / 8) * stream_format_.channels_per_frame;
  const int64_t bytes = std::min<int64_t>(wanted, buffer->audio_data_bytes_capacity);
  if (bytes <= 0) return 0;
  std::memset(buffer->audio_data, 0, static_cast<size_t>(bytes));
  buffer->audio_data_byte_size = static_cast<uint32_t>(bytes);
  return d->queue->enqueue_buffer(buffer);
}

void audioQueueRenderer::onClockUpdate(platform::media_time time) {
  delegate_.send("onClockUpdate:", [&](audioRendererDelegate& r) { r.onClockUpdate(time); });
}

// stopping is set under the record's lock first, so no enqueue starts after it; the queue is then
// stopped at once.
void audioQueueRenderer::stop() {
  MyData* d = my_data_.get();
  if (!d) return;
  {
    std::lock_guard<std::mutex> record_lock(d->lock);
    d->stopping = true;
  }
  if (d->queue) d->queue->stop(true);
}

// The record is released under lock_, so it is not freed while a callback holding lock_ still uses
// it.
void audioQueueRenderer::destruct() {
  if (!my_data_) return;
  stop();
  MyData* d = my_data_.get();
  if (d->queue) {
    for (auto*& b : d->buffers) {
      if (b) d->queue->free_buffer(b);
      b = nullptr;
    }
    d->queue->dispose(true);
    d->queue.reset();
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  my_data_.reset();
}

int64_t audioQueueRenderer::pcmQueueSize() const {
  std::lock_guard<std::mutex> lock(pcm_mutex_);
  return static_cast<int64_t>(pcm_array_.size());
}

void audioQueueRenderer::setRateClock(std::shared_ptr<const platform::media_clock> clock) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A null clock restores the host clock.
  rate_clock_ = clock ? std::move(clock) : platform::host_clock::shared();
}

// Current rate-clock time in milliseconds, truncated.
int64_t audioQueueRenderer::nowMs() const {
  return rate_clock_->time().convert_scale(1000, platform::time_rounding::toward_zero).value;
}

// Returns a copy taken under the lock.
std::deque<pcmBufferRef> audioQueueRenderer::pcmArray() const {
  std::lock_guard<std::mutex> lock(pcm_mutex_);
  return pcm_array_;
}

std::deque<int64_t> audioQueueRenderer::pcmPTSArray() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return pcm_pts_array_;
}

pcmBufferRef audioQueueRenderer::lastKnownPCM() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return last_known_pcm_;
}

std::optional<int64_t> audioQueueRenderer::lastCheckPoint() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return last_check_point_;
}

// The atomic counters are read without lock_.
float audioQueueRenderer::weighted_min_queue() const { return weighted_min_queue_.load(); }
int64_t audioQueueRenderer::minQueueSize() const { return min_queue_size_.load(); }
uint64_t audioQueueRenderer::runningMin() const { return running_min_.load(); }
uint64_t audioQueueRenderer::runningMax() const { return running_max_.load(); }
int64_t audioQueueRenderer::inPCMCounter() const { return in_pcm_counter_.load(); }
int64_t audioQueueRenderer::silencePushedInRow() const { return silence_pushed_in_row_.load(); }
int64_t audioQueueRenderer::audioPushedInRow() const { return audio_pushed_in_row_.load(); }
bool audioQueueRenderer::paused() const { return paused_.load(); }
