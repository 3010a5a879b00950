/*
 * Parses MPEG-1 and MPEG-2 video pictures handed over one PES payload at a time. on_frame_ready
 * points a bit reader (m_pes_data, m_byte_pos, m_bit_pos) at the picture. While the configuration
 * is not valid, generate_video_mt walks the sequence header, GOP, picture and extension start
 * codes through a sequence_headers record to fill it. Once the configuration is valid, each
 * picture with a PTS goes through frame-duration tracking, DTS prediction and picture-type
 * marking, in that order, before the handler gets it. The reader pointer is cleared at the end of
 * every call, so outside on_frame_ready generate_video_mt finds no data and returns at once.
 */
#include "core/flow/MPGVParser.h"

#include "core/common/logging.h"
#include "core/flow/mpgv_parser.h"

namespace {

// Passed to the Parser base constructor; 0x200000 is 2 MiB.
constexpr unsigned kVideoMaxFrameSize = 0x200000;

// The byte after the 00 00 01 prefix: picture (00), sequence header (B3), extension (B5) and group
// of pictures (B8).
constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionStartCode = 0xB5;
constexpr uint8_t kGroupStartCode = 0xB8;

// A difference of two 27 MHz times over the low 33 bits, signed, in ms.
double step_ms(int64_t later, int64_t earlier) {
  // Subtracting as unsigned and masking to 33 bits makes the difference wrap like the time stamps,
  // and bit 32 then marks a negative step. Example: later 1000 and earlier 2000 give 2^33 − 1000;
  // bit 32 is set, so d = −1000, about −0.037 ms, at 27000 ticks per ms.
  int64_t d = static_cast<int64_t>((static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier)) &
                                   ((uint64_t{1} << 33) - 1));
  if (d & (int64_t{1} << 32)) d -= int64_t{1} << 33;
  return static_cast<double>(d) / 27000.0;
}

}  // namespace

MPGVParser::MPGVParser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid)
    : Parser(stream_type, kVideoMaxFrameSize, static_cast<unsigned>(pid)), m_handler(handler), m_config(pid) {
  // Qualified, so this class's reset runs even during construction; the handler is reset with it.
  MPGVParser::reset_parser();
  PELK_LOG(1, 6) << "MPGVParser::MPGVParser pid=" << m_pid;
}

MPGVParser::~MPGVParser() { MPGVParser::reset_parser(); }

void MPGVParser::reset_parser() {
  PELK_LOG(1, 6) << "MPGVParser::reset_parser pid=" << m_pid;
  m_pes_size = 0;
  m_pes_data = nullptr;
  m_byte_pos = 0;
  m_bit_pos = 0;
  // Rebuilt from the PID alone, so every field set by the header parse and the duration tracking
  // is replaced.
  m_config = PARSER_COMMON::H264Config(m_pid);
  m_next_dts = 0;
  m_last_pts = 0;
  m_last_dts = 0;
  if (m_handler) m_handler->Reset();
}

int MPGVParser::get_next_start_code_pos(const uint8_t* data, unsigned len) {
  // A start code needs one byte after its code byte: with len 5 only offset 0 is checked.
  if (!data || len <= 3) return -1;
  for (unsigned i = 0; i + 4 < len; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        (data[i + 3] == kSequenceHeaderCode || data[i + 3] == kPictureStartCode))
      return static_cast<int>(i);
  }
  return -1;
}

// Bits come from the top of each byte down (m_bit_pos 7 to 0). Example: reading 4 bits of B3 gives
// 0xB and leaves m_bit_pos at 3. At the end of the data the position stops at m_pes_size and the
// rest of the value fills with zeros; requests above 32 bits read only 32.
uint32_t MPGVParser::read_bits(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n && i < 32; ++i) {
    unsigned bit = 0;
    if (m_byte_pos < m_pes_size && m_pes_data) bit = (m_pes_data[m_byte_pos] >> m_bit_pos) & 1;
    v = v << 1 | bit;
    if (--m_bit_pos < 0) {
      m_bit_pos = 7;
      if (m_byte_pos < m_pes_size) ++m_byte_pos;
    }
  }
  return v;
}

