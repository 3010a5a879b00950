/*
 * Turns the parsers' access units into queued copies and hands them out as frame objects.
 * OnVideoFrame and OnAudioFrame run on the reader thread. Each compares the incoming configuration
 * with the stored one, builds a format dictionary when it changed or none has gone out yet, and
 * sends it to the delegate. It then copies the access unit into a bounded deque, and the entry
 * carries that dictionary. get_video_frame and get_audio_frame pop the oldest entry under the same
 * per-stream mutex and adopt its copy into a frame with 90 kHz times. Frames are handed out only
 * between begin_demuxing and end_demuxing, while a parser handler is set.
 */
#include "client_sdk/media_source_frames.h"

#include <cmath>
#include <cstring>

#include "client_sdk/PelkMediaSourceHandler.h"
#include "client_sdk/pelk_sdk_keys.h"
#include "core/flow/Parser.h"
#include "core/flow/full_parser_factory.h"
#include "core/flow/ts_demuxer.h"
#include "platform/number.h"

using platform::dictionary;
using platform::number;

namespace {
constexpr int32_t kTimescale = 90000;

// Divides 27 MHz ticks by 300 (truncated), so 2700000 ticks, a tenth of a second, becomes 9000. A
// negative value marks an absent time and gives an invalid time.
platform::media_time time_of(int64_t ticks_27mhz) {
  return ticks_27mhz >= 0 ? platform::media_time::make(ticks_27mhz / 300, kTimescale)
                          : platform::media_time::invalid();
}
}  // namespace

media_source_frames::media_source_frames(platform::weak_delegate<PelkMediaSourceDelegate> delegate)
    : delegate_(std::move(delegate)) {}

media_source_frames::~media_source_frames() = default;

// Every listed field must match, including the SPS and PPS bytes. A difference in any one makes
// OnVideoFrame announce a new format.
bool media_source_frames::format_changed(const PARSER_COMMON::H264Config& a, const PARSER_COMMON::H264Config& b) {
  // A NaN frame rate on either side counts as a change (NaN != NaN).
  return a.width != b.width || a.height != b.height || !(a.fps == b.fps) || a.codec != b.codec ||
         a.profile_idc != b.profile_idc || a.pid != b.pid || a.stream_type != b.stream_type || a.sps != b.sps ||
         a.pps != b.pps;
}

bool media_source_frames::format_changed(const PARSER_COMMON::AudioConfig& a, const PARSER_COMMON::AudioConfig& b) {
  // Only pid, codec, channels and sample rate count. A change in samples per frame or in timing
  // alone announces nothing.
  return a.pid != b.pid || a.codec != b.codec || a.channels != b.channels || a.sample_rate != b.sample_rate;
}

int media_source_frames::video_queue_limit(float frame_rate) {
  // Written as !(rate > 0) so that zero, negative and NaN rates all fall back to the default.
  if (!(frame_rate > 0)) return kDefaultVideoQueueLimit;
  // Example: 30 fps gives 2×30+1 = 61 entries, and 59.94 fps gives 120.88, truncated to 120.
  const float limit = 2.0f * frame_rate + 1.0f;
  // Capped at one million so that a huge or infinite rate cannot overflow the int conversion.
  return limit < 1e6f ? static_cast<int>(limit) : 1000000;
}

int media_source_frames::audio_queue_limit(const PARSER_COMMON::AudioConfig& config) {
  float per_second = 0;
  // Frames per second come from sample_rate / samples_per_frame when both are known: 48000/1024 =
  // 46.875, so the limit is 94. Otherwise they come from 1000 / frame_duration: 20 gives 50 per
  // second and a limit of 101.
  if (config.samples_per_frame > 0 && config.sample_rate > 0)
    per_second = static_cast<float>(config.sample_rate) / static_cast<float>(config.samples_per_frame);
  else if (config.frame_duration > 0)
    per_second = static_cast<float>(1000.0 / config.frame_duration);
  if (!(per_second > 0)) return kDefaultAudioQueueLimit;
  const float limit = 2.0f * per_second + 1.0f;
  return limit < 1e6f ? static_cast<int>(limit) : 1000000;
}

