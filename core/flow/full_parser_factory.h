#pragma once

#include <memory>

#include "core/flow/base_parsers_factory.h"

namespace full_ts_demuxer {

// "OPUS" as a big-endian number: Opus in private PES (stream type 6 with the
// registration "Opus"), not a PMT stream type.
constexpr int kOpusStreamType = 0x4F505553;

// The factory of every codec parser: MPEG-1/2 video, H.264, HEVC, AAC, AC-3
// and E-AC-3, MPEG audio and Opus. Used on the demuxing thread.
class full_parser_factory : public base_parsers_factory {
 public:
  explicit full_parser_factory(const std::shared_ptr<ParserHandler>& handler);

  std::shared_ptr<Parser> create_parser(const ts_stream* stream, bool video_flag, bool audio_flag) override;
  void populate_supported_codecs() override;
  // Type 6 with the registration "Opus"; channels from its extension
  // descriptor (0 when none).
  bool is_opus(const ts_stream* stream, int& channels);
};

}  // namespace full_ts_demuxer
