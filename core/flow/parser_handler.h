#pragma once

#include <cstdint>

#include "core/common/buffer_ptr.h"

// Optional hook of a parser (Parser::init): sees each assembled frame or
// passed-through TS packet, the audio format of a newly recognised AC-3
// stream, and decode-queue overflows. Called on the parser's feeding or
// decode thread.
class parser_handler {
 public:
  virtual ~parser_handler() = default;

  // `packet` is true for a whole TS packet of a pass-through parser.
  virtual void on_frame(buffer_ptr& frame, int64_t pts, int64_t dts, bool packet) = 0;
  virtual void on_audio_format(int sample_rate, int channels, int bit_rate) {}
  // 3: the decode queue was full and a frame was dropped.
  virtual void on_overflow(int code) {}
};
