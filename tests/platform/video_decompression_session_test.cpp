/*
 * Tests the decompression session end to end on ffmpeg-made H.264 and HEVC samples. Each sample is
 * turned into length-prefixed access units plus separate parameter sets, and a format description
 * is built from the sets. Every access unit is wrapped in a video_sample and submitted with
 * decode_frame. wait_for_asynchronous_frames is called before the test reads what the output
 * callback gathered under the collected mutex. Pictures are checked against framemd5 checksums,
 * failures and invalidation through callback statuses, and scaled images against a BGRA reference
 * by PSNR.
 */
#include "platform/video_decompression_session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "platform/video_image.h"
#include "platform/video_status.h"
#include "tests/platform/media_samples.h"
#include "tests/platform/picture_checksum.h"

using namespace platform;

namespace {

using platform_test::bytes;

using platform_test::picture_md5;

// Gathers every output callback call under mutex, since the callbacks run on the session's thread.
// Tests take the lock only after waiting for the frames.
struct collected {
  std::mutex mutex;
  std::vector<int32_t> statuses;
  std::vector<video_picture_ptr> pictures;
  std::vector<int64_t> pts;
  std::set<std::string> threads;

  video_decompression_session::output_callback callback() {
    // Every call is recorded with its status, its pts and the kernel name of the calling thread.
    // Each call, failures included, must carry a 90 kHz pts.
    return [this](int32_t status, video_picture_ptr picture, media_time pts_value) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back(status);
      // A failed decode passes no picture. statuses and pts hold one entry per call but pictures
      // only successes, so their indices need not line up.
      if (picture) pictures.push_back(picture);
      EXPECT_EQ(pts_value.timescale, 90000);
      pts.push_back(pts_value.value);
      threads.insert(name);
    };
  }
};

std::shared_ptr<const video_format_description> make_format(const platform_test::length_prefixed_stream& s,
                                                             bool hevc) {
  std::vector<std::span<const uint8_t>> sets(s.parameter_sets.begin(), s.parameter_sets.end());
  std::shared_ptr<const video_format_description> format;
  // The 4 is the NAL length prefix size; the garbage sample below uses a 4-byte length.
  const int32_t rc = hevc ? video_format_description::create_from_hevc_parameter_sets(sets, 4, format)
                          : video_format_description::create_from_h264_parameter_sets(sets, 4, format);
  // Checked with EXPECT because the function returns a value. On failure format stays null and the
  // caller's create is what fails.
  EXPECT_EQ(rc, video_status::ok);
  return format;
}

video_sample sample_of(const bytes& au, int64_t pts) {
  // The sample points into a shared copy that owner keeps alive, so the bytes outlive au while the
  // session decodes them on its own thread.
  auto owner = std::make_shared<bytes>(au);
  video_sample s;
  s.data = owner->data();
  s.size = owner->size();
  s.owner = owner;
  s.pts = s.dts = media_time::make(pts, 90000);
  return s;
}

struct stream_case {
  const char* file;
  bool hevc;
};
const stream_case kStreams[] = {{"h264_sample.h264", false}, {"hevc_sample.hevc", true}};

}  // namespace

// Every picture decoded from an ffmpeg-made stream has the checksum ffmpeg's
// framemd5 gives the same stream, in the same (presentation) order, and comes
// on the session's own thread with the time of its access unit.
TEST(video_decompression_session, pictures_match_ffmpeg_framemd5) {
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.file);
    const auto stream = platform_test::to_length_prefixed(platform_test::read_sample(c.file), c.hevc);
    const auto expected = platform_test::framemd5_hashes(std::string(c.file) + ".framemd5");
    ASSERT_EQ(stream.access_units.size(), expected.size());
    EXPECT_TRUE(stream.key_frames.front());
    collected out;
    std::shared_ptr<video_decompression_session> session;
    ASSERT_EQ(video_decompression_session::create(make_format(stream, c.hevc), 0, 0, out.callback(), session),
              video_status::ok);
    std::set<int64_t> submitted;
    for (size_t i = 0; i < stream.access_units.size(); ++i) {
      // 3600 ticks at 90 kHz is 1/25 s per access unit, starting at 10 s. Pictures come out in
      // presentation order, so pts are compared as a set rather than in sequence.
      const int64_t pts = 900000 + static_cast<int64_t>(i) * 3600;
      submitted.insert(pts);
      ASSERT_EQ(session->decode_frame(sample_of(stream.access_units[i], pts)), video_status::ok);
    }
    ASSERT_EQ(session->wait_for_asynchronous_frames(), video_status::ok);
    std::lock_guard<std::mutex> lock(out.mutex);
    ASSERT_EQ(out.pictures.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(picture_md5(*out.pictures[i]), expected[i]) << i;
    EXPECT_EQ(std::set<int64_t>(out.pts.begin(), out.pts.end()), submitted);
    // Every callback ran on the session's thread named "pelk.video.vt" (within the kernel's
    // 15-byte limit).
    EXPECT_EQ(out.threads, std::set<std::string>{"pelk.video.vt"});
    for (int32_t s : out.statuses) EXPECT_EQ(s, video_status::ok);
  }
}

