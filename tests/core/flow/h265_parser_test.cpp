// H265Parser: configuration from hand-made SPS bitstreams (profile/tier/
// level, sub-layers, scaling lists, short-term reference picture sets with
// inter-set prediction, conformance window, VUI and HRD), parameter-set
// capture and delivery, the ffmpeg/x265 open-GOP sample against ffprobe, and
// cut or damaged input.
#include "core/flow/H265Parser.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/flow/h265_parser.h"
#include "tests/core/flow/bit_writer.h"
#include "tests/core/flow/ts_test_util.h"
#include "tests/core/flow/video_test_util.h"
#include "tests/support/test_seed.h"

using namespace ts_test;

namespace {

bytes nal(uint8_t type, const bytes& payload) {
  bytes out = {0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(type << 1), 0x01};
  out.reserve(out.size() + payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

enum class rps_kind { none, predicted_chain, too_many_sets, too_many_pictures };
enum class hrd_kind { none, nal_sub_pic_fixed_rate, vcl_only, nal_low_delay };

struct sps_case {
  const char* name;
  unsigned max_sub_layers_minus1;
  unsigned chroma_format_idc;
  bool separate_colour_plane;
  unsigned pic_width, pic_height;
  unsigned crop_left, crop_right, crop_top, crop_bottom;
  bool scaling_lists_and_pcm;
  rps_kind rps;
  bool long_term;
  bool vui;
  int aspect_idc;  // -1: no aspect ratio information
  uint32_t num_units_in_tick, time_scale;  // 0 and 0: no timing information
  hrd_kind hrd;
  // Expected
  uint16_t width, height;
  uint16_t sar_w, sar_h;
  float fps;
  int bit_rate;
};

bytes make_sps(const sps_case& c) {
  bit_writer w;
  w.u(4, 0);  // sps_video_parameter_set_id
  w.u(3, c.max_sub_layers_minus1);
  w.u(1, 1);  // sps_temporal_id_nesting_flag
  // profile_tier_level: space 0, tier 1, Main 10 (2), compatibility flags.
  w.u(2, 0);
  w.u(1, 1);
  w.u(5, 2);
  w.u(32, 0x20000000);
  w.u(4, 0b1001);  // progressive, interlaced, non_packed, frame_only
  w.u(32, 0);
  w.u(12, 0);
  w.u(8, 123);  // general_level_idc
  for (unsigned i = 0; i < c.max_sub_layers_minus1; ++i) {
    w.u(1, i == 0);  // sub_layer_profile_present_flag
    w.u(1, 1);       // sub_layer_level_present_flag
  }
  if (c.max_sub_layers_minus1 > 0)
    for (unsigned i = c.max_sub_layers_minus1; i < 8; ++i) w.u(2, 0);
  for (unsigned i = 0; i < c.max_sub_layers_minus1; ++i) {
    if (i == 0) {
      w.u(32, 0xFFFFFFFF);
      w.u(32, 0xFFFFFFFF);
      w.u(24, 0xFFFFFF);
    }
    w.u(8, 0xFF);
  }
  w.ue(0);  // sps_seq_parameter_set_id
  w.ue(c.chroma_format_idc);
  if (c.chroma_format_idc == 3) w.u(1, c.separate_colour_plane);
  w.ue(c.pic_width);
  w.ue(c.pic_height);
  const bool window = c.crop_left || c.crop_right || c.crop_top || c.crop_bottom;
  w.u(1, window);
  if (window) {
    w.ue(c.crop_left);
    w.ue(c.crop_right);
    w.ue(c.crop_top);
    w.ue(c.crop_bottom);
  }
  w.ue(2);  // bit_depth_luma_minus8
  w.ue(2);  // bit_depth_chroma_minus8
  w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  w.u(1, 1);  // sps_sub_layer_ordering_info_present_flag
  for (unsigned i = 0; i <= c.max_sub_layers_minus1; ++i) {
    w.ue(4);
    w.ue(2);
    w.ue(0);
  }
  for (int i = 0; i < 6; ++i) w.ue(i % 3);
  w.u(1, c.scaling_lists_and_pcm);
  if (c.scaling_lists_and_pcm) {
    w.u(1, 1);  // sps_scaling_list_data_present_flag
    for (int size_id = 0; size_id < 4; ++size_id) {
      for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
        const bool explicit_list = (matrix_id + size_id) % 2 == 0;
        w.u(1, explicit_list);
        if (!explicit_list) {
          w.ue(1);
          continue;
        }
        if (size_id > 1) w.se(-3);
        for (int i = 0; i < (size_id == 0 ? 16 : 64); ++i) w.se(i % 5 - 2);
      }
    }
  }
  w.u(1, 1);  // amp_enabled_flag
  w.u(1, 1);  // sample_adaptive_offset_enabled_flag
  w.u(1, c.scaling_lists_and_pcm);
  if (c.scaling_lists_and_pcm) {
    w.u(4, 7);
    w.u(4, 7);
    w.ue(0);
    w.ue(1);
    w.u(1, 0);
  }
  switch (c.rps) {
    case rps_kind::none:
      w.ue(0);
      break;
    case rps_kind::predicted_chain:
      // Worked out by hand from equations 7-61 and 7-62:
      // set 0 (explicit): S0 {-1, -3}, S1 {+2}: 3 pictures.
      // set 1 (from 0, deltaRps -1, every picture used): S0 {-1, -2, -4},
      //   S1 {+1}: 4 pictures, so set 2 carries 5 flag entries.
      // set 2 (from 1, deltaRps +2, picture S0[1] dropped): S0 {-2},
      //   S1 {+1, +2, +3}: 4 pictures, so set 3 carries 5 flag entries.
      w.ue(4);
      w.ue(2);
      w.ue(1);
      w.ue(0);
      w.u(1, 1);
      w.ue(1);
      w.u(1, 1);
      w.ue(1);
      w.u(1, 0);
      w.u(1, 1);  // set 1: inter_ref_pic_set_prediction_flag
      w.u(1, 1);  // delta_rps_sign
      w.ue(0);    // abs_delta_rps_minus1
      for (int j = 0; j < 4; ++j) w.u(1, 1);
      w.u(1, 1);  // set 2
      w.u(1, 0);
      w.ue(1);
      for (int j = 0; j < 5; ++j) {
        w.u(1, j != 1);             // used_by_curr_pic_flag
        if (j == 1) w.u(1, 0);      // use_delta_flag
      }
      w.u(1, 1);  // set 3
      w.u(1, 0);
      w.ue(0);
      for (int j = 0; j < 5; ++j) {
        w.u(1, 0);
        w.u(1, 1);
      }
      break;
    case rps_kind::too_many_sets:
      w.ue(65);
      break;
    case rps_kind::too_many_pictures:
      w.ue(1);
      w.ue(65);
      w.ue(0);
      break;
  }
  w.u(1, c.long_term);
  if (c.long_term) {
    w.ue(2);
    w.u(8, 0x55);
    w.u(1, 1);
    w.u(8, 0xAA);
    w.u(1, 0);
  }
  w.u(1, 1);  // sps_temporal_mvp_enabled_flag
  w.u(1, 1);  // strong_intra_smoothing_enabled_flag
  w.u(1, c.vui);
  if (c.vui) {
    w.u(1, c.aspect_idc >= 0);
    if (c.aspect_idc >= 0) {
      w.u(8, c.aspect_idc);
      if (c.aspect_idc == 255) {
        w.u(16, c.sar_w);
        w.u(16, c.sar_h);
      }
    }
    w.u(1, 1);  // overscan_info_present_flag
    w.u(1, 0);
    w.u(1, 1);  // video_signal_type_present_flag
    w.u(3, 5);
    w.u(1, 0);
    w.u(1, 1);
    w.u(24, 0x010101);
    w.u(1, 1);  // chroma_loc_info_present_flag
    w.ue(1);
    w.ue(1);
    w.u(3, 0);  // neutral_chroma, field_seq, frame_field_info
    w.u(1, 1);  // default_display_window_flag
    for (int i = 0; i < 4; ++i) w.ue(8);
    const bool timing = c.num_units_in_tick || c.time_scale;
    w.u(1, timing);
    if (timing) {
      w.u(32, c.num_units_in_tick);
      w.u(32, c.time_scale);
      w.u(1, 1);  // vui_poc_proportional_to_timing_flag
      w.ue(0);
      w.u(1, c.hrd != hrd_kind::none);
      if (c.hrd != hrd_kind::none) {
        const bool nal_hrd = c.hrd != hrd_kind::vcl_only;
        const bool sub_pic = c.hrd == hrd_kind::nal_sub_pic_fixed_rate;
        w.u(1, nal_hrd);
        w.u(1, !nal_hrd);
        w.u(1, sub_pic);
        if (sub_pic) {
          w.u(8, 0x55);
          w.u(5, 0x1F);
          w.u(1, 1);
          w.u(5, 0x1F);
        }
        w.u(4, 2);  // bit_rate_scale
        w.u(4, 5);  // cpb_size_scale
        if (sub_pic) w.u(4, 7);
        w.u(15, 0x7FFF);
        if (c.hrd == hrd_kind::nal_sub_pic_fixed_rate) {
          w.u(1, 1);  // fixed_pic_rate_general_flag
          w.ue(0);    // elemental_duration_in_tc_minus1
          w.ue(0);    // cpb_cnt_minus1
        } else {
          w.u(1, 0);  // fixed_pic_rate_general_flag
          w.u(1, 0);  // fixed_pic_rate_within_cvs_flag
          w.u(1, c.hrd == hrd_kind::nal_low_delay);  // low_delay_hrd_flag
          if (c.hrd != hrd_kind::nal_low_delay) w.ue(0);
        }
        w.ue(1999);  // bit_rate_value_minus1
        w.ue(30000);
        if (sub_pic) {
          w.ue(1);
          w.ue(1);
        }
        w.u(1, 0);
      }
    }
    w.u(1, 0);  // bitstream_restriction_flag
  }
  w.u(1, 0);  // sps_extension_present_flag
  return nal(33, w.rbsp());
}

const bytes kVps = nal(32, {0x0C, 0x01, 0xFF, 0xFF, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x90});

bytes make_pps(unsigned extra_slice_header_bits) {
  bit_writer w;
  w.ue(0);
  w.ue(0);
  w.u(1, 0);
  w.u(1, 0);
  w.u(3, extra_slice_header_bits);
  w.u(8, 0xC1);
  return nal(34, w.rbsp());
}

// The first slice segment of a picture: slice_type 0 B, 1 P, 2 I.
bytes make_slice(uint8_t nal_type, unsigned slice_type, unsigned extra_slice_header_bits = 0) {
  bit_writer w;
  w.u(1, 1);                                 // first_slice_segment_in_pic_flag
  if (nal_type >= 16 && nal_type <= 23) w.u(1, 0);  // no_output_of_prior_pics_flag
  w.ue(0);                                   // slice_pic_parameter_set_id
  w.u(static_cast<int>(extra_slice_header_bits), 0);
  w.ue(slice_type);
  w.u(16, 0xA5A5);
  return nal(nal_type, w.rbsp());
}

const sps_case kBase = {"base", 0, 1, false, 1920, 1088, 0, 0, 0, 4, false, rps_kind::none, false, false, -1, 0, 0,
                        hrd_kind::none, 1920, 1080, 0, 0, -1.0f, -1};

struct h265_rig {
  explicit h265_rig(bool length_prefixed = true) {
    rec = std::make_shared<recorder>();
    parser = std::make_shared<H265Parser>(std::shared_ptr<ParserHandler>(rec), 36, length_prefixed, 0x100);
  }
  // One access unit per aligned PES; each is delivered when the next starts.
  void au(const bytes& data, long long pts, long long dts = -300) {
    parser->packet_ready(data.data(), static_cast<unsigned>(data.size()), pts, dts, true, 0, 0, true);
  }
  void flush() { au(nal(35, {0x50}), 1); }
  std::shared_ptr<recorder> rec;
  std::shared_ptr<H265Parser> parser;
};

bytes key_frame(const bytes& sps, unsigned extra_bits = 0) {
  return cat({kVps, sps, make_pps(extra_bits), make_slice(19, 2, extra_bits)});
}

}  // namespace

TEST(H265ParserSps, ConfigurationFromSps) {
  std::vector<sps_case> cases;
  auto add = [&cases](sps_case c, const char* name) {
    c.name = name;
    cases.push_back(c);
  };
  add(kBase, "4:2:0, bottom offset 4 counts 8 rows");
  sps_case c = kBase;
  c.chroma_format_idc = 2;
  c.crop_right = 3;
  c.crop_bottom = 4;
  c.width = 1914;
  c.height = 1084;
  add(c, "4:2:2 crops 2 columns and 1 row per unit");
  c = kBase;
  c.chroma_format_idc = 3;
  c.crop_left = 1;
  c.crop_right = 2;
  c.crop_bottom = 8;
  c.width = 1917;
  c.height = 1080;
  add(c, "4:4:4 crops 1 by 1");
  c.separate_colour_plane = true;
  add(c, "4:4:4 separate planes crop 1 by 1");
  c = kBase;
  c.chroma_format_idc = 0;
  c.crop_top = 2;
  c.crop_bottom = 6;
  c.height = 1080;
  add(c, "monochrome crops 1 by 1");
  c = kBase;
  c.rps = rps_kind::predicted_chain;
  c.long_term = true;
  c.vui = true;
  c.aspect_idc = 14;
  c.num_units_in_tick = 1;
  c.time_scale = 50;
  c.sar_w = 4;
  c.sar_h = 3;
  c.fps = 50.0f;
  add(c, "inter-predicted reference picture sets, long-term pictures, VUI after them");
  c.max_sub_layers_minus1 = 2;
  c.scaling_lists_and_pcm = true;
  add(c, "sub-layers, scaling lists and PCM in front");
  c = kBase;
  c.vui = true;
  c.aspect_idc = 255;
  c.sar_w = 64;
  c.sar_h = 45;
  c.num_units_in_tick = 1001;
  c.time_scale = 60000;
  c.fps = 59.94006f;
  c.hrd = hrd_kind::nal_sub_pic_fixed_rate;
  c.bit_rate = 2000 << 8;
  add(c, "explicit aspect, NAL HRD with sub-picture parameters and fixed rate");
  c.hrd = hrd_kind::nal_low_delay;
  add(c, "NAL HRD, low delay (no cpb_cnt)");
  c.hrd = hrd_kind::vcl_only;
  c.bit_rate = -1;
  add(c, "VCL HRD only: no bit rate");
  c = kBase;
  c.vui = true;
  c.aspect_idc = 17;
  c.num_units_in_tick = 0;
  c.time_scale = 25;
  add(c, "reserved aspect, num_units_in_tick 0");
  c = kBase;
  c.vui = true;
  add(c, "VUI without aspect or timing");

  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    h265_rig r;
    r.au(key_frame(make_sps(sc)), 9000, 6000);
    r.flush();
    ASSERT_EQ(r.rec->videos.size(), 1u);
    const auto& cfg = r.rec->videos[0].config;
    EXPECT_TRUE(cfg.valid);
    EXPECT_EQ(cfg.codec, 3);
    EXPECT_EQ(cfg.stream_type, 36);
    EXPECT_EQ(cfg.general_profile_space, 0);
    EXPECT_EQ(cfg.general_tier_flag, 1);
    EXPECT_EQ(cfg.profile_idc, 2);
    EXPECT_EQ(static_cast<uint32_t>(cfg.profile_flags), 0x20000000u);
    EXPECT_EQ(cfg.level_idc, 123);
    EXPECT_EQ(cfg.constraint_flags[0], 0x90);
    EXPECT_EQ(cfg.chroma_format_idc, sc.chroma_format_idc);
    EXPECT_EQ(cfg.bit_depth_luma_minus8, 2);
    EXPECT_EQ(cfg.bit_depth_chroma_minus8, 2);
    EXPECT_EQ(cfg.width, sc.width);
    EXPECT_EQ(cfg.height, sc.height);
    EXPECT_EQ(cfg.sar_width, sc.sar_w);
    EXPECT_EQ(cfg.sar_height, sc.sar_h);
    EXPECT_FLOAT_EQ(cfg.fps, sc.fps);
    EXPECT_EQ(cfg.bit_rate, sc.bit_rate);
    EXPECT_FALSE(cfg.interlaced);
    EXPECT_EQ(cfg.frame_duration, 0.0) << "not written by the HEVC parser";
  }
}

