#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio_output_device.h"
#include "platform/audio_stream_format.h"
#include "platform/named_thread.h"

namespace soundtouch {
class SoundTouch;
}

namespace platform {

class audio_queue;

// A buffer of an audio queue: the caller fills audio_data and sets
// audio_data_byte_size, then enqueues it; the queue hands it back through the
// output callback once the device has begun to play it.
struct audio_queue_buffer {
  const uint32_t audio_data_bytes_capacity;
  void* const audio_data;
  uint32_t audio_data_byte_size = 0;
  void* user_data = nullptr;

  audio_queue_buffer(uint32_t capacity, void* data) : audio_data_bytes_capacity(capacity), audio_data(data) {}
};

using audio_queue_output_callback = void (*)(void* user_data, audio_queue* queue, audio_queue_buffer* buffer);
using audio_queue_property_listener = void (*)(void* user_data, audio_queue* queue, uint32_t property_id);

namespace audio_queue_property {
constexpr uint32_t is_running = 0x6171726E;            // 'aqrn', uint32 0 or 1, read-only
constexpr uint32_t enable_time_pitch = 0x715F7470;     // 'q_tp', uint32: the play rate keeps the pitch
constexpr uint32_t time_pitch_algorithm = 0x71747061;  // 'qtpa', uint32: one of audio_time_pitch_algorithm
}  // namespace audio_queue_property

namespace audio_time_pitch_algorithm {
constexpr uint32_t low_quality_zero_latency = 0x6C717A6C;  // 'lqzl'
constexpr uint32_t spectral = 0x73706563;                  // 'spec'
constexpr uint32_t time_domain = 0x7469646F;               // 'tido'
constexpr uint32_t varispeed = 0x76737064;                 // 'vspd'
}  // namespace audio_time_pitch_algorithm

namespace audio_queue_parameter {
constexpr uint32_t volume = 1;
constexpr uint32_t playback_rate = 2;  // 0.5 to 2.0; takes effect with time pitch on
}  // namespace audio_queue_parameter

// Plays 16-bit interleaved PCM buffers on an output device (the default one
// unless given), in the order they were enqueued, at a play rate that keeps
// the pitch when time pitch is on (libsoundtouch). A buffer comes back
// through the output callback once the device has begun to play it (its
// first frame is being heard; the queue keeps its own copy of the audio, so
// the buffer may be filled again at once; the time line counts each frame
// played as the input frames it was made of), and property changes through
// listeners, on the queue's own thread
// ("pelk.audio.aq"). The queue lock guards the buffers,
// the processed audio waiting for the device and the settings; the device
// pulls under its own lock, then the queue lock. No callback runs under a
// lock, and none runs after stop or dispose has returned (except from a
// callback itself).
class audio_queue : public audio_device_source {
 public:
  // Linear PCM, signed 16-bit, interleaved, 1 to 8 channels, or
  // format_not_supported.
  static int32_t new_output(const audio_stream_format& format, audio_queue_output_callback callback,
                            void* user_data, std::unique_ptr<audio_queue>& out,
                            std::shared_ptr<audio_output_device> device = nullptr);
  ~audio_queue() override;
  audio_queue(const audio_queue&) = delete;
  audio_queue& operator=(const audio_queue&) = delete;

  int32_t allocate_buffer(uint32_t capacity, audio_queue_buffer** out);
  // Not while the buffer is enqueued.
  int32_t free_buffer(audio_queue_buffer* buffer);
  // The buffer's bytes (whole frames; a partial last frame is not played). An
  // empty buffer comes back once what was enqueued before it has played; any
  // other once its first frame is heard.
  int32_t enqueue_buffer(audio_queue_buffer* buffer);
  // Prepares the enqueued audio for a start; frames_prepared may be null.
  int32_t prime(uint32_t frames_to_prepare, uint32_t* frames_prepared);
  int32_t start();
  // Stops playback at once; enqueued buffers are dropped without callbacks
  // (they may be enqueued again). `immediate` false is taken as true.
  int32_t stop(bool immediate);
  // stop, then frees every buffer; the queue answers queue_disposal_pending
  // to everything afterwards. The destructor disposes.
  int32_t dispose(bool immediate);

