#include "player/videoDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client_sdk/pelk_sdk_keys.h"
#include "platform/number.h"
#include "platform/shared_data.h"
#include "platform/video_status.h"
#include "tests/platform/media_samples.h"
#include "tests/platform/picture_checksum.h"

using platform::media_time;
using platform_test::bytes;

namespace {

// Records what the decoder tells its delegate.
struct recorder : videoDecoderDelegate {
  std::mutex mutex;
  std::vector<platform::video_picture_ptr> pictures;
  std::vector<int64_t> pts;
  std::vector<platform::error_ref> errors;
  int created = 0;

  void onDecodedFrame(platform::video_picture_ptr picture, media_time t) override {
    std::lock_guard<std::mutex> lock(mutex);
    pictures.push_back(std::move(picture));
    pts.push_back(t.value);
  }
  void onDecodeFrameFailed(platform::error_ref error) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(std::move(error));
  }
  void onDecoderCreated() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++created;
  }
  // Checksums of the pictures whose access unit time is at least `from`.
  std::vector<std::string> md5s(int64_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (size_t i = 0; i < pictures.size(); ++i)
      if (pts[i] >= from) out.push_back(platform_test::picture_md5(*pictures[i]));
    return out;
  }
};

struct sample_stream {
  const char* file;
  bool hevc;
  platform_test::length_prefixed_stream stream;
  std::vector<std::string> expected;

  sample_stream(const char* f, bool h)
      : file(f),
        hevc(h),
        stream(platform_test::to_length_prefixed(platform_test::read_sample(f), h)),
        expected(platform_test::framemd5_hashes(std::string(f) + ".framemd5")) {}

  // The format dictionary the client SDK would give for this stream.
  platform::dictionary_ref format(float fps = 25, int codec = -1) const {
    platform::dictionary::builder b;
    b.set(pelkVideoParamCodecKey, platform::number::of_int32(codec >= 0 ? codec : (hevc ? 3 : 1)));
    for (const bytes& set : stream.parameter_sets) {
      const int type = hevc ? (set[0] >> 1) & 0x3F : set[0] & 0x1F;
      const char* key = (type == 32) ? pelkVideoParamVPSKey
                        : (type == 7 || type == 33) ? pelkVideoParamSPSKey
                                                    : pelkVideoParamPPSKey;
      b.set(key, platform::shared_data::copy(set));
    }
    b.set(pelkVideoParamNalUnitSizeKey, platform::number::of_int32(4));
    b.set(pelkVideoParamFrameRateKey, platform::number::of_float(fps));
    return b.build();
  }

  std::shared_ptr<PelkVideoFrame> frame(size_t i, const platform::dictionary_ref& fmt = nullptr) const {
    return make_frame(stream.access_units[i], stream.key_frames[i], static_cast<int64_t>(i) * 3600, fmt);
  }

  static std::shared_ptr<PelkVideoFrame> make_frame(const bytes& au, bool key, int64_t pts,
                                                    const platform::dictionary_ref& fmt = nullptr) {
    auto f = std::make_shared<PelkVideoFrame>();
    f->setPayload(platform::shared_data::copy(au));
    f->setIsKeyFrame(key);
    f->setPTS(media_time::make(pts, 90000));
    f->setDTS(media_time::make(pts, 90000));
    if (fmt) f->setVideoFormat(fmt);
    return f;
  }
};

// Waits until every scheduled decode step has run and the session has
// delivered what it holds.
void settle(videoDecoder& d) {
  d.decoderQueue()->sync([] {});
  d.flushDecoder();
}

std::vector<std::string> slice(const std::vector<std::string>& v, size_t from, size_t to) {
  return {v.begin() + from, v.begin() + to};
}

}  // namespace