// A count above its limit stops the parse: nothing is stored, so the first
// key frame leaves the configuration invalid and is not delivered; the
// vectors still take the parameter sets.
TEST(H265ParserSps, CountsAboveTheirLimitStopTheParse) {
  for (rps_kind k : {rps_kind::too_many_sets, rps_kind::too_many_pictures}) {
    sps_case c = kBase;
    c.rps = k;
    h265_rig r;
    r.au(key_frame(make_sps(c)), 9000);
    r.flush();
    EXPECT_TRUE(r.rec->videos.empty());
    EXPECT_FALSE(r.parser->config().valid);
    EXPECT_EQ(r.parser->config().width, 0);
    const bytes sps = make_sps(c);
    EXPECT_EQ(r.parser->config().sps, bytes(sps.begin() + 4, sps.end()));
  }
}

// An SPS cut anywhere is read no further than its own bytes; whatever it
// holds up to the cut is stored.
TEST(H265ParserSps, CutSpsStaysInsideItsBytes) {
  sps_case c = kBase;
  c.rps = rps_kind::predicted_chain;
  c.vui = true;
  c.aspect_idc = 14;
  c.num_units_in_tick = 1;
  c.time_scale = 50;
  const bytes sps = make_sps(c);
  for (size_t cut = 6; cut < sps.size(); ++cut) {
    h265_rig r;
    const bytes au = cat({kVps, bytes(sps.begin(), sps.begin() + static_cast<long>(cut)), make_pps(0),
                          make_slice(19, 2)});
    r.au(au, 9000);
    r.flush();
    // The picture width is complete 28 bytes in.
    ASSERT_EQ(r.rec->videos.size(), 1u) << cut;
    if (cut >= 28) {
      EXPECT_EQ(r.rec->videos[0].config.width, 1920) << cut;
    }
  }
}

