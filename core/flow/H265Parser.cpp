/*
 * Turns the HEVC parameter sets of a key frame's access unit, held in m_pes_data and m_pes_size,
 * into the stream configuration. generate_video_mt finds every VPS, SPS and PPS NAL unit by
 * scanning start codes. It then parses the first SPS bit by bit for picture size, aspect ratio,
 * frame rate, bit rate and profile fields. Next it reads the first PPS as far as the extra
 * slice-header bit count, which it hands to the slice scanner, and finally copies the raw units
 * into m_config's byte vectors. The SPS must be parsed before the PPS reader starts, because both
 * replace the one m_reader. Short-term reference picture sets are decoded in full: a later set can
 * be predicted from the one before it, and its length decides where the rest of the SPS begins.
 */
#include "core/flow/H265Parser.h"

#include <algorithm>

#include "core/common/logging.h"
#include "core/flow/ts_tools.h"

namespace {

// Limits of the SPS loops: the parse stops at a count above them.
constexpr uint32_t kMaxShortTermRefPicSets = 64;
// Also sizes the per-set delta arrays, so one set holds at most this many pictures on either side.
constexpr uint32_t kMaxRefPics = 64;  // pictures on either side of one set
constexpr uint32_t kMaxLongTermRefPicsSps = 64;
constexpr int kMaxPocLsbBits = 16;

// NAL unit types of the VPS, SPS and PPS, compared with bits 1 to 6 of a NAL unit's first header
// byte.
constexpr int kVps = 32;
constexpr int kSps = 33;
constexpr int kPps = 34;

// Position of the start code found at or after `from` (its first zero byte,
// so 00 00 00 01 counts from the first zero) and its length, 3 or 4;
// `size` when none starts below `limit`.
size_t next_start_code(const uint8_t* data, size_t size, size_t from, size_t limit, int& length) {
  // k is taken as the index of the final 01 byte of a 00 00 01, and the search starts where that
  // byte would sit for a 3-byte code beginning at from.
  const size_t k = next_start_code3_end(data, size, from + 2);
  if (k >= size) return size;
  // A zero just before the 00 00 01 makes it a 4-byte code, but only when that zero is not before
  // from; e.g. 00 00 00 01 at bytes 10 to 13 with from 10 gives k 13, length 4 and position 10.
  length = k >= 3 && k - 3 >= from && data[k - 3] == 0 ? 4 : 3;
  const size_t at = k + 1 - static_cast<size_t>(length);
  // A code at or past limit counts as none, so the caller sees size.
  return at < limit ? at : size;
}

}  // namespace

// Delta POCs of one short-term reference picture set, as a later set that is
// predicted from it needs them.
struct H265Parser::rps {
  // Counts of the valid entries in s0 and s1; parse_st_ref_pic_set keeps both at or below
  // kMaxRefPics.
  uint32_t num_negative = 0;
  uint32_t num_positive = 0;
  // s0 holds the negative delta POCs, nearest first and decreasing; s1 holds the positive ones,
  // increasing.
  int64_t s0[kMaxRefPics] = {};
  int64_t s1[kMaxRefPics] = {};
};

H265Parser::H265Parser(const std::shared_ptr<ParserHandler>& handler, int stream_type, bool length_prefixed, int pid)
    : H264Parser(handler, stream_type, length_prefixed, pid) {}

// The slice scanner starts with no data; generate_video_mt later gives it the extra slice-header
// bit count from the PPS.
std::shared_ptr<h264_parser> H265Parser::create_frame_parser() {
  return std::make_shared<h265_parser>(nullptr, 0, nullptr, nullptr);
}

bool H265Parser::find_all_entries_of_nalu(int type, std::vector<pos_and_length>& list) {
  const uint8_t* d = m_pes_data;
  const size_t size = m_pes_size;
  // Start codes at or past size - 4 are ignored, so at least four bytes always follow each
  // accepted one.
  if (d && size > 4) {
    const size_t limit = size - 4;
    int k = 0;
    // Each next search begins at the header byte, just past the start code found.
    for (size_t i = next_start_code(d, size, 0, limit, k); i < limit; i = next_start_code(d, size, i + k, limit, k)) {
      // Any start code, whatever its type, closes the open entry; the length runs up to where that
      // code begins, excluding it.
      if (!list.empty() && list.back().length == -1) list.back().length = static_cast<int32_t>(i) - list.back().pos;
      // The type is the six bits after the forbidden zero bit of the first header byte; pos
      // records that byte.
      if (((d[i + k] >> 1) & 0x3F) == type) list.push_back({static_cast<int32_t>(i + k), -1});
    }
  }
  // An entry still open at the end has no following start code, so its length stays -1 and the
  // call fails even when earlier entries are complete.
  return !list.empty() && list.back().length != -1;
}