// Deep-copies the access unit so that the entry outlives the parser's buffer. The payload owns the
// copy, and av.data is repointed at it.
media_source_frames::queued_frame media_source_frames::make_entry(const PARSER_COMMON::AVData& frame,
                                                                 platform::dictionary_ref format) {
  queued_frame e;
  e.format = std::move(format);
  e.av = frame;
  // At least one byte is allocated, so a zero-size frame still has a non-null payload to hand out.
  e.payload.reset(new uint8_t[frame.size > 0 ? frame.size : 1]);
  if (frame.size > 0 && frame.data != nullptr) std::memcpy(e.payload.get(), frame.data, frame.size);
  // A null source pointer gives an empty payload, and nothing is copied from it.
  if (frame.data == nullptr) e.av.size = 0;
  e.av.data = e.payload.get();
  return e;
}

// Reads video_config_, so OnVideoFrame must store the new config first. Parameter sets are
// refreshed only when the config has them, so a config that lacks one reuses the last copy seen.
platform::dictionary_ref media_source_frames::make_video_format(const PARSER_COMMON::AVData& frame) {
  const auto& c = video_config_;
  if (!c.sps.empty()) sps_ = platform::shared_data::copy(c.sps);
  if (!c.pps.empty()) pps_ = platform::shared_data::copy(c.pps);
  if (!c.vps.empty()) vps_ = platform::shared_data::copy(c.vps);
  dictionary::builder b;
  // Codec 3 also carries a VPS. Codecs 1 and 3 carry SPS, PPS and the frame's NAL length size.
  // Other codecs get only the common fields.
  if (c.codec == 3) b.set(pelkVideoParamVPSKey, vps_);
  if (c.codec == 1 || c.codec == 3) {
    b.set(pelkVideoParamSPSKey, sps_);
    b.set(pelkVideoParamPPSKey, pps_);
    b.set(pelkVideoParamNalUnitSizeKey, number::of_int32(frame.nal_length_size));
  }
  b.set(pelkVideoParamCodecKey, number::of_int32(c.codec));
  b.set(pelkVideoParamFrameRateKey, number::of_float(c.fps));
  b.set(pelkVideoParamWidthKey, number::of_int32(c.width));
  b.set(pelkVideoParamHeightKey, number::of_int32(c.height));
  // The base time is divided by 300 as an unsigned 64-bit value, so the result is never negative.
  b.set(pelkVideoParamTimeBase, number::of_int64(static_cast<int64_t>(static_cast<uint64_t>(c.base_time) / 300)));
  b.set(pelkVideoParamAspectRatioWidthKey, number::of_int64(c.sar_width));
  b.set(pelkVideoParamAspectRatioHeightKey, number::of_int64(c.sar_height));
  return b.build();
}

// A format is announced only while the stream is present and the config is valid, and only if it
// differs from the stored one or no announcement has succeeded yet. video_format_sent_ is set only
// when the send succeeds, so a failed send is retried on the next frame.
void media_source_frames::OnVideoFrame(const PARSER_COMMON::H264Config& config, const PARSER_COMMON::AVData& frame) {
  const bool changed =
      stream_present() && config.valid && (format_changed(video_config_, config) || !video_format_sent_.load());
  platform::dictionary_ref carried;
  if (changed) {
    video_config_ = config;
    video_format_ = make_video_format(frame);
    // carried is the dictionary this frame brings into the queue; it stays null for frames without
    // a new format.
    carried = video_format_;
    if (delegate_.send(PelkMediaSourceDelegate::kOnVideoSettings,
                       [&](PelkMediaSourceDelegate& d) { d.OnVideoSettings(carried); }))
      video_format_sent_.store(true);
  }
  // The limit comes from the incoming config's fps. The dictionary and the delegate call above run
  // before video_mutex_ is taken.
  const int limit = video_queue_limit(config.fps);
  std::lock_guard<std::mutex> lock(video_mutex_);
  ++video_received_;
  video_bytes_ += frame.size;
  // Since every limit is at least 1, a full queue is never empty here. Dropping the oldest entry
  // passes its format along, so the reader still learns it.
  if (static_cast<int>(video_queue_.size()) >= limit) {
    drop_oldest(video_queue_, carried);
    ++video_dropped_;
  }
  // Received and byte counts include frames that are not queued because the stored config is
  // invalid or the stream is absent.
  if (video_config_.valid && stream_present()) video_queue_.push_back(make_entry(frame, std::move(carried)));
}