TEST(H265ParserDelivery, KeyFrameParameterSetsAndLengths) {
  const bytes sps = make_sps(kBase);
  const bytes pps = make_pps(0);
  const bytes idr = make_slice(19, 2);
  h265_rig r;
  r.au(cat({kVps, sps, pps, idr}), 9000 * 300, 6000 * 300);
  r.flush();
  ASSERT_EQ(r.rec->videos.size(), 1u);
  const auto& v = r.rec->videos[0];
  EXPECT_EQ(r.rec->resets, 1) << "construction resets the consumer";
  EXPECT_EQ(v.config.vps, bytes(kVps.begin() + 4, kVps.end()));
  EXPECT_EQ(v.config.sps, bytes(sps.begin() + 4, sps.end()));
  EXPECT_EQ(v.config.pps, bytes(pps.begin() + 4, pps.end()));
  EXPECT_EQ(v.config.base_time, 6000 * 300);
  EXPECT_EQ(v.frame.frame_type, 5);
  EXPECT_EQ(v.frame.time_stamp.hours, -1);
  auto be32 = [](size_t n) {
    return bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
  };
  bytes expected;
  for (const bytes* n : {&kVps, &sps, &pps, &idr}) expected = cat({expected, be32(n->size() - 4), bytes(n->begin() + 4, n->end())});
  EXPECT_EQ(v.data, expected);
}