bool H265Parser::parse_h265_keyframe_into(std::vector<pos_and_length>& vps, std::vector<pos_and_length>& sps,
                                          std::vector<pos_and_length>& pps) {
  // The three searches run in order and stop at the first missing parameter set, leaving the later
  // vectors as they were.
  if (!m_pes_data || m_pes_size <= 3) return false;
  if (!find_all_entries_of_nalu(kVps, vps)) {
    PELK_LOG(1, 6) << "H265Parser::parse_h265_keyframe_into - failed to detect VPS";
    return false;
  }
  PELK_LOG(1, 6) << "H265Parser::parse_h265_keyframe_into - VPS detected";
  if (!find_all_entries_of_nalu(kSps, sps)) {
    PELK_LOG(1, 6) << "H265Parser::parse_h265_keyframe_into - failed to detect SPS";
    return false;
  }
  PELK_LOG(1, 6) << "H265Parser::parse_h265_keyframe_into - SPS detected";
  if (!find_all_entries_of_nalu(kPps, pps)) {
    PELK_LOG(1, 6) << "H265Parser::parse_h265_keyframe_into - failed to detect PPS";
    return false;
  }
  PELK_LOG(1, 6) << "H265Parser::parse_h265_keyframe_into - PPS detected";
  return true;
}

bool H265Parser::copy_to_config_vector(int type, const std::vector<pos_and_length>& entries,
                                       std::vector<unsigned char>& destination, int start_code_length) {
  destination.clear();
  for (size_t n = 0; n < entries.size(); ++n) {
    int64_t start = entries[n].pos;
    int64_t length = entries[n].length;
    // Later entries take the start code before them, so destination holds the first unit bare and
    // each later one behind a start code; e.g. entries {4, 20} and {28, 10} with start_code_length
    // 4 copy bytes [4, 24) and [24, 38).
    if (n > 0) {
      start -= start_code_length;
      length += start_code_length;
    }
    if (start < 0) {
      PELK_LOG(4, 6) << "H265Parser::copy_to_config_vector - nalu=" << type
                     << " start position is negative. pos=" << start << " nal_header_size=" << length;
      return false;
    }
    // A still-open first entry (length -1) fails here; on any failure destination keeps the units
    // copied before it.
    if (length < 0 || start + length > static_cast<int64_t>(m_pes_size)) {
      PELK_LOG(4, 6) << "H265Parser::copy_to_config_vector - nalu=" << type
                     << "  length is bigger than m_pes_size. pos=" << start << " length=" << length
                     << " m_pes_size=" << m_pes_size << " nal_header_size=" << start_code_length;
      return false;
    }
    destination.insert(destination.end(), m_pes_data + start, m_pes_data + start + length);
  }
  return true;
}

void H265Parser::start_reader(unsigned pos) {
  const uint8_t* d = m_pes_data;
  const size_t size = d ? m_pes_size : 0;
  // Adds is_nalu's start-code length, as generate_video_mt also uses it, so a pos that sits on a
  // start code moves to the header.
  if (pos < size) pos += static_cast<unsigned>(is_nalu(d + pos, static_cast<int>(size - pos)));
  // Skips the 2-byte NAL unit header; clamping keeps begin within the data.
  const size_t begin = std::min<size_t>(size_t{pos} + 2, size);
  // The NAL unit ends where the next start code begins.
  int k = 0;
  const size_t end = next_start_code(d, size, begin, size, k);
  // An empty span gives the reader no data and a zero length.
  m_reader = std::make_unique<exp_golomb_parser>(begin < end ? d + begin : nullptr, static_cast<int>(end - begin),
                                                 false);
}