// Unlike video, the dictionary is built only when the delegate responds to audio settings.
// audio_config_ and audio_format_sent_ are updated on every change even if nothing was sent, so
// each change is tried once.
void media_source_frames::OnAudioFrame(const PARSER_COMMON::AudioConfig& config, const PARSER_COMMON::AVData& frame) {
  const bool changed = stream_present() && config.initialised &&
                       (format_changed(audio_config_, config) || !audio_format_sent_.load());
  platform::dictionary_ref carried;
  if (changed) {
    if (delegate_.responds(PelkMediaSourceDelegate::kOnAudioSettings)) {
      dictionary::builder b;
      b.set(pelkAudioParamCodecKey, number::of_uint32(static_cast<uint32_t>(config.codec)));
      b.set(pelkAudioParamSamplingRateKey, number::of_uint32(static_cast<uint32_t>(config.sample_rate)));
      b.set(pelkAudioParamChannelsKey, number::of_int8(static_cast<int8_t>(config.channels)));
      // last_dts is divided by 300 as a signed value.
      b.set(pelkAudioParamTimeBaseKey, number::of_int64(config.last_dts / 300));
      b.set(pelkAudioParamSamplesPerFrame, number::of_uint32(static_cast<uint32_t>(config.samples_per_frame)));
      audio_format_ = b.build();
      carried = audio_format_;
      delegate_.send(PelkMediaSourceDelegate::kOnAudioSettings,
                     [&](PelkMediaSourceDelegate& d) { d.OnAudioSettings(carried); });
    }
    audio_config_ = config;
    audio_format_sent_.store(true);
  }
  // Only codecs 0, 1, 2 and 5 are counted and queued. Frames of any other codec return here, after
  // any format announcement.
  if (config.codec != 0 && config.codec != 1 && config.codec != 2 && config.codec != 5) return;
  const int limit = audio_queue_limit(config);
  std::lock_guard<std::mutex> lock(audio_mutex_);
  ++audio_received_;
  audio_bytes_ += frame.size;
  if (static_cast<int>(audio_queue_.size()) >= limit) {
    drop_oldest(audio_queue_, carried);
    ++audio_dropped_;
  }
  // Audio is queued whatever the stream presence or initialisation, unlike video.
  audio_queue_.push_back(make_entry(frame, std::move(carried)));
}

// Sends the counts only when the delegate handles them; no lock is held.
void media_source_frames::on_pmt_parse_completed(int32_t video_streams, int32_t audio_streams) {
  if (!delegate_.responds(PelkMediaSourceDelegate::kOnStreamParsed)) return;
  dictionary::builder b;
  b.set(pelkStreamSettingsVideoStreamsKey, number::of_int32(video_streams));
  b.set(pelkStreamSettingsAudioStreamsKey, number::of_int32(audio_streams));
  auto counts = b.build();
  delegate_.send(PelkMediaSourceDelegate::kOnStreamParsed, [&](PelkMediaSourceDelegate& d) { d.OnStreamParsed(counts); });
}

void media_source_frames::on_video_parser(std::shared_ptr<Parser> parser) {
  std::lock_guard<std::mutex> lock(video_mutex_);
  video_parser_ = std::move(parser);
}

// Stored under audio_mutex_ because get_audio_stats reads it from other threads to add the
// parser's drops.
void media_source_frames::on_audio_parser(std::shared_ptr<Parser> parser) {
  std::lock_guard<std::mutex> lock(audio_mutex_);
  audio_parser_ = std::move(parser);
}

// The handler is published under handler_mutex_ before the demuxer is made, so handing_out turns
// true for this run. The same handler goes to both the parser factory and the demuxer.
std::shared_ptr<ts_demuxer> media_source_frames::begin_demuxing(std::shared_ptr<CompressedFramesInterface> self) {
  auto handler = std::make_shared<PelkMediaSourceHandler>(std::move(self));
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    parser_handler_ = handler;
  }
  auto factory = std::make_shared<full_ts_demuxer::full_parser_factory>(handler);
  return std::make_shared<ts_demuxer>(false, factory, true, nullptr, nullptr, true, handler, false);
}

