// MPGVParser: configuration from hand-made MPEG-1/2 headers, frame-duration
// estimate and predicted decoding times, picture types, reset, the ffmpeg
// samples against ffprobe, and cut or damaged input.
#include "core/flow/MPGVParser.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/core/flow/bit_writer.h"
#include "tests/core/flow/ts_test_util.h"
#include "tests/core/flow/video_test_util.h"
#include "tests/support/test_seed.h"

using namespace ts_test;

namespace {

// Prepends the start code prefix 00 00 01 and the given code to the bits written so far. Each
// header built below is emitted this way, so that the parser can find it by its prefix.
bytes start_code(uint8_t code, const bit_writer& w) {
  return cat({bytes{0x00, 0x00, 0x01, code}, w.raw()});
}

// bit_rate_value counts in units of 400 bit/s, so kPal's 15000 gives the 6000000 the tests expect.
struct seq_fields {
  unsigned width, height, frame_rate_code, bit_rate_value;
  bool intra_matrix, non_intra_matrix;
};

// Writes the MPEG sequence header fields in their standard order, each with its bit width. The
// intra and non-intra matrix flags are each followed by 64 matrix bytes when set.
bytes sequence_header(const seq_fields& s) {
  bit_writer w;
  w.u(12, s.width);
  w.u(12, s.height);
  w.u(4, 2);  // aspect_ratio_information
  w.u(4, s.frame_rate_code);
  w.u(18, s.bit_rate_value);
  // marker_bit.
  w.u(1, 1);
  // vbv_buffer_size_value.
  w.u(10, 112);
  // constrained_parameters_flag.
  w.u(1, 0);
  w.u(1, s.intra_matrix);
  // Matrices of 0x01 bytes: no 00 00 01 can arise in them.
  if (s.intra_matrix)
    for (int i = 0; i < 64; ++i) w.u(8, 1);
  w.u(1, s.non_intra_matrix);
  if (s.non_intra_matrix)
    for (int i = 0; i < 64; ++i) w.u(8, 1);
  return start_code(0xB3, w);
}

// h_ext and v_ext are the top two bits of width and height, bit_rate_ext the top twelve bits of
// the bit rate, and n and d the frame rate extension.
struct ext_fields {
  unsigned profile, level, h_ext, v_ext, bit_rate_ext, n, d;
};

bytes sequence_extension(const ext_fields& e) {
  bit_writer w;
  // extension_start_code_identifier 1 marks a sequence extension. The escape bit, profile and
  // level that follow form profile_and_level_indication.
  w.u(4, 1);
  w.u(1, 0);
  w.u(3, e.profile);
  w.u(4, e.level);
  w.u(1, 0);  // progressive_sequence
  w.u(2, 1);  // chroma_format 4:2:0
  w.u(2, e.h_ext);
  w.u(2, e.v_ext);
  w.u(12, e.bit_rate_ext);
  // marker_bit.
  w.u(1, 1);
  // vbv_buffer_size_extension.
  w.u(8, 0);
  // low_delay.
  w.u(1, 0);
  w.u(2, e.n);
  w.u(5, e.d);
  return start_code(0xB5, w);
}

bytes gop_header() {
  bit_writer w;
  w.u(25, 0x1000801);  // time_code with its marker bit
  w.u(2, 0b10);        // closed_gop, broken_link
  return start_code(0xB8, w);
}

// picture_coding_type 1 I, 2 P, 3 B.
bytes picture_header(unsigned type) {
  // temporal_reference 3, then the type and vbv_delay. P and B pictures add
  // full_pel_forward_vector 0 and forward_f_code 111, and B pictures add the same for the backward
  // vector.
  bit_writer w;
  w.u(10, 3);
  w.u(3, type);
  w.u(16, 0xFFFF);
  if (type >= 2) w.u(4, 0b0111);
  if (type == 3) w.u(4, 0b0111);
  return start_code(0x00, w);
}

bytes picture_coding_extension(unsigned progressive_frame) {
  bit_writer w;
  // extension identifier 8 marks a picture coding extension. Four f_codes of 0xF follow, then
  // intra_dc_precision 0.
  w.u(4, 8);
  w.u(16, 0xFFFF);
  w.u(2, 0);
  w.u(2, 3);  // frame picture
  // The flag byte sets only top_field_first.
  w.u(8, 0x80);
  w.u(1, progressive_frame);
  // composite_display_flag.
  w.u(1, 0);
  return start_code(0xB5, w);
}

// A slice start code with a few payload bytes, standing for the coded picture data.
const bytes kSlice = {0x00, 0x00, 0x01, 0x01, 0x13, 0xF8, 0x7D, 0x29, 0x48, 0x8B};
// A user data start code with four ASCII bytes. The MPEG-1 case puts it between the sequence
// header and the GOP header.
const bytes kUserData = {0x00, 0x00, 0x01, 0xB2, 'L', 'a', 'v', 'c'};

// frame_rate_code 3 is 25 fps, and 15000 × 400 gives 6000000 bit/s. kMainMain carries profile 4
// and level 8 with every extension bit zero.
const seq_fields kPal = {720, 576, 3, 15000, false, false};
const ext_fields kMainMain = {4, 8, 0, 0, 0, 0, 0};

bytes mpeg2_intra(const seq_fields& s = kPal, const ext_fields& e = kMainMain, unsigned progressive_frame = 0) {
  return cat({sequence_header(s), sequence_extension(e), gop_header(), picture_header(1),
              picture_coding_extension(progressive_frame), kSlice});
}

// A picture without sequence headers, so it only counts once a configuration is known.
bytes mpeg2_picture(unsigned type) { return cat({picture_header(type), picture_coding_extension(0), kSlice}); }

struct mpgv_rig {
  explicit mpgv_rig(int stream_type = 2) {
    rec = std::make_shared<recorder>();
    // The recorder serves as the handler and collects every delivered picture and reset.
    parser = std::make_shared<MPGVParser>(std::shared_ptr<ParserHandler>(rec), stream_type, 0x100);
  }
  // One picture straight to the parser, 27 MHz times.
  void picture(bytes data, long long pts, long long dts) {
    parser->on_frame_ready(data.data(), static_cast<unsigned>(data.size()), pts, dts);
  }
  std::shared_ptr<recorder> rec;
  std::shared_ptr<MPGVParser> parser;
};

}  // namespace

