/*
 * Feeds parser callbacks straight into a media source and checks the frames and format
 * dictionaries it queues and the messages its recording delegate receives. The helpers build a
 * ready H.264 config, an AAC config and one access unit; rig starts a reader run so frames can be
 * taken. Video and audio queues are checked through one routine, check_drops, which reaches each
 * queue through a queue_side of four callbacks. The tests cover timestamps, key flags, format
 * change detection, how long format references live, queue bounds and dropping, delegates that
 * answer only some messages, and when frames are handed out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "client_sdk/PelkVideoFrame.h"
#include "client_sdk/pelk_sdk_keys.h"
#include "tests/client_sdk/sdk_test_util.h"

namespace sdk_test {
namespace {

using PARSER_COMMON::AudioConfig;
using PARSER_COMMON::AVData;
using PARSER_COMMON::H264Config;

// A ready H.264 config at 160x120 with short SPS and PPS; each field feeds the format comparisons
// in FormatChangesAndTheDictionary.
H264Config h264(float fps = 25) {
  H264Config c(0x100);
  c.codec = 1;
  c.valid = true;
  c.fps = fps;
  c.width = 160;
  c.height = 120;
  c.profile_idc = 100;
  c.stream_type = 27;
  c.sps = {0x67, 0x64};
  c.pps = {0x68, 0xEE};
  // 2700000 in the input clock is 9000 in the dictionary's 90 kHz time base.
  c.base_time = 2700000;
  return c;
}

AudioConfig aac() {
  AudioConfig c(0x101);
  c.codec = 0;
  c.initialised = true;
  c.channels = 2;
  c.sample_rate = 48000;
  c.samples_per_frame = 1024;
  c.last_dts = 2700000;
  return c;
}

// Every unit shares these bytes, so the tests can check that each frame keeps its own copy.
const uint8_t kBytes[8] = {0, 0, 0, 4, 0x65, 1, 2, 3};

// dts defaults to -1, which gives an invalid decode time; type 2 makes a non-key frame.
AVData unit(int64_t pts, int64_t dts = -1, int type = 2) {
  AVData a;
  a.data = kBytes;
  a.size = sizeof kBytes;
  a.frame_type = type;
  a.pts = pts;
  a.dts = dts;
  return a;
}

struct rig {
  std::shared_ptr<recording_delegate> delegate = std::make_shared<recording_delegate>();
  std::shared_ptr<fed_source> source = std::make_shared<fed_source>(delegate);
  // Frames are handed out during a reader run only.
  rig() { source->begin_demuxing(source); }
  ~rig() { source->end_demuxing(); }
  std::vector<std::shared_ptr<PelkVideoFrame>> take_video() {
    std::vector<std::shared_ptr<PelkVideoFrame>> out;
    while (auto f = source->get_video_frame()) out.push_back(f);
    return out;
  }
};

// A full queue drops its oldest entry; when that one carries the format, the
// format goes on to the entry behind it (or to the one being added into an
// emptied queue) unless that one carries a newer format, so that the reader
// still learns the format. One case feeds `first` units in one format, then
// `second` units in another, reading nothing, then reads the queue out.
struct drop_case {
  const char* what;
  int first, second;
  int limit;
  // -1 and 0 both mean no later frame carries the second format; a later carrier is compared only
  // when this is above 0.
  int second_format_at;  // the index of the frame read that carries the second format; -1 none
};

// How a case reaches one queue: feeds unit `i` in the first or the second
// format, takes the next frame's format (false once none is queued), reads
// the dropped and queued counters, and gives the formats the delegate was told.
struct queue_side {
  std::function<void(rig&, bool second, int i)> feed;
  std::function<bool(rig&, platform::dictionary_ref& format)> take;
  std::function<void(rig&, int64_t& dropped, int64_t& queued)> counters;
  std::function<const std::vector<platform::dictionary_ref>&(rig&)> told;
};

// Feeds every unit before reading any, noting the largest queue size seen, then reads the whole
// queue and compares which indices carried a format.
void check_drops(const drop_case& c, const queue_side& side) {
  SCOPED_TRACE(c.what);
  rig r;
  int64_t dropped = 0, queued = 0;
  int64_t most = 0;
  for (int i = 0; i < c.first + c.second; ++i) {
    side.feed(r, i >= c.first, i);
    side.counters(r, dropped, queued);
    most = std::max(most, queued);
  }
  EXPECT_LE(most, c.limit);
  // Every unit over the bound is dropped once: 65 units with a bound of 51 drop 14.
  EXPECT_EQ(dropped, std::max(0, c.first + c.second - c.limit));
  const auto& told = side.told(r);
  // The delegate is told of each format once, so one or two dictionaries are expected.
  ASSERT_EQ(told.size(), c.second > 0 ? 2u : 1u);

  // The first frame read carries the format of the first frame kept: the one
  // the delegate was told last unless frames of the first format are left.
  const int kept_first = std::max(0, c.first - static_cast<int>(dropped));
  // When every first-format frame is gone, the format handed on to the new front is the second
  // one.
  std::vector<std::pair<int, platform::dictionary_ref>> expected{{0, kept_first > 0 ? told.front() : told.back()}};
  if (c.second_format_at > 0) expected.push_back({c.second_format_at, told.back()});
  std::vector<std::pair<int, platform::dictionary_ref>> carried;
  platform::dictionary_ref format;
  int read = 0;
  for (; side.take(r, format); ++read)
    if (format) carried.push_back({read, format});
  // All units are read back when they fit; otherwise exactly the bound.
  EXPECT_EQ(read, std::min(c.first + c.second, c.limit));
  ASSERT_EQ(carried.size(), expected.size());
  for (size_t i = 0; i < carried.size(); ++i) {
    EXPECT_EQ(carried[i].first, expected[i].first) << i;
    EXPECT_EQ(carried[i].second, expected[i].second) << i;
  }
}

TEST(FrameClasses, StartEmpty) {
  PelkVideoFrame v;
  EXPECT_EQ(v.payload(), nullptr);
  EXPECT_FALSE(v.PTS().is_valid());
  EXPECT_FALSE(v.DTS().is_valid());
  EXPECT_FALSE(v.isKeyFrame());
  EXPECT_EQ(v.videoFormat(), nullptr);
  PelkAudioFrame a;
  EXPECT_EQ(a.payload(), nullptr);
  EXPECT_EQ(a.audioFormat(), nullptr);
}

TEST(VideoFrames, TimesKeyFlagsAndOwnPayloads) {
  rig r;
  struct Case {
    int64_t pts, dts;
    int type;
    bool valid_pts, valid_dts;
    int64_t pts90, dts90;
    bool key;
  };
  const Case kCases[] = {
      {-1, 2700000, 5, false, true, 0, 9000, true},
      {2700000, 2699700, 1, true, true, 9000, 8999, true},
      {2700299, -300, 2, true, false, 9000, 0, false},
      {0, 0, 3, true, true, 0, 0, false},
  };
  for (const auto& c : kCases) r.source->OnVideoFrame(h264(), unit(c.pts, c.dts, c.type));
  const auto frames = r.take_video();
  ASSERT_EQ(frames.size(), std::size(kCases));
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& c = kCases[i];
    EXPECT_EQ(frames[i]->PTS().is_valid(), c.valid_pts) << i;
    EXPECT_EQ(frames[i]->DTS().is_valid(), c.valid_dts) << i;
    const auto pts = c.valid_pts ? platform::media_time::make(c.pts90, 90000) : platform::media_time::invalid();
    const auto dts = c.valid_dts ? platform::media_time::make(c.dts90, 90000) : platform::media_time::invalid();
    EXPECT_EQ(frames[i]->PTS(), pts) << i;
    EXPECT_EQ(frames[i]->DTS(), dts) << i;
    EXPECT_EQ(frames[i]->isKeyFrame(), c.key) << i;
    EXPECT_EQ(frames[i]->payload()->size(), sizeof kBytes);
    // Each frame copies its payload, so it points neither at the shared input nor at the previous
    // frame's copy.
    EXPECT_NE(frames[i]->payload()->bytes(), kBytes);
    EXPECT_TRUE(i == 0 || frames[i]->payload()->bytes() != frames[i - 1]->payload()->bytes());
  }
}

TEST(VideoFrames, FormatChangesAndTheDictionary) {
  struct Case {
    const char* what;
    void (*change)(H264Config&);
    bool new_format;
  };
  // VPS bytes do not count as a change for this codec, and neither does the time base; a NaN frame
  // rate is taken as a change from 25.
  const Case kCases[] = {
      {"nothing", [](H264Config&) {}, false},
      {"PPS bytes", [](H264Config& c) { c.pps = {0x68, 0xEF}; }, true},
      {"SPS length", [](H264Config& c) { c.sps.push_back(1); }, true},
      {"VPS bytes alone", [](H264Config& c) { c.vps = {0x40}; }, false},
      {"width", [](H264Config& c) { c.width = 320; }, true},
      {"frame rate", [](H264Config& c) { c.fps = 30; }, true},
      {"NaN frame rate", [](H264Config& c) { c.fps = NAN; }, true},
      {"profile", [](H264Config& c) { c.profile_idc = 66; }, true},
      {"stream type", [](H264Config& c) { c.stream_type = 36; }, true},
      {"time base alone", [](H264Config& c) { c.base_time = 1; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    rig r;
    r.source->OnVideoFrame(h264(), unit(0));
    H264Config next = h264();
    c.change(next);
    r.source->OnVideoFrame(next, unit(1));
    EXPECT_EQ(r.delegate->video_formats.size(), c.new_format ? 2u : 1u);
  }

  // The first dictionary, with its key types.
  rig r;
  r.source->OnVideoFrame(h264(), unit(0));
  const auto& d = r.delegate->video_formats.at(0);
  // An H.264 dictionary has ten entries; the time base is stored already in 90 kHz ticks, and
  // there is no VPS entry.
  EXPECT_EQ(d->size(), 10u);
  EXPECT_EQ(d->number_for(pelkVideoParamTimeBase)->int64_value(), 9000);
  EXPECT_EQ(d->data_for(pelkVideoParamPPSKey)->size(), 2u);
  EXPECT_FALSE(d->contains(pelkVideoParamVPSKey));

  // MPEG-2 video: no parameter sets, no NAL unit size.
  rig m;
  H264Config mpeg2 = h264();
  mpeg2.codec = 2;
  m.source->OnVideoFrame(mpeg2, unit(0));
  // Without parameter sets and NAL unit size, three fewer entries remain.
  EXPECT_EQ(m.delegate->video_formats.at(0)->size(), 7u);
  EXPECT_FALSE(m.delegate->video_formats.at(0)->contains(pelkVideoParamSPSKey));
}

TEST(VideoFrames, TheFormatReferenceReadsEmptyAfterReplacement) {
  rig r;
  r.source->OnVideoFrame(h264(), unit(0));
  auto first = r.take_video();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->videoFormat(), r.delegate->video_formats.at(0));
  // Clearing the delegate's copies leaves the source as the only holder, so the frame's reference
  // shows whether the source still keeps the format.
  r.delegate->video_formats.clear();  // the source alone holds it now
  ASSERT_NE(first[0]->videoFormat(), nullptr);
  r.source->OnVideoFrame(h264(30), unit(1));
  r.delegate->video_formats.clear();
  // Once a new format replaces it, the old dictionary is freed and the earlier frame's reference
  // reads empty.
  EXPECT_EQ(first[0]->videoFormat(), nullptr);
  auto second = r.take_video();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0]->videoFormat(), nullptr);  // the current one still lives
}

TEST(VideoFrames, NotQueuedBeforeAReadyConfigurationOrWithoutAStream) {
  rig r;
  H264Config not_ready = h264();
  not_ready.valid = false;
  r.source->OnVideoFrame(not_ready, unit(0));
  r.source->set_stream_present(false);
  r.source->OnVideoFrame(h264(), unit(1));
  int64_t received, dropped, bytes, queued;
  r.source->get_video_stats(received, dropped, bytes, queued);
  // Units are counted as received and their bytes added even when nothing is queued.
  EXPECT_EQ(received, 2);
  EXPECT_EQ(bytes, 2 * int64_t(sizeof kBytes));
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(r.source->get_video_frame(), nullptr);
  EXPECT_TRUE(r.delegate->video_formats.empty());
}

TEST(VideoFrames, QueueHoldsTwoSecondsAndDropsTheOldest) {
  struct Case {
    float fps;
    int limit;
  };
  // The bound is twice the frame rate, rounded down, plus one: 25 fps gives 51 and 29.97 gives 60
  // from 59.94; a rate of 0 or NaN gives 60.
  const Case kLimits[] = {{0, 60}, {25, 51}, {29.97f, 60}, {30, 61}, {50, 101}, {60, 121}, {NAN, 60}};
  for (const auto& c : kLimits) EXPECT_EQ(media_source_frames::video_queue_limit(c.fps), c.limit) << c.fps;

  rig r;
  for (int i = 0; i < 52; ++i) r.source->OnVideoFrame(h264(25), unit(i * 300));
  int64_t received, dropped, bytes, queued;
  r.source->get_video_stats(received, dropped, bytes, queued);
  EXPECT_EQ(queued, 51);
  EXPECT_EQ(dropped, 1);
  // PTS 0 was evicted, so the front holds the second unit, 300 input ticks or 1 tick at 90 kHz.
  EXPECT_EQ(r.source->get_video_frame()->PTS().value, 1);  // the oldest went

  // From 60 to 25 fps with 121 waiting: each new frame evicts one.
  rig s;
  for (int i = 0; i < 121; ++i) s.source->OnVideoFrame(h264(60), unit(i * 300));
  // The lower bound of 51 does not shrink a longer queue at once: each new unit evicts only one,
  // keeping it at 121.
  for (int i = 0; i < 3; ++i) s.source->OnVideoFrame(h264(25), unit(0));
  s.source->get_video_stats(received, dropped, bytes, queued);
  EXPECT_EQ(queued, 121);
  EXPECT_EQ(dropped, 3);
}

TEST(VideoFrames, AFullQueueHandsOnTheFormatOfWhatItDrops) {
  const H264Config wide = [] {
    H264Config c = h264();
    c.width = 320;
    return c;
  }();
  const drop_case kCases[] = {
      {"at the bound", 51, 0, 51, -1},
      {"one over", 52, 0, 51, -1},
      {"four times over", 4 * 51, 0, 51, -1},
      {"the first format dropped, the second's carrier kept", 5, 51, 51, -1},
      {"both formats' carriers dropped", 5, 120, 51, -1},
      {"part of the first format kept", 60, 5, 51, 46},
      {"a bound of 1", 3, 0, 1, -1},
      {"a bound of 1 across a format change", 3, 3, 1, -1},
  };
  for (const auto& c : kCases) {
    // 0.25 fps makes the bound 1 (twice 0.25 is 0.5, rounded down to 0, plus one).
    const float fps = c.limit == 1 ? 0.25f : 25;
    ASSERT_EQ(media_source_frames::video_queue_limit(fps), c.limit);
    // The second format differs from the first in width, so its first unit starts a new
    // dictionary.
    H264Config second = wide;
    second.fps = fps;
    check_drops(c, {[&](rig& r, bool in_second, int i) {
                      r.source->OnVideoFrame(in_second ? second : h264(fps), unit(i * 300));
                    },
                    [](rig& r, platform::dictionary_ref& format) {
                      auto f = r.source->get_video_frame();
                      format = f ? f->videoFormat() : nullptr;
                      return f != nullptr;
                    },
                    [](rig& r, int64_t& dropped, int64_t& queued) {
                      int64_t received, bytes;
                      r.source->get_video_stats(received, dropped, bytes, queued);
                    },
                    [](rig& r) -> const std::vector<platform::dictionary_ref>& { return r.delegate->video_formats; }});
  }
}

TEST(AudioFrames, CodecsQueuedAndCounted) {
  struct Case {
    int codec;
    bool queued;
  };
  // Codecs 0, 1, 2 and 5 are queued; 3, 4 and 6 are neither queued nor counted as received.
  const Case kCases[] = {{0, true}, {1, true}, {2, true}, {5, true}, {3, false}, {4, false}, {6, false}};
  for (const auto& c : kCases) {
    rig r;
    AudioConfig cfg = aac();
    cfg.codec = c.codec;
    r.source->OnAudioFrame(cfg, unit(2700000, 2697300, 0));
    int64_t received, dropped, bytes, queued;
    r.source->get_audio_stats(received, dropped, bytes, queued);
    EXPECT_EQ(received, c.queued ? 1 : 0) << c.codec;
    EXPECT_EQ(queued, c.queued ? 1 : 0) << c.codec;
    auto f = r.source->get_audio_frame();
    EXPECT_EQ(f != nullptr, c.queued) << c.codec;
    if (f) {
      EXPECT_EQ(f->PTS(), platform::media_time::make(9000, 90000));
      // 2697300 divided by 300 gives 8991.
      EXPECT_EQ(f->DTS(), platform::media_time::make(8991, 90000));
    }
  }
}

TEST(AudioFrames, DictionaryAndItsChanges) {
  rig r;
  r.source->OnAudioFrame(aac(), unit(0));
  r.source->OnAudioFrame(aac(), unit(1));
  AudioConfig mono = aac();
  mono.channels = 1;
  r.source->OnAudioFrame(mono, unit(2));
  ASSERT_EQ(r.delegate->audio_formats.size(), 2u);
  const auto& d = r.delegate->audio_formats[0];
  // An audio dictionary has five entries; the three kinds and rates below are stored as uint32,
  // and the channel count reads back as an 8-bit value.
  EXPECT_EQ(d->size(), 5u);
  EXPECT_EQ(d->number_for(pelkAudioParamCodecKey)->uint32_value(), 0u);
  EXPECT_EQ(d->number_for(pelkAudioParamSamplingRateKey)->uint32_value(), 48000u);
  EXPECT_EQ(d->number_for(pelkAudioParamChannelsKey)->int8_value(), 2);
  EXPECT_EQ(d->number_for(pelkAudioParamTimeBaseKey)->int64_value(), 9000);
  EXPECT_EQ(d->number_for(pelkAudioParamSamplesPerFrame)->uint32_value(), 1024u);
  for (const char* key : {pelkAudioParamCodecKey, pelkAudioParamSamplingRateKey, pelkAudioParamSamplesPerFrame})
    EXPECT_EQ(d->number_for(key)->type(), platform::number::kind::uint32) << key;
  auto f0 = r.source->get_audio_frame();
  auto f1 = r.source->get_audio_frame();
  auto f2 = r.source->get_audio_frame();
  // Only the first frame of a format carries its dictionary; a repeat of the same format carries
  // none.
  EXPECT_EQ(f1->audioFormat(), nullptr);
  EXPECT_EQ(f2->audioFormat(), r.delegate->audio_formats[1]);
  r.delegate->audio_formats.clear();
  // As with video, the first dictionary is freed once the mono one replaces it and the delegate's
  // copies are gone.
  EXPECT_EQ(f0->audioFormat(), nullptr);  // replaced by the mono one
  EXPECT_NE(f2->audioFormat(), nullptr);
}

TEST(AudioFrames, BoundedQueueDropsTheOldestAndCountsIt) {
  // 48000 / 1024 is 46.875 frames a second; twice that is 93.75, rounded down and plus one gives
  // 94.
  EXPECT_EQ(media_source_frames::audio_queue_limit(aac()), 94);  // 46.875 frames/s
  AudioConfig opus = aac();
  opus.codec = 5;
  opus.samples_per_frame = 0;
  // With no samples per frame and no frame duration, the default bound applies.
  EXPECT_EQ(media_source_frames::audio_queue_limit(opus), media_source_frames::kDefaultAudioQueueLimit);
  opus.frame_duration = 20;
  // A frame_duration of 20 gives 101, as 50 frames a second would.
  EXPECT_EQ(media_source_frames::audio_queue_limit(opus), 101);

  rig r;
  for (int i = 0; i < 100; ++i) r.source->OnAudioFrame(aac(), unit(i * 300));
  int64_t received, dropped, bytes, queued;
  r.source->get_audio_stats(received, dropped, bytes, queued);
  EXPECT_EQ(received, 100);
  EXPECT_EQ(queued, 94);
  EXPECT_EQ(dropped, 6);
  // 100 units into a bound of 94 drop the six oldest, so the front is the seventh unit: 1800 input
  // ticks, 6 at 90 kHz.
  EXPECT_EQ(r.source->get_audio_frame()->PTS().value, 6);
}

TEST(AudioFrames, AFullQueueHandsOnTheFormatOfWhatItDrops) {
  const drop_case kCases[] = {
      {"at the bound", 94, 0, 94, -1},
      {"one over", 95, 0, 94, -1},
      {"four times over", 4 * 94, 0, 94, -1},
      {"the first format dropped, the second's carrier kept", 10, 94, 94, -1},
      {"both formats' carriers dropped", 10, 200, 94, -1},
      {"part of the first format kept", 100, 5, 94, 89},
      {"a bound of 1", 3, 0, 1, -1},
      {"a bound of 1 across a format change", 3, 3, 1, -1},
  };
  for (const auto& c : kCases) {
    AudioConfig first = aac();
    // 48000 / 131072 is about 0.37 frames a second, which makes the bound 1.
    if (c.limit == 1) first.samples_per_frame = 131072;  // 0.37 frames a second
    ASSERT_EQ(media_source_frames::audio_queue_limit(first), c.limit);
    AudioConfig second = first;
    second.channels = 1;
    check_drops(c, {[&](rig& r, bool in_second, int i) {
                      r.source->OnAudioFrame(in_second ? second : first, unit(i * 300));
                    },
                    [](rig& r, platform::dictionary_ref& format) {
                      auto f = r.source->get_audio_frame();
                      format = f ? f->audioFormat() : nullptr;
                      return f != nullptr;
                    },
                    [](rig& r, int64_t& dropped, int64_t& queued) {
                      int64_t received, bytes;
                      r.source->get_audio_stats(received, dropped, bytes, queued);
                    },
                    [](rig& r) -> const std::vector<platform::dictionary_ref>& { return r.delegate->audio_formats; }});
  }
}

TEST(Delegates, MissingMessagesChangeWhatIsBuiltAndSent) {
  struct Case {
    const char* silent;
    size_t video_dicts_carried;  // of three frames in one format, each taken as it comes
    size_t audio_dicts_carried;
    bool counts_sent;
  };
  // A delegate that does not answer OnVideoSettings: gets no dictionary kept, so one is built for
  // every ready unit; one that does not answer OnAudioSettings: leaves audio frames with no
  // dictionary at all.
  const Case kCases[] = {
      {"", 1, 1, true},
      {"OnVideoSettings:", 3, 1, true},  // rebuilt for every ready unit
      {"OnAudioSettings:", 1, 0, true},  // no dictionary at all
      {"OnStreamParsed:", 1, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.silent);
    rig r;
    // The empty name in the first row leaves the delegate answering everything.
    if (*c.silent) r.delegate->silent.insert(c.silent);
    size_t video = 0, audio = 0;
    for (int i = 0; i < 3; ++i) {
      r.source->OnVideoFrame(h264(), unit(i));
      r.source->OnAudioFrame(aac(), unit(i));
      if (r.source->get_video_frame()->videoFormat()) ++video;
      if (r.source->get_audio_frame()->audioFormat()) ++audio;
    }
    EXPECT_EQ(video, c.video_dicts_carried);
    EXPECT_EQ(audio, c.audio_dicts_carried);
    EXPECT_EQ(r.delegate->video_formats.size(), c.video_dicts_carried == 1 ? 1u : 0u);

    auto fed = std::make_shared<fed_source>(r.delegate);
    // Stream counts come only from parsing a real transport stream file, not from the direct
    // callbacks above.
    fed->feed(ts_test::read_file("h264_aac.ts"), 0);
    EXPECT_EQ(r.delegate->stream_counts.size(), c.counts_sent ? 1u : 0u);
    fed->end_run();
  }
  // A delegate that is gone: frames still flow.
  auto gone = std::make_shared<recording_delegate>();
  auto source = std::make_shared<fed_source>(gone);
  // The source keeps only a weak hold on the delegate, so after this reset the delegate no longer
  // exists.
  gone.reset();
  source->feed(ts_test::read_file("h264_aac.ts"), 0);
  EXPECT_NE(source->get_video_frame(), nullptr);
  source->end_run();
}

TEST(Delegates, AFreshStreamAnnouncesItsFormatsAgain) {
  rig r;
  r.source->OnVideoFrame(h264(), unit(0));
  r.source->OnAudioFrame(aac(), unit(0));
  // Clearing the sent marks makes an unchanged format be announced again.
  r.source->clear_formats_sent();
  r.source->OnVideoFrame(h264(), unit(1));
  r.source->OnAudioFrame(aac(), unit(1));
  EXPECT_EQ(r.delegate->video_formats.size(), 2u);
  EXPECT_EQ(r.delegate->audio_formats.size(), 2u);
}

TEST(FrameHandOut, OnlyWithAConnectionAndDuringARun) {
  rig r;
  r.source->OnVideoFrame(h264(), unit(0));
  r.source->connected = false;
  // Queued frames are held back, not lost, while there is no connection.
  EXPECT_EQ(r.source->get_video_frame(), nullptr);
  r.source->connected = true;
  r.source->end_demuxing();
  EXPECT_EQ(r.source->get_video_frame(), nullptr);
  r.source->begin_demuxing(r.source);
  // Ending a run does not empty the queue; the frame is handed out in the next run.
  EXPECT_NE(r.source->get_video_frame(), nullptr);
  r.source->OnVideoFrame(h264(), unit(1));
  r.source->clear_queues();
  EXPECT_EQ(r.source->get_video_frame(), nullptr);
}

}  // namespace
}  // namespace sdk_test
