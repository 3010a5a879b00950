/*
 * Turns H.264 access units into configuration and length-prefixed frames for the handler.
 * on_frame_ready finds the SPS and PPS by their start codes and decodes the SPS, with its VUI and
 * HRD, into the H264Config. It then numbers the frame modulo the integer frame rate, asks
 * h264_parser for the picture type and SEI timecode, and for length-prefixed output overwrites
 * each 4-byte start code with a big-endian NAL length before calling OnVideoFrame.
 * on_pre_frame_ready widens 3-byte start codes to 4 bytes in the frame buffer so that this rewrite
 * can work in place. find_start_codes caches the positions for one buffer pointer and size, so
 * later scans of the same access unit reuse them.
 */
#include "core/flow/H264Parser.h"

#include <cstring>

#include "core/common/logging.h"
#include "core/flow/ts_tools.h"

namespace {

// This 2 MiB frame size limit is passed to the Parser base.
constexpr unsigned kVideoMaxFrameSize = 0x200000;
// H.264 allows at most 255 offsets per cycle; larger counts are clamped so that the skip loop in
// parse_sps stays bounded.
constexpr uint32_t kMaxRefFramesInPocCycle = 255;
// cpb_cnt_minus1 is at most 31, which gives 32 schedules; larger counts are clamped.
constexpr uint32_t kMaxCpbCount = 32;


// Table E-1 sample aspect ratios, aspect_ratio_idc 1 to 16.
const uint16_t aspect_ratio[16][2] = {{1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                                      {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33},
                                      {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// The integer frame rate behind frame_index: fps truncated, 0 when it does
// not fit an int.
int whole_fps(float fps) {
  // Converting an out-of-range float to int is undefined; the negated test also sends NaN to 0,
  // because every comparison with NaN is false.
  if (!(fps > -2147483648.0f && fps < 2147483648.0f)) return 0;
  return static_cast<int>(fps);
}

}  // namespace

H264Parser::H264Parser(const std::shared_ptr<ParserHandler>& handler, int stream_type, bool length_prefixed, int pid)
    : Parser(stream_type, kVideoMaxFrameSize, static_cast<unsigned>(pid)),
      m_stream_type(0),
      m_config(pid),
      m_handler(handler),
      m_length_prefixed(length_prefixed) {
  H264Parser::reset_parser();
  m_stream_type = stream_type;
}

H264Parser::~H264Parser() { H264Parser::reset_parser(); }

void H264Parser::reset_parser() {
  PELK_LOG(1, 6) << "H264Parser::reset_parser " << m_need_base << " pid=" << m_pid;
  // Once update_config has taken a base time and cleared m_need_base, this only logs, and the
  // reader, config, frame count and handler keep their state.
  if (!m_need_base) return;
  m_reader.reset();
  m_pes_data = nullptr;
  m_pes_size = 0;
  m_config = PARSER_COMMON::H264Config(m_pid);
  m_frame_count = 0;
  if (m_handler) m_handler->Reset();
}

int H264Parser::get_next_start_code_pos(const uint8_t* data, unsigned len) {
  // At least four bytes are needed to hold a 4-byte start code.
  if (!data || len <= 3) return -1;
  const size_t at = next_start_code4(data, len, 0, len - 4);
  // Any result at or past len - 4 is reported as -1.
  return at < len - 4 ? static_cast<int>(at) : -1;
}

std::shared_ptr<h264_parser> H264Parser::create_frame_parser() {
  // The parser is created without data; on_frame_ready hands it each access unit through init.
  return std::make_shared<h264_parser>(nullptr, 0, nullptr, nullptr);
}

void H264Parser::on_pre_frame_ready(buffer_ptr& frame) {
  m_start_codes_found = false;
  // Only length-prefixed output needs every start code to be four bytes long.
  if (!m_length_prefixed) return;
  unsigned n = frame.payload_size();
  const unsigned capacity = frame.size() - static_cast<unsigned>(frame.offset());
  // At least one spare byte past the payload is needed before any zero can be inserted.
  if (n >= capacity) return;
  unsigned char* d = frame.data();
  m_start_codes.clear();
  bool complete = true;
  // The start codes the intake noted as the access unit came in, when it
  // did; each zero put in below moves those after it on by one.
  const std::vector<uint32_t>* noted = start_code_ends(frame);
  size_t next_noted = 0;
  unsigned inserted = 0;
  // The first 00 00 01 whose 01 is at or after `from`.
  auto next_end = [&](unsigned from) -> size_t {
    if (!noted) return next_start_code3_end(d, n, from);
    while (next_noted < noted->size() && (*noted)[next_noted] + inserted < from) ++next_noted;
    // n signals that no start code is left.
    return next_noted < noted->size() ? (*noted)[next_noted] + inserted : n;
  };
  // Walks the start codes: a 4-byte one is passed over, a 3-byte one gets a
  // zero in front. A start code counts when it starts below n - 3. The walk
  // notes where each 4-byte start code ends up.
  unsigned pos = 0;
  while (pos + 3 < n) {
    // Searching from pos + 2 also finds the 01 of a start code that begins exactly at pos.
    const size_t k = next_end(pos + 2);
    if (k >= n) break;
    // A zero in front of 00 00 01, lying in the part not yet walked, makes it the 4-byte form; for
    // example, 00 00 00 01 at 10 gives k = 13, so 10 is noted and the walk resumes at 14.
    if (k >= 3 && d[k - 3] == 0 && k - 3 >= pos) {
      m_start_codes.push_back(static_cast<unsigned>(k - 3));
      pos = static_cast<unsigned>(k + 1);
      continue;
    }
    // For a 3-byte start code, the code begins two bytes before its 01.
    const unsigned at = static_cast<unsigned>(k - 2);
    // A start code this close to the end is left as it is, just as in the 4-byte case.
    if (at + 3 >= n) break;
    // When the extra byte cannot fit, the walk stops and the positions are left marked incomplete,
    // so find_start_codes rescans the buffer later.
    if (n + 1 >= capacity) {
      PELK_LOG(4, 6) << "H265Parser::on_pre_frame_ready - found 00 00 01 sequence in ES, can't fix due too short "
                        "buffer size. buffer_size="
                     << capacity;
      complete = false;
      break;
    }
    // Shifts the start code and everything after it one byte right; for example, 00 00 01 at 30
    // becomes 00 00 00 01 at 30 and n grows by one.
    std::memmove(d + at + 1, d + at, n - at);
    d[at] = 0;
    ++n;
    ++inserted;
    m_start_codes.push_back(at);
    pos = at + 4;
  }
  // The payload size grows by the number of zeros inserted.
  frame.set_payload_size(n);
  m_start_codes_found = complete;
  // The cache key: find_start_codes reuses m_start_codes only for this same pointer and size.
  m_start_codes_data = d;
  m_start_codes_size = n;
}

void H264Parser::find_start_codes(const unsigned char* data, unsigned size) {
  if (m_start_codes_found && data == m_start_codes_data && size == m_start_codes_size) return;
  m_start_codes.clear();
  // Each search resumes four bytes on, past the start code just found.
  for (size_t s = next_start_code4(data, size, 0, size); s < size; s = next_start_code4(data, size, s + 4, size))
    m_start_codes.push_back(static_cast<unsigned>(s));
  m_start_codes_found = true;
  m_start_codes_data = data;
  m_start_codes_size = size;
}

bool H264Parser::rewrite_length_prefixed(unsigned char* data, unsigned& size, unsigned& first) {
  // Below 5 bytes there is no room for a start code followed by a NAL header byte.
  if (size < 5) return false;
  find_start_codes(data, size);
  size_t i = 0;
  // The first start code must have at least one byte after it.
  if (m_start_codes.empty() || m_start_codes[0] + 4 >= size) return false;
  first = m_start_codes[0];
  auto put32 = [](unsigned char* at, unsigned v) {
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
  };
  // cur is the start code whose length is still to be written; it is overwritten once the next
  // code is known.
  unsigned cur = first;
  unsigned removed = 0;
  for (i = 1; i < m_start_codes.size(); ++i) {
    // Positions recorded before any removal move back by the bytes removed so far.
    const unsigned c = m_start_codes[i] - removed;
    // A start code with nothing after it stays inside the last unit.
    if (c + 4 >= size) break;
    // The NAL length is the span from the end of cur's code to the next code; codes at 0 and 20
    // give 16.
    const unsigned nal = c - cur - 4;
    if (nal == 0) {
      // An empty NAL unit: its start code goes; the one that took its place
      // begins the next unit.
      std::memmove(data + cur, data + cur + 4, size - cur - 4);
      size -= 4;
      removed += 4;
      continue;
    }
    // Writes the length big-endian over 00 00 00 01; for example, 16 becomes 00 00 00 10.
    put32(data + cur, nal);
    cur = c;
  }
  // The last unit runs to the end of the payload.
  put32(data + cur, size - cur - 4);
  m_start_codes_found = false;  // the positions no longer hold
  return true;
}

void H264Parser::on_frame_ready(unsigned char* data, unsigned size, long long pts, long long dts) {
  PELK_LOG(1, 6) << "H264Parser::on_frame_ready pid=" << m_pid << " ptr=" << this << " size[" << size << "] pts["
                 << pts << "[ dts[" << dts << "] audio - " << 0;
  // The start codes found for this access unit hold only while it is handled.
  struct forget_start_codes {
    bool& found;
    ~forget_start_codes() { found = false; }
  } forget{m_start_codes_found};
  // Without a PTS the access unit is not delivered.
  if (pts == -1) return;
  if (!m_frame_parser) m_frame_parser = create_frame_parser();
  // h264_parser gets the config and m_time_stamp by pointer; its frame_type scan later updates
  // m_time_stamp.
  m_frame_parser->init(data, static_cast<int>(size), &m_config, &m_time_stamp);
  // generate_video_mt and parse_sps read the access unit through these two fields.
  m_pes_data = data;
  m_pes_size = size;

  PARSER_COMMON::AVData frame;
  frame.nal_length_size = 4;
  frame.frame_index = 0;
  frame.dts = dts;
  frame.pts = pts;
  // Returns false while no SPS has been parsed, so access units before the first SPS are not
  // delivered.
  if (!update_config(pts, dts)) return;
  number_frame(frame);
  frame.data = data;
  frame.size = size;
  read_frame_type_and_timecode(frame);
  // On failure, write_nal_lengths has already counted the drop.
  if (m_length_prefixed && !write_nal_lengths(frame, data, size)) return;

  if (m_handler) m_handler->OnVideoFrame(m_config, frame);
  PELK_LOG(1, 6) << "H264Parser::on_frame_ready Video  done";
  m_pes_data = nullptr;
  m_pes_size = 0;
}

bool H264Parser::update_config(long long pts, long long dts) {
  if (!generate_video_mt()) {
    PELK_LOG(1, 6) << "H264Parser::on_frame_ready generate_video_mt failed";
    return true;
  }
  PELK_LOG(1, 6) << "H264Parser::on_frame_ready Video config";
  if (!m_config.valid) {
    PELK_LOG(1, 6) << "H264Parser::on_frame_ready Video Not Init and not I";
    return false;
  }
  if (m_need_base) {
    // The first delivered access unit's DTS, or its PTS when the DTS is not positive, becomes the
    // base time; it is taken again only if m_need_base is set again.
    m_config.base_time = dts > 0 ? dts : pts;
    PELK_LOG(1, 6) << "H264Parser::on_frame_ready NEW BASE " << m_config.base_time;
    m_need_base = false;
  }
  return true;
}

void H264Parser::number_frame(PARSER_COMMON::AVData& frame) {
  const int n = whole_fps(m_config.fps);
  if (n != 0) {
    ++m_frame_count;
    // Frames are counted only when the frame rate is non-zero, and the index is the count modulo
    // it; at 25 fps the 25th frame gets 0 and the 26th gets 1.
    frame.frame_index = static_cast<int>(m_frame_count % static_cast<uint32_t>(n));
  }
}

void H264Parser::read_frame_type_and_timecode(PARSER_COMMON::AVData& frame) {
  // The frame is taken as P unless the scan finds otherwise.
  frame.frame_type = 2;
  const MPEG_time_stamp before = m_time_stamp;
  e_frame_type type = e_frame_type::unknown;
  // When the scan fails, the type stays P and the stored timecode is passed on as it is.
  if (m_frame_parser->frame_type(type)) {
    PELK_LOG(1, 6) << "H264Parser::on_frame_ready parse " << frame.frame_type << " TS " << m_time_stamp.hours << ":"
                   << m_time_stamp.minutes << ":" << m_time_stamp.seconds << ":" << m_time_stamp.frames;
    switch (type) {
      case e_frame_type::I:
        frame.frame_type = 1;
        PELK_LOG(1, 6) << "H264Parser::on_frame_ready Type I frame";
        break;
      case e_frame_type::P:
        frame.frame_type = 2;
        break;
      case e_frame_type::B:
        frame.frame_type = 3;
        break;
      case e_frame_type::IDR:
        frame.frame_type = 5;
        PELK_LOG(1, 6) << "H264Parser::on_frame_ready Type IDR frame";
        break;
      default:
        break;
    }
    // A timecode the scan did not change is not this access unit's.
    if (m_time_stamp.hours == before.hours && m_time_stamp.minutes == before.minutes &&
        m_time_stamp.seconds == before.seconds && m_time_stamp.frames == before.frames) {
      // All -1 marks the timecode as absent in the delivered frame.
      m_time_stamp = MPEG_time_stamp();
    } else {
      PELK_LOG(1, 6) << "H264Parser::on_frame_ready new SEI time stamp " << m_time_stamp.hours << ":"
                     << m_time_stamp.minutes << ":" << m_time_stamp.seconds << ":" << m_time_stamp.frames;
    }
  }
  frame.time_stamp = m_time_stamp;
}

bool H264Parser::write_nal_lengths(PARSER_COMMON::AVData& frame, unsigned char* data, unsigned size) {
  unsigned first = 0;
  unsigned new_size = size;
  if (!rewrite_length_prefixed(data, new_size, first)) {
    // Without a start code the lengths cannot be written: the access unit
    // is dropped rather than delivered corrupted.
    add(m_decode_dropped);
    PELK_LOG(3, 6) << "H264Parser::on_frame_ready - no start code, access unit dropped. size=" << size;
    m_pes_data = nullptr;
    m_pes_size = 0;
    return false;
  }
  // Output starts at the first start code, so any bytes in front of it are left out.
  frame.data = data + first;
  // new_size already excludes the start codes of empty units that were removed.
  frame.size = new_size - first;
  return true;
}

bool H264Parser::parse_h264_keyframe_into(unsigned& sps_start, unsigned& sps_end, unsigned& pps_start,
                                          unsigned& pps_end) {
  const unsigned size = m_pes_size;
  const unsigned char* d = m_pes_data;
  if (!d || size < 5) return false;
  find_start_codes(d, size);
  // A start code at or past size - 4 has no header byte to test.
  const unsigned limit = size - 4;
  size_t i = 0;
  while (i < m_start_codes.size() && m_start_codes[i] < limit && (d[m_start_codes[i] + 4] & 0x0F) != 7) ++i;
  if (i >= m_start_codes.size() || m_start_codes[i] >= limit) return false;
  const unsigned s = m_start_codes[i];
  ++i;
  while (i < m_start_codes.size() && m_start_codes[i] < limit && (d[m_start_codes[i] + 4] & 0x0F) != 8) ++i;
  if (i >= m_start_codes.size() || m_start_codes[i] >= limit) return false;
  const unsigned p = m_start_codes[i];
  ++i;
  // The PPS runs to the next start code, or to the end of the payload when there is none.
  const unsigned e = i < m_start_codes.size() && m_start_codes[i] < limit ? m_start_codes[i] : size;
  sps_start = s;
  // The SPS ends where the PPS begins, so any unit between them is stored as part of the SPS.
  sps_end = p;
  pps_start = p;
  pps_end = e;
  return true;
}

bool H264Parser::generate_video_mt() {
  unsigned sps_start = 0, sps_end = 0, pps_start = 0, pps_end = 0;
  // Without an SPS followed by a PPS, the config is left as it is and success is reported.
  if (!parse_h264_keyframe_into(sps_start, sps_end, pps_start, pps_end)) return true;
  // The SPS is parsed before the bounds checks below; parse_sps itself limits its reader to
  // m_pes_size.
  parse_sps(sps_start);
  if (sps_end > m_pes_size) {
    PELK_LOG(4, 6) << "H264Parser::generate_video_mt bad SPS size. len=" << sps_end - sps_start
                   << " start=" << sps_start << " size=" << m_pes_size;
    return false;
  }
  if (pps_end > m_pes_size) {
    PELK_LOG(4, 6) << "H264Parser::generate_video_mt bad PPS size. len=" << pps_end - pps_start
                   << " start=" << pps_start << " size=" << m_pes_size;
    return false;
  }
  // The +4 drops the 4-byte start code, since H264Config stores both sets without start codes.
  m_config.sps.assign(m_pes_data + sps_start + 4, m_pes_data + sps_end);
  m_config.pps.assign(m_pes_data + pps_start + 4, m_pes_data + pps_end);
  m_config.codec = 1;
  return true;
}

// Returns zero before the first SPS has created a reader.
unsigned H264Parser::read_bits(int n) { return m_reader ? m_reader->read_ubits(n) : 0; }

unsigned H264Parser::exp_golomb_code() { return m_reader ? m_reader->exp_golomb_code() : 0; }

int H264Parser::signed_exp_golomb_code() {
  const unsigned k = exp_golomb_code();
  // Maps the code to se(v): 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2.
  return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
}

void H264Parser::parse_vui_aspect_and_signal(uint16_t& sar_width, uint16_t& sar_height) {
  if (read_bits(1)) {  // aspect_ratio_info_present_flag
    const unsigned idc = read_bits(8);
    // 255 is Extended_SAR: an explicit 16-bit width and height follow.
    if (idc == 255) {
      sar_width = static_cast<uint16_t>(read_bits(16));
      sar_height = static_cast<uint16_t>(read_bits(16));
    } else if (idc >= 1 && idc <= 16) {
      sar_width = aspect_ratio[idc - 1][0];
      sar_height = aspect_ratio[idc - 1][1];
    }
  }
  if (read_bits(1)) read_bits(1);  // overscan_info_present_flag, overscan_appropriate_flag
  if (read_bits(1)) {              // video_signal_type_present_flag
    read_bits(3);                  // video_format
    read_bits(1);                  // video_full_range_flag
    // These are colour_primaries, transfer_characteristics and matrix_coefficients, 8 bits each.
    if (read_bits(1)) read_bits(24);  // colour description
  }
  if (read_bits(1)) {  // chroma_loc_info_present_flag
    exp_golomb_code();
    exp_golomb_code();
  }
}

void H264Parser::parse_hrd_parameters(uint8_t& cpb_removal_delay_length_minus1,
                                      uint8_t& dpb_output_delay_length_minus1, uint8_t& time_offset_length,
                                      unsigned& bit_rate) {
  // The +1 wraps to 0 for the largest code, which is caught below along with counts over 32.
  uint32_t cpb_cnt = exp_golomb_code() + 1u;
  if (cpb_cnt == 0 || cpb_cnt > kMaxCpbCount) cpb_cnt = kMaxCpbCount;
  const unsigned bit_rate_scale = read_bits(4);
  read_bits(4);  // cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt; ++i) {
    const uint64_t value = uint64_t{exp_golomb_code()} + 1;  // bit_rate_value_minus1 + 1
    exp_golomb_code();                                       // cpb_size_value_minus1
    read_bits(1);                                            // cbr_flag
    // The rate is (value) << (6 + scale) bits per second, so value 1000 with scale 2 gives 256000;
    // only the last schedule's rate is kept.
    bit_rate = static_cast<unsigned>(value << (6 + bit_rate_scale));
  }
  read_bits(5);  // initial_cpb_removal_delay_length_minus1
  cpb_removal_delay_length_minus1 = static_cast<uint8_t>(read_bits(5));
  dpb_output_delay_length_minus1 = static_cast<uint8_t>(read_bits(5));
  // Unlike the two delay lengths above, time_offset_length is stored as read.
  time_offset_length = static_cast<uint8_t>(read_bits(5));
}

void H264Parser::parse_sps(unsigned start) {
  // start points at the 4-byte start code; +5 also skips the NAL header byte, so profile_idc is
  // read first.
  const unsigned at = start + 5;
  // A start past the payload gives the reader no bytes.
  m_reader = std::make_unique<exp_golomb_parser>(at < m_pes_size ? m_pes_data + at : nullptr,
                                                 at < m_pes_size ? static_cast<int>(m_pes_size - at) : 0, false);

  m_config.profile_idc = static_cast<uint8_t>(read_bits(8));
  // This byte holds the constraint_set flags and reserved bits together.
  m_config.profile_flags = static_cast<int>(read_bits(8));
  m_config.level_idc = static_cast<uint8_t>(read_bits(8));
  exp_golomb_code();  // seq_parameter_set_id

  unsigned chroma_format_idc = 1;
  unsigned separate_colour_plane_flag = 0;
  // Only these profiles carry chroma_format_idc, the bit depths and the scaling matrices; the
  // others keep the 4:2:0 default of 1.
  switch (m_config.profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118: {
      chroma_format_idc = exp_golomb_code();
      if (chroma_format_idc == 3) separate_colour_plane_flag = read_bits(1);
      exp_golomb_code();  // bit_depth_luma_minus8
      exp_golomb_code();  // bit_depth_chroma_minus8
      read_bits(1);       // qpprime_y_zero_transform_bypass_flag
      if (read_bits(1)) {  // seq_scaling_matrix_present_flag
        // 4:4:4 has 12 scaling lists and the others 8; the first six lists hold 16 entries and the
        // rest 64.
        const int lists = chroma_format_idc == 3 ? 12 : 8;
        for (int i = 0; i < lists; ++i) {
          if (!read_bits(1)) continue;  // seq_scaling_list_present_flag
          const int entries = i < 6 ? 16 : 64;
          int last_scale = 8;
          int next_scale = 8;
          for (int j = 0; j < entries; ++j) {
            if (next_scale != 0) {
              const int delta = signed_exp_golomb_code();
              // Adding 256, together with the fix below, keeps next_scale in 0 to 255 for negative
              // deltas; last 8 with delta -10 gives 254.
              next_scale = static_cast<int>((static_cast<int64_t>(last_scale) + delta + 256) % 256);
              if (next_scale < 0) next_scale += 256;
            }
            // A next_scale of 0 ends the explicit entries, and no more codes are read for this
            // list.
            if (next_scale != 0) last_scale = next_scale;
          }
        }
      }
      break;
    }
    default:
      break;
  }

  exp_golomb_code();  // log2_max_frame_num_minus4
  const unsigned pic_order_cnt_type = exp_golomb_code();
  // POC type 2 carries no further fields here.
  if (pic_order_cnt_type == 0) {
    exp_golomb_code();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pic_order_cnt_type == 1) {
    read_bits(1);               // delta_pic_order_always_zero_flag
    signed_exp_golomb_code();  // offset_for_non_ref_pic
    signed_exp_golomb_code();  // offset_for_top_to_bottom_field
    uint32_t cycle = exp_golomb_code();
    if (cycle > kMaxRefFramesInPocCycle) cycle = kMaxRefFramesInPocCycle;
    for (uint32_t i = 0; i < cycle; ++i) signed_exp_golomb_code();  // offset_for_ref_frame
  }

  exp_golomb_code();  // max_num_ref_frames
  read_bits(1);       // gaps_in_frame_num_value_allowed_flag
  // These values are held in 64 bits so that the size arithmetic below cannot wrap before the
  // final cast.
  const uint64_t pic_width_in_mbs_minus1 = exp_golomb_code();
  const uint64_t pic_height_in_map_units_minus1 = exp_golomb_code();
  const unsigned frame_mbs_only_flag = read_bits(1);
  if (!frame_mbs_only_flag) read_bits(1);  // mb_adaptive_frame_field_flag
  read_bits(1);                            // direct_8x8_inference_flag
  uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (read_bits(1)) {
    crop_left = exp_golomb_code();
    crop_right = exp_golomb_code();
    crop_top = exp_golomb_code();
    crop_bottom = exp_golomb_code();
  }

  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  bool timing = false;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool nal_hrd = false;
  bool vcl_hrd = false;
  unsigned bit_rate = 0;
  uint8_t cpb_removal_delay_length_minus1 = 0;
  uint8_t dpb_output_delay_length_minus1 = 0;
  uint8_t time_offset_length = 0;
  bool pic_struct_present = false;
  if (read_bits(1)) {  // vui_parameters_present_flag
    parse_vui_aspect_and_signal(sar_width, sar_height);
    timing = read_bits(1) != 0;
    if (timing) {
      num_units_in_tick = read_bits(32);
      time_scale = read_bits(32);
      read_bits(1);  // fixed_frame_rate_flag
    }
    nal_hrd = read_bits(1) != 0;
    if (nal_hrd)
      parse_hrd_parameters(cpb_removal_delay_length_minus1, dpb_output_delay_length_minus1, time_offset_length,
                           bit_rate);
    vcl_hrd = read_bits(1) != 0;
    if (vcl_hrd)
      parse_hrd_parameters(cpb_removal_delay_length_minus1, dpb_output_delay_length_minus1, time_offset_length,
                           bit_rate);
    if (nal_hrd || vcl_hrd) read_bits(1);  // low_delay_hrd_flag
    pic_struct_present = read_bits(1) != 0;
  }

  const unsigned chroma_array_type = separate_colour_plane_flag ? 0 : chroma_format_idc;
  // The factor is 2 for field coding, where each map unit spans two macroblock rows.
  const uint64_t field_factor = 2 - frame_mbs_only_flag;
  uint64_t crop_unit_x = 1;
  uint64_t crop_unit_y = field_factor;
  // 4:2:0 crops in 2-pixel units both ways and 4:2:2 only horizontally; other chroma types use 1,
  // scaled by the field factor vertically.
  if (chroma_array_type == 1) {
    crop_unit_x = 2;
    crop_unit_y = 2 * field_factor;
  } else if (chroma_array_type == 2) {
    crop_unit_x = 2;
  }
  m_config.width = static_cast<uint16_t>((pic_width_in_mbs_minus1 + 1) * 16 - crop_unit_x * (crop_left + crop_right));
  // For example, 1080p has 68 map units, giving 1088, minus crop_bottom 4 x 2, which gives 1080.
  m_config.height = static_cast<uint16_t>((pic_height_in_map_units_minus1 + 1) * field_factor * 16 -
                                          crop_unit_y * (crop_top + crop_bottom));
  m_config.sar_width = sar_width;
  m_config.sar_height = sar_height;
  // Halves the tick rate to a frame rate: 60000 / (2 x 1001) is about 29.97. Testing `twice` also
  // catches a doubling that wraps to 0.
  const uint32_t twice = 2u * num_units_in_tick;
  m_config.fps = (timing && num_units_in_tick != 0 && twice != 0)
                     ? static_cast<float>(time_scale) / static_cast<float>(twice)
                     : -1.0f;
  m_config.interlaced = frame_mbs_only_flag == 0;
  m_config.stream_type = m_stream_type;
  // The bit rate is reported only from NAL HRD; VCL HRD alone gives -1.
  m_config.bit_rate = nal_hrd ? static_cast<int>(bit_rate) : -1;
  m_config.hrd_present = nal_hrd || vcl_hrd;
  // These are stored as lengths, minus1 + 1, so without HRD both are 1.
  m_config.cpb_removal_delay_length = static_cast<uint8_t>(cpb_removal_delay_length_minus1 + 1);
  m_config.dpb_output_delay_length = static_cast<uint8_t>(dpb_output_delay_length_minus1 + 1);
  m_config.pic_struct_present = pic_struct_present;
  m_config.time_offset_length = time_offset_length;
  PELK_LOG(1, 6) << "H264Parser::parse_sps dura " << (timing ? num_units_in_tick : 400000u) << " scale "
                 << (timing ? time_scale : 0u);
  // This gives milliseconds per tick; the next line replaces it whenever fps is positive.
  if (time_scale != 0) m_config.frame_duration = static_cast<double>(num_units_in_tick * 1000u) / time_scale;
  // For example, 29.97 fps gives about 33.37 ms and 25 fps gives 40 ms.
  if (m_config.fps > 0) m_config.frame_duration = 1000.0 / m_config.fps;
  // From here on, update_config lets frames through to the handler.
  m_config.valid = true;
}
