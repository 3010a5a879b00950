/*
 * Reads AAC ADTS headers bit by bit through the AudioParser reader and fills m_config from them.
 * get_next_start_code_pos finds the next syncword; once configured, it accepts only headers
 * matching the stream's profile, rate index and channel count. parse_aac_frame decodes one header
 * and refreshes m_config. generate_audio_mt rewinds the reader and returns the frame length of the
 * header at its start, or 0.
 */
#include "core/flow/AACParser.h"

#include "core/common/logging.h"

namespace {

constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
// Object type by the 2-bit ADTS profile, as our consumers expect it.
constexpr uint8_t kObjectTypes[4] = {1, 2, 5, 0};
// An ADTS header is 7 bytes, or 9 with the CRC.
constexpr unsigned kAdtsHeaderBytes = 7;
// Each ADTS frame here counts 1024 samples, used for frame duration and bit rate.
constexpr int kSamplesPerFrame = 1024;

// Channels by channel_configuration (ISO/IEC 14496-3 Table 1.19): 7 is 7.1;
// 0 leaves them to an in-band program_config_element.
unsigned channels_of(unsigned channel_configuration) {
  return channel_configuration == 7 ? 8 : channel_configuration;
}

}  // namespace

AACParser::AACParser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header)
    : AudioParser(handler, stream_type, pid, strip_header) {
  // Codec id 0 marks the stream as AAC in m_config; reset_parser sets it again after the base
  // reset.
  m_config.codec = 0;
}

AACParser::~AACParser() = default;

int AACParser::sample_rate_of(unsigned sampling_frequency_index) {
  return sampling_frequency_index < 13 ? kSampleRates[sampling_frequency_index] : 0;
}

void AACParser::reset_parser() {
  AudioParser::reset_parser();
  m_config.codec = 0;
}

int AACParser::get_next_start_code_pos(const uint8_t* data, unsigned len) {
  // A sync needs two bytes, so a shorter buffer also gives -3.
  if (!data || len < 2) return -3;
  for (unsigned i = 0; i + 2 <= len; ++i) {
    // A sync is 0xFF followed by a byte with its top four bits set, which together form the 12-bit
    // syncword 0xFFF.
    if (data[i] != 0xFF || data[i + 1] < 0xF0) continue;
    // Before the first header is parsed there is nothing to compare with, so any sync is taken.
    if (!m_config.initialised) return static_cast<int>(i);
    // Once configured, a candidate needs at least 8 bytes from i on; shorter tails are skipped
    // rather than compared.
    if (len - i <= kAdtsHeaderBytes) continue;
    const unsigned layer = (data[i + 1] >> 1) & 3;
    const unsigned profile = data[i + 2] >> 6;
    const unsigned sampling_frequency_index = (data[i + 2] >> 2) & 0x0F;
    // channel_configuration spans the last bit of byte i+2 and the top two bits of byte i+3. For
    // example, byte i+2 ending in 1 and byte i+3 = 0x80 give (1<<2)|2 = 6.
    const unsigned channel_configuration = ((data[i + 2] & 1) << 2) | (data[i + 3] >> 6);
    // Requiring the stream's own parameters keeps a chance 0xFFF pattern inside payload from being
    // taken for a frame start.
    if (layer == 0 && sampling_frequency_index <= 12 && profile == m_config.aac_profile &&
        sampling_frequency_index == m_config.sample_rate_index &&
        channels_of(channel_configuration) == m_config.channels)
      return static_cast<int>(i);
  }
  return -2;
}

bool AACParser::parse_aac_frame(unsigned& header_length, unsigned& frame_length) {
  // The reader must hold a whole 7-byte header before the syncword is checked.
  if (m_remaining < kAdtsHeaderBytes || read_bits(12) != 0xFFF) return false;
  read_bits(1);  // ID
  const unsigned layer = read_bits(2);
  const unsigned protection_absent = read_bits(1);
  const unsigned profile = read_bits(2);
  const unsigned sampling_frequency_index = read_bits(4);
  read_bits(1);  // private_bit
  const unsigned channel_configuration = read_bits(3);
  read_bits(1);  // original_copy
  read_bits(1);  // home
  read_bits(1);  // copyright_identification_bit
  read_bits(1);  // copyright_identification_start
  frame_length = read_bits(13);
  read_bits(11);  // adts_buffer_fullness
  const unsigned number_of_raw_data_blocks = read_bits(2);
  if (layer != 0 || sampling_frequency_index > 12) {
    PELK_LOG(2, 6) << "AACParser::parse_aac_frame - bad header. layer=" << layer
                   << " sampling_frequency_index=" << sampling_frequency_index << " pid=" << m_pid;
    return false;
  }
  // The 16-bit CRC is read only for a single-block frame with protection; otherwise header_length
  // stays 7.
  if (number_of_raw_data_blocks == 0 && protection_absent == 0) read_bits(16);  // crc_check
  if (m_overrun) return false;                                                  // the CRC is cut short
  // The reader's byte position after the header is taken as the header length, 7 or 9.
  header_length = m_byte_pos;

  const int sample_rate = kSampleRates[sampling_frequency_index];
  m_config.channels = static_cast<uint8_t>(channels_of(channel_configuration));
  m_config.samples_per_frame = kSamplesPerFrame;
  // At 48000 Hz: frames_per_second is 46 by integer division, frame_duration is 21.33 ms, and a
  // 768-byte frame gives 768*8*48000/1024 = 288000 bit/s.
  m_config.frames_per_second = sample_rate / kSamplesPerFrame;
  m_config.frame_duration = kSamplesPerFrame * 1000.0 / sample_rate;
  m_config.bit_rate = static_cast<int>(static_cast<int64_t>(frame_length) * 8 * sample_rate / kSamplesPerFrame);
  m_config.sample_rate = sample_rate;
  m_config.sample_rate_index = static_cast<uint8_t>(sampling_frequency_index);
  m_config.header_length = static_cast<uint8_t>(header_length);
  m_config.aac_profile = static_cast<uint8_t>(profile);
  m_config.object_type = kObjectTypes[profile];
  // Every index that passed the check above gives a non-zero rate, so initialised is set here.
  m_config.initialised = m_config.frame_duration != 0.0;
  // codec_detail holds protection_absent: 1 means the frame carries no CRC.
  m_config.codec_detail = static_cast<int>(protection_absent);
  return true;
}

unsigned AACParser::generate_audio_mt() {
  // Rewinding makes the header be read from the start of the current data; a result of 0 means no
  // frame.
  rewind_reader();
  unsigned header_length = 0;
  unsigned frame_length = 0;
  return parse_aac_frame(header_length, frame_length) ? frame_length : 0;
}
