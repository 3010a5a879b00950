#include <gtest/gtest.h>

#include "client_sdk/pelk_sdk_keys.h"
#include "tests/client_sdk/sdk_test_util.h"
#include "tests/core/flow/video_test_util.h"

namespace sdk_test {
namespace {

using ts_test::bytes;
using ts_test::read_lines;
using ts_test::split;

// One ffprobe packet line: PTS, DTS (90 kHz), size, key flag.
struct ref_frame {
  long long pts, dts;
  unsigned size;
  bool key;
};

// The packets of one kind ("video" or "audio") of <sample>.packets.txt.
std::vector<ref_frame> ts_packets(const std::string& sample, const std::string& kind) {
  std::vector<ref_frame> out;
  for (const auto& line : read_lines(sample + ".packets.txt")) {
    const auto f = split(line, ',');
    if (f[0] != kind) continue;
    out.push_back({std::stoll(f[2]), std::stoll(f[3]), static_cast<unsigned>(std::stoul(f[4])),
                   f[5].find('K') != std::string::npos});
  }
  return out;
}

// Video access-unit sizes with length-prefixed NAL units, in decode order.
std::vector<unsigned> prefixed_sizes(const std::string& file) {
  std::vector<unsigned> out;
  for (const auto& line : read_lines(file)) out.push_back(static_cast<unsigned>(std::stoul(split(line, ',')[2])));
  return out;
}

// The facts of the stream of one kind in <sample>.streams.txt.
std::map<std::string, std::string> facts_of(const std::string& sample, const std::string& kind) {
  for (const auto& line : read_lines(sample + ".streams.txt")) {
    std::map<std::string, std::string> facts;
    for (const auto& kv : split(line, '|')) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) facts[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (facts["codec_type"] == kind) return facts;
  }
  return {};
}

struct sample_case {
  const char* name;
  const char* prefixed;  // file of the length-prefixed video sizes
  int prefixed_extra;    // bytes that file counts beyond an access unit
  int video_codec;
  unsigned audio_codec;
  unsigned samples_per_frame;
  int audio_streams;     // as reported: Opus (stream type 6) is not adopted
  const char* audio_kind;  // how a queued audio frame's size relates to ffprobe's
};

const sample_case kSamples[] = {
    {"h264_aac", "h264_aac.avcc.txt", 0, 1, 0, 1024, 1, "adts"},
    // ffmpeg's HEVC parser ends each access unit after the first zero byte
    // of the next one's 4-byte start code, which its MP4 remux keeps.
    {"hevc_ac3", "hevc_ac3.lp.txt", 1, 3, 2, 1536, 1, "same"},
    {"h264_opus", "h264_opus.lp.txt", 0, 1, 5, 0, 0, "opus"},
};

// The sizes of the ffprobe packets in one queued audio frame: an ADTS frame
// without its header, the Opus packets behind their control headers.
std::vector<unsigned> probe_sizes_in(const std::string& kind, const platform::shared_data& payload) {
  if (kind == "adts") return {static_cast<unsigned>(payload.size()) + 7};
  if (kind != "opus") return {static_cast<unsigned>(payload.size())};
  std::vector<unsigned> out;
  for (const auto& p : packets_of(payload.bytes(), payload.size())) out.push_back(static_cast<unsigned>(p.second));
  return out;
}

// Frames the demuxer cannot hand on: the last PES of each stream stays
// open, as nothing follows it (up to ten AAC frames in one PES).
constexpr size_t kTail = 12;

TEST(MediaSourceSamples, EveryQueuedFrameMatchesFfprobe) {
  for (const auto& c : kSamples) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<recording_delegate>();
    auto source = std::make_shared<fed_source>(delegate);
    source->feed(ts_test::read_file(std::string(c.name) + ".ts"), 1316);

    // Stream counts, one report.
    ASSERT_EQ(delegate->stream_counts.size(), 1u);
    EXPECT_EQ(delegate->stream_counts[0]->number_for(pelkStreamSettingsVideoStreamsKey)->int32_value(), 1);
    EXPECT_EQ(delegate->stream_counts[0]->number_for(pelkStreamSettingsAudioStreamsKey)->int32_value(),
              c.audio_streams);

    // Video: one format, carried by the first frame only.
    const auto vfacts = facts_of(c.name, "video");
    ASSERT_EQ(delegate->video_formats.size(), 1u);
    const auto& vf = delegate->video_formats[0];
    EXPECT_EQ(vf->number_for(pelkVideoParamCodecKey)->type(), platform::number::kind::int32);
    EXPECT_EQ(vf->number_for(pelkVideoParamCodecKey)->int32_value(), c.video_codec);
    EXPECT_EQ(std::to_string(vf->number_for(pelkVideoParamWidthKey)->int32_value()), vfacts.at("width"));
    EXPECT_EQ(std::to_string(vf->number_for(pelkVideoParamHeightKey)->int32_value()), vfacts.at("height"));
    EXPECT_EQ(vf->number_for(pelkVideoParamNalUnitSizeKey)->int32_value(), 4);
    EXPECT_TRUE(vf->data_for(pelkVideoParamSPSKey) && vf->data_for(pelkVideoParamPPSKey));
    EXPECT_EQ(vf->contains(pelkVideoParamVPSKey), c.video_codec == 3);
    EXPECT_EQ(vf->number_for(pelkVideoParamFrameRateKey)->type(), platform::number::kind::float32);
    const auto rate = split(vfacts.at("r_frame_rate"), '/');
    EXPECT_FLOAT_EQ(vf->number_for(pelkVideoParamFrameRateKey)->float_value(),
                    std::stof(rate[0]) / std::stof(rate[1]));
    EXPECT_EQ(vf->number_for(pelkVideoParamAspectRatioWidthKey)->type(), platform::number::kind::int64);
    EXPECT_EQ(vf->number_for(pelkVideoParamAspectRatioWidthKey)->int64_value(), 1);
    EXPECT_EQ(vf->number_for(pelkVideoParamAspectRatioHeightKey)->int64_value(), 1);

    const auto vref = ts_packets(c.name, "video");
    const auto sizes = prefixed_sizes(c.prefixed);
    ASSERT_EQ(sizes.size(), vref.size());
    EXPECT_EQ(vf->number_for(pelkVideoParamTimeBase)->int64_value(), vref[0].dts);
    size_t n = 0;
    while (auto f = source->get_video_frame()) {
      ASSERT_LT(n, vref.size());
      EXPECT_EQ(f->payload()->size(), sizes[n] - c.prefixed_extra) << "video " << n;
      EXPECT_EQ(f->PTS(), platform::media_time::make(vref[n].pts, 90000)) << "video " << n;
      EXPECT_EQ(f->DTS(), platform::media_time::make(vref[n].dts, 90000)) << "video " << n;
      EXPECT_EQ(f->isKeyFrame(), vref[n].key) << "video " << n;
      EXPECT_EQ(f->videoFormat(), n == 0 ? vf : nullptr) << "video " << n;
      ++n;
    }
    EXPECT_GE(n + kTail, vref.size());

    // Audio: one format, the first frame carries it.
    const auto afacts = facts_of(c.name, "audio");
    ASSERT_EQ(delegate->audio_formats.size(), 1u);
    const auto& af = delegate->audio_formats[0];
    // The codec, rate and samples per frame are 32-bit unsigned numbers.
    for (const char* key : {pelkAudioParamCodecKey, pelkAudioParamSamplingRateKey, pelkAudioParamSamplesPerFrame})
      EXPECT_EQ(af->number_for(key)->type(), platform::number::kind::uint32) << key;
    EXPECT_EQ(af->number_for(pelkAudioParamCodecKey)->uint32_value(), c.audio_codec);
    EXPECT_EQ(std::to_string(af->number_for(pelkAudioParamSamplingRateKey)->uint32_value()), afacts.at("sample_rate"));
    EXPECT_EQ(af->number_for(pelkAudioParamChannelsKey)->type(), platform::number::kind::int8);
    EXPECT_EQ(std::to_string(af->number_for(pelkAudioParamChannelsKey)->int32_value()), afacts.at("channels"));
    EXPECT_EQ(af->number_for(pelkAudioParamSamplesPerFrame)->uint32_value(), c.samples_per_frame);
    const auto aref = ts_packets(c.name, "audio");
    EXPECT_NEAR(static_cast<double>(af->number_for(pelkAudioParamTimeBaseKey)->int64_value()),
                static_cast<double>(aref[0].dts), 1.0);
    n = 0;
    for (size_t i = 0; auto f = source->get_audio_frame(); ++i) {
      ASSERT_LT(n, aref.size());
      // Frames after the first of a PES are timed from 27 MHz durations;
      // ffprobe rounds its 90 kHz sums: one tick apart at most.
      EXPECT_NEAR(static_cast<double>(f->PTS().value), static_cast<double>(aref[n].pts), 1.0) << "audio " << n;
      EXPECT_EQ(f->DTS(), f->PTS()) << "audio " << n;
      EXPECT_EQ(f->audioFormat(), i == 0 ? af : nullptr) << "audio " << n;
      const auto sizes_in = probe_sizes_in(c.audio_kind, *f->payload());
      ASSERT_FALSE(sizes_in.empty()) << "audio " << n;
      for (unsigned size : sizes_in) {
        ASSERT_LT(n, aref.size());
        EXPECT_EQ(size, aref[n].size) << "audio " << n;
        ++n;
      }
    }
    EXPECT_GE(n + kTail, aref.size());

    int64_t received, dropped, bytes_in, queued;
    source->get_video_stats(received, dropped, bytes_in, queued);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(queued, 0);
    source->end_run();
  }
}

TEST(MediaSourceSamples, ChunkingDoesNotChangeTheFrames) {
  auto run = [](size_t chunk) {
    auto delegate = std::make_shared<recording_delegate>();
    auto source = std::make_shared<fed_source>(delegate);
    source->feed(ts_test::read_file("hevc_ac3.ts"), chunk);
    std::vector<std::string> trace;
    while (auto f = source->get_video_frame())
      trace.push_back('v' + f->PTS().to_string() + ":" + std::to_string(f->payload()->size()));
    while (auto f = source->get_audio_frame())
      trace.push_back('a' + f->PTS().to_string() + ":" + std::to_string(f->payload()->size()));
    source->end_run();
    return trace;
  };
  const auto whole = run(0);
  EXPECT_FALSE(whole.empty());
  for (size_t chunk : {1u, 17u, 188u, 1316u}) EXPECT_EQ(run(chunk), whole) << "chunk " << chunk;
}

}  // namespace
}  // namespace sdk_test