void MPGVParser::skip_bits(uint32_t n) {
  // Absolute bit offset of the target: bytes times 8 plus the bits already used in the current
  // byte. Example: byte 10 at bit 7, skipping 512, gives 592, which is byte 74 at bit 7. A target
  // at or past m_pes_size lands at the end.
  const uint64_t at = uint64_t{m_byte_pos} * 8 + static_cast<uint64_t>(7 - m_bit_pos) + n;
  if (at / 8 >= m_pes_size) {
    seek(m_pes_size);
    return;
  }
  m_byte_pos = static_cast<uint32_t>(at / 8);
  m_bit_pos = 7 - static_cast<int32_t>(at % 8);
}

void MPGVParser::seek(uint32_t pos) {
  m_byte_pos = pos < m_pes_size ? pos : m_pes_size;
  m_bit_pos = 7;
}

bool MPGVParser::start_code_at(uint32_t pos, uint8_t code) const {
  // The size check comes first, so no byte past m_pes_size is read. More than 4 bytes from pos
  // means the byte after the code byte is there too.
  return pos < m_pes_size && m_pes_size - pos > 4 && m_pes_data[pos] == 0 && m_pes_data[pos + 1] == 0 &&
         m_pes_data[pos + 2] == 1 && m_pes_data[pos + 3] == code;
}

// The fields of the sequence header and its extensions that the
// configuration is made of, and where the walk over the start codes after
// the sequence header stands.
struct MPGVParser::sequence_headers {
  uint32_t horizontal_size_value = 0, vertical_size_value = 0, frame_rate_code = 0, bit_rate_value = 0;
  uint32_t profile = 0, level = 0;
  uint32_t horizontal_size_extension = 0, vertical_size_extension = 0, bit_rate_extension = 0;
  uint32_t frame_rate_extension_n = 0, frame_rate_extension_d = 0;
  // Starts at 1, so an MPEG-1 sequence, which has no picture coding extension, is stored as not
  // interlaced.
  uint32_t progressive_frame = 1;
  bool sequence_extension = false;  // one was read: the sequence is MPEG-2
  bool picture = false;             // a picture header was read, no other header since
};

void MPGVParser::generate_video_mt() {
  // The reader restarts at the first byte on every call. No data, or fewer than 4 bytes, leaves
  // the configuration as it was. Data without a sequence header marks it invalid.
  seek(0);
  if (!m_pes_data || m_pes_size < 4) return;
  if (!find_sequence_header()) {
    m_config.valid = false;
    return;
  }
  sequence_headers headers;
  read_sequence_header(headers);
  // Data ending before the completing picture leaves m_config untouched; the next picture is
  // parsed from scratch.
  if (!read_headers_to_picture(headers)) return;
  store_config(headers);
}

bool MPGVParser::find_sequence_header() {
  // The caller guarantees m_pes_size ≥ 4, so the subtraction cannot wrap. Without a match, pos
  // stops at m_pes_size − 4, the seek lands at the end and the result is false.
  uint32_t pos = 0;
  while (m_pes_size - pos > 4 && !start_code_at(pos, kSequenceHeaderCode)) ++pos;
  PELK_LOG(4, 6) << "MPGVParser::generate_video_mt - IsSequenceHeader() found at pes + " << pos << " bytes";
  seek(pos + 4);
  return m_byte_pos < m_pes_size;
}

void MPGVParser::read_sequence_header(sequence_headers& h) {
  // sequence_header()
  h.horizontal_size_value = read_bits(12);
  h.vertical_size_value = read_bits(12);
  read_bits(4);  // aspect_ratio_information
  h.frame_rate_code = read_bits(4);
  h.bit_rate_value = read_bits(18);
  read_bits(1);   // marker_bit
  read_bits(11);  // vbv_buffer_size_value, constrained_parameters_flag
  // Each quantiser matrix is 64 eight-bit entries, hence 512 bits; the fixed fields before the two
  // flags take 62 bits.
  if (read_bits(1)) skip_bits(512);  // load_intra_quantiser_matrix, intra_quantiser_matrix
  if (read_bits(1)) skip_bits(512);  // load_non_intra_quantiser_matrix, non_intra_quantiser_matrix
}

