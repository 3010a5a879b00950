// H264Parser: configuration from hand-made SPS bitstreams, access-unit
// delivery, length prefixes and frame types.
#include "core/flow/H264Parser.h"

#include <gtest/gtest.h>

#include <random>

#include "core/flow/h264_parser.h"
#include "tests/core/flow/bit_writer.h"
#include "tests/core/flow/ts_test_util.h"

using namespace ts_test;

namespace {

// Each row gives the SPS to build and the configuration expected from it. nuit and time_scale set
// to 0 write no timing info, and an fps of -1 means no frame rate is expected.
struct sps_case {
  const char* name;
  int profile;
  unsigned width_mbs_minus1, height_map_units_minus1;
  int frame_mbs_only;
  unsigned crop_bottom;
  int aspect_idc;  // -1: no aspect ratio info; 0: no VUI at all
  unsigned nuit, time_scale;
  uint16_t width, height;
  bool interlaced;
  uint16_t sar_w, sar_h;
  float fps;
};

// Returns an Annex-B SPS NAL unit: a 4-byte start code, header byte 0x67 (nal_unit_type 7), then
// the RBSP with its stop bit and emulation-prevention bytes. A nonzero poc_cycle switches to
// pic_order_cnt_type 1 with that many declared offsets.
bytes make_sps(const sps_case& c, uint32_t poc_cycle = 0) {
  bit_writer w;
  w.u(8, c.profile);
  w.u(8, 0);
  w.u(8, 40);
  w.ue(0);  // seq_parameter_set_id
  // Only profile 100 carries chroma and bit-depth fields. Scaling lists 0 (4x4, 16 entries) and 6
  // (8x8, 64 entries) are sent so the parser has to walk through delta_scale values.
  if (c.profile == 100) {
    w.ue(1);     // chroma_format_idc
    w.ue(0);     // bit_depth_luma_minus8
    w.ue(0);     // bit_depth_chroma_minus8
    w.u(1, 0);   // qpprime
    w.u(1, 1);   // seq_scaling_matrix_present_flag
    for (int i = 0; i < 8; ++i) {
      w.u(1, i == 0 || i == 6);
      if (i == 0 || i == 6)
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.se(j == 3 ? -8 : 1);
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  if (poc_cycle) {
    // In order: pic_order_cnt_type 1, delta_pic_order_always_zero_flag 0, offset_for_non_ref_pic
    // -1, offset_for_top_to_bottom_field 2, then num_ref_frames_in_pic_order_cnt_cycle.
    w.ue(1);
    w.u(1, 0);
    w.se(-1);
    w.se(2);
    w.ue(poc_cycle);
    // At most 300 offsets are written. For larger declared counts the SPS runs out of bits partway
    // through the loop, and the parser has to cope with that.
    for (uint32_t i = 0; i < std::min<uint32_t>(poc_cycle, 300); ++i) w.se(1);
  } else {
    w.ue(0);  // pic_order_cnt_type
    // log2_max_pic_order_cnt_lsb_minus4.
    w.ue(2);
  }
  w.ue(4);    // max_num_ref_frames
  w.u(1, 0);  // gaps
  // Width is (119 + 1) * 16 = 1920. Height is (67 + 1) * 16 = 1088 with frame_mbs_only. For 1080i
  // it is (33 + 1) * 16 * 2 = 1088, because map units are field pairs.
  w.ue(c.width_mbs_minus1);
  w.ue(c.height_map_units_minus1);
  w.u(1, c.frame_mbs_only);
  // mb_adaptive_frame_field_flag is present only for field coding.
  if (!c.frame_mbs_only) w.u(1, 1);
  w.u(1, 1);  // direct_8x8_inference_flag
  w.u(1, c.crop_bottom ? 1 : 0);
  if (c.crop_bottom) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    // For 4:2:0 each bottom crop unit is 2 rows, and twice that for field coding. So 1088 - 4 * 2
    // = 1080 progressive and 1088 - 2 * 4 = 1080 interlaced. Profile 77 sends no
    // chroma_format_idc, so 4:2:0 applies.
    w.ue(c.crop_bottom);
  }
  w.u(1, c.aspect_idc != 0);  // vui_parameters_present_flag
  if (c.aspect_idc != 0) {
    w.u(1, c.aspect_idc > 0);
    if (c.aspect_idc > 0) {
      w.u(8, c.aspect_idc);
      // Extended SAR (255) sends the ratio explicitly. Other indices map to a table (14 gives
      // 4:3), and reserved 17 gives 0:0.
      if (c.aspect_idc == 255) {
        w.u(16, c.sar_w);
        w.u(16, c.sar_h);
      }
    }
    w.u(1, 0);  // overscan
    w.u(1, 1);  // video_signal_type_present_flag
    // video_format 5, full range 0, colour description present, with primaries, transfer and
    // matrix all 1.
    w.u(3, 5);
    w.u(1, 0);
    w.u(1, 1);
    w.u(24, 0x010101);
    w.u(1, 0);  // chroma_loc
    w.u(1, c.nuit != 0);
    if (c.nuit) {
      // Followed by fixed_frame_rate_flag. The expected fps is time_scale / (2 * nuit): 50 / 2 =
      // 25, 60 / 2 = 30 and 60000 / 2002 = 29.97003.
      w.u(32, c.nuit);
      w.u(32, c.time_scale);
      w.u(1, 1);
    }
    w.u(1, 1);  // nal_hrd_parameters_present_flag
    // Two CPB entries with bit_rate_scale 2 and cpb_size_scale 3. Each entry gives
    // bit_rate_value_minus1, cpb_size_value_minus1 5000 and cbr_flag 0.
    w.ue(1);    // cpb_cnt_minus1
    w.u(4, 2);
    w.u(4, 3);
    for (int i = 0; i < 2; ++i) {
      w.ue(i == 0 ? 999 : 1999);
      w.ue(5000);
      w.u(1, 0);
    }
    // Three length_minus1 fields of 23 (expected lengths 24), then time_offset_length 24 taken as
    // is.
    w.u(5, 23);
    w.u(5, 23);
    w.u(5, 23);
    w.u(5, 24);
    w.u(1, 0);  // vcl_hrd
    w.u(1, 0);  // low_delay
    w.u(1, 1);  // pic_struct_present_flag
  }
  bytes sps = {0x00, 0x00, 0x00, 0x01, 0x67};
  const bytes body = w.rbsp();
  sps.insert(sps.end(), body.begin(), body.end());
  return sps;
}

// kPps is NAL type 8 and kIdrSlice is type 5, both with 4-byte start codes. The P and B slices use
// 3-byte start codes, so delivery has to widen them.
const bytes kPps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C, 0x80};
const bytes kIdrSlice = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0xA0};  // I slice (type 7)
const bytes kPSlice = {0x00, 0x00, 0x01, 0x41, 0x9A, 0x22, 0x11};                // P slice (type 5)
const bytes kBSlice = {0x00, 0x00, 0x01, 0x01, 0x9E, 0x44, 0x22};                // B slice (type 6)

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian 4-byte NAL length, the prefix the length-prefixed output writes in place of each
// start code.
bytes be32(size_t n) {
  return bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)};
}