bool H265Parser::generate_video_mt() {
  std::vector<pos_and_length> vps, sps, pps;
  // A true result means all three lists are non-empty, so front() is valid below.
  if (!parse_h265_keyframe_into(vps, sps, pps)) return false;
  // Parsed before the PPS, since starting the PPS reader replaces m_reader.
  parse_sps(static_cast<unsigned>(sps.front().pos));

  start_reader(static_cast<unsigned>(pps.front().pos));
  // Only num_extra_slice_header_bits is kept; the two ids and two flags before it are read just to
  // advance.
  exp_golomb_code();  // pps_pic_parameter_set_id
  exp_golomb_code();  // pps_seq_parameter_set_id
  read_bits(1);       // dependent_slice_segments_enabled_flag
  read_bits(1);       // output_flag_present_flag
  m_extra_slice_header_bits = static_cast<int8_t>(read_bits(3));
  // The cast yields null for any other scanner type, and the value is then only kept in
  // m_extra_slice_header_bits.
  if (auto scanner = std::dynamic_pointer_cast<h265_parser>(m_frame_parser))
    scanner->extra_slice_header_bits = m_extra_slice_header_bits;

  // The access unit's first start-code length is used to widen every later entry that is copied.
  const int start_code_length = is_nalu(m_pes_data, static_cast<int>(m_pes_size));
  // All three copies run whatever the earlier results, and each failure is logged below.
  const bool vps_ok = copy_to_config_vector(kVps, vps, m_config.vps, start_code_length);
  const bool sps_ok = copy_to_config_vector(kSps, sps, m_config.sps, start_code_length);
  const bool pps_ok = copy_to_config_vector(kPps, pps, m_config.pps, start_code_length);
  m_config.codec = 3;
  if (!vps_ok) PELK_LOG(4, 6) << "H265Parser::generate_video_mt - failed to detect VPS";
  if (!sps_ok) PELK_LOG(4, 6) << "H265Parser::generate_video_mt - failed to detect SPS";
  if (!pps_ok) PELK_LOG(4, 6) << "H265Parser::generate_video_mt - failed to detect PPS";
  // m_config.valid is set by parse_sps, not here, so a true result after an SPS parse that
  // returned early leaves valid as it was.
  return vps_ok && sps_ok && pps_ok;
}