  int32_t set_property(uint32_t id, const void* data, uint32_t size);
  int32_t get_property(uint32_t id, void* data, uint32_t* size);
  int32_t add_property_listener(uint32_t id, audio_queue_property_listener listener, void* user_data);
  int32_t remove_property_listener(uint32_t id, audio_queue_property_listener listener, void* user_data);
  int32_t set_parameter(uint32_t id, float value);
  int32_t get_parameter(uint32_t id, float* value);

  const audio_stream_format& format() const { return format_; }
  const std::shared_ptr<audio_output_device>& device() const { return device_; }

  // audio_device_source
  size_t pull(int16_t* out, size_t frames) override;
  void played(size_t frames) override;
  void settle() override;

 private:
  struct owned_buffer {
    std::unique_ptr<audio_queue_buffer> buffer;
    std::vector<uint8_t> bytes;
    bool enqueued = false;
  };
  struct marker {
    audio_queue_buffer* buffer;
    double start;  // input frames enqueued before the buffer: it is being played once more has been heard
    double end;    // input frames enqueued up to the buffer's end
  };
  struct output_run {  // processed frames that stand for the same input frames each
    size_t frames;
    double input_per_frame;
  };
  struct pull_record {  // a device pull not yet played through
    size_t left;    // device frames of it still to be played
    size_t audio;   // of those, frames of our audio still to be played (they come first)
    double input;   // the input frames those stand for
  };
  struct listener {
    uint32_t id;
    audio_queue_property_listener fn;
    void* user_data;
  };

  audio_queue(const audio_stream_format& format, audio_queue_output_callback callback, void* user_data,
              std::shared_ptr<audio_output_device> device);
  owned_buffer* find_locked(const audio_queue_buffer* b);
  // Runs the buffer's frames through the rate stage into the output.
  void process_locked(const int16_t* samples, size_t frames);
  // Appends processed frames that stand for `input` input frames.
  void output_locked(const int16_t* samples, size_t frames, double input);
  // Appends what the stretcher has ready to `out`.
  void receive_stretched_locked(std::vector<int16_t>& out);
  // Lets the stretcher give out all it holds (end of a stretch, or the
  // device ran dry while it held audio).
  void flush_stretcher_locked();
  void drop_output_locked();
  void run(named_thread& self);
  bool idle_locked() const;

  const audio_stream_format format_;
  const size_t frame_bytes_;
  const audio_queue_output_callback callback_;
  void* const user_data_;
  const std::shared_ptr<audio_output_device> device_;

  std::mutex mutex_;  // the queue lock
  std::condition_variable wake_;     // the queue thread: buffers or notices due
  std::condition_variable settled_;  // settle: the thread went idle
  std::vector<std::unique_ptr<owned_buffer>> buffers_;
  std::deque<int16_t> output_;       // processed audio waiting for the device
  std::deque<output_run> runs_;      // output_'s frames, by the input they stand for
  double input_ = 0;                 // input frames enqueued so far
  double input_out_ = 0;             // of those, the frames that processed output stands for
  double heard_ = 0;                 // of those, the frames the device has played
  std::deque<pull_record> pulls_;    // pulls in play, oldest first
  std::deque<marker> markers_;       // enqueued buffers, in order
  std::deque<audio_queue_buffer*> returned_;  // played, callback due
  std::vector<listener> listeners_;
  int pending_notices_ = 0;          // is_running changes not yet told
  bool in_callback_ = false;
  bool running_ = false;
  bool disposed_ = false;
  bool time_pitch_ = false;
  uint32_t algorithm_ = audio_time_pitch_algorithm::spectral;
  float rate_ = 1.0f;
  float volume_ = 1.0f;
  std::unique_ptr<soundtouch::SoundTouch> stretcher_;  // while audio goes through at a rate other than 1
  std::vector<float> stretch_in_;
  std::vector<float> stretch_out_;
  std::shared_ptr<named_thread> thread_;
};

}  // namespace platform