TEST(H265ParserDelivery, ParameterSetCases) {
  const bytes sps = make_sps(kBase);
  sps_case other = kBase;
  other.pic_width = 1280;
  other.pic_height = 720;
  other.crop_bottom = 0;
  const bytes sps2 = make_sps(other);
  const bytes pps = make_pps(0);
  const bytes idr = make_slice(19, 2);
  // Two SPS: the first is parsed, the vector holds both, the second behind
  // its start code.
  {
    h265_rig r(false);
    r.au(cat({kVps, sps, sps2, pps, idr}), 9000);
    r.flush();
    ASSERT_EQ(r.rec->videos.size(), 1u);
    EXPECT_EQ(r.rec->videos[0].config.width, 1920);
    EXPECT_EQ(r.rec->videos[0].config.sps, cat({bytes(sps.begin() + 4, sps.end()), sps2}));
  }
  // A PPS that ends the access unit is not recognised: the key frame does
  // not configure, and it and the P-frame before it arrive unconfigured.
  {
    h265_rig r;
    r.au(make_slice(1, 1), 3000);
    r.au(cat({kVps, sps, pps}), 6000);
    r.au(cat({kVps, sps, pps, idr}), 9000);
    r.flush();
    ASSERT_EQ(r.rec->videos.size(), 3u);
    EXPECT_FALSE(r.rec->videos[0].config.valid);
    EXPECT_EQ(r.rec->videos[0].config.codec, 0);
    EXPECT_EQ(r.rec->videos[0].frame.frame_type, 2);
    EXPECT_FALSE(r.rec->videos[1].config.valid);
    EXPECT_TRUE(r.rec->videos[2].config.valid);
    EXPECT_EQ(r.rec->videos[2].config.base_time, 9000);
  }
  // Three-byte start codes are widened; without the option nothing changes.
  {
    bytes vps3(kVps.begin() + 1, kVps.end());
    bytes sps3(sps.begin() + 1, sps.end());
    const bytes au = cat({vps3, sps3, pps, idr});
    h265_rig plain(false);
    plain.au(au, 9000);
    plain.flush();
    ASSERT_EQ(plain.rec->videos.size(), 1u);
    EXPECT_EQ(plain.rec->videos[0].data, au);
    EXPECT_EQ(plain.rec->videos[0].config.vps, bytes(kVps.begin() + 4, kVps.end()));
    h265_rig prefixed;
    prefixed.au(au, 9000);
    prefixed.flush();
    ASSERT_EQ(prefixed.rec->videos.size(), 1u);
    EXPECT_EQ(prefixed.rec->videos[0].frame.size, au.size() + 2);
    EXPECT_EQ(prefixed.rec->videos[0].config.sps, bytes(sps.begin() + 4, sps.end()));
  }
}

