// MPU frames: mdat stripping, ADTS headers, start codes, presentation times
// of video (picture order count) and audio (tfdt/trun), and the media
// description with its defaults and malformed boxes.
#include <gtest/gtest.h>

#include <cstring>

#include "core/flow/MPU_tool.h"
#include "tests/core/flow/bit_writer.h"
#include "tests/core/flow/mpu_test_util.h"
#include "tests/support/log_capture.h"

using namespace mpu_test;

namespace {

// Every MPU time lookup made in drain returns this value, so expected times are offsets from it.
constexpr uint64_t kMpuTime = 5000000;

// Builds an SPS NAL (header byte 0x67) whose picture order count is type 0 with an 8-bit lsb, the
// width the slices below write.
std::vector<uint8_t> sps_nal() {
  ts_test::bit_writer w;
  w.u(8, 66);  // profile_idc
  w.u(8, 0);
  w.u(8, 30);
  w.ue(0);     // seq_parameter_set_id
  w.ue(0);     // log2_max_frame_num_minus4
  w.ue(0);     // pic_order_cnt_type
  // 4 + 4 = 8 bits, so the lsb wraps at 256; the picture order count cases rely on that wrap.
  w.ue(4);     // log2_max_pic_order_cnt_lsb_minus4: max 256
  w.ue(1);
  w.u(1, 0);
  w.ue(19);
  w.ue(14);
  w.u(1, 1);   // frame_mbs_only_flag
  std::vector<uint8_t> out{0x67};
  auto body = w.rbsp();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An avcC box with version 1, profile 66, compatibility 0xC0, level 30, 4-byte NAL lengths (0xFF),
// one SPS and one PPS. Each parameter set sits behind a 16-bit size whose high byte is written as
// 0, so both must stay under 256 bytes.
std::vector<uint8_t> avcC(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  std::vector<uint8_t> body{1, 66, 0xC0, 30, 0xFF, 0xE1, 0, static_cast<uint8_t>(sps.size())};
  body.insert(body.end(), sps.begin(), sps.end());
  body.push_back(1);
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(pps.size()));
  body.insert(body.end(), pps.begin(), pps.end());
  return box("avcC", body);
}

// An avc1 sample entry: 78 fixed bytes with width and height big-endian at offsets 24 and 26,
// followed by the given boxes.
std::vector<uint8_t> avc1(uint16_t width, uint16_t height, const std::vector<uint8_t>& inner) {
  std::vector<uint8_t> entry(78, 0);
  entry[24] = static_cast<uint8_t>(width >> 8);
  entry[25] = static_cast<uint8_t>(width);
  entry[26] = static_cast<uint8_t>(height >> 8);
  entry[27] = static_cast<uint8_t>(height);
  entry.insert(entry.end(), inner.begin(), inner.end());
  return box("avc1", entry);
}

// A sidx with version 0, reference ID 1 and the given timescale, followed by 12 zero bytes.
std::vector<uint8_t> sidx(uint32_t timescale) {
  std::vector<uint8_t> body{0, 0, 0, 0, 0, 0, 0, 1};
  put32(body, timescale);
  body.resize(body.size() + 12, 0);
  return box("sidx", body);
}

// trun with the given flags, one sample whose duration is given.
std::vector<uint8_t> trun(uint32_t flags, uint32_t count, uint32_t duration) {
  std::vector<uint8_t> body;
  put32(body, flags);
  put32(body, count);
  // Optional fields are written in trun order: data offset (flag 0x1), first-sample flags (0x4),
  // then one sample's duration (0x100). Any other flag that is set gets no bytes.
  if (flags & 1) put32(body, 0x100);
  if (flags & 4) put32(body, 0x02000000);
  if (flags & 0x100) put32(body, duration);
  return box("trun", body);
}

// An AVC sample: one slice NAL with a 4-byte length.
std::vector<uint8_t> slice(bool idr, int poc_lsb) {
  ts_test::bit_writer w;
  w.ue(0);                 // first_mb_in_slice
  w.ue(idr ? 7 : 5);       // slice_type
  w.ue(0);                 // pic_parameter_set_id
  w.u(4, 0);               // frame_num
  if (idr) w.ue(0);        // idr_pic_id
  // Eight bits, the pic_order_cnt_lsb width that the SPS declares.
  w.u(8, static_cast<uint64_t>(poc_lsb));
  w.u(8, 0xA5);
  std::vector<uint8_t> nal{static_cast<uint8_t>(idr ? 0x65 : 0x41)};
  auto body = w.rbsp();
  nal.insert(nal.end(), body.begin(), body.end());
  std::vector<uint8_t> out;
  put32(out, static_cast<uint32_t>(nal.size()));
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

struct FramesTest : ::testing::Test {
  // The clock is set before any packet arrives, so every file the tool makes is stamped by the
  // test clock.
  FramesTest() : tool(false, nullptr) { tool.set_clock(&clock); }
  bool put(buffer_ptr const& p) { return tool.handle_mpu_packet("", p, ""); }
  // Every frame the store hands out now.
  struct frame_out {
    std::vector<uint8_t> bytes;
    bool video;
    long long pts;
  };
  // The lookup gives kMpuTime for every MPU number.
  std::vector<frame_out> drain() {
    std::vector<frame_out> out;
    buffer_ptr frame;
    bool video = false;
    long long pts = 0;
    auto lookup = [](unsigned) { return kMpuTime; };
    while (tool.get_next_frame(frame, &video, vinfo, ainfo, &pts, lookup)) {
      out.push_back({std::vector<uint8_t>(frame.data(), frame.data() + frame.payload_size()), video, pts});
    }
    return out;
  }
  // Sends metadata with a 90 kHz sidx, then movie fragment 1, because media info needs both.
  // Leaves vinfo filled for drain.
  void video_track(uint32_t mpu) {
    ASSERT_TRUE(put(metadata(mpu, cat({box("moov", avc1(320, 240, avcC(sps_nal(), {0x68, 0xCE, 0x38, 0x80}))),
                                      sidx(90000)}))));
    ASSERT_TRUE(put(fragment(mpu, moof(1))));
    ASSERT_TRUE(tool.get_file_info(&vinfo, true));
  }
  stepping_clock clock;
  MPU_tool tool;
  PELK_MEDIA_INFO vinfo{};
  PELK_MEDIA_INFO ainfo{};
};

}  // namespace

// Even with nothing to hand out, the call sets the video flag and clears the frame it was given.
TEST_F(FramesTest, EmptyStoreGivesNoFrameAndTheVideoFlag) {
  buffer_ptr frame(new buffer_impl(4));
  bool video = false;
  long long pts = 7;
  EXPECT_FALSE(tool.get_next_frame(frame, &video, vinfo, ainfo, &pts, MPU_tool::mpu_time_lookup()));
  EXPECT_TRUE(video);
  EXPECT_FALSE(frame);
}

TEST_F(FramesTest, VideoLengthsBecomeStartCodesOrTheSampleIsDropped) {
  video_track(1);
  struct Case { std::vector<uint8_t> sample; bool ok; std::vector<uint8_t> out; const char* log; };
  // Each sample's 4-byte lengths must exactly cover it. In the second case, length 5 has only 4
  // bytes behind it (delta 1); in the third, one byte is left over (delta -1). In the last case,
  // the mdat headers announce 15 = 8 + 7 and 13 = 8 + 5 bytes.
  const Case cases[] = {
      {{0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 2, 0x41, 9}, true,
       {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 0, 1, 0x41, 9}, nullptr},
      {{0, 0, 0, 5, 0x65, 1, 2, 3}, false, {}, "delta 1"},
      {{0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 2, 0x41, 9, 8}, false, {}, "delta -1"},
      // ISO mdat headers in front are dropped first, a second one too.
      {cat({{0, 0, 0, 15}, text_bytes("mdat"), {0, 0, 0, 3, 0x41, 7, 7}, {0, 0, 0, 13}, text_bytes("mdat"),
            {0, 0, 0, 1, 0x41}}),
       true, {0, 0, 0, 1, 0x41, 7, 7, 0, 0, 0, 1, 0x41}, nullptr},
  };
  // Each case is a new sample of fragment 1, so its file is 1.1.N.ves.
  uint32_t sample = 0;
  for (const auto& c : cases) {
    pelk_test::log_capture logs(3);
    ASSERT_TRUE(put(mfu(1, du(1, sample, 0, c.sample))));
    // A following movie fragment closes the sample so it can be handed out.
    ASSERT_TRUE(put(fragment(1, moof(2 + sample))));
    ++sample;
    buffer_ptr frame;
    bool video = false;
    long long pts = 0;
    EXPECT_EQ(tool.get_next_frame(frame, &video, vinfo, ainfo, &pts, MPU_tool::mpu_time_lookup()), c.ok);
    EXPECT_TRUE(video);
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(frame.data(), frame.data() + frame.payload_size()), c.out);
    } else {
      EXPECT_TRUE(logs.contains(std::string("MPU_tool::get_next_frame - video length is not matching. file 1.1.") +
                                std::to_string(sample - 1) + ".ves")) << c.log;
      EXPECT_TRUE(logs.contains(c.log));
    }
    EXPECT_EQ(tool.get_oldest_file(), nullptr);  // delivered or dropped, the file is gone
  }
}

