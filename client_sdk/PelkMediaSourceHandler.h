#pragma once

#include <memory>

#include "client_sdk/CompressedFramesInterface.h"
#include "core/flow/ParserHandler.h"
#include "core/flow/parsers_notifier.h"

// Adapts the demuxer's two report interfaces to the media source: forwards
// access units, adopts the AAC, AC-3, H.264 and HEVC parsers by stream type
// and reports the programme's stream counts for the kinds it adopted. Lives
// for one run of the reader thread and is called only there (inside the
// demuxer, under its lock); it holds the media source strongly until then.
class PelkMediaSourceHandler : public ParserHandler,
                               public parsers_notifier,
                               public std::enable_shared_from_this<PelkMediaSourceHandler> {
 public:
  // "OPUS" as a number: a stream type some muxers give Opus.
  static constexpr int kOpusStreamType = 0x4F505553;

  explicit PelkMediaSourceHandler(std::shared_ptr<CompressedFramesInterface> target);
  ~PelkMediaSourceHandler() override;

  // ParserHandler
  void OnVideoFrame(const PARSER_COMMON::H264Config& config, const PARSER_COMMON::AVData& frame) override;
  void OnAudioFrame(const PARSER_COMMON::AudioConfig& config, const PARSER_COMMON::AVData& frame) override;
  void Reset() override {}

  // Routes a parser to the target by its stream type; others are ignored.
  virtual void on_new_parser_internal(int pid, std::shared_ptr<Parser> parser);

  // parsers_notifier: only the first map of on_stream_changed is read.
  void on_stream_changed(const parser_map& new_streams, const parser_map& replaced_streams,
                         const parser_map& removed_streams, const parser_map& new_other_streams,
                         const parser_map& removed_other_streams) override;
  void on_pmt_parse_completed(int video_streams, int audio_streams) override;
  void on_new_parser(int pid, std::shared_ptr<Parser> parser) override {}
  void on_unknown_parser(int pid, std::shared_ptr<Parser> parser) override {}
  void on_parser_stopped(int pid, std::shared_ptr<Parser> parser) override {}
  void on_parser_replaced(int pid, std::shared_ptr<Parser> parser) override {}

 private:
  std::shared_ptr<CompressedFramesInterface> target_;
  bool video_seen_ = false;
  bool audio_seen_ = false;
};