TEST(H265ParserDelivery, FrameTypesAndExtraSliceHeaderBits) {
  struct type_case {
    uint8_t nal_type;
    unsigned slice_type;
    int frame_type;
  };
  const type_case cases[] = {
      {1, 1, 2},   // TRAIL_R, P
      {0, 0, 3},   // TRAIL_N, B
      {1, 2, 1},   // TRAIL_R, I
      {21, 2, 5},  // CRA
      {8, 0, 3},   // RASL_N, B
      {20, 2, 5},  // IDR_N_LP
  };
  for (unsigned extra : {0u, 2u, 5u}) {
    h265_rig r;
    r.au(key_frame(make_sps(kBase), extra), 3000);
    for (size_t i = 0; i < std::size(cases); ++i)
      r.au(make_slice(cases[i].nal_type, cases[i].slice_type, extra), 6000 + 3000 * static_cast<long long>(i));
    r.flush();
    EXPECT_EQ(r.parser->extra_slice_header_bits(), static_cast<int8_t>(extra));
    ASSERT_EQ(r.rec->videos.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
      EXPECT_EQ(r.rec->videos[i + 1].frame.frame_type, cases[i].frame_type) << "extra " << extra << " case " << i;
  }
}

namespace {

// PTS/DTS and key flags from the TS probe, sizes from the length-prefixed
// (MP4) probe.
std::vector<ref_packet> hevc_reference() {
  auto out = video_packets("hevc_opengop");
  const auto hvcc = read_lines("hevc_opengop.hvcc.txt");
  EXPECT_EQ(hvcc.size(), out.size());
  // ffmpeg's HEVC parser ends each packet after the first zero byte of the
  // next access unit's 4-byte start code (every access unit of the sample
  // begins with 00 00 00 01 46): that byte is not part of the access unit.
  for (size_t i = 0; i < out.size() && i < hvcc.size(); ++i) out[i].size = std::stoul(split(hvcc[i], ',')[2]) - 1;
  return out;
}

}  // namespace

// Every access unit of the x265 open-GOP sample as ffprobe reports it (the
// last one is never closed by a following PES start, so it is not delivered).
TEST(H265ParserSample, AccessUnitsMatchFfprobe) {
  const auto ref = hevc_reference();
  const auto types = picture_types("hevc_opengop");
  ASSERT_EQ(ref.size(), 50u);
  rig r;
  r.feed(read_file("hevc_opengop.ts"), 1316);
  const auto& got = r.rec->videos;
  ASSERT_EQ(got.size(), ref.size() - 1);
  int keys = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& f = got[i].frame;
    EXPECT_EQ(f.pts, ref[i].pts * 300) << "frame " << i;
    EXPECT_EQ(f.dts, ref[i].dts * 300) << "frame " << i;
    EXPECT_EQ(f.size, ref[i].size) << "frame " << i;
    EXPECT_EQ(f.frame_type == 5, ref[i].key) << "frame " << i;
    keys += f.frame_type == 5;
    const char t = types.at(ref[i].pts);
    EXPECT_EQ(f.frame_type, t == 'I' ? (ref[i].key ? 5 : 1) : t == 'P' ? 2 : 3) << "frame " << i;
    EXPECT_EQ(f.frame_index, static_cast<int>((i + 1) % 25)) << "frame " << i;
    size_t pos = 0;
    const auto& d = got[i].data;
    while (pos + 4 <= d.size()) pos += 4 + ((d[pos] << 24) | (d[pos + 1] << 16) | (d[pos + 2] << 8) | d[pos + 3]);
    EXPECT_EQ(pos, d.size()) << "frame " << i;
  }
  EXPECT_EQ(keys, 5);
}