// sets must be filled in increasing index order, because a predicted set reads sets[index - 1].
bool H265Parser::parse_st_ref_pic_set(unsigned index, std::vector<rps>& sets) {
  rps& cur = sets[index];
  cur.num_negative = 0;
  cur.num_positive = 0;
  // Set 0 cannot be predicted, so the flag is read only for later sets.
  const bool inter_ref_pic_set_prediction_flag = index != 0 && read_bits(1) != 0;
  if (!inter_ref_pic_set_prediction_flag) {
    const uint32_t num_negative_pics = exp_golomb_code();
    const uint32_t num_positive_pics = exp_golomb_code();
    // Counts above kMaxRefPics end the parse before the fixed arrays could overflow.
    if (num_negative_pics > kMaxRefPics || num_positive_pics > kMaxRefPics) return false;
    // Deltas accumulate away from the current picture; e.g. delta_poc_s0_minus1 codes 0 then 1
    // give s0 = -1, -3.
    int64_t poc = 0;
    for (uint32_t i = 0; i < num_negative_pics; ++i) {
      poc -= int64_t{exp_golomb_code()} + 1;  // delta_poc_s0_minus1
      read_bits(1);                           // used_by_curr_pic_s0_flag
      cur.s0[i] = poc;
    }
    poc = 0;
    for (uint32_t i = 0; i < num_positive_pics; ++i) {
      poc += int64_t{exp_golomb_code()} + 1;  // delta_poc_s1_minus1
      read_bits(1);                           // used_by_curr_pic_s1_flag
      cur.s1[i] = poc;
    }
    cur.num_negative = num_negative_pics;
    cur.num_positive = num_positive_pics;
    return true;
  }

  // Predicted from the set before it (in the SPS delta_idx_minus1 is absent).
  const rps& ref = sets[index - 1];
  const int64_t delta_rps_sign = read_bits(1);
  const int64_t abs_delta_rps = int64_t{exp_golomb_code()} + 1;
  // Sign 1 makes it negative; e.g. sign 1 with a code of 0 gives delta_rps = -1.
  const int64_t delta_rps = (1 - 2 * delta_rps_sign) * abs_delta_rps;
  const uint32_t num_delta_pocs = ref.num_negative + ref.num_positive;
  // Both reference counts are at most kMaxRefPics, so the num_delta_pocs + 1 flags fit.
  bool used_by_curr_pic_flag[2 * kMaxRefPics + 1];
  bool use_delta_flag[2 * kMaxRefPics + 1];
  // Flag j below ref.num_negative pairs with ref.s0[j], flag ref.num_negative + j with ref.s1[j],
  // and the last with the reference picture itself; use_delta_flag is read only when
  // used_by_curr_pic_flag is 0, and is otherwise taken as 1.
  for (uint32_t j = 0; j <= num_delta_pocs; ++j) {
    used_by_curr_pic_flag[j] = read_bits(1) != 0;
    use_delta_flag[j] = used_by_curr_pic_flag[j] || read_bits(1) != 0;
  }
  // Equation 7-61: the negative pictures.
  uint32_t i = 0;
  // Appends to the list being built and refuses once kMaxRefPics entries are there, which ends the
  // whole parse.
  auto put = [&i](int64_t* list, int64_t poc) {
    if (i >= kMaxRefPics) return false;
    list[i++] = poc;
    return true;
  };
  // Walking ref.s1 downwards, then delta_rps, then ref.s0 upwards keeps cur.s0 decreasing; e.g.
  // ref.s0 = {-1}, no positives, delta_rps -1 and all flags set give cur.s0 = {-1, -2}.
  for (uint32_t j = ref.num_positive; j-- > 0;) {
    const int64_t d_poc = ref.s1[j] + delta_rps;
    if (d_poc < 0 && use_delta_flag[ref.num_negative + j] && !put(cur.s0, d_poc)) return false;
  }
  if (delta_rps < 0 && use_delta_flag[num_delta_pocs] && !put(cur.s0, delta_rps)) return false;
  for (uint32_t j = 0; j < ref.num_negative; ++j) {
    const int64_t d_poc = ref.s0[j] + delta_rps;
    if (d_poc < 0 && use_delta_flag[j] && !put(cur.s0, d_poc)) return false;
  }
  cur.num_negative = i;
  // Equation 7-62: the positive pictures.
  i = 0;
  // The mirror order keeps cur.s1 increasing.
  for (uint32_t j = ref.num_negative; j-- > 0;) {
    const int64_t d_poc = ref.s0[j] + delta_rps;
    if (d_poc > 0 && use_delta_flag[j] && !put(cur.s1, d_poc)) return false;
  }
  if (delta_rps > 0 && use_delta_flag[num_delta_pocs] && !put(cur.s1, delta_rps)) return false;
  for (uint32_t j = 0; j < ref.num_positive; ++j) {
    const int64_t d_poc = ref.s1[j] + delta_rps;
    if (d_poc > 0 && use_delta_flag[ref.num_negative + j] && !put(cur.s1, d_poc)) return false;
  }
  cur.num_positive = i;
  return true;
}