struct h264_rig {
  explicit h264_rig(bool length_prefixed = true) {
    rec = std::make_shared<recorder>();
    parser = std::make_shared<H264Parser>(std::shared_ptr<ParserHandler>(rec), 27, length_prefixed, 0x100);
  }
  // One access unit per aligned PES; each is delivered when the next starts.
  void au(const bytes& data, long long pts, long long dts = -300) {
    // The fifth argument marks a new PES, and that is what closes and delivers the previous access
    // unit. The default dts of -300 counts as absent: such frames come out with DTS equal to PTS.
    parser->packet_ready(data.data(), static_cast<unsigned>(data.size()), pts, dts, true, 0, 0, true);
  }
  // One access unit in two packets of a PES.
  void split_au(const bytes& head, const bytes& tail, long long pts) {
    parser->packet_ready(head.data(), static_cast<unsigned>(head.size()), pts, -300, true, 0, 0, true);
    // false marks a continuation of the same PES, so tail joins head's access unit.
    parser->packet_ready(tail.data(), static_cast<unsigned>(tail.size()), pts, -300, false, 0, 0, true);
  }
  void flush() {
    // An access-unit delimiter (type 9) in a new PES pushes out the pending unit. The delimiter
    // itself stays pending and is never delivered.
    static const bytes kAud = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
    au(kAud, 1);
  }
  std::shared_ptr<recorder> rec;
  std::shared_ptr<H264Parser> parser;
};

}  // namespace