TEST(H265ParserSample, ConfigurationMatchesFfprobe) {
  const auto facts = stream_facts("hevc_opengop");
  rig r;
  r.feed(read_file("hevc_opengop.ts"));
  ASSERT_FALSE(r.rec->videos.empty());
  const auto& c = r.rec->videos.back().config;
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.codec, 3);
  EXPECT_EQ(c.stream_type, 36);
  EXPECT_EQ(std::to_string(c.width), facts.at("width"));
  EXPECT_EQ(std::to_string(c.height), facts.at("height"));
  EXPECT_NE(facts.at("coded_height"), facts.at("height")) << "the sample needs its conformance window";
  EXPECT_EQ(std::to_string(c.sar_width) + ":" + std::to_string(c.sar_height), facts.at("sample_aspect_ratio"));
  EXPECT_EQ(facts.at("profile"), "Main");
  EXPECT_EQ(c.profile_idc, 1);
  EXPECT_EQ(std::to_string(c.level_idc), facts.at("level"));
  EXPECT_EQ(facts.at("pix_fmt"), "yuv420p");
  EXPECT_EQ(c.chroma_format_idc, 1);
  EXPECT_EQ(c.bit_depth_luma_minus8, 0);
  EXPECT_EQ(c.general_tier_flag, 0);
  const auto rate = split(facts.at("r_frame_rate"), '/');
  EXPECT_FLOAT_EQ(c.fps, static_cast<float>(std::stod(rate[0]) / std::stod(rate[1])));
  // x265 was given vbv-maxrate=200 (kbit/s): the HRD carries it, rounded to
  // its scale.
  EXPECT_GE(c.bit_rate, 200000);
  EXPECT_LT(c.bit_rate, 200000 + 64 * 16);
  ASSERT_GE(c.vps.size(), 2u);
  ASSERT_GE(c.sps.size(), 2u);
  ASSERT_GE(c.pps.size(), 2u);
  EXPECT_EQ((c.vps[0] >> 1) & 0x3F, 32);
  EXPECT_EQ((c.sps[0] >> 1) & 0x3F, 33);
  EXPECT_EQ((c.pps[0] >> 1) & 0x3F, 34);
  EXPECT_EQ(c.base_time, r.rec->videos.front().frame.dts);
}