TEST_F(FramesTest, VideoTimesFollowThePictureOrderCount) {
  // Each step is half the picture order count since the last IDR, so 4 gives 2. The lsb wraps at
  // 256: 250 after 0 reads as 250 − 256 = −6 (step −3), and 4 after 250 reads as 260 (step 130).
  // An IDR restarts the count.
  struct Case { std::vector<std::pair<bool, int>> pocs; std::vector<int64_t> steps; };
  // 25 fps: 65536 / 25 = 2621 units a frame.
  const Case cases[] = {
      {{{true, 0}, {false, 4}, {false, 2}}, {0, 2, 1}},
      {{{true, 0}, {false, 100}, {false, 200}, {false, 250}, {false, 4}}, {0, 50, 100, 125, 130}},
      {{{true, 0}, {false, 250}}, {0, -3}},
      {{{true, 0}, {false, 8}, {true, 0}, {false, 2}}, {0, 4, 0, 1}},
  };
  // A new MPU per case, each with its own metadata and its own IDR first.
  uint32_t mpu = 10;
  for (const auto& c : cases) {
    video_track(mpu);
    // Set after video_track has fetched the info. At 25 fps one frame is 2621 units.
    vinfo.fps = 25;
    for (size_t i = 0; i < c.pocs.size(); ++i) {
      ASSERT_TRUE(put(mfu(mpu, du(1, static_cast<uint32_t>(i), 0, slice(c.pocs[i].first, c.pocs[i].second)))));
    }
    // Closes the last sample so that every sample can come out.
    ASSERT_TRUE(put(fragment(mpu, moof(2))));
    const auto frames = drain();
    ASSERT_EQ(frames.size(), c.steps.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].pts, static_cast<long long>(kMpuTime) + c.steps[i] * 2621) << mpu << " frame " << i;
    }
    ++mpu;
  }
}

