#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/moving_nth_element.h"
#include "platform/audio_queue.h"
#include "platform/media_clock.h"
#include "platform/weak_delegate.h"
#include "player/audioDecoder.h"
#include "player/pcmBuffer.h"

// What the audio renderer tells the player. All but a rate report made while
// priming come on the audio queue's thread, each only when answered.
class audioRendererDelegate : public platform::responder {
 public:
  // The time of the buffer that has just finished playing (for a replay or
  // silence buffer, that of the last audio buffer).
  virtual void onClockUpdate(platform::media_time time) = 0;
  virtual void onRenderedAudioFrame() = 0;
  virtual void onRenderedSilence() = 0;
  // At every rate update: chunk-queue depth, its smallest and largest since
  // the last update, and the play rate set.
  virtual void onAudioRendereringInfo(int64_t depth, int64_t min, int64_t max, float rate) = 0;
  virtual void onPause() = 0;   // the fourth silence refill in a row
  virtual void onResume() = 0;  // the fourth audio refill in a row after a pause
};

class audioQueueRenderer;

// The state of one platform audio queue of the renderer.
struct MyData {
  static constexpr int kBufferCount = 4;

  std::unique_ptr<platform::audio_queue> queue;
  std::array<platform::audio_queue_buffer*, kBufferCount> buffers{};  // owned by the queue
  platform::media_time lastRenderedPTS = platform::media_time::invalid();
  uint32_t primedBufferCount = 0;
  bool started = false;
  std::atomic<bool> failed{false};
  bool stopping = false;  // under lock
  std::mutex lock;        // guards stopping and every enqueue
  audioQueueRenderer* renderer = nullptr;  // not owning: the renderer owns this record
};

// The queue's refill callback: runs the enqueue step for the buffer that came back.
void MyAudioQueueOutputCallback(void* inUserData, platform::audio_queue* inAQ, platform::audio_queue_buffer* inBuffer);
// The buffer's index in the record, or -1.
int MyFindQueueBuffer(MyData* myData, platform::audio_queue_buffer* inBuffer);
// Reads the running property; logs a failed read and does nothing else.
void MyAudioQueueIsRunningCallback(void* inUserData, platform::audio_queue* inAQ, uint32_t inID);

// Plays the decoder's PCM chunks through a platform audio queue of four
// buffers: keeps a short chunk queue (pcmArray), refills each played buffer
// with the oldest chunk, else the last chunk once more, else silence, steers
// the play rate (pitch kept) to hold the chunk queue near two, and reports
// each played buffer's time, starvation and rate figures to its delegate.
// Chunks arrive on the audio reader thread; refills run on the queue's thread.
// Locks: the renderer's recursive lock (a whole refill; set-up and priming),
// then the record's lock (stopping, enqueue); pcmArray has a lock of its own.
// stop and destruct must not be called under the renderer's lock.
// Where this renderer goes its own way, on purpose:
// - a chunk without PCM gets no entry in the time list, only its refill's
//   -1, so that every clock report names the buffer that has just played;
// - once the queue is stopping, a refill enqueues nothing, not even the
//   replay of the last chunk;
// - priming and refills leave alone a buffer that set-up could not make;
// - a chunk longer than a queue buffer is played in buffer-sized pieces,
//   each at its own time;
// - a set-up without time pitch counts as failed (the rate controller would
//   change the pitch), so the next chunk rebuilds the queue;
// - the figures the player reads are atomic: a refill holds the renderer's
//   lock while it calls the player.
class audioQueueRenderer : public audioDecoderDelegate, public std::enable_shared_from_this<audioQueueRenderer> {
 public:
  static constexpr size_t kMaxQueuedChunks = 50;
  static constexpr int64_t kDiscardedChunks = 5;
  static constexpr int kSilenceFrames = 1024;
  static constexpr int kRunsToReport = 4;
  static constexpr int kWindow = 60;
  static constexpr int64_t kRateUpdateMs = 250;
  static constexpr float kMaxRate = 1.3f;

  static std::shared_ptr<audioQueueRenderer> init();
  ~audioQueueRenderer() override;

  // audioDecoderDelegate
  void onDecodedAudioFrame(platform::data_ref pcm, platform::media_time presentationTimeStamp,
                           const platform::audio_stream_format& format, int64_t frames) override;
  void setupWithFormat(const platform::audio_stream_format& format, int64_t samplesPerFrame) override;