TEST(MPGVParserHeaders, ConfigurationFromHeaders) {
  struct header_case {
    const char* name;
    int stream_type;
    bytes picture;
    uint16_t width, height;
    float fps;
    int bit_rate;
    bool interlaced;
    uint8_t profile, level;
  };
  // The expected values follow from the header fields. Width 0x780 with h_ext 1 gives 0x1780. Code
  // 4 (30000/1001) with n 1, d 0 is doubled to 59.94006. Bit rate 400 × (3<<18 | 15000). The
  // reserved code 9 gives fps 0. MPEG-1 0x3FFFF × 400 = 104857200. MPEG-1 has no extension, so
  // profile and level are 0 and the stream is not interlaced.
  const header_case cases[] = {
      {"PAL interlaced", 2, mpeg2_intra(), 720, 576, 25.0f, 6000000, true, 4, 8},
      {"progressive frame", 2, mpeg2_intra(kPal, kMainMain, 1), 720, 576, 25.0f, 6000000, false, 4, 8},
      {"size extensions", 2, mpeg2_intra({0x780, 0x438, 3, 15000, false, false}, {1, 4, 1, 0, 0, 0, 0}), 0x1780,
       0x438, 25.0f, 6000000, true, 1, 4},
      {"frame rate extension", 2, mpeg2_intra({1280, 720, 4, 15000, false, false}, {4, 6, 0, 0, 0, 1, 0}), 1280, 720,
       59.94006f, 6000000, true, 4, 6},
      {"bit rate extension", 2, mpeg2_intra(kPal, {4, 8, 0, 0, 3, 0, 0}), 720, 576, 25.0f, 400 * (3 << 18 | 15000),
       true, 4, 8},
      {"both quantiser matrices", 2, mpeg2_intra({720, 576, 3, 15000, true, true}), 720, 576, 25.0f, 6000000, true, 4,
       8},
      {"intra matrix only", 2, mpeg2_intra({720, 576, 5, 15000, true, false}), 720, 576, 30.0f, 6000000, true, 4, 8},
      {"reserved frame rate code", 2, mpeg2_intra({720, 576, 9, 15000, false, false}), 720, 576, 0.0f, 6000000, true,
       4, 8},
      {"MPEG-1", 1, cat({sequence_header({352, 288, 3, 0x3FFFF, false, false}), gop_header(), picture_header(1), kSlice}),
       352, 288, 25.0f, 104857200, false, 0, 0},
      {"MPEG-1 with user data and matrices", 1,
       cat({sequence_header({352, 240, 4, 1000, true, true}), kUserData, gop_header(), picture_header(1), kSlice}), 352,
       240, 29.97003f, 400000, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mpgv_rig r(c.stream_type);
    r.picture(c.picture, 900000, 870000);
    ASSERT_EQ(r.rec->videos.size(), 1u);
    const auto& v = r.rec->videos[0];
    EXPECT_TRUE(v.config.valid);
    EXPECT_EQ(v.config.codec, 2);
    EXPECT_EQ(v.config.stream_type, c.stream_type);
    EXPECT_EQ(v.config.width, c.width);
    EXPECT_EQ(v.config.height, c.height);
    EXPECT_FLOAT_EQ(v.config.fps, c.fps);
    EXPECT_EQ(v.config.bit_rate, c.bit_rate);
    EXPECT_EQ(v.config.interlaced, c.interlaced);
    EXPECT_EQ(v.config.profile_idc, c.profile);
    EXPECT_EQ(v.config.level_idc, c.level);
    // base_time is the picture's DTS (870000), not its PTS.
    EXPECT_EQ(v.config.base_time, 870000);
    EXPECT_EQ(v.frame.frame_type, 1);
    EXPECT_EQ(v.data, c.picture) << "delivered as it came";
  }
}

TEST(MPGVParserHeaders, NothingBeforeACompleteConfiguration) {
  const bytes incomplete[] = {
      mpeg2_picture(1),                                                               // no sequence header
      cat({sequence_header(kPal), sequence_extension(kMainMain), gop_header(), picture_header(1), kSlice}),  // no PCE
      cat({sequence_header(kPal), sequence_extension(kMainMain)}),
      sequence_header(kPal),
      {0x00, 0x00, 0x01},
  };
  mpgv_rig r;
  long long t = 3000;
  // Each of these gets DTS -1, and none of them may produce a video.
  for (const auto& p : incomplete) r.picture(p, t += 3000, -1);
  r.picture(mpeg2_intra(), 3000, 3000);  // PTS present: delivered
  // With a configuration in place, a picture lacking a PTS is still dropped, so only the one at
  // 3000 counts.
  r.picture(mpeg2_intra(), -1, 3000);     // no PTS: dropped
  ASSERT_EQ(r.rec->videos.size(), 1u);
  EXPECT_EQ(r.rec->videos[0].config.base_time, 3000);
}

TEST(MPGVParserTiming, DurationEstimateAndPredictedDts) {
  // 3600 ticks at 90 kHz times 300 gives 1080000 ticks of 27 MHz, which is 40 ms. frame_duration
  // is in milliseconds.
  constexpr long long k40 = 3600 * 300;
  mpgv_rig r;
  r.picture(mpeg2_intra(), 10 * k40, 9 * k40);
  EXPECT_EQ(r.rec->videos.back().frame.dts, 9 * k40);
  // The DTS step 9 → 10 × k40 sets the estimate to 40.
  r.picture(mpeg2_picture(2), 13 * k40, 10 * k40);
  EXPECT_DOUBLE_EQ(r.parser->config().frame_duration, 40.0);
  r.picture(mpeg2_picture(3), 11 * k40, 10 * k40 + k40 / 2);  // a 20 ms step lowers it
  EXPECT_DOUBLE_EQ(r.parser->config().frame_duration, 20.0);
  // A step of 1.5 × k40 (60 ms) is above 20, so the estimate keeps the smallest step seen.
  r.picture(mpeg2_picture(3), 12 * k40, 12 * k40);  // a larger one leaves it
  EXPECT_DOUBLE_EQ(r.parser->config().frame_duration, 20.0);
  // No DTS: predicted from the last one plus the duration, then on.
  r.picture(mpeg2_picture(2), 16 * k40, -1);
  // 12 × k40 + 20 ms = 12.5 × k40.
  EXPECT_EQ(r.rec->videos.back().frame.dts, 12 * k40 + k40 / 2);
  r.picture(mpeg2_picture(3), 15 * k40, -1);
  // 12.5 × k40 + 20 ms = 13 × k40.
  EXPECT_EQ(r.rec->videos.back().frame.dts, 13 * k40);
  // An I picture without DTS restarts the prediction at its PTS.
  r.picture(mpeg2_picture(1), 20 * k40, -1);
  EXPECT_EQ(r.rec->videos.back().frame.dts, 13 * k40 + k40 / 2);
  r.picture(mpeg2_picture(2), 21 * k40, -1);
  EXPECT_EQ(r.rec->videos.back().frame.dts, 20 * k40);
  std::vector<int> types;
  for (const auto& v : r.rec->videos) types.push_back(v.frame.frame_type);
  // Types come from picture_coding_type in the picture header: 1 I, 2 P, 3 B.
  EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 3, 2, 3, 1, 2}));

  // Without DTS the estimate follows the PTS steps.
  mpgv_rig p;
  // DTS stays at 0 here, so only PTS steps of 120 ms and then 40 ms occur, and the smaller 40 is
  // kept.
  p.picture(mpeg2_intra(), 0, 0);
  p.picture(mpeg2_picture(2), 3 * k40, 0);
  p.picture(mpeg2_picture(2), 4 * k40, 0);
  EXPECT_DOUBLE_EQ(p.parser->config().frame_duration, 40.0);
}

