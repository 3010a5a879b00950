#pragma once

#include <memory>

#include "core/flow/ParserHandler.h"

class Parser;
class ts_stream;

// Decides for the demuxer which elementary streams are supported, which are
// audio, and creates their parsers. Used on the demuxing thread.
class parsers_factory {
 public:
  virtual ~parsers_factory() = default;

  // Null when no parser is made for the stream.
  virtual std::shared_ptr<Parser> create_parser(const ts_stream* stream, bool video_flag, bool audio_flag) = 0;
  // is_audio is written only when given.
  virtual bool is_codec_supported(const ts_stream* stream, bool* is_audio) = 0;
  virtual std::shared_ptr<ParserHandler> GetHandler() = 0;
};