TEST(H264ParserSps, ConfigurationFromSps) {
  const sps_case cases[] = {
      {"1080p crop", 100, 119, 67, 1, 4, 1, 1, 50, 1920, 1080, false, 1, 1, 25.0f},
      {"1080i crop", 77, 119, 33, 0, 2, 14, 1001, 60000, 1920, 1080, true, 4, 3, 29.97003f},
      {"explicit sar", 66, 10, 8, 1, 0, 255, 1, 60, 176, 144, false, 12, 11, 30.0f},
      {"reserved aspect", 66, 10, 8, 1, 0, 17, 0, 0, 176, 144, false, 0, 0, -1.0f},
      {"no aspect", 66, 10, 8, 1, 0, -1, 0, 0, 176, 144, false, 0, 0, -1.0f},
      {"no vui", 66, 19, 14, 1, 0, 0, 0, 0, 320, 240, false, 0, 0, -1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h264_rig r;
    r.au(cat({make_sps(c), kPps, kIdrSlice}), 9000, 6000);
    r.flush();
    ASSERT_EQ(r.rec->videos.size(), 1u);
    const auto& cfg = r.rec->videos[0].config;
    EXPECT_TRUE(cfg.valid);
    EXPECT_EQ(cfg.profile_idc, c.profile);
    EXPECT_EQ(cfg.level_idc, 40);
    EXPECT_EQ(cfg.width, c.width);
    EXPECT_EQ(cfg.height, c.height);
    EXPECT_EQ(cfg.interlaced, c.interlaced);
    EXPECT_EQ(cfg.sar_width, c.sar_w);
    EXPECT_EQ(cfg.sar_height, c.sar_h);
    EXPECT_FLOAT_EQ(cfg.fps, c.fps);
    // frame_duration is in milliseconds: 1000 / 25 = 40.
    if (c.fps > 0)
      EXPECT_NEAR(cfg.frame_duration, 1000.0 / c.fps, 1e-4);
    else
      EXPECT_EQ(cfg.frame_duration, 0.0);
    // HRD fields exist only inside the VUI, so they are checked only when make_sps wrote one.
    if (c.aspect_idc != 0) {
      // HRD: the last of the two entries, (1999 + 1) << (6 + 2).
      EXPECT_EQ(cfg.bit_rate, 2000 << 8);
      EXPECT_TRUE(cfg.hrd_present);
      EXPECT_EQ(cfg.cpb_removal_delay_length, 24);
      EXPECT_EQ(cfg.dpb_output_delay_length, 24);
      EXPECT_EQ(cfg.time_offset_length, 24);
      EXPECT_TRUE(cfg.pic_struct_present);
    } else {
      // Without a VUI these are the defaults the configuration keeps.
      EXPECT_EQ(cfg.bit_rate, -1);
      EXPECT_EQ(cfg.cpb_removal_delay_length, 1);
    }
  }
}

TEST(H264ParserSps, LongLoopsAreCappedAndCutSpsCompletes) {
  const sps_case c = {"poc cycle", 66, 10, 8, 1, 0, 0, 0, 0, 176, 144, false, 0, 0, -1.0f};
  // 255 is below the 300 cap, so the SPS is complete and width reads (10 + 1) * 16 = 176. The
  // larger counts cut the SPS short inside the loop, yet the frame must still be delivered.
  for (uint32_t cycle : {255u, 100000u, 0xFFFFFFFEu}) {
    h264_rig r;
    r.au(cat({make_sps(c, cycle), kPps, kIdrSlice}), 9000);
    r.flush();
    ASSERT_EQ(r.rec->videos.size(), 1u) << cycle;
    if (cycle == 255) {
      EXPECT_EQ(r.rec->videos[0].config.width, 176);
    }
  }
  // An SPS cut right after level_idc, the PPS following at once.
  h264_rig r;
  r.au(cat({bytes{0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1E}, kPps, kIdrSlice}), 9000);
  r.flush();
  ASSERT_EQ(r.rec->videos.size(), 1u);
  // Level 30 is the 0x1E byte of the cut SPS.
  EXPECT_EQ(r.rec->videos[0].config.level_idc, 30);
}

TEST(H264ParserDelivery, FirstIdrAccessUnit) {
  const sps_case c = {"", 66, 10, 8, 1, 0, 0, 0, 0, 176, 144, false, 0, 0, -1.0f};
  const bytes sps = make_sps(c);
  h264_rig r;
  // Times are given in 27 MHz units (90 kHz * 300); base_time takes the first key frame's DTS.
  r.au(cat({sps, kPps, kIdrSlice}), 9000 * 300, 6000 * 300);
  r.flush();
  ASSERT_EQ(r.rec->videos.size(), 1u);
  const auto& v = r.rec->videos[0];
  EXPECT_EQ(r.rec->resets, 1) << "construction resets the consumer";
  EXPECT_EQ(v.config.codec, 1);
  EXPECT_EQ(v.config.sps, bytes(sps.begin() + 4, sps.end()));
  EXPECT_EQ(v.config.pps, bytes(kPps.begin() + 4, kPps.end()));
  EXPECT_EQ(v.config.base_time, 6000 * 300);
  EXPECT_EQ(v.frame.frame_type, 5);
  EXPECT_EQ(v.frame.nal_length_size, 4);
  EXPECT_EQ(v.frame.time_stamp.hours, -1);
  // Each start code is replaced by the big-endian length of the NAL that follows it, counted
  // without the start code.
  const bytes expected = cat({be32(static_cast<unsigned>(sps.size() - 4)), bytes(sps.begin() + 4, sps.end()),
                              be32(static_cast<unsigned>(kPps.size() - 4)), bytes(kPps.begin() + 4, kPps.end()),
                              be32(static_cast<unsigned>(kIdrSlice.size() - 4)),
                              bytes(kIdrSlice.begin() + 4, kIdrSlice.end())});
  EXPECT_EQ(v.data, expected);
  // After the base time a reset keeps the configuration.
  r.parser->reset_parser();
  EXPECT_TRUE(r.parser->config().valid);
  EXPECT_EQ(r.rec->resets, 1);
}

TEST(H264ParserDelivery, NothingBeforeParameterSetsOrWithoutPts) {
  const sps_case c = {"", 66, 10, 8, 1, 0, 0, 0, 0, 176, 144, false, 0, 0, -1.0f};
  h264_rig r;
  // In order: a P frame before any SPS and an IDR without PTS (-1) are both dropped, then IDR, P
  // and B are delivered as types 5, 2 and 3.
  r.au(cat({bytes{0, 0, 0, 1, 9, 0xF0}, kPSlice}), 3000);
  r.au(cat({make_sps(c), kPps, kIdrSlice}), -1);
  r.au(cat({make_sps(c), kPps, kIdrSlice}), 9000);
  r.au(cat({bytes{0, 0, 0, 1, 9, 0xF0}, kPSlice}), 12000);
  r.au(cat({bytes{0, 0, 0, 1, 9, 0xF0}, kBSlice}), 10500);
  r.flush();
  ASSERT_EQ(r.rec->videos.size(), 3u);
  EXPECT_EQ(r.rec->videos[0].frame.frame_type, 5);
  EXPECT_EQ(r.rec->videos[1].frame.frame_type, 2);
  EXPECT_EQ(r.rec->videos[2].frame.frame_type, 3);
  // No DTS: delivered with DTS = PTS; widened 3-byte start code: +1 byte.
  EXPECT_EQ(r.rec->videos[1].frame.dts, 12000);
  // 6 delimiter bytes + 7 P-slice bytes + 1 byte for widening the 3-byte start code = 14.
  EXPECT_EQ(r.rec->videos[1].frame.size, 6u + kPSlice.size() + 1);
}

TEST(H264ParserDelivery, LengthPrefixEdgeCases) {
  const sps_case c = {"", 66, 10, 8, 1, 0, 0, 0, 0, 176, 144, false, 0, 0, -1.0f};
  const bytes idr = cat({make_sps(c), kPps, kIdrSlice});
  struct lp_case {
    const char* name;
    bytes au;
    bytes delivered;  // empty: not delivered
  };
  // An empty NAL unit (start code right after start code) gives no length entry. Bytes before the
  // first start code are dropped. Data with no start code at all is not delivered and counts as
  // one decode drop.
  const lp_case cases[] = {
      {"empty NAL unit", {0, 0, 0, 1, 0, 0, 0, 1, 0x41, 0x9A, 0x22}, {0, 0, 0, 3, 0x41, 0x9A, 0x22}},
      {"two empty NAL units", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41, 0x9A}, {0, 0, 0, 2, 0x41, 0x9A}},
      {"leading bytes", {0x77, 0x66, 0, 0, 0, 1, 0x41, 0x9A, 0x22}, {0, 0, 0, 3, 0x41, 0x9A, 0x22}},
      {"no start code", {0x41, 0x9A, 0x22, 0x11, 0x55, 0x66}, {}},
  };
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.name);
    h264_rig r;
    r.au(idr, 3000);
    r.au(lc.au, 6000);
    r.flush();
    const bool delivered = !lc.delivered.empty();
    ASSERT_EQ(r.rec->videos.size(), delivered ? 2u : 1u);
    if (delivered)
      EXPECT_EQ(r.rec->videos[1].data, lc.delivered);
    else
      EXPECT_EQ(r.parser->get_decode_dropped(), 1);
  }
  // Without the option the access unit keeps its start codes and size.
  h264_rig plain(false);
  plain.au(idr, 3000);
  plain.flush();
  ASSERT_EQ(plain.rec->videos.size(), 1u);
  EXPECT_EQ(plain.rec->videos[0].data, idr);
  EXPECT_EQ(plain.rec->videos[0].frame.nal_length_size, 4);
}

