#pragma once

#include <cstdint>

#include "core/flow/Common.h"

// Receives the frames of the elementary-stream parsers. Called on the thread
// that feeds the demuxer (or a parser's own decode thread), with the
// demuxer's lock held: an implementation must not call back into the
// demuxer.
class ParserHandler {
 public:
  virtual ~ParserHandler() = default;

  virtual void OnVideoFrame(const PARSER_COMMON::H264Config& config, const PARSER_COMMON::AVData& frame) = 0;
  // One audio frame; called once per frame by the audio parser base.
  virtual void OnAudioFrame(const PARSER_COMMON::AudioConfig& config, const PARSER_COMMON::AVData& frame) = 0;
  virtual void OnScte35(const SCTE35_DATA& event) {}
  virtual int64_t GetLastPts() { return 0; }
  // A video parser reset: drop state that belongs to the previous stream.
  virtual void Reset() = 0;
};