bool MPGVParser::read_headers_to_picture(sequence_headers& h) {
  uint32_t pos = m_byte_pos;
  bool complete = false;
  while (!complete) {
    // Within 4 bytes of the end no start code can be checked, so the walk gives up.
    if (pos >= m_pes_size || m_pes_size - pos <= 4) {
      PELK_LOG(4, 6) << "MPGVParser::generate_video_mt - not all data acquired !!!!";
      return false;
    }
    if (start_code_at(pos, kGroupStartCode)) {
      PELK_LOG(4, 6) << "MPGVParser::generate_video_mt - IsGOPStartCode() found at pes + " << pos << " bytes";
      seek(pos + 4);
      read_bits(27);  // time_code, closed_gop, broken_link
      // Clearing the flag means a picture coding extension counts only straight after a picture
      // header.
      h.picture = false;
    } else if (start_code_at(pos, kPictureStartCode)) {
      PELK_LOG(4, 6) << "MPGVParser::generate_video_mt - IsPictureHeader() found at pes + " << pos << " bytes";
      seek(pos + 4);
      read_bits(29);  // temporal_reference, picture_coding_type, vbv_delay
      h.picture = true;
      // Without a sequence extension the sequence is MPEG-1: its picture
      // header completes the configuration.
      complete = !h.sequence_extension;
    } else if (start_code_at(pos, kExtensionStartCode)) {
      PELK_LOG(4, 6) << "MPGVParser::generate_video_mt - IsSequenceExtensionStartCode() found at pes + " << pos
                     << " bytes";
      seek(pos + 4);
      complete = read_extension(h);
    } else {
      ++pos;
      continue;
    }
    // Go on at the byte after the fields just read.
    pos = m_bit_pos == 7 ? m_byte_pos : m_byte_pos + 1;
  }
  return true;
}

bool MPGVParser::read_extension(sequence_headers& h) {
  const uint32_t id = read_bits(4);
  // The 4-bit identifier: 1 for the sequence extension and 8 for the picture coding extension. A
  // sequence extension never completes the configuration: a picture must follow it.
  if (id == 1) {  // sequence_extension()
    read_bits(1);  // escape bit of profile_and_level_indication
    h.profile = read_bits(3);
    h.level = read_bits(4);
    read_bits(3);  // progressive_sequence, chroma_format
    h.horizontal_size_extension = read_bits(2);
    h.vertical_size_extension = read_bits(2);
    h.bit_rate_extension = read_bits(12);
    read_bits(10);  // marker_bit, vbv_buffer_size_extension, low_delay
    h.frame_rate_extension_n = read_bits(2);
    h.frame_rate_extension_d = read_bits(5);
    h.sequence_extension = true;
    h.picture = false;
    return false;
  }
  if (id == 8 && h.picture) {  // picture_coding_extension()
    // 28 bits come before progressive_frame: the f_codes (16), intra_dc_precision (2),
    // picture_structure (2) and eight one-bit flags.
    read_bits(28);
    h.progressive_frame = read_bits(1);
    return true;
  }
  // Any other extension breaks the link between a picture header and a later picture coding
  // extension.
  h.picture = false;
  return false;
}