// The session goes on after a wait: the second half of the stream, from its
// key frame, decodes to ffmpeg's pictures too.
TEST(video_decompression_session, decodes_on_after_waiting) {
  const auto stream = platform_test::to_length_prefixed(platform_test::read_sample("h264_sample.h264"), false);
  const auto expected = platform_test::framemd5_hashes("h264_sample.h264.framemd5");
  collected out;
  std::shared_ptr<video_decompression_session> session;
  ASSERT_EQ(video_decompression_session::create(make_format(stream, false), 0, 0, out.callback(), session), 0);
  const size_t half = stream.access_units.size() / 2;
  // The wait falls after units 0 to half-1, so decoding resumes at a key frame.
  ASSERT_TRUE(stream.key_frames[half]);
  for (size_t i = 0; i < stream.access_units.size(); ++i) {
    session->decode_frame(sample_of(stream.access_units[i], static_cast<int64_t>(i)));
    if (i + 1 == half) session->wait_for_asynchronous_frames();
  }
  session->wait_for_asynchronous_frames();
  std::lock_guard<std::mutex> lock(out.mutex);
  // Pictures from both halves, collected across the wait, still match the references in order.
  ASSERT_EQ(out.pictures.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(picture_md5(*out.pictures[i]), expected[i]) << i;
}

// An access unit that does not decode is reported through the callback with
// a failure status and no picture; the session still decodes what follows.
TEST(video_decompression_session, bad_access_unit_reported_through_callback) {
  const auto stream = platform_test::to_length_prefixed(platform_test::read_sample("h264_sample.h264"), false);
  collected out;
  std::shared_ptr<video_decompression_session> session;
  ASSERT_EQ(video_decompression_session::create(make_format(stream, false), 0, 0, out.callback(), session), 0);
  // The first four bytes read as a length of 0x1000 = 4096, far beyond the two bytes that follow.
  const bytes garbage = {0x00, 0x00, 0x10, 0x00, 0x65, 0x88};  // a NAL length past the end
  // The bad sample is accepted at submission; its failure arrives later through the callback.
  ASSERT_EQ(session->decode_frame(sample_of(garbage, 7)), video_status::ok);
  session->decode_frame(sample_of(stream.access_units[0], 8));
  session->wait_for_asynchronous_frames();
  std::lock_guard<std::mutex> lock(out.mutex);
  // One callback per sample in submission order: the bad one first with pts 7, then the good one.
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[0], video_status::bad_data);
  EXPECT_EQ(out.pts[0], 7);
  EXPECT_EQ(out.statuses[1], video_status::ok);
  EXPECT_EQ(out.pictures.size(), 1u);
}

