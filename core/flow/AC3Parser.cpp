/*
 * Parses AC-3 and E-AC-3 syncframe headers with the AudioParser bit reader. parse_ac3_frame finds
 * the 0x0B77 syncword and peeks at bsid to choose the AC-3 or E-AC-3 layout. The chosen bsi parser
 * derives sample rate, bit rate and frame length. set_common then fills the shared fields and
 * calls the format hook when the config was not yet initialised. generate_audio_mt returns the
 * bytes up to the end of the frame, counting those skipped before the sync.
 */
#include "core/flow/AC3Parser.h"

#include "core/common/logging.h"

namespace {

// fscod 3 is reserved and maps to 0; parse_ac3_bsi refuses it.
constexpr int kSampleRates[4] = {48000, 44100, 32000, 0};
// Nominal bit rates in kbit/s by frmsizecod / 2 (ATSC A/52 Table 5.18).
constexpr int kBitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
// Syncframe sizes in 16-bit words by frmsizecod and fscod 48, 44.1, 32 kHz
// (ATSC A/52 Table 5.18).
constexpr uint16_t kFrameWords[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},      {96, 104, 144},
    {96, 105, 144},     {112, 121, 168},    {112, 122, 168},    {128, 139, 192},    {128, 140, 192},
    {160, 174, 240},    {160, 175, 240},    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},
    {224, 244, 336},    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},    {512, 557, 768},
    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},    {768, 835, 1152},   {768, 836, 1152},
    {896, 975, 1344},   {896, 976, 1344},   {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728},
    {1152, 1254, 1728}, {1280, 1393, 1920}, {1280, 1394, 1920}};
// Full-bandwidth channels by acmod (1+1 counts 2).
constexpr uint8_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Audio blocks per syncframe, by E-AC-3 numblkscod.
constexpr int kBlocks[4] = {1, 2, 3, 6};
constexpr int kSamplesPerBlock = 256;

}  // namespace

AC3Parser::AC3Parser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header)
    : AudioParser(handler, stream_type, pid, strip_header) {
  // Codec id 2 covers both AC-3 and E-AC-3 in m_config.
  m_config.codec = 2;
}

AC3Parser::~AC3Parser() = default;

void AC3Parser::reset_parser() {
  AudioParser::reset_parser();
  PELK_LOG(1, 6) << "AC3Parser::reset_parser pid=" << m_pid;
  m_config.codec = 2;
}

int AC3Parser::get_next_start_code_pos(const uint8_t* data, unsigned len) {
  if (!data || len < 2) return -3;
  // The loop needs one byte beyond the syncword, so a sync whose second byte is the buffer's last
  // is not reported.
  for (unsigned i = 0; i + 2 < len; ++i)
    if (data[i] == 0x0B && data[i + 1] == 0x77) return static_cast<int>(i);
  return -2;
}

unsigned AC3Parser::generate_audio_mt() {
  rewind_reader();
  unsigned skipped = 0;
  unsigned frame_length = 0;
  if (!parse_ac3_frame(skipped, frame_length)) return 0;
  // For example, a sync found at byte 3 of a 1536-byte frame gives 1539.
  return skipped + frame_length;
}

bool AC3Parser::parse_ac3_frame(unsigned& skipped, unsigned& frame_length) {
  // Three bytes is the least for which get_next_start_code_pos can report a sync.
  if (!m_data || m_remaining < 3) return false;
  const int sync = get_next_start_code_pos(m_data, m_remaining);
  if (sync < 0) return false;
  skipped = static_cast<unsigned>(sync);
  // The reader jumps to the sync; all header fields are read from there.
  m_byte_pos = skipped;
  read_bits(16);  // syncword 0x0B77, found above
  // bsid sits 24 bits into both headers: <= 10 AC-3, above E-AC-3.
  const unsigned peek_byte = m_byte_pos;
  // Of the 29 bits after the syncword, the low 5 are bsid. The next two lines put the reader back
  // just after the syncword, so the chosen parser reads from its first field.
  const unsigned bsid = read_bits(29) & 0x1F;
  m_byte_pos = peek_byte;
  m_bit_pos = 7;
  // bsid 0..10 is AC-3 (9 and 10 at reduced rate); above 10 the header is read as E-AC-3.
  const bool ok = bsid <= 10 ? parse_ac3_bsi(bsid, frame_length) : parse_eac3_bsi(frame_length);
  // A header running past the buffer end has read bits that are not there, so the frame is
  // refused.
  if (ok && m_overrun) {
    PELK_LOG(1, 6) << "AC3Parser::parse_ac3_frame - header cut short. remaining=" << m_remaining << " pid=" << m_pid;
    return false;
  }
  return ok;
}