TEST(MPGVParserReset, ResetStartsOver) {
  mpgv_rig r;
  EXPECT_EQ(r.rec->resets, 1) << "construction resets the consumer";
  r.picture(mpeg2_intra(), 9000, 6000);
  r.picture(mpeg2_picture(2), 12000, 9000);
  r.parser->reset_parser();
  EXPECT_EQ(r.rec->resets, 2);
  EXPECT_FALSE(r.parser->config().valid);
  // After a reset a P picture is not delivered until a sequence header arrives, so three videos
  // are recorded: two before the reset and one after.
  r.picture(mpeg2_picture(2), 15000, 12000);  // waits for a sequence header
  r.picture(mpeg2_intra({352, 288, 3, 1000, false, false}), 21000, 18000);
  ASSERT_EQ(r.rec->videos.size(), 3u);
  EXPECT_EQ(r.rec->videos[2].config.base_time, 18000);
  EXPECT_EQ(r.rec->videos[2].config.width, 352);
  // Before the reset the DTS steps of 3000 ticks had set a nonzero estimate, so 0 shows it was
  // cleared.
  EXPECT_EQ(r.rec->videos[2].config.frame_duration, 0.0) << "time tracking starts over";
}

TEST(MPGVParserHeaders, NextStartCode) {
  // Prefixes sit at offsets 1, 6 and 11. The expected 6 shows that the prefix at offset 1 is not
  // reported.
  const bytes d = {0x11, 0x00, 0x00, 0x01, 0xB5, 0x22, 0x00, 0x00, 0x01, 0xB3, 0x33, 0x00, 0x00, 0x01, 0x00, 0x44};
  MPGVParser p(nullptr, 2, 0x100);
  EXPECT_EQ(p.get_next_start_code_pos(d.data(), static_cast<unsigned>(d.size())), 6);
  // From d + 7 the next prefix lies at offset 4. It counts with length 9 but not with 8.
  EXPECT_EQ(p.get_next_start_code_pos(d.data() + 7, 9), 4);
  EXPECT_EQ(p.get_next_start_code_pos(d.data() + 7, 8), -1) << "only below len - 4";
  // Too short to hold a prefix.
  EXPECT_EQ(p.get_next_start_code_pos(d.data(), 3), -1);
  EXPECT_EQ(p.get_next_start_code_pos(nullptr, 10), -1);
}