// A 3-byte start code split between two packets is widened as the frame is
// delivered, on the feeding thread and on a decode thread alike, at frame
// sizes around the sizes of the decode thread's copies.
TEST(H264ParserDelivery, SplitStartCodeWidenedOnEitherThread) {
  const sps_case c = {"", 66, 10, 8, 1, 0, 0, 0, 0, 176, 144, false, 0, 0, -1.0f};
  const bytes idr = cat({make_sps(c), kPps, kIdrSlice});
  for (size_t total : {510u, 511u, 512u, 1023u, 1024u, 1025u, 4096u}) {
    // AUD, a P slice ending in "00 00" | "01", a second P slice.
    const size_t split = total / 2;
    // The head holds a delimiter (6 bytes) and a P slice whose header byte 0x41 sits at index 10.
    // It is padded to split - 2 bytes and ends in 00 00, so the 00 00 01 start code straddles the
    // two packets.
    bytes head = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41};
    head.resize(split - 2, 0x55);
    head.insert(head.end(), {0, 0});
    bytes tail = {0x01, 0x41};
    tail.resize(total - split, 0x66);
    // For total 510 and split 255, the first slice is head[10, 253), which is 243 bytes = split -
    // 12. The second slice is the 254 tail bytes after 01.
    const bytes expected = cat({be32(2), {0x09, 0xF0}, be32(split - 12), bytes(head.begin() + 10, head.end() - 2),
                                be32(tail.size() - 1), bytes(tail.begin() + 1, tail.end())});
    for (bool decode_thread : {false, true}) {
      SCOPED_TRACE(std::to_string(total) + (decode_thread ? " decode thread" : " feeding thread"));
      h264_rig r;
      // init(true, nullptr) is the decode-thread variant. The feeding-thread run skips it.
      if (decode_thread) r.parser->init(true, nullptr);
      r.au(idr, 3000);
      r.split_au(head, tail, 6000);
      r.flush();
      r.parser->stop_without_delete_frames();
      ASSERT_EQ(r.rec->videos.size(), 2u);
      EXPECT_EQ(r.rec->videos[1].data, expected);
    }
  }
}

