/*
 * Passes the demuxer's access units straight to the target when one is set, and hands each newly
 * seen stream's parser to the target's audio or video side according to its stream type,
 * remembering which kinds it adopted. on_stream_changed runs only the new streams through that
 * routing. on_pmt_parse_completed reports a kind's count as zero until one of that kind's parsers
 * has been adopted, so the counts cover only what the target receives.
 */
#include "client_sdk/PelkMediaSourceHandler.h"

#include "core/flow/Parser.h"

PelkMediaSourceHandler::PelkMediaSourceHandler(std::shared_ptr<CompressedFramesInterface> target)
    : target_(std::move(target)) {}

PelkMediaSourceHandler::~PelkMediaSourceHandler() = default;

void PelkMediaSourceHandler::OnVideoFrame(const PARSER_COMMON::H264Config& config,
                                          const PARSER_COMMON::AVData& frame) {
  if (target_) target_->OnVideoFrame(config, frame);
}

void PelkMediaSourceHandler::OnAudioFrame(const PARSER_COMMON::AudioConfig& config,
                                          const PARSER_COMMON::AVData& frame) {
  if (target_) target_->OnAudioFrame(config, frame);
}

void PelkMediaSourceHandler::on_new_parser_internal(int pid, std::shared_ptr<Parser> parser) {
  if (!parser || !target_) return;
  switch (parser->stream_type()) {
    case 15:   // AAC
    case 129:  // AC-3
    case kOpusStreamType:
      audio_seen_ = true;
      target_->on_audio_parser(std::move(parser));
      break;
    case 27:  // H.264
    case 36:  // HEVC
      video_seen_ = true;
      target_->on_video_parser(std::move(parser));
      break;
    default:
      break;
  }
}

void PelkMediaSourceHandler::on_stream_changed(const parser_map& new_streams, const parser_map&, const parser_map&,
                                               const parser_map&, const parser_map&) {
  for (const auto& [pid, parser] : new_streams) on_new_parser_internal(pid, parser);
}

void PelkMediaSourceHandler::on_pmt_parse_completed(int video_streams, int audio_streams) {
  // Example: a programme with two video streams and one audio stream, where only the video parser
  // was adopted, reports 2 and 0.
  if (target_) target_->on_pmt_parse_completed(video_seen_ ? video_streams : 0, audio_seen_ ? audio_streams : 0);
}