// Every picture of the samples as ffprobe reports it (the last one is never
// closed by a following PES start, so it is not delivered).
TEST(MPGVParserSamples, PicturesMatchFfprobe) {
  for (const char* sample : {"mpeg2_interlaced", "mpeg1"}) {
    SCOPED_TRACE(sample);
    const auto ref = video_packets(sample);
    const auto types = picture_types(sample);
    ASSERT_GE(ref.size(), 12u);
    rig r;
    // 1316 bytes are seven 188-byte TS packets. Times are compared after scaling ffprobe's 90 kHz
    // by 300 to 27 MHz.
    r.feed(read_file(std::string(sample) + ".ts"), 1316);
    const auto& got = r.rec->videos;
    ASSERT_EQ(got.size(), ref.size() - 1);
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& f = got[i].frame;
      EXPECT_EQ(f.pts, ref[i].pts * 300) << "picture " << i;
      EXPECT_EQ(f.dts, ref[i].dts * 300) << "picture " << i;
      EXPECT_EQ(f.size, ref[i].size) << "picture " << i;
      EXPECT_EQ(f.frame_type == 1, ref[i].key) << "picture " << i;
      // ffprobe's picture types are keyed by the 90 kHz PTS.
      const char t = types.at(ref[i].pts);
      EXPECT_EQ(f.frame_type, t == 'I' ? 1 : t == 'P' ? 2 : 3) << "picture " << i;
    }
    EXPECT_EQ(got.front().config.base_time, ref[0].dts * 300);
    EXPECT_DOUBLE_EQ(got.back().config.frame_duration, 40.0);
  }
}