// Every picture decoded from an ffmpeg-made stream fed as the client SDK
// feeds it (format on the first frame) has ffmpeg's framemd5 checksum, in
// output order; one session, every access unit submitted, none dropped.
TEST(videoDecoder, pictures_match_ffmpeg_framemd5) {
  for (const auto& s : {sample_stream("h264_sample.h264", false), sample_stream("hevc_sample.hevc", true)}) {
    SCOPED_TRACE(s.file);
    auto rec = std::make_shared<recorder>();
    auto dec = videoDecoder::initWithSettings(nullptr);
    dec->setDelegate(rec);
    const auto fmt = s.format();
    for (size_t i = 0; i < s.stream.access_units.size(); ++i) ASSERT_TRUE(dec->decode(s.frame(i, i == 0 ? fmt : nullptr)));
    settle(*dec);
    EXPECT_EQ(rec->md5s(), s.expected);
    EXPECT_EQ(rec->created, 1);
    EXPECT_TRUE(rec->errors.empty());
    EXPECT_EQ(dec->frameCounter(), s.stream.access_units.size());
    EXPECT_EQ(dec->droppedFrameCounter(), 0u);
    EXPECT_FLOAT_EQ(dec->Fps(), 25);
    EXPECT_EQ(dec->settings(), fmt);
  }
}

// A stream joined in the middle of a group: the non-key frames are dropped
// and counted until the key frame, which builds the decoder from the settings
// it was made with; from there the pictures are ffmpeg's.
TEST(videoDecoder, frames_before_first_key_frame_are_dropped) {
  const sample_stream s("h264_sample.h264", false);
  ASSERT_TRUE(s.stream.key_frames[12]);
  auto rec = std::make_shared<recorder>();
  auto dec = videoDecoder::initWithSettings(s.format());
  dec->setDelegate(rec);
  for (size_t i = 1; i < s.stream.access_units.size(); ++i) dec->decode(s.frame(i));
  settle(*dec);
  EXPECT_EQ(dec->droppedFrameCounter(), 11u);
  EXPECT_EQ(dec->frameCounter(), 12u);
  EXPECT_EQ(rec->created, 1);
  EXPECT_EQ(rec->md5s(), slice(s.expected, 12, 24));
}

// A frame the session cannot decode is reported once with its status; the
// decoder then drops the rest of the group and rebuilds at the next key
// frame, whose pictures are ffmpeg's again.
TEST(videoDecoder, decode_error_drops_until_next_key_frame) {
  const sample_stream s("h264_sample.h264", false);
  auto rec = std::make_shared<recorder>();
  auto dec = videoDecoder::initWithSettings(nullptr);
  dec->setDelegate(rec);
  const auto fmt = s.format();  // the media source keeps it; frames refer to it weakly
  for (size_t i = 0; i < 6; ++i) dec->decode(s.frame(i, i == 0 ? fmt : nullptr));
  const bytes garbage = {0x00, 0x00, 0x10, 0x00, 0x41, 0x88};  // a NAL length past the end
  dec->decode(sample_stream::make_frame(garbage, false, 6 * 3600 + 1));
  settle(*dec);
  ASSERT_EQ(rec->errors.size(), 1u);
  EXPECT_EQ(rec->errors[0]->domain(), "NSOSStatusErrorDomain");
  EXPECT_EQ(rec->errors[0]->code(), platform::video_status::bad_data);
  EXPECT_TRUE(dec->lastDecodeHasFailed());

  for (size_t i = 6; i < s.stream.access_units.size(); ++i) dec->decode(s.frame(i));
  settle(*dec);
  EXPECT_EQ(dec->droppedFrameCounter(), 6u);
  EXPECT_EQ(dec->frameCounter(), 7u + 12u);
  EXPECT_EQ(rec->created, 2);
  EXPECT_FALSE(dec->lastDecodeHasFailed());
  EXPECT_EQ(rec->md5s(12 * 3600), slice(s.expected, 12, 24));
}

