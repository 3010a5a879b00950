/*
 * Picks a codec parser for each elementary stream from its PMT stream type and hands unhandled
 * types to the base factory. Stream type 6 becomes Opus only when its descriptors carry the "Opus"
 * registration. populate_supported_codecs fills each type list only while it is empty, so lists
 * set beforehand are kept.
 */
#include "core/flow/full_parser_factory.h"

#include <cstring>

#include "core/flow/H264Parser.h"
#include "core/flow/parser_makers.h"
#include "core/flow/ts_tools.h"

namespace full_ts_demuxer {

namespace {
constexpr int kEac3StreamType = 0x87;  // E-AC-3 as ATSC muxes it
}

full_parser_factory::full_parser_factory(const std::shared_ptr<ParserHandler>& handler)
    : base_parsers_factory(handler) {}

void full_parser_factory::populate_supported_codecs() {
  if (m_video_types.empty()) m_video_types = {1, 2, 27, 36};
  // Opus is listed as kOpusStreamType rather than 6, since type 6 alone is only private PES data.
  if (m_audio_types.empty()) m_audio_types = {15, 17, 129, 3, 4, kOpusStreamType, kEac3StreamType};
}

bool full_parser_factory::is_opus(const ts_stream* stream, int& channels) {
  // Returns false without touching channels for a null stream, another type, or no ES descriptors.
  if (!stream || stream->stream_type() != 6 || stream->ES_info_length() <= 0) return false;
  int pos = 0;
  uint8_t tag = 0;
  const uint8_t* payload = nullptr;
  int length = 0;
  bool registered = false;
  while (stream->next_descriptor(pos, tag, payload, length)) {
    // Any matching registration descriptor counts, wherever it sits among the descriptors.
    if (tag == 5 && length == 4 && std::memcmp(payload, "Opus", 4) == 0) registered = true;
  }
  if (!registered) return false;
  channels = 0;
  // A second pass from the first descriptor. The last extension descriptor with a code below 8
  // sets channels; for example, a code byte of 2 gives 2.
  pos = 0;
  while (stream->next_descriptor(pos, tag, payload, length)) {
    // Extension descriptor: extension tag (not checked), channel code.
    if (tag == 0x7F && length >= 2) {
      const int code = static_cast<int8_t>(payload[1]);
      if (code < 8) channels = code;
    }
  }
  return true;
}

std::shared_ptr<Parser> full_parser_factory::create_parser(const ts_stream* stream, bool video_flag,
                                                           bool audio_flag) {
  if (!stream) return nullptr;
  const int type = stream->stream_type();
  const int pid = stream->get_PID();
  switch (type) {
    case 1:
    case 2:
      return parser_makers::make_mpgv(m_handler, type, pid);
    case 3:
    case 4:
      return parser_makers::make_mp3(m_handler, type, pid, audio_flag);
    case 6: {
      int channels = 0;
      if (is_opus(stream, channels)) return parser_makers::make_opus(m_handler, 6, pid, audio_flag, channels);
      // Type 6 without the Opus registration is treated like an unknown type.
      return base_parsers_factory::create_parser(stream, video_flag, audio_flag);
    }
    case 15:
    case 17:
      return parser_makers::make_aac(m_handler, type, pid, audio_flag);
    case 27:
      // H.264 is built directly rather than through parser_makers.
      return std::make_shared<H264Parser>(m_handler, 27, video_flag, pid);
    case 36:
      return parser_makers::make_h265(m_handler, 36, video_flag, pid);
    case 129:
    case kEac3StreamType:
      return parser_makers::make_ac3(m_handler, type, pid, audio_flag);
    default:
      return base_parsers_factory::create_parser(stream, video_flag, audio_flag);
  }
}

}  // namespace full_ts_demuxer
