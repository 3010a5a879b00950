#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "client_sdk/CompressedFramesInterface.h"
#include "client_sdk/PelkAudioFrame.h"
#include "client_sdk/PelkMediaSourceDelegate.h"
#include "client_sdk/PelkVideoFrame.h"
#include "core/flow/Common.h"
#include "platform/dictionary.h"
#include "platform/weak_delegate.h"

class PelkMediaSourceHandler;
class ts_demuxer;

// The frame side of a media source: takes the parsers' access units, notices
// format changes and describes each new format in a dictionary for the
// delegate, queues a copy of every access unit and hands them out as frame
// objects with 90 kHz times, and counts them.
// Threads: the demuxer callbacks run on the reader thread, which alone
// touches the stored configurations, dictionaries and parameter sets; callers
// take frames and statistics on any thread. The video lock guards the video
// queue, counters and parser, the audio lock the same for audio; neither is
// held while a delegate is called or a frame object is built.
class media_source_frames : public CompressedFramesInterface {
 public:
  // The video queue holds about two seconds of frames: 2 x rate + 1, or this
  // many when the rate is unknown.
  static constexpr int kDefaultVideoQueueLimit = 60;
  // The audio queue is bounded the same way: 2 x frames per second + 1 at the
  // stream's frame rate (94 frames for AAC at 48 kHz), or this many (two
  // seconds of 20 ms frames) when the frame length is unknown.
  static constexpr int kDefaultAudioQueueLimit = 101;

  explicit media_source_frames(platform::weak_delegate<PelkMediaSourceDelegate> delegate);
  virtual ~media_source_frames();
  media_source_frames(const media_source_frames&) = delete;
  media_source_frames& operator=(const media_source_frames&) = delete;

  // CompressedFramesInterface, on the reader thread.
  void OnVideoFrame(const PARSER_COMMON::H264Config& config, const PARSER_COMMON::AVData& frame) override;
  void OnAudioFrame(const PARSER_COMMON::AudioConfig& config, const PARSER_COMMON::AVData& frame) override;
  void on_pmt_parse_completed(int32_t video_streams, int32_t audio_streams) override;
  void on_video_parser(std::shared_ptr<Parser> parser) override;
  void on_audio_parser(std::shared_ptr<Parser> parser) override;

  // The oldest queued frame, or null when none is queued or frames are not
  // being handed out (no connection, no parser handler). Any thread.
  std::shared_ptr<PelkVideoFrame> get_video_frame();
  std::shared_ptr<PelkAudioFrame> get_audio_frame();
  // Frames received, frames dropped, bytes received, frames waiting. Audio
  // drops are the audio parser's plus the frames the full audio queue dropped.
  virtual void get_video_stats(int64_t& received, int64_t& dropped, int64_t& bytes, int64_t& queued);
  virtual void get_audio_stats(int64_t& received, int64_t& dropped, int64_t& bytes, int64_t& queued);

  // True when two configurations describe different formats.
  static bool format_changed(const PARSER_COMMON::H264Config& a, const PARSER_COMMON::H264Config& b);
  static bool format_changed(const PARSER_COMMON::AudioConfig& a, const PARSER_COMMON::AudioConfig& b);
  static int video_queue_limit(float frame_rate);
  static int audio_queue_limit(const PARSER_COMMON::AudioConfig& config);

  // The stream is present: frames are queued only while it is.
  void set_stream_present(bool present) { stream_present_.store(present); }
  bool stream_present() const { return stream_present_.load(); }
  // The next ready access units announce their formats again.
  void clear_formats_sent() {
    video_format_sent_.store(false);
    audio_format_sent_.store(false);
  }

 protected:
  // Whether frames may be handed out: the owner has a connection.
  virtual bool has_connection() const = 0;
  // Start of a reader run: a new parser handler that holds `self` (this
  // object) strongly until end_demuxing, and the run's demuxer over the full
  // parser factory, without decode threads, so frames arrive inside demux().
  std::shared_ptr<ts_demuxer> begin_demuxing(std::shared_ptr<CompressedFramesInterface> self);
  // End of a reader run: releases the parsers and the parser handler (which
  // breaks the handler's hold on this object). The demuxer is the caller's.
  void end_demuxing();
  // Empties both queues, freeing every payload copy.
  void clear_queues();

  platform::weak_delegate<PelkMediaSourceDelegate> delegate_;

 private:
  struct queued_frame {
    platform::dictionary_ref format;  // the dictionary this frame announces, or null
    PARSER_COMMON::AVData av;         // av.data points into `payload`
    std::unique_ptr<uint8_t[]> payload;
  };
  static queued_frame make_entry(const PARSER_COMMON::AVData& frame, platform::dictionary_ref format);
  // Fills a frame's payload (adopting the entry's copy) and times.
  static void fill_frame(PelkFrame& out, queued_frame& entry);
  // Drops the oldest entry of a full queue; the caller holds its lock. The
  // format that entry carried goes on to the entry now oldest, or, when none
  // is left, to `incoming` (the format of the entry about to be added),
  // unless that one carries a newer one: the reader still learns the format.
  static void drop_oldest(std::deque<queued_frame>& queue, platform::dictionary_ref& incoming);
  // Moves the oldest entry of `queue` to `out` under `mutex`; false when empty.
  static bool take_oldest(std::mutex& mutex, std::deque<queued_frame>& queue, queued_frame& out);
  bool handing_out() const;
  platform::dictionary_ref make_video_format(const PARSER_COMMON::AVData& frame);

  std::atomic<bool> stream_present_{true};
  std::atomic<bool> video_format_sent_{false};
  std::atomic<bool> audio_format_sent_{false};

  // Reader thread only.
  PARSER_COMMON::H264Config video_config_;
  PARSER_COMMON::AudioConfig audio_config_;
  platform::dictionary_ref video_format_;
  platform::dictionary_ref audio_format_;
  platform::data_ref sps_, pps_, vps_;

  mutable std::mutex handler_mutex_;
  std::shared_ptr<PelkMediaSourceHandler> parser_handler_;

  std::mutex video_mutex_;
  std::deque<queued_frame> video_queue_;
  int64_t video_received_ = 0, video_dropped_ = 0, video_bytes_ = 0;
  std::shared_ptr<Parser> video_parser_;

  std::mutex audio_mutex_;
  std::deque<queued_frame> audio_queue_;
  int64_t audio_received_ = 0, audio_dropped_ = 0, audio_bytes_ = 0;
  std::shared_ptr<Parser> audio_parser_;
};