bool AC3Parser::parse_ac3_bsi(unsigned bsid, unsigned& frame_length) {
  read_bits(16);  // crc1
  const unsigned fscod = read_bits(2);
  const unsigned frmsizecod = read_bits(6);
  read_bits(5);  // bsid
  read_bits(3);  // bsmod
  const unsigned acmod = read_bits(3);
  // cmixlev is present only when acmod is odd and not 1, that is, with three front channels.
  if ((acmod & 1) && acmod != 1) read_bits(2);  // cmixlev
  if (acmod & 4) read_bits(2);                  // surmixlev
  if (acmod == 2) read_bits(2);                 // dsurmod
  const unsigned lfeon = read_bits(1);
  if (frmsizecod > 37 || fscod == 3) {
    // No frame size exists for these codes: the frame cannot be delimited.
    PELK_LOG(2, 6) << "AC3Parser::parse_ac3_frame - reserved code. fscod=" << fscod << " frmsizecod=" << frmsizecod
                   << " pid=" << m_pid;
    return false;
  }
  // bsid 9 and 10 mark half- and quarter-rate streams.
  const unsigned shift = (bsid == 9 || bsid == 10) ? bsid - 8 : 0;
  m_config.sample_rate = kSampleRates[fscod] >> shift;
  m_config.bit_rate = (kBitRates[frmsizecod / 2] * 1000) >> shift;
  // Words to bytes: frmsizecod 28 at 48 kHz is 768 words, or 1536 bytes.
  frame_length = kFrameWords[frmsizecod][fscod] * 2u;
  // An AC-3 syncframe always holds six blocks, 1536 samples.
  set_common(acmod, lfeon, 6 * kSamplesPerBlock);
  return true;
}

bool AC3Parser::parse_eac3_bsi(unsigned& frame_length) {
  const unsigned strmtyp = read_bits(2);
  read_bits(3);  // substreamid
  const unsigned frmsiz = read_bits(11);
  const unsigned fscod = read_bits(2);
  const unsigned numblkscod = read_bits(2);  // fscod2 when fscod is 3
  const unsigned acmod = read_bits(3);
  const unsigned lfeon = read_bits(1);
  // frmsiz is the frame's word count minus one; for example, frmsiz 767 gives 1536 bytes.
  frame_length = frmsiz * 2 + 2;
  // Refused: strmtyp 3, a frame too short to hold this header, and fscod2 3, which has no rate.
  if (strmtyp == 3 || frame_length < 7 || (fscod == 3 && numblkscod == 3)) {
    PELK_LOG(2, 6) << "AC3Parser::parse_ac3_frame - bad E-AC-3 header. strmtyp=" << strmtyp << " frmsiz=" << frmsiz
                   << " fscod=" << fscod << " numblkscod=" << numblkscod << " pid=" << m_pid;
    return false;
  }
  int blocks = 6;
  if (fscod == 3) {
    // Reduced sample rates always carry six blocks; no bit rate is reported.
    m_config.sample_rate = kSampleRates[numblkscod] / 2;
    m_config.bit_rate = 0;
  } else {
    blocks = kBlocks[numblkscod];
    m_config.sample_rate = kSampleRates[fscod];
    // For example, 1536 bytes at 48 kHz in 6 blocks gives 1536*8*48000/1536 = 384000 bit/s; the
    // product is formed in 64 bits.
    m_config.bit_rate =
        static_cast<int>(static_cast<int64_t>(frame_length) * 8 * m_config.sample_rate / (blocks * kSamplesPerBlock));
  }
  set_common(acmod, lfeon, blocks * kSamplesPerBlock);
  return true;
}

void AC3Parser::set_common(unsigned acmod, unsigned lfeon, int samples_per_frame) {
  // Taken before the update, so the hook fires only for a frame that finds initialised false.
  const bool was_initialised = m_config.initialised;
  // The mask keeps acmod inside the table, and LFE adds one channel: acmod 7 with lfeon gives 6.
  m_config.channels = static_cast<uint8_t>(kChannels[acmod & 7] + lfeon);
  m_config.samples_per_frame = samples_per_frame;
  // Guarded against a zero rate; 1536 samples at 48000 Hz give 32 ms.
  m_config.frame_duration =
      m_config.sample_rate ? static_cast<double>(samples_per_frame) / m_config.sample_rate * 1000.0 : 0.0;
  // codec_detail holds the stream type here, unlike the AAC parser.
  m_config.codec_detail = m_stream_type;
  m_config.codec = 2;
  m_config.initialised = true;
  if (!was_initialised && m_hook) m_hook->on_audio_format(m_config.sample_rate, m_config.channels, m_config.bit_rate);
}