// The configuration needs only some fields; the rest are read just to advance, so each skip must
// match the syntax bit for bit or every later field shifts.
void H265Parser::parse_sps(unsigned pos) {
  start_reader(pos);
  // Only the two counted loops below check it.
  auto out_of_data = [this] { return m_reader->overrun(); };

  read_bits(4);  // sps_video_parameter_set_id
  const unsigned sps_max_sub_layers_minus1 = read_bits(3);
  read_bits(1);  // sps_temporal_id_nesting_flag

  // profile_tier_level(1, sps_max_sub_layers_minus1)
  const unsigned general_profile_space = read_bits(2);
  const unsigned general_tier_flag = read_bits(1);
  const unsigned general_profile_idc = read_bits(5);
  const unsigned general_profile_compatibility_flags = read_bits(32);
  const unsigned general_progressive_source_flag = read_bits(1);
  const unsigned general_interlaced_source_flag = read_bits(1);
  const unsigned general_non_packed_constraint_flag = read_bits(1);
  const unsigned general_frame_only_constraint_flag = read_bits(1);
  // read_bits returns an unsigned, so the 44 bits are taken as 32 and 12.
  read_bits(32);  // 44 bits of further constraint flags
  read_bits(12);
  const unsigned general_level_idc = read_bits(8);
  // The count has 3 bits, so at most 7 sub-layers carry flags and 8 entries suffice.
  bool sub_layer_profile_present_flag[8] = {};
  bool sub_layer_level_present_flag[8] = {};
  for (unsigned i = 0; i < sps_max_sub_layers_minus1; ++i) {
    sub_layer_profile_present_flag[i] = read_bits(1) != 0;
    sub_layer_level_present_flag[i] = read_bits(1) != 0;
  }
  // With more than one sub-layer the flag pairs are padded to eight by 2-bit reserved fields.
  if (sps_max_sub_layers_minus1 > 0)
    for (unsigned i = sps_max_sub_layers_minus1; i < 8; ++i) read_bits(2);  // reserved_zero_2bits
  for (unsigned i = 0; i < sps_max_sub_layers_minus1; ++i) {
    if (sub_layer_profile_present_flag[i]) {
      // Split as 32, 32 and 24 bits for the same reason as the general flags.
      read_bits(32);  // 88 bits of sub-layer profile
      read_bits(32);
      read_bits(24);
    }
    if (sub_layer_level_present_flag[i]) read_bits(8);  // sub_layer_level_idc
  }

  exp_golomb_code();  // sps_seq_parameter_set_id
  const uint32_t chroma_format_idc = exp_golomb_code();
  unsigned separate_colour_plane_flag = 0;
  // The flag is present only when chroma_format_idc is 3.
  if (chroma_format_idc == 3) separate_colour_plane_flag = read_bits(1);
  const uint64_t pic_width_in_luma_samples = exp_golomb_code();
  const uint64_t pic_height_in_luma_samples = exp_golomb_code();
  uint64_t conf_win_left_offset = 0, conf_win_right_offset = 0, conf_win_top_offset = 0, conf_win_bottom_offset = 0;
  if (read_bits(1)) {  // conformance_window_flag
    conf_win_left_offset = exp_golomb_code();
    conf_win_right_offset = exp_golomb_code();
    conf_win_top_offset = exp_golomb_code();
    conf_win_bottom_offset = exp_golomb_code();
  }
  const uint32_t bit_depth_luma_minus8 = exp_golomb_code();
  const uint32_t bit_depth_chroma_minus8 = exp_golomb_code();
  const uint32_t log2_max_pic_order_cnt_lsb_minus4 = exp_golomb_code();

  const bool sps_sub_layer_ordering_info_present_flag = read_bits(1) != 0;
  for (unsigned i = sps_sub_layer_ordering_info_present_flag ? 0 : sps_max_sub_layers_minus1;
       i <= sps_max_sub_layers_minus1; ++i) {
    exp_golomb_code();  // sps_max_dec_pic_buffering_minus1
    exp_golomb_code();  // sps_max_num_reorder_pics
    exp_golomb_code();  // sps_max_latency_increase_plus1
  }
  // The log2 minimum and difference sizes of coding and transform blocks, and the two transform
  // hierarchy depths.
  for (int i = 0; i < 6; ++i) exp_golomb_code();  // coding-block and transform sizes and depths
  if (read_bits(1) && read_bits(1)) {  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
    for (int size_id = 0; size_id < 4; ++size_id) {
      // Size 3 has only matrices 0 and 3, hence the step of 3.
      for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
        if (!read_bits(1)) {  // scaling_list_pred_mode_flag
          exp_golomb_code();  // scaling_list_pred_matrix_id_delta
          continue;
        }
        // Size 0 gives 1 << 4 = 16 coefficients; larger sizes give 64, the cap.
        const int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
        // Sizes 2 and 3 carry a DC coefficient before the deltas.
        if (size_id > 1) signed_exp_golomb_code();                     // scaling_list_dc_coef_minus8
        for (int i = 0; i < coef_num; ++i) signed_exp_golomb_code();  // scaling_list_delta_coef
      }
    }
  }
  read_bits(1);        // amp_enabled_flag
  read_bits(1);        // sample_adaptive_offset_enabled_flag
  if (read_bits(1)) {  // pcm_enabled_flag
    read_bits(4);      // pcm_sample_bit_depth_luma_minus1
    read_bits(4);      // pcm_sample_bit_depth_chroma_minus1
    exp_golomb_code();  // log2_min_pcm_luma_coding_block_size_minus3
    exp_golomb_code();  // log2_diff_max_min_pcm_luma_coding_block_size
    read_bits(1);       // pcm_loop_filter_disabled_flag
  }

  const uint32_t num_short_term_ref_pic_sets = exp_golomb_code();
  // This and every later early return come before any write to m_config, leaving the configuration
  // and its valid flag as they were.
  if (num_short_term_ref_pic_sets > kMaxShortTermRefPicSets) return;
  std::vector<rps> sets(num_short_term_ref_pic_sets);
  // Parsed in order, since each set may be predicted from the one before.
  for (uint32_t i = 0; i < num_short_term_ref_pic_sets && !out_of_data(); ++i)
    if (!parse_st_ref_pic_set(i, sets)) return;

  if (read_bits(1)) {  // long_term_ref_pics_present_flag
    const uint32_t num_long_term_ref_pics_sps = exp_golomb_code();
    if (num_long_term_ref_pics_sps > kMaxLongTermRefPicsSps) return;
    // log2_max_pic_order_cnt_lsb_minus4 + 4, capped at kMaxPocLsbBits; e.g. a code of 4 gives 8
    // bits.
    const int lsb_bits =
        static_cast<int>(std::min<uint64_t>(uint64_t{log2_max_pic_order_cnt_lsb_minus4} + 4, kMaxPocLsbBits));
    for (uint32_t i = 0; i < num_long_term_ref_pics_sps && !out_of_data(); ++i) {
      read_bits(lsb_bits);  // lt_ref_pic_poc_lsb_sps
      read_bits(1);         // used_by_curr_pic_lt_sps_flag
    }
  }
  read_bits(1);  // sps_temporal_mvp_enabled_flag
  read_bits(1);  // strong_intra_smoothing_enabled_flag

  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  bool timing = false;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool nal_hrd = false;
  uint64_t bit_rate_value_minus1 = 0;
  unsigned bit_rate_scale = 1;
  if (read_bits(1)) {    // vui_parameters_present_flag
    // Fills the sample aspect ratio and skips the VUI fields up to the chroma location, which HEVC
    // shares with H.264.
    parse_vui_aspect_and_signal(sar_width, sar_height);
    read_bits(3);        // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
    if (read_bits(1)) {  // default_display_window_flag
      for (int i = 0; i < 4; ++i) exp_golomb_code();
    }
    timing = read_bits(1) != 0;
    if (timing) {
      num_units_in_tick = read_bits(32);
      time_scale = read_bits(32);
      // vui_poc_proportional_to_timing_flag gates the tick count.
      if (read_bits(1)) exp_golomb_code();  // vui_num_ticks_poc_diff_one_minus1
      if (read_bits(1)) {                   // vui_hrd_parameters_present_flag
        // hrd_parameters(1, sps_max_sub_layers_minus1) as far as the first
        // sub-layer's first bit rate.
        nal_hrd = read_bits(1) != 0;
        const bool vcl_hrd = read_bits(1) != 0;
        if (nal_hrd || vcl_hrd) {
          const bool sub_pic_hrd_params_present_flag = read_bits(1) != 0;
          if (sub_pic_hrd_params_present_flag) {
            read_bits(8);  // tick_divisor_minus2
            read_bits(5);  // du_cpb_removal_delay_increment_length_minus1
            read_bits(1);  // sub_pic_cpb_params_in_pic_timing_sei_flag
            read_bits(5);  // dpb_output_delay_du_length_minus1
          }
          bit_rate_scale = read_bits(4);
          read_bits(4);                                 // cpb_size_scale
          if (sub_pic_hrd_params_present_flag) read_bits(4);  // cpb_size_du_scale
          // initial_cpb_removal_delay_length_minus1, au_cpb_removal_delay_length_minus1 and
          // dpb_output_delay_length_minus1, 5 bits each.
          read_bits(15);  // the three delay lengths
        }
        const bool fixed_pic_rate_general_flag = read_bits(1) != 0;
        // The within-CVS flag is absent and taken as 1 when the general flag is set.
        const bool fixed_pic_rate_within_cvs_flag = fixed_pic_rate_general_flag || read_bits(1) != 0;
        // With a fixed rate, low_delay_hrd_flag is not read and counts as 0, so cpb_cnt_minus1
        // follows.
        if (fixed_pic_rate_within_cvs_flag) {
          exp_golomb_code();  // elemental_duration_in_tc_minus1
          exp_golomb_code();  // cpb_cnt_minus1
        } else if (!read_bits(1)) {  // low_delay_hrd_flag
          exp_golomb_code();         // cpb_cnt_minus1
        }
        // Only the first bit_rate_value_minus1 of the NAL sub-layer parameters is read; the parse
        // stops there.
        if (nal_hrd) bit_rate_value_minus1 = exp_golomb_code();
      }
    }
  }

  // Conformance-window offsets count in chroma samples: SubWidthC and
  // SubHeightC luma samples each.
  const unsigned chroma_array_type = separate_colour_plane_flag ? 0 : chroma_format_idc;
  // 4:2:0 halves both directions and 4:2:2 only the width; monochrome, 4:4:4 and separate colour
  // planes use 1.
  const uint64_t sub_width_c = chroma_array_type == 1 || chroma_array_type == 2 ? 2 : 1;
  const uint64_t sub_height_c = chroma_array_type == 1 ? 2 : 1;
  // E.g. 4:2:0 at 1920x1088 with conf_win_bottom_offset 4 gives a height of 1088 - 2 * 4 = 1080.
  m_config.width = static_cast<uint16_t>(pic_width_in_luma_samples -
                                         sub_width_c * (conf_win_left_offset + conf_win_right_offset));
  m_config.height = static_cast<uint16_t>(pic_height_in_luma_samples -
                                          sub_height_c * (conf_win_top_offset + conf_win_bottom_offset));
  m_config.sar_width = sar_width;
  m_config.sar_height = sar_height;
  // E.g. 50000 / 1000 = 50; -1 when timing is absent or the tick is zero.
  m_config.fps = timing && num_units_in_tick != 0 ? static_cast<float>(time_scale) / num_units_in_tick : -1.0f;
  m_config.interlaced = false;
  m_config.stream_type = m_stream_type;
  if (nal_hrd) {
    // E.g. bit_rate_value_minus1 999 and scale 4 give 1000 << 10 = 1024000; the result is capped
    // at INT32_MAX.
    const uint64_t bit_rate = (bit_rate_value_minus1 + 1) << (6 + bit_rate_scale);
    m_config.bit_rate = static_cast<int>(std::min<uint64_t>(bit_rate, INT32_MAX));
  } else {
    m_config.bit_rate = -1;
  }
  m_config.general_profile_space = static_cast<uint8_t>(general_profile_space);
  m_config.general_tier_flag = static_cast<uint8_t>(general_tier_flag);
  m_config.profile_idc = static_cast<uint8_t>(general_profile_idc);
  m_config.profile_flags = static_cast<int>(general_profile_compatibility_flags);
  m_config.level_idc = static_cast<uint8_t>(general_level_idc);
  // The four source flags fill the top bits of the first byte, e.g. progressive only gives 0x80;
  // the other five bytes are zeroed.
  m_config.constraint_flags[0] =
      static_cast<uint8_t>(general_progressive_source_flag << 7 | general_interlaced_source_flag << 6 |
                           general_non_packed_constraint_flag << 5 | general_frame_only_constraint_flag << 4);
  for (int i = 1; i < 6; ++i) m_config.constraint_flags[i] = 0;
  m_config.chroma_format_idc = static_cast<uint8_t>(chroma_format_idc);
  m_config.bit_depth_luma_minus8 = static_cast<uint8_t>(bit_depth_luma_minus8);
  m_config.bit_depth_chroma_minus8 = static_cast<uint8_t>(bit_depth_chroma_minus8);
  // The logged value is 10000000 over the frame rate, e.g. 400000 at 25 fps, the same value used
  // when the rate is unknown.
  PELK_LOG(1, 6) << "H264Parser::parse_sps dura " << (m_config.fps > 0 ? 10000000.0f / m_config.fps : 400000.0f)
                 << " scale " << 0;
  // Reached only when no count above passed its limit.
  m_config.valid = true;
}