void media_source_frames::end_demuxing() {
  // Each pointer is swapped out under its own lock and released when the locals leave scope. The
  // parser and handler destructors therefore never run under these mutexes.
  std::shared_ptr<Parser> video, audio;
  {
    std::lock_guard<std::mutex> lock(video_mutex_);
    video.swap(video_parser_);
  }
  {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    audio.swap(audio_parser_);
  }
  std::shared_ptr<PelkMediaSourceHandler> handler;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    handler.swap(parser_handler_);
  }
}

void media_source_frames::clear_queues() {
  // The payload copies are freed when the locals leave scope, after both locks are released.
  std::deque<queued_frame> video, audio;
  {
    std::lock_guard<std::mutex> lock(video_mutex_);
    video.swap(video_queue_);
  }
  {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    audio.swap(audio_queue_);
  }
}

bool media_source_frames::handing_out() const {
  // The connection is checked first without a lock, then the handler under its own lock; both must
  // hold.
  if (!has_connection()) return false;
  std::lock_guard<std::mutex> lock(handler_mutex_);
  return parser_handler_ != nullptr;
}

void media_source_frames::fill_frame(PelkFrame& out, queued_frame& entry) {
  // The entry's buffer is adopted, not copied, so the entry's payload is empty afterwards.
  out.setPayload(platform::shared_data::adopt(std::move(entry.payload), entry.av.size));
  out.setPTS(time_of(entry.av.pts));
  out.setDTS(time_of(entry.av.dts));
}

// Example: for a queue [A(format F), B(null)], A is popped and B takes F. If B already had G, F is
// discarded because G is newer. If only A was queued, F goes to incoming unless incoming already
// has a format.
void media_source_frames::drop_oldest(std::deque<queued_frame>& queue, platform::dictionary_ref& incoming) {
  platform::dictionary_ref format = std::move(queue.front().format);
  queue.pop_front();
  platform::dictionary_ref& next = queue.empty() ? incoming : queue.front().format;
  if (!next) next = std::move(format);
}

bool media_source_frames::take_oldest(std::mutex& mutex, std::deque<queued_frame>& queue, queued_frame& out) {
  // The lock is held only for the move; the caller builds the frame object after it is released.
  std::lock_guard<std::mutex> lock(mutex);
  if (queue.empty()) return false;
  out = std::move(queue.front());
  queue.pop_front();
  return true;
}

std::shared_ptr<PelkVideoFrame> media_source_frames::get_video_frame() {
  queued_frame entry;
  if (!handing_out() || !take_oldest(video_mutex_, video_queue_, entry)) return nullptr;
  auto frame = std::make_shared<PelkVideoFrame>();
  fill_frame(*frame, entry);
  frame->setVideoFormat(entry.format);
  // A frame_type of 1 or 5 marks a key frame.
  frame->setIsKeyFrame(entry.av.frame_type == 1 || entry.av.frame_type == 5);
  return frame;
}

std::shared_ptr<PelkAudioFrame> media_source_frames::get_audio_frame() {
  queued_frame entry;
  if (!handing_out() || !take_oldest(audio_mutex_, audio_queue_, entry)) return nullptr;
  auto frame = std::make_shared<PelkAudioFrame>();
  fill_frame(*frame, entry);
  frame->setAudioFormat(entry.format);
  return frame;
}

void media_source_frames::get_video_stats(int64_t& received, int64_t& dropped, int64_t& bytes, int64_t& queued) {
  std::lock_guard<std::mutex> lock(video_mutex_);
  received = video_received_;
  dropped = video_dropped_;
  bytes = video_bytes_;
  queued = static_cast<int64_t>(video_queue_.size());
}

void media_source_frames::get_audio_stats(int64_t& received, int64_t& dropped, int64_t& bytes, int64_t& queued) {
  std::lock_guard<std::mutex> lock(audio_mutex_);
  received = audio_received_;
  // Adds the parser's own demux drops to the queue's drops, reading the parser pointer under
  // audio_mutex_. With no parser the addition is 0.
  dropped = audio_dropped_ + (audio_parser_ ? audio_parser_->get_demux_dropped() : 0);
  bytes = audio_bytes_;
  queued = static_cast<int64_t>(audio_queue_.size());
}
