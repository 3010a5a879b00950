#include "core/flow/MP3Parser.h"

#include "core/common/logging.h"

namespace {

// Bit rates in kbit/s by bitrate_index 1..14: [MPEG-1 layer I, II, III],
// then the lower sampling frequencies [layer I, layers II and III].
constexpr int kBitRatesMpeg1[3][14] = {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                       {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                       {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
constexpr int kBitRatesLsf[2][14] = {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
// By sampling_frequency; the reserved code 3 reads as the middle rate.
constexpr int kSampleRatesMpeg1[4] = {44100, 48000, 32000, 48000};
constexpr int kSampleRatesLsf[4] = {22050, 24000, 16000, 24000};
constexpr uint8_t kChannels[4] = {2, 2, 2, 1};
// Codec by the layer field (0 reserved).
constexpr int kCodecs[4] = {1, 1, 4, 3};
constexpr unsigned kHeaderBytes = 4;

}  // namespace

MP3Parser::MP3Parser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header)
    : AudioParser(handler, stream_type, pid, strip_header) {
  m_config.codec = 1;
}

MP3Parser::~MP3Parser() = default;

void MP3Parser::reset_parser() {
  AudioParser::reset_parser();
  m_config.codec = 1;
  m_first_stored = false;
}

int MP3Parser::bit_rate_of(unsigned id, unsigned layer, unsigned bitrate_index) {
  if (layer == 0 || layer > 3 || bitrate_index == 0 || bitrate_index >= 15) return 0;
  // The layer field counts down: 3 is layer I.
  const int kbps =
      id ? kBitRatesMpeg1[3 - layer][bitrate_index - 1] : kBitRatesLsf[layer == 3 ? 0 : 1][bitrate_index - 1];
  return kbps * 1000;
}

int MP3Parser::sample_rate_of(unsigned id, unsigned sampling_frequency) {
  return (id ? kSampleRatesMpeg1 : kSampleRatesLsf)[sampling_frequency & 3];
}

int MP3Parser::samples_per_frame_of(unsigned id, unsigned layer) {
  if (layer == 3) return 384;
  if (layer == 1 && !id) return 576;
  return 1152;
}

unsigned MP3Parser::frame_bytes(unsigned id, unsigned layer, unsigned bitrate_index, unsigned sampling_frequency,
                                unsigned padding) {
  const int bit_rate = bit_rate_of(id, layer, bitrate_index);
  if (bit_rate == 0 || sampling_frequency == 3) return 0;
  const unsigned rate = static_cast<unsigned>(sample_rate_of(id, sampling_frequency));
  const unsigned br = static_cast<unsigned>(bit_rate);
  if (layer == 3) return (12 * br / rate + padding) * 4;
  // Bytes per frame: samples / 8 * bit rate / sample rate.
  const unsigned factor = static_cast<unsigned>(samples_per_frame_of(id, layer)) / 8;
  return factor * br / rate + padding;
}

int MP3Parser::get_next_start_code_pos(const uint8_t* data, unsigned len) {
  if (!data || len < 2) return -3;
  for (unsigned i = 0; i + 2 <= len; ++i) {
    if (data[i] != 0xFF || data[i + 1] < 0xF0) continue;
    if (!m_config.initialised || !m_first_stored) return static_cast<int>(i);
    if (len - i < 7) continue;
    const unsigned id = (data[i + 1] >> 3) & 1;
    const unsigned layer = (data[i + 1] >> 1) & 3;
    const unsigned sampling_frequency = (data[i + 2] >> 2) & 3;
    const unsigned emphasis = data[i + 3] & 3;
    if (id == m_first_id && layer == m_first_layer && sampling_frequency == m_first_sampling_frequency &&
        emphasis == m_first_emphasis)
      return static_cast<int>(i);
  }
  return -2;
}

bool MP3Parser::parse_mp3_frame(unsigned& header_length, unsigned& frame_length) {
  header_length = 0;
  // FF FF in front of a sync is a prefix. Without a sync behind them the two
  // bytes are the header itself (layer I without CRC starts FF FF).
  if (m_remaining >= 4 && m_data[0] == 0xFF && m_data[1] == 0xFF && m_data[2] == 0xFF && m_data[3] >= 0xF0) {
    header_length = 2;
    m_byte_pos = 2;
  }
  if (m_remaining < header_length + kHeaderBytes) return false;
  read_bits(12);  // syncword
  const unsigned id = read_bits(1);
  const unsigned layer = read_bits(2);
  const unsigned protection_bit = read_bits(1);
  const unsigned bitrate_index = read_bits(4);
  const unsigned sampling_frequency = read_bits(2);
  const unsigned padding = read_bits(1);
  read_bits(1);  // private_bit
  const unsigned mode = read_bits(2);
  read_bits(2);  // mode_extension
  read_bits(1);  // copyright
  read_bits(1);  // original/home
  const unsigned emphasis = read_bits(2);
  if (protection_bit == 0) read_bits(16);  // crc_check
  if (m_overrun) return false;

  if (layer != 0) m_config.codec = kCodecs[layer];
  if (!m_first_stored) {
    m_first_stored = true;
    m_first_id = id;
    m_first_layer = layer;
    m_first_sampling_frequency = sampling_frequency;
    m_first_emphasis = emphasis;
  }
  const int sample_rate = sample_rate_of(id, sampling_frequency);
  const int samples = samples_per_frame_of(id, layer);
  m_config.header_length = static_cast<uint8_t>(header_length);
  m_config.channels = kChannels[mode];
  m_config.frame_duration = static_cast<float>(samples * 1000) / static_cast<float>(sample_rate);
  m_config.samples_per_frame = samples;
  if (layer != 0 && bitrate_index < 15) m_config.bit_rate = bit_rate_of(id, layer, bitrate_index);
  m_config.sample_rate_index = static_cast<uint8_t>(sampling_frequency);
  m_config.object_type = static_cast<uint8_t>(id);
  m_config.sample_rate = sample_rate;
  m_config.initialised = m_config.frame_duration != 0.0;
  m_config.codec_detail = m_stream_type;

  const unsigned bytes = frame_bytes(id, layer, bitrate_index, sampling_frequency, padding);
  if (bytes >= kHeaderBytes) {
    frame_length = header_length + bytes;
    return true;
  }
  // Free format or reserved values: the frame runs to the next frame start
  // after its sync, or to the end of the bytes.
  const unsigned from = header_length + 1;
  const int next = get_next_start_code_pos(m_data + from, m_remaining - from);
  frame_length = next >= 0 ? from + static_cast<unsigned>(next) : m_remaining;
  return true;
}

unsigned MP3Parser::generate_audio_mt() {
  rewind_reader();
  unsigned header_length = 0;
  unsigned frame_length = 0;
  return parse_mp3_frame(header_length, frame_length) ? frame_length : 0;
}