void MPGVParser::store_config(const sequence_headers& h) {
  // Table 6-4 frame_rate_value, codes 1 to 8.
  static const double fps_table[16] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60,
                                       0, 0,              0,  0,  0,              0,  0};
  // The extensions add the high bits. Example: value 720 with extension 0 stays 720, while value 0
  // with extension 1 gives 4096.
  m_config.width = static_cast<uint16_t>(h.horizontal_size_value | h.horizontal_size_extension << 12);
  m_config.height = static_cast<uint16_t>(h.vertical_size_value | h.vertical_size_extension << 12);
  m_config.interlaced = h.progressive_frame == 0;
  m_config.profile_idc = static_cast<uint8_t>(h.profile);
  m_config.level_idc = static_cast<uint8_t>(h.level);
  // Example: code 4 with n = d = 0 gives 1 × 30000/1001 ≈ 29.97. Codes 0 and 9 to 15 give 0; the &
  // 15 keeps the index in the table.
  const float ratio =
      static_cast<float>(h.frame_rate_extension_n + 1) / static_cast<float>(h.frame_rate_extension_d + 1);
  m_config.fps = static_cast<float>(ratio * fps_table[h.frame_rate_code & 15]);
  m_config.stream_type = m_stream_type;
  // In units of 400 bit/s: a value of 15000 with extension 0 gives 6,000,000.
  m_config.bit_rate = static_cast<int>(400u * (h.bit_rate_extension << 18 | h.bit_rate_value));
  m_config.valid = true;
}

void MPGVParser::on_frame_ready(unsigned char* data, unsigned size, long long pts, long long dts) {
  PELK_LOG(1, 6) << "MPGVParser::on_frame_ready pid=" << m_pid << " ptr=" << this << " size[" << size << "] pts["
                 << pts << "[ dts[" << dts << "] audio - " << 0;
  // A picture without a PTS (−1) is dropped before any state changes.
  if (pts == -1) return;
  // The picture is the reader's data for this call only. Both fields are cleared on every way out,
  // so no pointer to the caller's buffer outlives the call.
  m_pes_data = data;
  m_pes_size = data ? size : 0;
  PARSER_COMMON::AVData frame;
  frame.nal_length_size = 4;
  frame.frame_index = 0;
  frame.dts = dts;
  frame.pts = pts;
  // The time origin is the DTS when it is at least 1, otherwise the PTS. It seeds base_time and
  // the first predicted DTS.
  const int64_t t0 = dts >= 1 ? dts : pts;

  // Pictures are dropped until one carries headers that complete the configuration; after that,
  // headers are no longer parsed.
  if (!m_config.valid && !take_config(t0)) {
    m_pes_data = nullptr;
    m_pes_size = 0;
    return;
  }
  // Must come before the prediction, which advances m_next_dts by the updated duration.
  track_frame_duration(pts, dts);
  predict_dts(frame, dts, t0);

  frame.data = data;
  frame.size = size;
  // frame.data and frame.size must be set first, because the type scan reads them.
  mark_picture_type(frame, pts, dts);
  if (m_handler) m_handler->OnVideoFrame(m_config, frame);
  PELK_LOG(1, 6) << "MPGVParser::on_frame_ready Video  done";
  m_pes_data = nullptr;
  m_pes_size = 0;
}

bool MPGVParser::take_config(int64_t t0) {
  generate_video_mt();
  PELK_LOG(1, 6) << "MPGVParser::on_frame_ready Video config";
  if (!m_config.valid) {
    PELK_LOG(1, 6) << "MPGVParser::on_frame_ready Video Not Init and not I";
    return false;
  }
  // Set only here: the origin of the picture that completed the configuration.
  m_config.base_time = t0;
  PELK_LOG(1, 6) << "MPGVParser::on_frame_ready NEW BASE " << m_config.base_time;
  m_config.codec = 2;
  return true;
}