TEST(H264ParserDelivery, FrameIndexCountsModuloFrameRate) {
  // Timing 1001 / 60000 gives 29.97 fps, and frame_index counts modulo 29: the 29th frame (i = 28)
  // gets index 0 and the 31st gets 2.
  const sps_case c = {"", 66, 10, 8, 1, 0, -1, 1001, 60000, 176, 144, false, 0, 0, 29.97003f};
  h264_rig r;
  const bytes idr = cat({make_sps(c), kPps, kIdrSlice});
  for (int i = 0; i < 31; ++i) r.au(i == 0 ? idr : kPSlice, 3000 * (i + 1));
  r.flush();
  ASSERT_EQ(r.rec->videos.size(), 31u);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(r.rec->videos[i].frame.frame_index, (i + 1) % 29) << i;
}

TEST(H264Scanner, SliceTypes) {
  struct scan_case {
    bytes data;
    bool ok;
    e_frame_type type;
  };
  const scan_case cases[] = {
      {{0, 0, 1, 0x65, 0x88}, true, e_frame_type::IDR},        // NAL 5, slice_type 7
      {{0, 0, 1, 0x41, 0x88}, true, e_frame_type::I},          // NAL 1, slice_type 7
      {{0, 0, 1, 0x41, 0xB0}, true, e_frame_type::I},          // slice_type 2
      {{0, 0, 1, 0x41, 0x9A}, true, e_frame_type::P},          // slice_type 5
      {{0, 0, 1, 0x01, 0x9E}, true, e_frame_type::B},          // slice_type 6
      {{0, 0, 1, 0x41, 0x90}, false, e_frame_type::unknown},   // slice_type 3 (SP)
      {{0, 0, 1, 0x67, 0x42}, false, e_frame_type::unknown},   // no slice
      {{0, 0, 1}, false, e_frame_type::unknown},
  };
  for (const auto& c : cases) {
    h264_parser scanner(c.data.data(), static_cast<int>(c.data.size()), nullptr, nullptr);
    // Preset to P so the unknown cases show that a failed scan overwrites t.
    e_frame_type t = e_frame_type::P;
    EXPECT_EQ(scanner.frame_type(t), c.ok);
    EXPECT_EQ(t, c.type);
  }
}

