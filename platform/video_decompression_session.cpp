/*
 * Decodes H.264 or HEVC samples through libavcodec on a thread of the session's own. create opens
 * the decoder with the format's configuration record as extradata, starts the thread and waits
 * until it has recorded its id. decode_frame and wait_for_asynchronous_frames queue jobs under the
 * state's mutex; the thread runs each job unlocked and passes every picture or failure to the
 * callback through deliver. invalidate sets the flag that stops both the thread and delivery.
 */
#include "platform/video_decompression_session.h"

#include <atomic>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/common/logging.h"
#include "platform/video_av_log.h"
#include "platform/named_thread.h"
#include "platform/video_status.h"

namespace platform {

struct video_decompression_session::state {
  struct job {
    bool drain = false;
    video_sample sample;
  };

  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int output_width = 0;
  int output_height = 0;
  // Starts at 90000; each sample with a valid pts replaces it, and it labels the pts of the
  // pictures delivered after that.
  std::atomic<int32_t> timescale{90000};
  output_callback callback;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::condition_variable started;
  std::deque<job> jobs;
  // A waiter's ticket is its drain's number. Jobs run in queue order, so drains_done reaching the
  // ticket means its drain and every earlier job have run.
  uint64_t drains_requested = 0;
  uint64_t drains_done = 0;
  bool invalid = false;
  std::thread::id thread_id;  // set by the thread before it takes any job
  std::shared_ptr<named_thread> thread;

  bool on_session_thread() const { return std::this_thread::get_id() == thread_id; }

  ~state() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }

  bool deliver(int32_t status, video_picture_ptr picture, int64_t pts) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The flag is checked under the lock, but the callback runs without it, so a callback may
      // call decode_frame or invalidate, which take that lock.
      if (invalid) return false;
    }
    callback(status, std::move(picture),
             pts == AV_NOPTS_VALUE ? media_time::invalid() : media_time::make(pts, timescale.load()));
    return true;
  }

  // Hands out every picture the decoder has ready.
  void receive_pictures() {
    for (;;) {
      const int rc = avcodec_receive_frame(context, frame);
      // EAGAIN means the decoder needs more input and EOF that a drain has emptied it; neither is
      // reported.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) {
        deliver(video_status::malfunction, nullptr, AV_NOPTS_VALUE);
        return;
      }
      const int64_t pts = frame->pts;
      if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
        av_frame_unref(frame);
        deliver(video_status::bad_data, nullptr, pts);
        continue;
      }
      AVFrame* owned = av_frame_alloc();
      if (!owned) {
        av_frame_unref(frame);
        deliver(video_status::malfunction, nullptr, pts);
        continue;
      }
      // The picture takes the frame's buffers into its own AVFrame, which leaves frame empty for
      // the next receive.
      av_frame_move_ref(owned, frame);
      deliver(video_status::ok, std::make_shared<video_picture>(owned, output_width, output_height), pts);
    }
  }

  static int64_t packet_time(const media_time& t) { return t.is_valid() ? t.value : AV_NOPTS_VALUE; }

  void decode(const video_sample& s) {
    // libavcodec reads a little past the end of its input, so the bytes go
    // into a padded packet.
    if (av_new_packet(packet, static_cast<int>(s.size)) < 0) {
      deliver(video_status::malfunction, nullptr, packet_time(s.pts));
      return;
    }
    std::memcpy(packet->data, s.data, s.size);
    // dts and duration are converted to the pts scale so that all three packet times share it.
    if (s.pts.is_valid()) timescale.store(s.pts.timescale);
    packet->pts = packet_time(s.pts);
    packet->dts = s.dts.is_valid() ? s.dts.convert_scale(timescale.load()).value : AV_NOPTS_VALUE;
    packet->duration = s.duration.is_valid() ? s.duration.convert_scale(timescale.load()).value : 0;
    int rc = avcodec_send_packet(context, packet);
    // A full decoder refuses input with EAGAIN; taking its pictures out makes room for one retry.
    if (rc == AVERROR(EAGAIN)) {
      receive_pictures();
      rc = avcodec_send_packet(context, packet);
    }
    av_packet_unref(packet);
    if (rc < 0) deliver(video_status::bad_data, nullptr, packet_time(s.pts));
    receive_pictures();
  }

  void drain() {
    avcodec_send_packet(context, nullptr);
    receive_pictures();
    // The flush after the drain resets the decoder so that it accepts packets for the samples that
    // follow.
    avcodec_flush_buffers(context);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    thread_id = std::this_thread::get_id();
    started.notify_all();
    for (;;) {
      wake.wait(lock, [this] { return invalid || !jobs.empty(); });
      if (invalid) return;
      job j = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      if (j.drain) {
        drain();
      } else {
        decode(j.sample);
      }
      // The owner is released before relocking, so the sample's bytes can be freed as soon as it
      // is decoded.
      j.sample.owner.reset();
      lock.lock();
      if (j.drain) {
        ++drains_done;
        drained.notify_all();
      }
    }
  }
};

