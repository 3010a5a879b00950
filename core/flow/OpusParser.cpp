/*
 * Checks the Opus control header at the start of a PES payload. When the header reads through in
 * full, it fills the audio configuration for the base class: 48 kHz, and the channel count worked
 * out once at construction from the descriptor code. get_next_start_code_pos finds a header by its
 * two leading bytes. generate_audio_mt then rereads from the start and walks each field, and
 * returns 0 when the prefix is wrong or the bytes run out.
 */
#include "core/flow/OpusParser.h"

#include "core/common/logging.h"

namespace {
constexpr int kOpusSampleRate = 48000;
constexpr unsigned kControlHeaderPrefix = 0x3FF;  // 11 bits
}  // namespace

OpusParser::OpusParser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header,
                       int channels)
    : AudioParser(handler, stream_type, pid, strip_header), m_channels(channels_from_code(channels)) {
  m_config.codec = 5;
}

OpusParser::~OpusParser() = default;

int OpusParser::channels_from_code(int code) {
  const int c = code & 0xFF;  // the factory hands codes 0x80..0xFF on as negative
  if (c >= 1 && c <= 8) return c;
  // Example: code -126 masks to 0x82, and its low bits give 2 channels.
  if (c >= 0x81 && c <= 0x88) return c & 0x0F;
  return 2;
}

void OpusParser::reset_parser() {
  AudioParser::reset_parser();
  m_config.codec = 5;
}

int OpusParser::get_next_start_code_pos(const uint8_t* data, unsigned len) {
  if (!data || len < 2) return -3;
  // The scan stops two bytes from the end so data[i + 1] stays in range; 7F followed by E0 or
  // above sets all 11 prefix bits.
  for (unsigned i = 0; i + 2 <= len; ++i)
    if (data[i] == 0x7F && data[i + 1] >= 0xE0) return static_cast<int>(i);
  return -2;
}

unsigned OpusParser::generate_audio_mt() {
  rewind_reader();
  if (read_bits(11) != kControlHeaderPrefix || m_overrun) return 0;
  const unsigned start_trim_flag = read_bits(1);
  const unsigned end_trim_flag = read_bits(1);
  const unsigned control_extension_flag = read_bits(1);
  read_bits(2);  // reserved
  // au_size: bytes of 0xFF, then one below; no further than the bytes at hand.
  for (;;) {
    // Stops at the first byte below 0xFF, or at overrun so that a run of 0xFF cannot loop past the
    // data.
    const unsigned byte = read_bits(8);
    if (m_overrun || byte != 0xFF) break;
  }
  if (start_trim_flag) read_bits(3 + 13);
  if (end_trim_flag) read_bits(3 + 13);
  if (control_extension_flag) {
    // Read as a signed byte: only a positive length skips its bytes.
    const int length = static_cast<int8_t>(read_bits(8));
    if (length > 0) read_bits(8 * length);
  }
  // One overrun check covers every field read after the prefix.
  if (m_overrun) {
    PELK_LOG(1, 6) << "OpusParser::generate_audio_mt - control header cut short. remaining=" << m_remaining
                   << " pid=" << m_pid;
    return 0;
  }
  m_config.initialised = true;
  m_config.sample_rate = kOpusSampleRate;
  m_config.codec_detail = m_stream_type;
  m_config.channels = static_cast<uint8_t>(m_channels);
  m_config.header_length = 0;
  m_config.codec = 5;
  return m_remaining;
}
