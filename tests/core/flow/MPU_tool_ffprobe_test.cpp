// The MPU tool against what nobody here wrote: fragmented MP4 files made by
// ffmpeg (tests/data/mmt/make_mmt_sample.sh), cut into MPUs, must come out as
// the frames and stream description that ffprobe lists for them.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/flow/MPU_tool.h"
#include "tests/core/flow/mpu_test_util.h"

using namespace mpu_test;

namespace {

const std::string kDir = std::string(PELK_TEST_DATA_DIR) + "/mmt/";
// Times are in units of 1/65536 s, so this value is 65,536,000. The frame checks subtract it
// before scaling to 90 kHz.
constexpr uint64_t kEpoch = 1000ull * 65536;  // MPU times start 1000 s in

// One input track. It holds the packager with the parsed MP4, the MPU number its first fragment is
// sent as, and the ffprobe packets its frames are checked against.
struct track {
  mpu_packager mp4;
  // Fragment i goes out as MPU first_mpu + i. Video starts at 100 and audio at 200, which keeps
  // the two tracks' numbers apart in the shared time map.
  uint32_t first_mpu;
  long long timescale_den;  // of ffprobe's time_base
  std::vector<ffprobe_packet> refs;
};

}  // namespace

TEST(MpuToolFfprobe, FramesAndMediaInfoMatchFfprobe) {
  // The time base denominators are 12800 for video and 48000 for audio; each reference pts is
  // brought to 90 kHz with them.
  track video{{}, 100, 12800, read_ffprobe_packets(kDir + "video.packets.csv")};
  track audio{{}, 200, 48000, read_ffprobe_packets(kDir + "audio.packets.csv")};
  for (auto* t : {&video, &audio}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(mpu_packager::read_file(kDir + (t == &video ? "video.mp4" : "audio.mp4"), bytes));
    ASSERT_TRUE(t->mp4.read(bytes)) << t->mp4.error();
  }
  ASSERT_TRUE(video.mp4.is_video());
  ASSERT_FALSE(audio.mp4.is_video());
  // The counts pin the sample files, so the per-frame loops below compare every frame instead of
  // stopping at a shorter list.
  ASSERT_EQ(video.refs.size(), 50u);
  ASSERT_EQ(audio.refs.size(), 95u);
  const auto vstream = read_ffprobe_streams(kDir + "video.streams.txt");
  const auto astream = read_ffprobe_streams(kDir + "audio.streams.txt");

  // Filled for every fragment before any packet is sent, so the lookup can answer for whichever
  // MPU a frame belongs to.
  std::map<unsigned, uint64_t> mpu_times;
  for (auto* t : {&video, &audio}) {
    for (size_t i = 0; i < t->mp4.fragments().size(); ++i) {
      mpu_times[t->first_mpu + static_cast<unsigned>(i)] = t->mp4.presentation_time(i, kEpoch);
    }
  }
  // An MPU number that is not in the map yields time 0.
  const MPU_tool::mpu_time_lookup lookup = [&](unsigned mpu) {
    auto it = mpu_times.find(mpu);
    return it == mpu_times.end() ? 0 : it->second;
  };

  struct Chunking { size_t max_payload; bool aggregate; };
  // The same fragments are cut three ways, with and without aggregation of data units. Every cut
  // must yield the same frames and media info.
  const Chunking chunkings[] = {{1400, true}, {600, false}, {9000, true}};
  for (const auto& chunking : chunkings) {
    SCOPED_TRACE(chunking.max_payload);
    // A new clock and a new tool for each cut, so no store state carries from one cut into the
    // next.
    stepping_clock clock;
    MPU_tool tool(false, nullptr);
    tool.set_clock(&clock);
    PELK_MEDIA_INFO vinfo{}, ainfo{};
    bool vinfo_ok = false, ainfo_ok = false;
    std::vector<std::vector<uint8_t>> vframes, aframes;
    std::vector<long long> vpts, apts;
    // Asks for each kind's media info until it succeeds once. Then it takes every frame the tool
    // can release now and splits the frames and their times by kind.
    auto drain = [&] {
      if (!vinfo_ok) vinfo_ok = tool.get_file_info(&vinfo, true);
      if (!ainfo_ok) ainfo_ok = tool.get_file_info(&ainfo, false);
      buffer_ptr frame;
      bool is_video = false;
      long long pts = 0;
      // The media info is passed in because frame building reads it, which is why drain fetches it
      // first.
      while (tool.get_next_frame(frame, &is_video, vinfo, ainfo, &pts, lookup)) {
        (is_video ? vframes : aframes).emplace_back(frame.data(), frame.data() + frame.payload_size());
        (is_video ? vpts : apts).push_back(pts);
      }
    };
    const mpu_packager::options opt{chunking.max_payload, chunking.aggregate};
    const size_t rounds = std::max(video.mp4.fragments().size(), audio.mp4.fragments().size());
    // Each round sends one fragment of each track, video then audio, and then drains. This checks
    // that frames come out while the stream is still arriving, not only at the end.
    for (size_t i = 0; i < rounds; ++i) {
      for (auto* t : {&video, &audio}) {
        // The track with fewer fragments sits out the remaining rounds.
        if (i >= t->mp4.fragments().size()) continue;
        for (const auto& p : t->mp4.mpu_payloads(i, t->first_mpu + static_cast<uint32_t>(i), opt)) {
          ASSERT_TRUE(tool.handle_mpu_packet("", p, ""));
        }
      }
      drain();
    }
    // The next MPU's metadata closes the last sample of each track.
    for (auto* t : {&video, &audio}) {
      // Fragment 0's payloads are renumbered as a fresh MPU, and only the metadata among them is
      // sent.
      for (const auto& p : t->mp4.mpu_payloads(0, t->first_mpu + 50, opt)) {
        if (!mpu_packager::is_metadata(p)) continue;
        ASSERT_TRUE(tool.handle_mpu_packet("", p, ""));
      }
    }
    drain();

    ASSERT_TRUE(vinfo_ok);
    ASSERT_TRUE(ainfo_ok);
    EXPECT_EQ(vstream.at("codec_name"), "h264");
    EXPECT_EQ(vinfo.profile, 100);  // High
    EXPECT_EQ(vstream.at("profile"), "High");
    EXPECT_EQ(std::to_string(vinfo.width), vstream.at("width"));
    EXPECT_EQ(std::to_string(vinfo.height), vstream.at("height"));
    // fps is compared as an integer rate over 1.
    EXPECT_EQ(std::to_string(vinfo.fps) + "/1", vstream.at("r_frame_rate"));
    ASSERT_GT(vinfo.sps_size, 0u);
    // The low five bits of a NAL header give its type: 7 is an SPS and 8 is a PPS.
    EXPECT_EQ(vinfo.sps[0] & 0x1F, 7);
    ASSERT_GT(vinfo.pps_size, 0u);
    EXPECT_EQ(vinfo.pps[0] & 0x1F, 8);
    EXPECT_EQ(astream.at("codec_name"), "aac");
    EXPECT_EQ(astream.at("profile"), "LC");
    // Object type 2 is AAC LC, which matches ffprobe's "LC".
    EXPECT_EQ(ainfo.profile, 2);
    EXPECT_EQ(std::to_string(ainfo.sample_rate), astream.at("sample_rate"));
    EXPECT_EQ(std::to_string(ainfo.channels), astream.at("channels"));
    EXPECT_EQ(ainfo.frame_duration, 1920u);  // 1024 samples at 48 kHz

    // Every frame, in decode order, with its size, key flag and presentation
    // time. Times go through 1/65536 s with a truncated frame length, so they
    // may differ from ffprobe's by well under a millisecond.
    ASSERT_EQ(vframes.size(), video.refs.size());
    // Video sizes match exactly because each 4-byte length prefix becomes a 4-byte start code.
    for (size_t i = 0; i < vframes.size(); ++i) {
      const auto& ref = video.refs[i];
      EXPECT_EQ(static_cast<long long>(vframes[i].size()), ref.size) << "video " << i;
      EXPECT_EQ(has_idr(vframes[i]), ref.key) << "video " << i;
      // For example, 65536 units past the epoch is one second, which gives 90000 ticks. The
      // tolerance of 90 ticks is one millisecond.
      const double ours = static_cast<double>(vpts[i] - static_cast<long long>(kEpoch)) * 90000.0 / 65536.0;
      // At time base 1/12800, a reference pts of 512 is 512 × 90000 / 12800 = 3600 ticks.
      EXPECT_NEAR(ours, static_cast<double>(ref.pts) * 90000.0 / video.timescale_den, 90.0) << "video " << i;
    }
    ASSERT_EQ(aframes.size(), audio.refs.size());
    for (size_t i = 0; i < aframes.size(); ++i) {
      const auto& ref = audio.refs[i];
      // Each audio frame gains a 7-byte ADTS header, which starts with the 0xFF byte checked next.
      EXPECT_EQ(static_cast<long long>(aframes[i].size()), ref.size + 7) << "audio " << i;
      EXPECT_EQ(aframes[i][0], 0xFF);
      const double ours = static_cast<double>(apts[i] - static_cast<long long>(kEpoch)) * 90000.0 / 65536.0;
      EXPECT_NEAR(ours, static_cast<double>(ref.pts) * 90000.0 / audio.timescale_den, 90.0) << "audio " << i;
    }
    // No data unit was dropped by the size bound in any of the cuts.
    EXPECT_EQ(tool.dropped().units, 0u);
  }
}