TEST(H264Scanner, PictureTimingSei) {
  PARSER_COMMON::H264Config cfg;
  cfg.pic_struct_present = true;
  // With pic_struct_present and no HRD, the picture-timing payload begins directly with pic_struct
  // and has no removal or output delays before it.
  cfg.hrd_present = false;
  // SEI: payloadType 1, size 4; pic_struct 0, clock_timestamp_flag 1, 8 bits,
  // full_timestamp_flag 0, 2 bits, n_frames 12, seconds_flag 1, seconds 34,
  // minutes_flag 0.
  bit_writer w;
  w.u(8, 1);
  w.u(8, 5);
  w.u(4, 0);
  w.u(1, 1);
  w.u(8, 0);
  w.u(1, 0);
  w.u(2, 0);
  w.u(8, 12);
  w.u(1, 1);
  w.u(6, 34);
  w.u(1, 0);
  const bytes au = cat({bytes{0, 0, 0, 1, 0x06}, w.rbsp(), kIdrSlice});
  MPEG_time_stamp ts;
  // Preset to 7: minutes_flag is 0, so minutes is left as it was, while hours reads -1.
  ts.minutes = 7;
  // Constructed empty and then given data, configuration and timestamp through init.
  h264_parser scanner(nullptr, 0, nullptr, nullptr);
  scanner.init(au.data(), static_cast<int>(au.size()), &cfg, &ts);
  e_frame_type t;
  ASSERT_TRUE(scanner.frame_type(t));
  EXPECT_EQ(t, e_frame_type::IDR);
  EXPECT_EQ(ts.frames, 12);
  EXPECT_EQ(ts.seconds, 34);
  EXPECT_EQ(ts.minutes, 7);
  EXPECT_EQ(ts.hours, -1);
}

namespace {

// Exposes the scanner's bit reader.
struct open_scanner : h264_parser {
  open_scanner(const uint8_t* d, int n) : h264_parser(d, n, nullptr, nullptr) {}
  using h264_parser::seek;
  using h264_parser::skip_byte;
  using h264_parser::overrun_;
};

}  // namespace

// Skipping a byte (as the SEI walk does over a payload it does not read)
// leaves the reader where reading eight bits would, emulation-prevention
// bytes and the end of the data included.
TEST(H264Scanner, SkippedByteEqualsEightBitsRead) {
  // A fixed seed, so any failure can be reproduced with the round, position, bit and step the
  // assertions print.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    bytes d(1 + rng() % 24);
    // Bytes are mostly 0 with small values otherwise, so 00 00 03 sequences are common.
    for (auto& b : d) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng() % 4);  // many 00 00 03
    // The position runs up to and including the end, at every bit offset, and three steps are
    // taken so the readers also have to agree once they run past the data.
    for (uint32_t at = 0; at <= d.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        open_scanner read(d.data(), static_cast<int>(d.size())), skip(d.data(), static_cast<int>(d.size()));
        read.seek(at, bit);
        skip.seek(at, bit);
        for (int k = 0; k < 3; ++k) {
          read.read_bits(8);
          skip.skip_byte();
          ASSERT_EQ(skip.byte_pos, read.byte_pos) << round << " " << at << " " << bit << " " << k;
          ASSERT_EQ(skip.bit_pos, read.bit_pos) << round << " " << at << " " << bit << " " << k;
          ASSERT_EQ(skip.overrun_, read.overrun_) << round << " " << at << " " << bit << " " << k;
        }
      }
    }
  }
}