// A key frame with a new format while decoding works: the pictures pending
// in the old session are delivered first, then a new session decodes the
// new stream (here another codec).
TEST(videoDecoder, key_frame_with_new_format_replaces_session) {
  const sample_stream h264("h264_sample.h264", false);
  const sample_stream hevc("hevc_sample.hevc", true);
  auto rec = std::make_shared<recorder>();
  auto dec = videoDecoder::initWithSettings(nullptr);
  dec->setDelegate(rec);
  const auto h264_format = h264.format();
  for (size_t i = 0; i < 12; ++i) dec->decode(h264.frame(i, i == 0 ? h264_format : nullptr));
  const auto first_session = [&] {
    dec->decoderQueue()->sync([] {});
    return dec->decompressionSession();
  }();
  const auto hevc_format = hevc.format(30);
  for (size_t i = 0; i < hevc.stream.access_units.size(); ++i) dec->decode(hevc.frame(i, i == 0 ? hevc_format : nullptr));
  settle(*dec);
  std::vector<std::string> expected = slice(h264.expected, 0, 12);
  expected.insert(expected.end(), hevc.expected.begin(), hevc.expected.end());
  EXPECT_EQ(rec->md5s(), expected);
  EXPECT_EQ(rec->created, 2);
  EXPECT_NE(dec->decompressionSession(), first_session);
  EXPECT_EQ(dec->settings(), hevc_format);
  EXPECT_FLOAT_EQ(dec->Fps(), 30);
  EXPECT_EQ(dec->frameCounter(), 36u);
  // The replaced session was invalidated on its own thread.
  for (int i = 0; i < 2000 && first_session->wait_for_asynchronous_frames() != platform::video_status::invalid_session;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(first_session->wait_for_asynchronous_frames(), platform::video_status::invalid_session);
}

// Settings that give no format description: nothing is decoded or counted
// from the first key frame on, and no message is sent. Frames before it are
// dropped as usual; without settings the decoder stays in its first state.
TEST(videoDecoder, unusable_settings_decode_nothing) {
  const sample_stream s("h264_sample.h264", false);
  platform::dictionary::builder bad_sets;
  bad_sets.set(pelkVideoParamCodecKey, platform::number::of_int32(1));
  bad_sets.set(pelkVideoParamSPSKey, platform::shared_data::copy(bytes{0x67, 0x00}));
  bad_sets.set(pelkVideoParamPPSKey, platform::shared_data::copy(bytes{0x68}));
  bad_sets.set(pelkVideoParamNalUnitSizeKey, platform::number::of_int32(4));
  struct failure_case {
    const char* name;
    platform::dictionary_ref settings;
    uint64_t dropped;
  };
  const failure_case cases[] = {
      {"codec 2", s.format(25, 2), 2},
      {"bad parameter sets", bad_sets.build(), 2},
      {"no settings", nullptr, 4},  // still waiting for a usable key frame
  };
  // Two non-key frames, the key frame, two non-key frames.
  const std::vector<std::pair<size_t, bool>> feed = {{1, false}, {2, false}, {0, true}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<recorder>();
    auto dec = videoDecoder::initWithSettings(c.settings);
    dec->setDelegate(rec);
    for (const auto& [i, key] : feed)
      dec->decode(sample_stream::make_frame(s.stream.access_units[i], key, static_cast<int64_t>(i)));
    settle(*dec);
    EXPECT_EQ(dec->droppedFrameCounter(), c.dropped);
    EXPECT_EQ(dec->frameCounter(), 0u);
    EXPECT_EQ(rec->created, 0);
    EXPECT_EQ(dec->formatDesc(), nullptr);
    EXPECT_EQ(dec->decompressionSession(), nullptr);
  }
}

// stop drops the session and keeps the format; a later frame is submitted
// without a session, answered invalid, and the next key frame rebuilds.
// reset zeroes the counters; a null frame is refused.
TEST(videoDecoder, stop_then_key_frame_rebuilds) {
  const sample_stream s("h264_sample.h264", false);
  auto rec = std::make_shared<recorder>();
  auto dec = videoDecoder::initWithSettings(nullptr);
  dec->setDelegate(rec);
  EXPECT_FALSE(dec->decode(nullptr));
  const auto fmt = s.format();
  for (size_t i = 0; i < 12; ++i) dec->decode(s.frame(i, i == 0 ? fmt : nullptr));
  settle(*dec);
  dec->stop();
  EXPECT_EQ(dec->decompressionSession(), nullptr);
  EXPECT_NE(dec->formatDesc(), nullptr);
  EXPECT_FALSE(dec->canAcceptSamples());

  dec->decode(s.frame(13));  // no session: counted, and the decoder is failed
  settle(*dec);
  EXPECT_EQ(dec->frameCounter(), 13u);
  EXPECT_TRUE(dec->lastDecodeHasFailed());
  dec->decode(s.frame(14));  // dropped while failed
  for (size_t i = 12; i < s.stream.access_units.size(); ++i) dec->decode(s.frame(i));
  settle(*dec);
  EXPECT_EQ(dec->droppedFrameCounter(), 1u);
  EXPECT_EQ(rec->created, 2);
  EXPECT_EQ(rec->md5s(12 * 3600), slice(s.expected, 12, 24));
  dec->reset();
  EXPECT_EQ(dec->frameCounter(), 0u);
  EXPECT_EQ(dec->droppedFrameCounter(), 0u);
}

// The picture size asked of the session: the stream size with the sample
// aspect ratio applied to the width, or the decoded size when any of the
// four keys is missing.
TEST(videoDecoder, output_size_follows_aspect_ratio) {
  const sample_stream s("h264_sample.h264", false);
  struct size_case {
    int width, height, ar_w, ar_h;  // -1: key absent
    int out_width, out_height;
  };
  const size_case cases[] = {
      {1440, 1080, 4, 3, 1920, 1080}, {160, 96, 0, 3, 160, 96}, {160, 96, 4, 0, 160, 96},
      {320, 192, 1, 1, 320, 192},     {320, 192, 4, -1, 160, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.ar_w << ":" << c.ar_h);
    platform::dictionary::builder b;
    const auto base = s.format();
    for (const auto& key : base->keys()) {
      if (auto n = base->number_for(key)) b.set(key, n);
      if (auto d = base->data_for(key)) b.set(key, d);
    }
    b.set(pelkVideoParamWidthKey, platform::number::of_int32(c.width));
    b.set(pelkVideoParamHeightKey, platform::number::of_int32(c.height));
    b.set(pelkVideoParamAspectRatioWidthKey, platform::number::of_int32(c.ar_w));
    if (c.ar_h >= 0) b.set(pelkVideoParamAspectRatioHeightKey, platform::number::of_int32(c.ar_h));
    auto rec = std::make_shared<recorder>();
    auto dec = videoDecoder::initWithSettings(b.build());
    dec->setDelegate(rec);
    dec->decode(s.frame(0));
    settle(*dec);
    std::lock_guard<std::mutex> lock(rec->mutex);
    ASSERT_EQ(rec->pictures.size(), 1u);
    EXPECT_EQ(rec->pictures[0]->output_width(), c.out_width);
    EXPECT_EQ(rec->pictures[0]->output_height(), c.out_height);
  }
}

// Sample timing from the frame rate, in single precision and truncated; the
// sample refers to the payload's bytes without copying them.
TEST(videoDecoder, sample_timing_and_payload) {
  const sample_stream s("h264_sample.h264", false);
  const std::pair<float, int64_t> rates[] = {{25.0f, 3600}, {29.97f, 3003}, {60.0f, 1500}, {0.0f, -1}};
  for (const auto& [fps, ticks] : rates) {
    SCOPED_TRACE(fps);
    auto dec = videoDecoder::initWithSettings(s.format(fps));
    platform::error_ref error;
    ASSERT_TRUE(dec->generateMediaFormat(error));
    EXPECT_EQ(error, nullptr);
    auto frame = s.frame(3);
    auto sample = dec->createSampleBufferFromFrame(*frame);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->data, frame->payload()->bytes());
    EXPECT_EQ(sample->size, frame->payload()->size());
    EXPECT_EQ(sample->pts, frame->PTS());
    if (ticks < 0) {
      EXPECT_FALSE(sample->duration.is_valid());
    } else {
      EXPECT_EQ(sample->duration, media_time::make(ticks, 90000));
    }
  }
  auto dec = videoDecoder::initWithSettings(s.format());
  auto empty = std::make_shared<PelkVideoFrame>();
  EXPECT_EQ(dec->createSampleBufferFromFrame(*empty), nullptr);
  EXPECT_EQ(baseDecoder::initWithSettings(s.format()), nullptr);
}