TEST_F(FramesTest, AudioGetsAdtsHeadersAndTimesFromTheMovieFragment) {
  ASSERT_TRUE(put(metadata(2, cat({audio_moov(), sidx(48000)}))));
  // moof(1, 48000) carries tfdt 48000, and the trun lists ten samples without durations.
  ASSERT_TRUE(put(fragment(2, cat({moof(1, 48000), trun(0, 10, 0)}))));
  ASSERT_TRUE(tool.get_file_info(&ainfo, false));
  EXPECT_EQ(ainfo.timescale, 48000u);
  // The ADTS header is built from these fields, so they are fixed by hand.
  ainfo.sample_rate_index = 3;
  ainfo.channels = 2;
  ainfo.profile = 2;
  struct Case { uint32_t frame_duration; uint32_t moof_seq; uint32_t sample; int64_t offset; };
  // Offset = tfdt / timescale × 65536, plus sample index × frame duration in units. For example,
  // 1920 × 65536 / 90000 = 1398.1, truncated to 1398; 20000 would give 14563.
  const Case cases[] = {
      {1920, 1, 0, 65536},                     // tfdt 48000 at 48 kHz: one second
      {1920, 1, 3, 65536 + 3 * 1398},          // 1920 ticks of 90 kHz: 1398 units
      {20000, 1, 5, 65536},                    // a duration beyond 10000 units counts as 0
      {1920, 4, 2, 65536 + 10 * 1398 + 2 * 1398},  // no fragment 4: fragment 1 and its 10 samples
  };
  for (const auto& c : cases) {
    ainfo.frame_duration = c.frame_duration;
    std::vector<uint8_t> payload(300, 0x11);
    ASSERT_TRUE(put(mfu(2, du(c.moof_seq, c.sample, 0, payload))));
    // moof 100 is then removed, so fragment 1 stays the only movie fragment of MPU 2 for the cases
    // that look one up.
    ASSERT_TRUE(put(fragment(2, moof(100))));  // closes the sample
    tool.remove_file("2.100.moof");
    const auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].video);
    EXPECT_EQ(frames[0].pts, static_cast<long long>(kMpuTime) + c.offset) << c.frame_duration << "/" << c.sample;
    // 7 bytes of ADTS header plus the 300-byte sample.
    ASSERT_EQ(frames[0].bytes.size(), 307u);
    EXPECT_EQ(std::vector<uint8_t>(frames[0].bytes.begin(), frames[0].bytes.begin() + 7),
              (std::vector<uint8_t>{0xFF, 0xF9, 0x4C, 0x80, 0x26, 0x7F, 0xFC}));
  }
  // Without ADTS the frame is the sample as it came.
  tool.config(false, true);
  // Sample 9 of fragment 1, closed by moof 101.
  ASSERT_TRUE(put(mfu(2, du(1, 9, 0, {1, 2, 3}))));
  ASSERT_TRUE(put(fragment(2, moof(101))));
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FramesTest, MediaInfoDefaultsAndBoxes) {
  // Audio without esds, sidx or trun.
  ASSERT_TRUE(put(metadata(2, audio_moov())));
  EXPECT_FALSE(tool.get_file_info(&ainfo, false));  // no moof yet
  ASSERT_TRUE(put(fragment(2, moof(1))));
  ASSERT_TRUE(tool.get_file_info(&ainfo, false));
  EXPECT_EQ(ainfo.sample_rate, 48000u);
  EXPECT_EQ(ainfo.sample_rate_index, 3);
  EXPECT_EQ(ainfo.channels, 0);
  EXPECT_EQ(ainfo.profile, 2);
  EXPECT_EQ(ainfo.timescale, 1000u);
  EXPECT_EQ(ainfo.frame_duration, 2070u);
  EXPECT_FALSE(tool.get_file_info(&vinfo, true));  // no video metadata

  struct Case { std::vector<uint8_t> frag; uint32_t fps; };
  // Expected fps is 90000 over the frame duration in units. It is 41 units when nothing gives a
  // duration (90000 / 41 truncates to 2195) and 3600 from the trun's first sample (25). It is 30
  // when the trun has no durations or no samples, and 25 in the tfhd case.
  const Case cases[] = {
      {moof(1), 90000 / 41},                                   // no trun: 41 units
      {cat({moof(1), trun(0x000105, 1, 3600)}), 25},           // first sample's duration
      {cat({moof(1), trun(0x000001, 1, 0)}), 30},              // no durations
      {cat({moof(1), trun(0x000100, 0, 3000)}), 30},           // no samples
      {cat({moof(1), box("tfhd", {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0x0E, 0x10}), trun(0x000201, 1, 0)}), 25},
  };
  uint32_t mpu = 20;
  for (const auto& c : cases) {
    // Each case is a new MPU with fresh video metadata, so fps comes only from that case's
    // fragment.
    ASSERT_TRUE(put(metadata(mpu, cat({box("moov", avc1(640, 360, avcC(sps_nal(), {0x68, 1}))), sidx(90000)}))));
    tool.remove_file("\\video.moof");
    ASSERT_TRUE(put(fragment(mpu, c.frag)));
    PELK_MEDIA_INFO info{};
    ASSERT_TRUE(tool.get_file_info(&info, true));
    EXPECT_EQ(info.fps, c.fps) << mpu;
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    EXPECT_EQ(info.profile, 66);
    // Profile, compatibility and level are the avcC bytes 66, 0xC0 and 30.
    EXPECT_EQ(info.profile_compatibility, 0xC0);
    EXPECT_EQ(info.level, 30);
    ASSERT_EQ(info.sps_size, sps_nal().size());
    EXPECT_EQ(std::vector<uint8_t>(info.sps, info.sps + info.sps_size), sps_nal());
    ASSERT_EQ(info.pps_size, 2u);
    EXPECT_EQ(info.pps[1], 1);
    ++mpu;
  }
}