int32_t video_decompression_session::create(std::shared_ptr<const video_format_description> format, int width,
                                            int height, output_callback callback,
                                            std::shared_ptr<video_decompression_session>& out) {
  out.reset();
  if (!format || !callback) return video_status::parameter_error;
  route_media_library_log();
  const AVCodec* codec =
      avcodec_find_decoder(format->codec() == video_codec_type::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (!codec) return video_status::codec_not_found;
  auto s = std::make_shared<state>();
  s->context = avcodec_alloc_context3(codec);
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  // Each failure returns with out still empty; the state's destructor frees whatever was
  // allocated.
  if (!s->context || !s->packet || !s->frame) return video_status::malfunction;
  const auto& record = format->configuration_record();
  s->context->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!s->context->extradata) return video_status::malfunction;
  std::memcpy(s->context->extradata, record.data(), record.size());
  s->context->extradata_size = static_cast<int>(record.size());
  // Slice threads add no delay; frame threads would hold pictures back.
  s->context->thread_type = FF_THREAD_SLICE;
  s->context->thread_count = 0;
  if (avcodec_open2(s->context, codec, nullptr) < 0) {
    PELK_LOG(3, 0) << "video_decompression_session::create - the decoder does not open";
    return video_status::format_invalid_parameter;
  }
  // Both sizes must be positive, otherwise both become 0, meaning the decoded size.
  s->output_width = width > 0 && height > 0 ? width : 0;
  s->output_height = width > 0 && height > 0 ? height : 0;
  s->callback = std::move(callback);
  // The thread holds the state, so a thread that outlives its session (one
  // invalidated from its own callback) still has what it touches.
  s->thread = named_thread::start("pelk.video.vt", [s](named_thread&) { s->run(); });
  if (!s->thread) return video_status::malfunction;
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    // Waits for the thread to store its id, so on_session_thread answers correctly before any job
    // is queued.
    s->started.wait(lock, [&] { return s->thread_id != std::thread::id(); });
  }
  out.reset(new video_decompression_session(s));
  return video_status::ok;
}

video_decompression_session::video_decompression_session(std::shared_ptr<state> s) : state_(std::move(s)) {}

video_decompression_session::~video_decompression_session() { invalidate(); }

int32_t video_decompression_session::decode_frame(const video_sample& sample) {
  // Sizes near INT32_MAX are refused because av_new_packet takes an int, and the padding is added
  // to the size.
  if (!sample.data || sample.size == 0 || sample.size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
    return video_status::parameter_error;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->invalid) return video_status::invalid_session;
  state_->jobs.push_back({false, sample});
  state_->wake.notify_one();
  return video_status::ok;
}

int32_t video_decompression_session::wait_for_asynchronous_frames() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->invalid) return video_status::invalid_session;
  // A drain queued from the session thread could only run after this call returned, so the call
  // returns at once.
  if (state_->on_session_thread()) return video_status::ok;
  const uint64_t ticket = ++state_->drains_requested;
  state_->jobs.push_back({true, {}});
  state_->wake.notify_one();
  // invalidate also wakes this wait, and the result is then invalid_session.
  state_->drained.wait(lock, [&] { return state_->invalid || state_->drains_done >= ticket; });
  return state_->invalid ? video_status::invalid_session : video_status::ok;
}

void video_decompression_session::invalidate() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->jobs.clear();
    if (state_->invalid) return;
    state_->invalid = true;
    state_->wake.notify_all();
    state_->drained.notify_all();
  }
  // From the session's own thread (a callback) the thread ends when that
  // callback returns; from any other thread wait for it to end.
  if (!state_->on_session_thread()) state_->thread->wait_finished();
}

}  // namespace platform
