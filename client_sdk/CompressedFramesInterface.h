#pragma once

#include <cstdint>
#include <memory>

#include "core/flow/Common.h"

class Parser;

// What the parser adapter hands on to the media source: access units with
// their configuration, the programme's stream counts and the parsers it
// adopted. Called on the reader thread inside the demuxer; never destroyed
// through this interface.
class CompressedFramesInterface {
 public:
  virtual void OnVideoFrame(const PARSER_COMMON::H264Config& config, const PARSER_COMMON::AVData& frame) = 0;
  virtual void OnAudioFrame(const PARSER_COMMON::AudioConfig& config, const PARSER_COMMON::AVData& frame) = 0;
  virtual void on_pmt_parse_completed(int32_t video_streams, int32_t audio_streams) = 0;
  virtual void on_video_parser(std::shared_ptr<Parser> parser) = 0;
  virtual void on_audio_parser(std::shared_ptr<Parser> parser) = 0;

 protected:
  ~CompressedFramesInterface() = default;
};