void MPGVParser::track_frame_duration(long long pts, long long dts) {
  // Only positive steps count, and the smallest is kept, so a gap left by skipped pictures does
  // not enlarge the estimate. Example: DTS 1,000,000 then 1,900,900 gives 900,900 / 27000 ≈ 33.37
  // ms; a later step of 1,801,800 (66.7 ms) leaves it at 33.37.
  double& duration = m_config.frame_duration;
  if (dts > 0) {
    PELK_LOG(1, 6) << "MPGVParser::on_frame_ready dts > 0 base : " << m_last_dts << " dura: " << duration;
    // 0 stands for no earlier DTS, so the first one is only recorded.
    if (m_last_dts == 0) {
      PELK_LOG(1, 6) << "MPGVParser::on_frame_ready DTS first " << m_last_dts;
    } else {
      const double step = step_ms(dts, m_last_dts);
      if (step > 0) {
        if (duration == 0) {
          duration = step;
          PELK_LOG(1, 6) << "MPGVParser::on_frame_ready DTS second " << m_last_dts << " dura " << duration;
        } else {
          if (step < duration) duration = step;
          PELK_LOG(1, 6) << "MPGVParser::on_frame_ready DTS next " << m_last_dts << " dura " << duration;
        }
      }
    }
    m_last_dts = dts;
    PELK_LOG(1, 6) << "MPGVParser::on_frame_ready dts > 0 done base : " << m_last_dts << " dura: " << duration;
  } else if (pts > 0) {
    PELK_LOG(1, 6) << "MPGVParser::on_frame_ready pts > 0 base: " << m_last_dts << " dura: " << duration;
    if (m_last_pts == 0) {
      PELK_LOG(1, 6) << "MPGVParser::on_frame_ready PTS first " << m_last_dts;
    } else {
      const double step = step_ms(pts, m_last_pts);
      // The first PTS step is taken only when the raw PTS grew; reordered pictures whose PTS falls
      // back give no step.
      if (duration == 0 && pts > m_last_pts) {
        duration = step;
        PELK_LOG(1, 6) << "MPGVParser::on_frame_ready PTS second " << m_last_pts << " dura " << duration;
      } else if (duration != 0 && step > 0) {
        if (step < duration) duration = step;
        PELK_LOG(1, 6) << "MPGVParser::on_frame_ready PTS next " << m_last_pts << " dura " << duration;
      }
    }
    m_last_pts = pts;
    PELK_LOG(1, 6) << "MPGVParser::on_frame_ready pts > 0 done base: " << m_last_dts << " dura: " << duration;
  }
}

void MPGVParser::predict_dts(PARSER_COMMON::AVData& frame, long long dts, int64_t t0) {
  const double duration = m_config.frame_duration;
  // A zero m_next_dts means no prediction yet, and it is seeded from t0. Any DTS present, 0
  // included, re-anchors the prediction; otherwise the picture gets the predicted value. Example:
  // a 40 ms duration then advances it by 40 × 27000 = 1,080,000 ticks.
  if (m_next_dts == 0) m_next_dts = t0;
  if (dts >= 0) {
    m_next_dts = dts;
    PELK_LOG(1, 6) << "MPGVParser::on_frame_ready New TIME " << dts << " dura " << duration;
  } else {
    frame.dts = m_next_dts;
    PELK_LOG(1, 6) << "MPGVParser::on_frame_ready NO dts " << m_next_dts << " dura " << duration;
  }
  if (duration != 0) m_next_dts = static_cast<int64_t>(static_cast<uint64_t>(m_next_dts) +
                                                       static_cast<uint64_t>(duration * 27000));
}

void MPGVParser::mark_picture_type(PARSER_COMMON::AVData& frame, long long pts, long long dts) {
  frame.frame_type = 2;
  mpgv_parser scanner(frame.data, static_cast<int>(frame.size));
  e_frame_type type = e_frame_type::unknown;
  if (!scanner.frame_type(type)) return;
  if (type == e_frame_type::I) {
    frame.frame_type = 1;
    PELK_LOG(1, 6) << "MPGVParser::on_frame_ready Type I frame";
    if (dts < 0) {
      m_next_dts = pts;
      PELK_LOG(1, 6) << "MPGVParser::on_frame_ready New PTS TIME " << pts << " dura " << m_config.frame_duration;
    }
  } else if (type == e_frame_type::B) {
    frame.frame_type = 3;
  }
}