TEST_F(FramesTest, MalformedBoxesMakeTheTrackUnusableAndNothingElse) {
  pelk_test::log_capture logs(4);
  // An SPS length beyond its avcC box.
  std::vector<uint8_t> bad = avcC(sps_nal(), {0x68});
  // After the box's 8-byte header, bytes 6 and 7 of the avcC body hold the SPS size; 200 runs past
  // the box.
  bad[8 + 6] = 0;
  bad[8 + 7] = 200;
  ASSERT_TRUE(put(metadata(1, box("moov", avc1(320, 240, bad)))));
  ASSERT_TRUE(put(fragment(1, moof(1))));
  PELK_MEDIA_INFO info{};
  info.width = 77;
  EXPECT_FALSE(tool.get_file_info(&info, true));
  EXPECT_EQ(info.width, 77);  // untouched
  EXPECT_TRUE(logs.contains("avcC box of \\init.vmoov is malformed"));
  // A trun that announces durations but ends before them.
  ASSERT_TRUE(put(metadata(2, audio_moov())));
  // Flags 0x000100 promise a duration for its 1 sample, but the box ends right after the count.
  ASSERT_TRUE(put(fragment(2, cat({moof(1), box("trun", {0, 0, 1, 0, 0, 0, 0, 1})}))));
  EXPECT_FALSE(tool.get_file_info(&info, false));
  EXPECT_TRUE(logs.contains("trun box of 2.1.moof is malformed"));
  // The video track's samples still come out.
  ASSERT_TRUE(put(mfu(1, du(1, 0, 0, {0, 0, 0, 1, 0x09}))));
  ASSERT_TRUE(put(fragment(1, moof(2))));
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(FramesTest, EsdsDescriptors) {
  // ES descriptor with an OCR stream, decoder config, AudioSpecificConfig
  // 0x11 0x90: AAC LC, index 3, 2 channels.
  const std::vector<uint8_t> esds{0, 0, 0, 0,  3, 0x80, 0x80, 0x19, 0, 1, 0x20, 0, 5,
                                  4, 0x11, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0xF4, 0,
                                  5, 2, 0x11, 0x90};
  // Sentinels, so the test can see which outputs the call wrote.
  unsigned bitrate = 0;
  int index = -1, channels = -1;
  EXPECT_TRUE(MPU_tool::process_box_esds(esds.data(), esds.size(), &bitrate, &index, &channels));
  EXPECT_EQ(bitrate, 0x1F400u);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(channels, 2);
  // Cut anywhere, it reads nothing beyond the bytes and finds no config.
  for (size_t n = 0; n + 1 < esds.size(); ++n) {
    std::vector<uint8_t> cut(esds.begin(), esds.begin() + static_cast<long>(n));
    index = -1;
    MPU_tool::process_box_esds(cut.data(), cut.size(), nullptr, &index, nullptr);
    EXPECT_EQ(index, -1) << n;
  }
}

TEST_F(FramesTest, SamplesMadeAtTheSameTickComeOutInSampleOrder) {
  // With the clock not stepping, every sample file gets the same time, so only the sample number
  // can order them.
  clock.step = false;
  tool.config(false, false);
  ASSERT_TRUE(put(metadata(7, audio_moov())));
  ASSERT_TRUE(put(fragment(7, moof(1))));
  std::vector<std::vector<uint8_t>> units;
  // Samples 8 to 12, each a single byte equal to its own number.
  for (uint8_t s = 8; s <= 12; ++s) units.push_back(du(1, s, 0, {s}));
  ASSERT_TRUE(put(aggregated(7, units)));
  // moof 2 closes the last aggregated sample.
  ASSERT_TRUE(put(fragment(7, moof(2))));
  std::vector<uint8_t> order;
  for (const auto& f : drain()) order.push_back(f.bytes.at(0));
  EXPECT_EQ(order, (std::vector<uint8_t>{8, 9, 10, 11, 12}));
}