TEST(MPGVParserSamples, ConfigurationMatchesFfprobe) {
  struct sample_case {
    const char* name;
    int stream_type;
    int profile_idc;  // 4 Main; 0 for MPEG-1
    int bit_rate;     // as given to ffmpeg (maxrate), or ffprobe's for MPEG-1
  };
  // ffmpeg's muxer labels MPEG-1 video stream type 2 as well.
  const sample_case cases[] = {{"mpeg2_interlaced", 2, 4, 1000000}, {"mpeg1", 2, 0, 104857200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = stream_facts(c.name);
    rig r;
    r.feed(read_file(std::string(c.name) + ".ts"));
    ASSERT_FALSE(r.rec->videos.empty());
    const auto& cfg = r.rec->videos.back().config;
    EXPECT_TRUE(cfg.valid);
    EXPECT_EQ(cfg.codec, 2);
    EXPECT_EQ(cfg.stream_type, c.stream_type);
    EXPECT_EQ(std::to_string(cfg.width), facts.at("width"));
    EXPECT_EQ(std::to_string(cfg.height), facts.at("height"));
    // ffprobe's field orders tt and bb are the interlaced ones.
    EXPECT_EQ(cfg.interlaced, facts.at("field_order") == "tt" || facts.at("field_order") == "bb");
    const auto rate = split(facts.at("r_frame_rate"), '/');
    // r_frame_rate comes as a fraction such as 25/1.
    EXPECT_FLOAT_EQ(cfg.fps, static_cast<float>(std::stod(rate[0]) / std::stod(rate[1])));
    EXPECT_EQ(cfg.profile_idc, c.profile_idc);
    // Only MPEG-2 has a profile and level to compare. For MPEG-1 the header bit rate is compared
    // with ffprobe's instead.
    if (c.profile_idc) {
      EXPECT_EQ(facts.at("profile"), "Main");
      EXPECT_EQ(std::to_string(cfg.level_idc), facts.at("level"));
    } else {
      EXPECT_EQ(std::to_string(cfg.bit_rate), facts.at("bit_rate"));
    }
    EXPECT_EQ(cfg.bit_rate, c.bit_rate);
  }
}

TEST(MPGVParserSamples, SameFramesForEveryChunking) {
  for (const char* sample : {"mpeg2_interlaced", "mpeg1"}) {
    const bytes data = read_file(std::string(sample) + ".ts");
    rig whole;
    whole.feed(data);
    ASSERT_GT(whole.rec->trace.size(), 10u);
    // 17 bytes splits TS packets at odd places, while 188 and 1316 keep them whole. The trace must
    // not depend on where the input is split.
    for (size_t chunk : {1, 17, 188, 1316}) {
      rig r;
      r.feed(data, chunk);
      EXPECT_EQ(r.rec->trace, whole.rec->trace) << sample << " chunk " << chunk;
    }
  }
}

// Headers cut at every length, each in a block of its own size so that a
// read past it is caught, and the samples with random damage.
TEST(MPGVParserDamage, CutAndDamagedInput) {
  const bytes full = mpeg2_intra({720, 576, 3, 15000, true, true});
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    mpgv_rig r;
    // At least one byte is allocated, so that the pointer stays valid when cut is 0.
    std::unique_ptr<uint8_t[]> block(new uint8_t[cut ? cut : 1]);
    std::copy(full.begin(), full.begin() + static_cast<long>(cut), block.get());
    r.parser->on_frame_ready(block.get(), static_cast<unsigned>(cut), 9000, 9000);
    // Complete once the picture coding extension's start code has more than
    // 4 bytes behind it; fields cut off read as 0.
    const size_t pce = full.size() - kSlice.size() - picture_coding_extension(0).size();
    // Four bytes of start code plus at least one field byte are needed.
    EXPECT_EQ(r.rec->videos.size(), cut >= pce + 5 ? 1u : 0u) << cut;
  }
  // All damage below derives from this one seed.
  const uint64_t seed = pelk_test::test_seed("MPGVParserDamage");
  std::mt19937_64 rng(seed);
  for (const char* sample : {"mpeg2_interlaced", "mpeg1"}) {
    const bytes data = read_file(std::string(sample) + ".ts");
    for (int round = 0; round < 15; ++round) {
      bytes dmg = data;
      // 1 to 100 edits per round. Each edit sets a random byte to a random value or to zero.
      const int edits = 1 + static_cast<int>(rng() % 100);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % dmg.size();
        dmg[at] = (rng() % 2) ? static_cast<uint8_t>(rng()) : 0;
      }
      rig r;
      // Chunk sizes range from 1 to 2000 bytes.
      r.feed(dmg, 1 + rng() % 2000);
    }
  }
  // Damaged input only has to be consumed without failure. No output is checked.
  SUCCEED();
}