TEST(H265ParserSample, SameFramesForEveryChunking) {
  const bytes data = read_file("hevc_opengop.ts");
  rig whole;
  whole.feed(data);
  ASSERT_GT(whole.rec->trace.size(), 40u);
  for (size_t chunk : {1, 17, 188, 1316}) {
    rig r;
    r.feed(data, chunk);
    EXPECT_EQ(r.rec->trace, whole.rec->trace) << "chunk " << chunk;
  }
}

// Key frames of the sample cut at every length, and the sample with random
// damage: nothing is read outside the bytes (the sanitizers watch).
TEST(H265ParserDamage, CutAndDamagedInput) {
  rig source;
  source.feed(read_file("hevc_opengop.ts"));
  ASSERT_FALSE(source.rec->videos.empty());
  // The first access unit as Annex B again, rebuilt from its lengths.
  bytes key;
  const auto& d = source.rec->videos[0].data;
  for (size_t pos = 0; pos + 4 <= d.size();) {
    const size_t n = (d[pos] << 24) | (d[pos + 1] << 16) | (d[pos + 2] << 8) | d[pos + 3];
    key = cat({key, bytes{0, 0, 0, 1}, bytes(d.begin() + static_cast<long>(pos + 4),
                                             d.begin() + static_cast<long>(std::min(d.size(), pos + 4 + n)))});
    pos += 4 + n;
  }
  for (size_t cut = 0; cut <= key.size(); cut += cut < 200 ? 1 : 37) {
    for (bool prefixed : {false, true}) {
      h265_rig r(prefixed);
      r.au(bytes(key.begin(), key.begin() + static_cast<long>(cut)), 9000);
      r.flush();
    }
  }
  const uint64_t seed = pelk_test::test_seed("H265ParserDamage");
  std::mt19937_64 rng(seed);
  const bytes data = read_file("hevc_opengop.ts");
  for (int round = 0; round < 30; ++round) {
    bytes dmg = data;
    const int edits = 1 + static_cast<int>(rng() % 100);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % dmg.size();
      dmg[at] = (rng() % 2) ? static_cast<uint8_t>(rng()) : 0;
    }
    rig r;
    r.feed(dmg, 1 + rng() % 2000);
  }
  SUCCEED();
}