// After invalidate no callback runs, queued work is dropped and a submission
// answers the invalid-session status; invalidating from inside a callback
// neither deadlocks nor calls back again.
TEST(video_decompression_session, invalidate_stops_callbacks) {
  const auto stream = platform_test::to_length_prefixed(platform_test::read_sample("h264_sample.h264"), false);
  // Runs twice: invalidating only from the test thread, and also from inside the first callback.
  for (bool from_callback : {false, true}) {
    SCOPED_TRACE(from_callback);
    std::atomic<int> calls{0};
    std::shared_ptr<video_decompression_session> session;
    std::weak_ptr<video_decompression_session> weak;
    auto cb = [&](int32_t, video_picture_ptr, media_time) {
      ++calls;
      if (from_callback) {
        // The callback owns no reference to the session; it locks weak only for as long as it
        // takes to invalidate.
        if (auto s = weak.lock()) s->invalidate();
      }
    };
    ASSERT_EQ(video_decompression_session::create(make_format(stream, false), 0, 0, cb, session), 0);
    weak = session;
    for (size_t i = 0; i < stream.access_units.size(); ++i)
      session->decode_frame(sample_of(stream.access_units[i], static_cast<int64_t>(i)));
    if (from_callback) {
      // Waits up to about 2 s for the first callback, so the in-callback invalidate comes before
      // the test thread's.
      for (int i = 0; i < 2000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session->invalidate();
    const int after = calls.load();
    if (from_callback) {
      // The callback that invalidated is the only one that ran; queued access units produce no
      // further calls.
      EXPECT_EQ(after, 1);
    }
    // A 20 ms pause gives any late callback the chance to show up in calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), after);
    EXPECT_EQ(session->decode_frame(sample_of(stream.access_units[0], 0)), video_status::invalid_session);
    EXPECT_EQ(session->wait_for_asynchronous_frames(), video_status::invalid_session);
    session.reset();
  }
}

TEST(video_format_description, rejects_unusable_parameter_sets) {
  const auto h264 = platform_test::to_length_prefixed(platform_test::read_sample("h264_sample.h264"), false);
  const auto hevc = platform_test::to_length_prefixed(platform_test::read_sample("hevc_sample.hevc"), true);
  // H.264 yields two sets (SPS, PPS); HEVC yields three, with the VPS first, as the "hevc no vps"
  // case assumes.
  ASSERT_EQ(h264.parameter_sets.size(), 2u);
  ASSERT_EQ(hevc.parameter_sets.size(), 3u);
  using sets = std::vector<std::span<const uint8_t>>;
  const bytes empty;
  struct format_case {
    const char* what;
    bool hevc;
    sets parameter_sets;
    int nal_length;
    int32_t status;
  };
  // Length prefixes of 2 and 4 are accepted and 3 is rejected. A missing set, an empty set or the
  // other codec's sets are rejected.
  const format_case cases[] = {
      {"h264 complete", false, {h264.parameter_sets[0], h264.parameter_sets[1]}, 4, video_status::ok},
      {"h264 2-byte prefix", false, {h264.parameter_sets[0], h264.parameter_sets[1]}, 2, video_status::ok},
      {"h264 no pps", false, {h264.parameter_sets[0]}, 4, video_status::format_invalid_parameter},
      {"h264 3-byte prefix", false, {h264.parameter_sets[0], h264.parameter_sets[1]}, 3,
       video_status::format_invalid_parameter},
      {"h264 empty set", false, {h264.parameter_sets[0], empty}, 4, video_status::format_invalid_parameter},
      {"h264 given hevc sets", false, {hevc.parameter_sets[0], hevc.parameter_sets[1]}, 4,
       video_status::format_invalid_parameter},
      {"hevc complete", true, {hevc.parameter_sets[0], hevc.parameter_sets[1], hevc.parameter_sets[2]}, 4,
       video_status::ok},
      {"hevc no vps", true, {hevc.parameter_sets[1], hevc.parameter_sets[2]}, 4,
       video_status::format_invalid_parameter},
      {"hevc given h264 sets", true, {h264.parameter_sets[0], h264.parameter_sets[1]}, 4,
       video_status::format_invalid_parameter},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const video_format_description> f;
    const int32_t rc = c.hevc ? video_format_description::create_from_hevc_parameter_sets(c.parameter_sets,
                                                                                          c.nal_length, f)
                              : video_format_description::create_from_h264_parameter_sets(c.parameter_sets,
                                                                                          c.nal_length, f);
    EXPECT_EQ(rc, c.status) << c.what;
    // A description comes back exactly when the status is ok.
    EXPECT_EQ(f != nullptr, c.status == video_status::ok) << c.what;
  }
}

// A picture becomes an image of the size the session was asked for, close to
// ffmpeg's own scaling of the same picture (libswscale on both sides).
TEST(video_image, picture_scaled_to_requested_size) {
  const auto stream = platform_test::to_length_prefixed(platform_test::read_sample("h264_sample.h264"), false);
  collected out;
  std::shared_ptr<video_decompression_session> session;
  // 80 by 48 is the size the session is asked to scale pictures to.
  ASSERT_EQ(video_decompression_session::create(make_format(stream, false), 80, 48, out.callback(), session), 0);
  session->decode_frame(sample_of(stream.access_units[0], 0));
  session->wait_for_asynchronous_frames();
  std::lock_guard<std::mutex> lock(out.mutex);
  ASSERT_EQ(out.pictures.size(), 1u);
  const auto image = video_image::create_from_picture(*out.pictures[0], media_time::make(1234, 90000));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 80);
  EXPECT_EQ(image->height(), 48);
  // The image carries the pts passed to create_from_picture, not the access unit's 0.
  EXPECT_EQ(image->pts(), media_time::make(1234, 90000));
  const bytes reference = platform_test::read_sample("h264_sample.first80x48.bgra");
  ASSERT_EQ(reference.size(), 80u * 48 * 4);
  double squared = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    // Every fourth byte is alpha in BGRA and is left out of the error.
    if (i % 4 == 3) continue;
    const double d = double(image->pixels()[i]) - reference[i];
    squared += d * d;
  }
  const double mse = squared / (80.0 * 48 * 3);
  // MSE is taken over 80*48*3 colour samples. PSNR is 10*log10(255^2/MSE): an MSE of 65.025 gives
  // exactly 30 dB. Identical images would divide by zero, so they count as 99.
  const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  EXPECT_GT(psnr, 30.0);
  // The top byte of the pixel value is alpha, and it must be fully opaque.
  EXPECT_EQ(image->pixel(0, 0) >> 24, 0xFFu);  // opaque
}
