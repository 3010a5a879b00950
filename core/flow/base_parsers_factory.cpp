/*
 * Decides which elementary streams the factory supports and builds the one parser this base can
 * make. The descriptor helpers walk a stream's ES descriptors through next_descriptor.
 * is_codec_supported fills the subclass's type lists on its first call, then tries the video list,
 * the audio list and two private-PES cases. create_parser makes only the AC-3 parser.
 */
#include "core/flow/base_parsers_factory.h"

#include <algorithm>
#include <cstring>

#include "core/flow/Parser.h"
#include "core/flow/ts_tools.h"
#include "core/flow/parser_makers.h"

namespace {

constexpr uint8_t kRegistrationTag = 5;
constexpr uint8_t kAc3Tag = 0x6A;
constexpr uint8_t kEnhancedAc3Tag = 0x7A;

bool has_registration(const ts_stream& s, const char* format_identifier) {
  int pos = 0;
  uint8_t tag = 0;
  const uint8_t* payload = nullptr;
  int length = 0;
  while (s.next_descriptor(pos, tag, payload, length)) {
    // Only a registration descriptor whose body is exactly 4 bytes and equal to the identifier
    // counts.
    if (tag == kRegistrationTag && length == 4 && std::memcmp(payload, format_identifier, 4) == 0) return true;
  }
  return false;
}

bool has_tag(const ts_stream& s, uint8_t wanted) {
  int pos = 0;
  uint8_t tag = 0;
  const uint8_t* payload = nullptr;
  int length = 0;
  while (s.next_descriptor(pos, tag, payload, length)) {
    if (tag == wanted) return true;
  }
  return false;
}

}  // namespace

bool is_ac3_in_private_pes(const ts_stream* stream) {
  if (!stream || stream->ES_info_length() <= 0 || stream->stream_type() != 6) return false;
  return has_registration(*stream, "AC-3") || has_tag(*stream, kAc3Tag) || has_tag(*stream, kEnhancedAc3Tag);
}

base_parsers_factory::base_parsers_factory(std::shared_ptr<ParserHandler> handler) : m_handler(std::move(handler)) {}

bool base_parsers_factory::has_type(const std::vector<int>& list, int type) const {
  return std::find(list.begin(), list.end(), type) != list.end();
}

bool base_parsers_factory::is_codec_supported(const ts_stream* stream, bool* is_audio) {
  if (!stream) return false;
  if (!m_populated) {
    // The lists are filled here rather than in the constructor because a virtual call from the
    // base constructor would not reach the subclass.
    populate_supported_codecs();
    m_populated = true;
  }
  const int type = stream->stream_type();
  // *is_audio follows each check: false for video, true while the audio list is tried, and false
  // again before the private-PES cases.
  if (is_audio) *is_audio = false;
  if (has_type(m_video_types, type)) return true;
  if (is_audio) *is_audio = true;
  if (has_type(m_audio_types, type)) return true;
  if (is_audio) *is_audio = false;
  if (type != 6 || stream->ES_info_length() == 0) return false;
  bool supported = false;
  // Private-PES AC-3 and Opus count only if the audio list holds the type code that each branch
  // checks.
  if (is_ac3_in_private_pes(stream))
    supported = has_type(m_audio_types, 129);
  else if (has_registration(*stream, "Opus"))
    supported = has_type(m_audio_types, 0x4F505553);
  if (supported && is_audio) *is_audio = true;
  return supported;
}

std::shared_ptr<Parser> base_parsers_factory::create_parser(const ts_stream* stream, bool video_flag,
                                                            bool audio_flag) {
  // Any AC-3 sign in private PES gets the AC-3 parser, so that every stream
  // reported supported here also gets its parser.
  if (stream && is_ac3_in_private_pes(stream))
    return parser_makers::make_ac3(m_handler, 6, stream->get_PID(), audio_flag);
  return nullptr;
}
