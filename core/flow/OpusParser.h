#pragma once

#include <cstdint>
#include <memory>

#include "core/flow/AudioParser.h"
#include "core/flow/ParserHandler.h"

// Elementary-stream parser of Opus in private PES (stream type 6 with the
// registration "Opus"): checks the control header at the start of the PES
// payload and delivers the whole payload, control headers included, as one
// frame with the PES timestamp. Runs on the parser base's thread; no lock of
// its own.
class OpusParser : public AudioParser {
 public:
  // channels: the channel configuration code of the PMT's Opus descriptor as
  // the factory reads it (a signed byte; 0 when there is none).
  OpusParser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header, int channels);
  ~OpusParser() override;

  void reset_parser() override;
  // First control-header prefix (7F, then E0 or above) at or below len - 2;
  // -2 none, -3 no data.
  int get_next_start_code_pos(const uint8_t* data, unsigned len) override;
  unsigned generate_audio_mt() override;

  // Channel count of a channel configuration code: 1 to 8 as given, 0 (dual
  // mono) 2, 0x81 to 0x88 their low bits; codes with no count of their own
  // give 2. Never 0 or negative.
  static int channels_from_code(int code);

 private:
  int m_channels;
};