  // Accepts one chunk (the audio reader thread).
  void render(platform::data_ref pcm, const platform::audio_stream_format& format, platform::media_time time,
              int64_t frames);
  // The enqueue step for buffer X; answers the last enqueue status (0 when none).
  int32_t MyEnqueueBuffer(platform::audio_queue_buffer* buffer, int bufferIndex, bool from_callback);
  int32_t EnqueueSilence(platform::audio_queue_buffer* buffer, int audioFrames);
  void onClockUpdate(platform::media_time time);
  void stop();
  void destruct();
  int64_t pcmQueueSize() const;

  // The play rate for a smoothed smallest depth, given the window's smallest
  // sample once the window is full.
  static float playRateFor(float weightedMinQueue, std::optional<int> windowMin);

  // The clock of the rate updates (the host clock unless set).
  void setRateClock(std::shared_ptr<const platform::media_clock> clock);

  std::weak_ptr<audioRendererDelegate> delegate() const { return delegate_.get(); }
  void setDelegate(std::weak_ptr<audioRendererDelegate> d) { delegate_.set(std::move(d)); }
  MyData* myData() const { return my_data_.get(); }
  std::deque<pcmBufferRef> pcmArray() const;
  std::deque<int64_t> pcmPTSArray() const;
  int samplingRate() const { return sampling_rate_.load(); }
  float weighted_min_queue() const;
  int64_t minQueueSize() const;
  uint64_t runningMin() const;
  uint64_t runningMax() const;
  std::optional<int64_t> lastCheckPoint() const;  // ms on the rate clock
  int64_t inPCMCounter() const;
  int64_t silencePushedInRow() const;
  int64_t audioPushedInRow() const;
  bool paused() const;
  pcmBufferRef lastKnownPCM() const;

 private:
  audioQueueRenderer();

  bool setupLocked(const platform::audio_stream_format& format, int64_t bufferBytes);
  // The steps of the enqueue step, under the renderer's lock.
  // Reports the buffer that has just played: its time (the last audio
  // buffer's for a replay or silence).
  void reportPlayedBuffer(MyData& d);
  // The chunk-queue depth, folded into the running smallest and largest.
  int64_t noteQueueDepth();
  void updateRate(int64_t depth);
  // Trims pcmArray to kMaxQueuedChunks and takes its oldest chunk, if any.
  pcmBufferRef takeOldestChunk();
  // Plays a chunk with PCM in buffer: the enqueue status, or none when the
  // queue is stopping (the refill then takes the buffer).
  std::optional<int32_t> enqueueAudio(MyData& d, platform::audio_queue_buffer* buffer, const pcmBuffer& chunk);
  // Fills a buffer no chunk filled: the last chunk once more, else silence.
  int32_t refill(MyData& d, platform::audio_queue_buffer* buffer);
  // The run lengths of audio and silence refills, and the resume and pause
  // reports they raise.
  void countAudioRefill();
  void countSilenceRefill();
  // Copies the chunk's PCM into the buffer and enqueues it; the caller holds
  // the record's lock.
  int32_t enqueuePCM(platform::audio_queue_buffer* buffer, const pcmBuffer& chunk);
  // Appends the chunk to pcmArray, cut into pieces a queue buffer holds.
  void appendChunk(const platform::data_ref& pcm, const platform::media_time& time);
  int64_t nowMs() const;

  friend void MyAudioQueueOutputCallback(void*, platform::audio_queue*, platform::audio_queue_buffer*);

  mutable std::recursive_mutex lock_;  // the renderer's own lock
  mutable std::mutex pcm_mutex_;       // guards pcm_array_
  std::deque<pcmBufferRef> pcm_array_;

  // Written by the enqueue step (and the priming steps before the start)
  // under lock_; the figures are atomic so that the player may read them
  // without the lock (a refill holds it while it calls the player).
  std::deque<int64_t> pcm_pts_array_;
  pcmBufferRef last_known_pcm_;
  std::atomic<int64_t> in_pcm_counter_{0};
  std::atomic<uint64_t> running_min_{0x7FFFFFFF};
  std::atomic<uint64_t> running_max_{0};
  std::atomic<int64_t> min_queue_size_{-1};
  std::atomic<float> weighted_min_queue_{-1.0f};
  moving_nth_element<int> depth_window_{kWindow};
  std::optional<int64_t> last_check_point_;
  std::atomic<int64_t> silence_pushed_in_row_{0};
  std::atomic<int64_t> audio_pushed_in_row_{0};
  std::atomic<bool> paused_{false};

  platform::audio_stream_format stream_format_;  // the reader thread; fixed while a queue runs
  std::atomic<int> sampling_rate_{0};
  uint32_t buffer_bytes_ = 0;  // capacity of each queue buffer
  std::unique_ptr<MyData> my_data_;
  std::shared_ptr<const platform::media_clock> rate_clock_;
  platform::weak_delegate<audioRendererDelegate> delegate_;
};
