// The demuxer over ffmpeg-made samples (references from ffprobe), over hand
// built streams, in every chunking and over damaged input.
#include "core/flow/ts_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/flow/H264Parser.h"
#include "tests/core/flow/ts_test_util.h"
#include "tests/support/test_seed.h"

using namespace ts_test;

namespace {

struct ref_packet {
  long long pts, dts;
  unsigned size;
  bool key;
};

// Video packets of the first video stream: PTS/DTS from the TS probe, sizes
// and key flags from the length-prefixed (MP4) probe, in decoding order.
std::vector<ref_packet> video_reference(const std::string& sample) {
  std::vector<ref_packet> out;
  for (const auto& line : read_lines(sample + ".packets.txt")) {
    const auto f = split(line, ',');
    if (f.size() < 6 || f[0] != "video") continue;
    out.push_back({std::stoll(f[2]), std::stoll(f[3]), 0, f[5].find('K') != std::string::npos});
  }
  const auto avcc = read_lines(sample + ".avcc.txt");
  EXPECT_EQ(avcc.size(), out.size()) << sample;
  for (size_t i = 0; i < out.size() && i < avcc.size(); ++i) {
    const auto f = split(avcc[i], ',');
    out[i].size = static_cast<unsigned>(std::stoul(f[2]));
    EXPECT_EQ(out[i].key, f[3].find('K') != std::string::npos) << sample << " packet " << i;
  }
  return out;
}

std::map<std::string, std::string> video_stream_facts(const std::string& sample) {
  std::map<std::string, std::string> facts;
  for (const auto& line : read_lines(sample + ".streams.txt")) {
    if (line.find("codec_type=video") == std::string::npos) continue;
    for (const auto& kv : split(line, '|')) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) facts[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    break;
  }
  return facts;
}

constexpr long long kWrap90k = 1LL << 33;

long long mod33(long long v) { return ((v % kWrap90k) + kWrap90k) % kWrap90k; }

}  // namespace

// Every video access unit as ffprobe reports it (the last one of a stream is
// never closed by a following PES start, so it is not delivered).
TEST(TsDemuxerSamples, VideoAccessUnitsMatchFfprobe) {
  for (const char* sample : {"h264_aac", "h264_interlaced", "two_audio", "pmt_change", "wrap"}) {
    SCOPED_TRACE(sample);
    const auto ref = video_reference(sample);
    ASSERT_GT(ref.size(), 10u);
    rig r;
    r.feed(read_file(std::string(sample) + ".ts"), 1316);
    const auto& got = r.rec->videos;
    ASSERT_EQ(got.size(), ref.size() - 1);
    long long last_dts = -1;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& f = got[i].frame;
      EXPECT_EQ(f.pts % 300, 0);
      EXPECT_EQ(mod33(f.pts / 300), mod33(ref[i].pts)) << "frame " << i;
      EXPECT_EQ(mod33(f.dts / 300), mod33(ref[i].dts)) << "frame " << i;
      EXPECT_EQ(f.size, ref[i].size) << "frame " << i;
      EXPECT_EQ(f.frame_type == 5, ref[i].key) << "frame " << i;
      EXPECT_GT(f.dts, last_dts) << "frame " << i << ": decoding times run forward, across the wrap too";
      last_dts = f.dts;
      // Length-prefixed NAL units cover the access unit exactly.
      size_t pos = 0;
      const auto& d = got[i].data;
      while (pos + 4 <= d.size()) pos += 4 + ((d[pos] << 24) | (d[pos + 1] << 16) | (d[pos + 2] << 8) | d[pos + 3]);
      EXPECT_EQ(pos, d.size()) << "frame " << i;
    }
  }
}

TEST(TsDemuxerSamples, WrapSampleCrossesThe33BitWrap) {
  rig r;
  r.feed(read_file("wrap.ts"));
  ASSERT_FALSE(r.rec->videos.empty());
  EXPECT_LT(r.rec->videos.front().frame.pts, kWrap90k * 300);
  EXPECT_GT(r.rec->videos.back().frame.pts, kWrap90k * 300);
}

TEST(TsDemuxerSamples, SpsFactsMatchFfprobe) {
  for (const char* sample : {"h264_aac", "h264_interlaced", "two_audio"}) {
    SCOPED_TRACE(sample);
    const auto facts = video_stream_facts(sample);
    rig r;
    r.feed(read_file(std::string(sample) + ".ts"));
    ASSERT_FALSE(r.rec->videos.empty());
    const auto& c = r.rec->videos.back().config;
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.codec, 1);
    EXPECT_EQ(c.stream_type, 27);
    EXPECT_EQ(std::to_string(c.width), facts.at("width"));
    EXPECT_EQ(std::to_string(c.height), facts.at("height"));
    EXPECT_EQ(std::to_string(c.sar_width) + ":" + std::to_string(c.sar_height), facts.at("sample_aspect_ratio"));
    EXPECT_EQ(c.interlaced, facts.at("field_order") != "progressive");
    EXPECT_EQ(c.profile_idc, 100);  // High
    EXPECT_EQ(std::to_string(c.level_idc), facts.at("level"));
    const auto rate = split(facts.at("r_frame_rate"), '/');
    EXPECT_NEAR(c.fps, std::stod(rate[0]) / std::stod(rate[1]), 1e-3);
    EXPECT_NEAR(c.frame_duration, 1000.0 / c.fps, 1e-3);
    // The parameter sets are NAL units: SPS then PPS headers.
    ASSERT_FALSE(c.sps.empty());
    ASSERT_FALSE(c.pps.empty());
    EXPECT_EQ(c.sps[0] & 0x1F, 7);
    EXPECT_EQ(c.pps[0] & 0x1F, 8);
    EXPECT_EQ(c.base_time, r.rec->videos.front().frame.dts);
  }
}

TEST(TsDemuxerChunking, SameCallbacksForEveryChunking) {
  for (const char* sample : {"h264_aac", "pmt_change", "two_audio"}) {
    SCOPED_TRACE(sample);
    const bytes data = read_file(std::string(sample) + ".ts");
    rig whole;
    whole.feed(data);
    ASSERT_GT(whole.rec->trace.size(), 20u);
    for (size_t chunk : {1, 17, 188, 1316}) {
      rig r;
      r.feed(data, chunk);
      EXPECT_EQ(r.rec->trace, whole.rec->trace) << "chunk " << chunk;
    }
  }
}

TEST(TsDemuxerPmt, ChangesAreReportedAsNewReplacedRemoved) {
  rig r;
  r.feed(read_file("pmt_change.ts"), 1316);
  const std::vector<std::string> expected_changes = {
      "changed [256 257 258 ] [] [] [] []",
      "changed [259 ] [257 ] [258 ] [] []",
  };
  EXPECT_EQ(r.rec->changes, expected_changes);
  const auto& t = r.rec->trace;
  EXPECT_EQ(std::count(t.begin(), t.end(), "pmt completed 1 2"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "replaced 257"), 1);
  // Only the selected audio stream (lowest PID) is fed: 257 before and after.
  std::set<int> fed;
  for (const auto& a : r.rec->audios) fed.insert(a.config.pid);
  EXPECT_EQ(fed, std::set<int>{257});
  EXPECT_EQ(r.demuxer->selected_audio_pid(), 257);
  // Part B's stream on 257 is MPEG audio (3), the earlier one AAC (15).
  EXPECT_EQ(r.rec->audios.front().config.codec_detail, 15);
  EXPECT_EQ(r.rec->audios.back().config.codec_detail, 3);
  // Labels are collected only while none have been reported, so the change
  // brings none.
  ASSERT_EQ(r.demuxer->labels.size(), 1u);
  EXPECT_EQ(r.demuxer->labels[0], (std::map<int, std::string>{{257, "Audio #1"}, {258, "Audio #2"}}));
}

TEST(TsDemuxerPmt, AudioTracksLabelledByLanguage) {
  rig r(true, true);
  r.feed(read_file("two_audio.ts"));
  ASSERT_EQ(r.demuxer->labels.size(), 1u);
  EXPECT_EQ(r.demuxer->labels[0], (std::map<int, std::string>{{257, "English"}, {258, "French"}}));
  std::set<int> fed;
  for (const auto& a : r.rec->audios) fed.insert(a.config.pid);
  EXPECT_EQ(fed, (std::set<int>{257, 258})) << "feed all audio";
}

TEST(TsDemuxerPmt, StockFactoryParsesVideoAndAudio) {
  // The stock factory gives both elementary streams of the sample a parser.
  rig r(false);
  r.feed(read_file("h264_aac.ts"));
  EXPECT_EQ(r.rec->changes, std::vector<std::string>{"changed [256 257 ] [] [] [] []"});
  EXPECT_FALSE(r.rec->audios.empty());
  EXPECT_FALSE(r.rec->videos.empty());
}

namespace {

// PAT + PMT + the given packets on a hand-built stream.
bytes program(const std::vector<es_entry>& entries) {
  bytes ts;
  uint8_t cc_pat = 0, cc_pmt = 0;
  append(ts, packetize(0, pat_section(0x1000), cc_pat, true));
  append(ts, packetize(0x1000, pmt_section(entries), cc_pmt, true));
  return ts;
}

}  // namespace

TEST(TsDemuxerPmt, MultiPacketSectionNeedsItsCrc) {
  // A 300-byte section: one stream with a long private descriptor.
  bytes descriptor = {0x80, 250};
  descriptor.resize(252, 0x55);
  const bytes section = pmt_section({{27, 0x100, descriptor}});
  ASSERT_GT(section.size(), 188u);
  for (bool damaged : {false, true}) {
    bytes s = section;
    if (damaged) s[40] ^= 1;
    bytes ts;
    uint8_t cc_pat = 0, cc_pmt = 0;
    append(ts, packetize(0, pat_section(0x1000), cc_pat, true));
    const auto packets = packetize(0x1000, s, cc_pmt, true);
    ASSERT_EQ(packets.size(), 2u);
    append(ts, packets);
    rig r;
    r.feed(ts);
    EXPECT_EQ(r.rec->changes.size(), damaged ? 0u : 1u) << "damaged " << damaged;
  }
}

TEST(TsDemuxerPmt, OtherStreamsGetPassThroughParsers) {
  const bytes id3 = {0x26, 0x0D, 0xFF, 0xFF, 'I', 'D', '3', ' ', 0xFF, 'I', 'D', '3', ' ', 0x00, 0x0F};
  rig r;
  r.feed(program({{27, 0x100, {}}, {134, 0x101, {}}, {21, 0x102, id3}, {21, 0x103, {}}, {6, 0x104, {}}, {5, 0x105, {}}}));
  const std::vector<std::string> expected = {"unknown 257", "unknown 258", "unknown 259", "unknown 260"};
  std::vector<std::string> unknown;
  for (const auto& t : r.rec->trace)
    if (t.rfind("unknown", 0) == 0) unknown.push_back(t);
  EXPECT_EQ(unknown, expected);
  EXPECT_EQ(r.rec->changes, std::vector<std::string>{"changed [256 ] [] [] [257 258 259 260 ] []"});
}

TEST(TsDemuxerScte35, SpliceInsertReported) {
  // SCTE 35 splice_insert sample section (its CRC_32 checks).
  const bytes section = {0xfc, 0x30, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xf0, 0x14,
                         0x05, 0x48, 0x00, 0x00, 0x8f, 0x7f, 0xef, 0xfe, 0x73, 0x69, 0xc0, 0x2e, 0xfe,
                         0x00, 0x52, 0xcc, 0xf5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x08, 0x43,
                         0x55, 0x45, 0x49, 0x00, 0x00, 0x01, 0x35, 0x62, 0xdb, 0xa3, 0x0a};
  ASSERT_EQ(calc_crc32(section.data(), static_cast<int>(section.size())), 0u);
  bytes ts = program({{27, 0x100, {}}, {0x86, 0x1F0, {}}});
  uint8_t cc = 0;
  append(ts, packetize(0x1F0, section, cc, true));
  append(ts, packetize(0x1F0, section, cc, true));
  rig r;
  r.feed(ts, 17);
  ASSERT_EQ(r.rec->scte35.size(), 2u);
  const SCTE35_DATA& e = r.rec->scte35[0];
  EXPECT_EQ(e.event_id, 0x4800008Fu);
  EXPECT_TRUE(e.out_of_network);
  EXPECT_EQ(e.pts, 0x07369C02ELL);
  EXPECT_EQ(e.duration, 0x0052CCF5u);
  EXPECT_EQ(e.program_id, 0);
}

namespace {

// The positions of the packets of one PID in a stream.
std::vector<size_t> packets_of(const bytes& ts, int pid, bool unit_start) {
  std::vector<size_t> out;
  for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
    const uint8_t* p = &ts[pos];
    if ((((p[1] & 0x1F) << 8) | p[2]) == pid && ((p[1] & 0x40) != 0) == unit_start && (p[3] & 0x10)) out.push_back(pos);
  }
  return out;
}

}  // namespace

TEST(TsDemuxerContinuity, LostPacketDropsItsFrameDuplicateDoesNot) {
  const bytes data = read_file("h264_aac.ts");
  rig clean;
  clean.feed(data);
  // A continuation packet followed by another one: its loss is seen inside
  // the access unit. (A loss just before a PES start leaves the frame short
  // but delivered.)
  const auto cont = packets_of(data, 0x100, false);
  ASSERT_GT(cont.size(), 50u);
  size_t victim = 0;
  for (size_t i = cont.size() / 2; i + 1 < cont.size() && !victim; ++i) {
    size_t next = cont[i] + 188;
    while (next < data.size() && (((data[next + 1] & 0x1F) << 8) | data[next + 2]) != 0x100) next += 188;
    if (next == cont[i + 1]) victim = cont[i];
  }
  ASSERT_NE(victim, 0u);

  bytes lost = data;
  lost.erase(lost.begin() + static_cast<long>(victim), lost.begin() + static_cast<long>(victim + 188));
  bytes twice = data;
  twice.insert(twice.begin() + static_cast<long>(victim), data.begin() + static_cast<long>(victim),
               data.begin() + static_cast<long>(victim + 188));
  // Three copies: the third is a continuity error.
  bytes thrice = twice;
  thrice.insert(thrice.begin() + static_cast<long>(victim), data.begin() + static_cast<long>(victim),
                data.begin() + static_cast<long>(victim + 188));
  // One packet per chunk, and the packet among its neighbours in one chunk
  // (where the run of the PID's packets is taken the short way).
  for (size_t chunk : {size_t{188}, size_t{1316}, data.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    rig r1;
    r1.feed(lost, chunk);
    EXPECT_EQ(r1.rec->videos.size(), clean.rec->videos.size() - 1);
    rig r2;
    r2.feed(twice, chunk);
    EXPECT_EQ(r2.rec->trace, clean.rec->trace);
    rig r3;
    r3.feed(thrice, chunk);
    EXPECT_EQ(r3.rec->videos.size(), clean.rec->videos.size() - 1);
  }
}

TEST(TsDemuxerIntake, ResyncAndDiscontinuity) {
  const bytes data = read_file("h264_aac.ts");
  rig clean;
  clean.feed(data, 188);
  // Garbage in front of the first packet is skipped.
  bytes junk = {0x00, 0x13, 0x99};
  junk.insert(junk.end(), data.begin(), data.end());
  rig r;
  r.feed(junk);
  EXPECT_EQ(r.rec->trace, clean.rec->trace);
  // A chunk marked discontinuous drops what was held and resets the parsers.
  rig d;
  d.demuxer->demux(make_chunk(data.data(), 188 * 60 + 100));
  const size_t before = d.rec->videos.size();
  const size_t resume = 188 * 61 + 188 * 80;
  d.demuxer->demux(make_chunk(data.data() + 188 * 61, 188 * 80, true));
  EXPECT_EQ(d.rec->videos.size(), before);
  d.demuxer->demux(make_chunk(data.data() + resume, data.size() - resume));
  EXPECT_GT(d.rec->videos.size(), before + 5);
}

TEST(TsDemuxerDamage, DamagedInputIsSurvived) {
  const uint64_t seed = pelk_test::test_seed("TsDemuxerDamage");
  std::mt19937_64 rng(seed);
  const bytes data = read_file("h264_aac.ts");
  for (int round = 0; round < 40; ++round) {
    bytes d = data;
    const int edits = 1 + static_cast<int>(rng() % 200);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % d.size();
      switch (rng() % 5) {
        case 0:  // flip a byte
          d[at] ^= static_cast<uint8_t>(1 + rng() % 255);
          break;
        case 1:  // cut a packet short
          d.erase(d.begin() + static_cast<long>(at),
                  d.begin() + static_cast<long>(std::min(d.size(), at + 1 + rng() % 187)));
          break;
        case 2:  // maximal lengths where the headers keep theirs
          d[at] = 0xFF;
          break;
        case 3:  // a transport error
          if (d[at] == 0x47 && at + 1 < d.size()) d[at + 1] |= 0x80;
          break;
        default:  // zeros
          d[at] = 0;
          break;
      }
      if (d.empty()) d.push_back(0x47);
    }
    rig r(true, round % 2 == 0);
    r.feed(d, 1 + rng() % 2000);
  }
  SUCCEED();
}

namespace {

// An audio program (PID 0x101, AAC type, the test parser: one frame per PES)
// whose PES payloads are distinct byte patterns of the given sizes, kept
// packet by packet so that a case can lose or repeat some.
struct audio_program {
  explicit audio_program(const std::vector<size_t>& sizes) {
    head = program({{15, 0x101, {}}});
    uint8_t cc = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      bytes payload(sizes[i]);
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(k * 7 + i * 31 + k / 251);
      payloads.push_back(payload);
      pes.push_back(packetize(0x101, pes_packet(0xC0, 900000 + 1800 * static_cast<long long>(i), -1, payload), cc));
    }
    // One more PES start hands on the last payload.
    closing = packetize(0x101, pes_packet(0xC0, 990000, -1, bytes(10, 0x55)), cc);
  }
  bytes stream() const {
    bytes ts = head;
    for (const auto& p : pes) append(ts, p);
    append(ts, closing);
    return ts;
  }
  bytes head;
  std::vector<std::vector<bytes>> pes;
  std::vector<bytes> closing;
  std::vector<bytes> payloads;
};

}  // namespace

// A repeated counter is a duplicate only when the packet repeats the previous
// one (its PCR may differ); 15 lost packets repeat the counter with other
// bytes. 16 lost packets look continuous: the declared PES_packet_length
// shows them. A damaged PES is never handed on.
TEST(TsDemuxerContinuity, LossesTheCounterCannotShowDropTheirPes) {
  struct loss_case {
    const char* name;
    std::function<void(audio_program&)> edit;
    std::vector<size_t> delivered;  // PES indexes
  };
  auto erase = [](std::vector<bytes>& v, size_t from, size_t n) {
    v.erase(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
  };
  const loss_case kCases[] = {
      {"clean", [](audio_program&) {}, {0, 1, 2}},
      {"duplicate",
       [](audio_program& a) { a.pes[1].insert(a.pes[1].begin() + 3, a.pes[1][3]); },
       {0, 1, 2}},
      {"duplicate with another PCR",
       [](audio_program& a) {
         bytes& last = a.pes[1].back();  // padded: its adaptation field has room for a PCR
         ASSERT_GE(last[4], 7);
         last[5] = 0x10;
         bytes copy = last;
         copy[9] ^= 0x5A;
         a.pes[1].push_back(copy);
       },
       {0, 1, 2}},
      {"repeated counter, other bytes (15 lost)", [&](audio_program& a) { erase(a.pes[1], 2, 15); }, {0, 2}},
      {"16 lost inside a PES", [&](audio_program& a) { erase(a.pes[1], 2, 16); }, {0, 2}},
      {"16 lost across a PES start",
       [&](audio_program& a) {
         erase(a.pes[0], a.pes[0].size() - 4, 4);
         erase(a.pes[1], 0, 12);
       },
       {2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    audio_program a({10 * 184 - 14, 20 * 184 - 44, 3000});
    c.edit(a);
    for (size_t chunk : {188, 1316}) {
      rig r;
      r.feed(a.stream(), chunk);
      ASSERT_EQ(r.rec->audios.size(), c.delivered.size()) << "chunk " << chunk;
      for (size_t i = 0; i < c.delivered.size(); ++i)
        EXPECT_EQ(r.rec->audios[i].data, a.payloads[c.delivered[i]]) << "frame " << i << " chunk " << chunk;
    }
  }
}

// Times are unwrapped against the previous time, so they run forward across
// any number of 33-bit wraps (here a PES every five minutes, a wrap every
// 26.5 hours).
TEST(TsDemuxerTimes, TimesRunForwardAcrossManyWraps) {
  constexpr long long kStep = 5 * 60 * 90000LL;
  // The fourth PES has its PTS just after a wrap and its DTS just before.
  constexpr long long kStart = (1000 + kWrap90k - 3 * kStep) % kWrap90k;
  bytes ts = program({{15, 0x101, {}}});
  uint8_t cc = 0;
  constexpr int kPes = static_cast<int>(4 * kWrap90k / kStep) + 4;  // more than four wraps
  for (int i = 0; i < kPes; ++i) {
    const long long pts = kStart + i * kStep;
    append(ts, packetize(0x101, pes_packet(0xC0, mod33(pts), mod33(pts - 3000), bytes(100, 0x11)), cc));
  }
  rig r;
  r.feed(ts, 1316);
  ASSERT_EQ(r.rec->audios.size(), static_cast<size_t>(kPes - 1));
  for (int i = 0; i + 1 < kPes; ++i) {
    const long long pts = kStart + i * kStep;
    EXPECT_EQ(r.rec->audios[i].frame.pts, pts * 300) << "PES " << i;
    EXPECT_EQ(r.rec->audios[i].config.last_dts, (pts - 3000) * 300) << "PES " << i;
  }
}

// A PID whose stream type changes gets a parser of the new type, whichever
// map held the old one.
TEST(TsDemuxerPmt, ChangedStreamTypeReplacesTheParser) {
  const bytes sample = read_file("h264_aac.ts");
  rig clean;
  clean.feed(sample);
  ASSERT_GT(clean.rec->videos.size(), 10u);

  // Private data (6) first, then the sample's own PMT with H.264 on 0x100.
  bytes private_first = program({{6, 0x100, {}}, {15, 0x101, {}}});
  private_first.insert(private_first.end(), sample.begin(), sample.end());
  rig to_video;
  to_video.feed(private_first, 1316);
  EXPECT_EQ(to_video.rec->changes.at(1), "changed [256 ] [] [] [] [256 ]");
  EXPECT_EQ(to_video.rec->videos.size(), clean.rec->videos.size());

  // H.264 first, then every later PMT says private data: the video parser goes.
  bytes to_private = sample;
  const bytes pmt = program({{6, 0x100, {}}, {15, 0x101, {}}});
  size_t replaced = 0;
  for (size_t pos = to_private.size() / 2; pos + 188 <= to_private.size(); pos += 188) {
    uint8_t* p = &to_private[pos];
    if ((((p[1] & 0x1F) << 8) | p[2]) != 0x1000) continue;
    std::copy(pmt.begin() + 188, pmt.begin() + 376, p);
    ++replaced;
  }
  ASSERT_GT(replaced, 0u);
  rig to_other;
  to_other.feed(to_private, 1316);
  ASSERT_EQ(to_other.rec->changes.size(), 2u);
  EXPECT_EQ(to_other.rec->changes[1], "changed [] [] [256 ] [256 ] []");
  EXPECT_LT(to_other.rec->videos.size(), clean.rec->videos.size());
  EXPECT_GT(to_other.rec->videos.size(), 0u);
}

// One time line for the whole program: audio and video that interleave near
// a wrap stay together, also when the session starts between them; a jump of
// the source's clock (a restart) is no wrap, backward or forward.
TEST(TsDemuxerTimes, StreamsShareOneTimeLineAndJumpsAreNoWraps) {
  constexpr long long kTop = kWrap90k;
  struct pes_time {
    int pid;
    long long pts;   // as carried (33 bits)
    long long want;  // unwrapped
  };
  struct times_case {
    const char* name;
    std::vector<pes_time> pes;
  };
  const times_case kCases[] = {
      {"interleaved across a wrap",
       {{0x101, kTop - 3000, kTop - 3000},
        {0x102, kTop - 1000, kTop - 1000},
        {0x101, 600, kTop + 600},
        {0x102, kTop - 200, kTop - 200},
        {0x101, 2400, kTop + 2400},
        {0x102, 1800, kTop + 1800}}},
      {"session starts just after a wrap, the other stream just before it",
       {{0x101, 1000, 1000}, {0x102, kTop - 4000, kTop - 4000}, {0x101, 2800, 2800}, {0x102, 500, 500},
        {0x101, 4600, 4600}}},
      {"restart: a backward jump",
       {{0x101, 5000000000LL, 5000000000LL},
        {0x101, 5000001800LL, 5000001800LL},
        {0x101, 900000, 900000},
        {0x101, 901800, 901800}}},
      {"a forward jump after a wrap",
       {{0x101, kTop - 1800, kTop - 1800},
        {0x101, 1800, kTop + 1800},
        {0x101, 6000000000LL, kTop + 6000000000LL},
        {0x101, 6000001800LL, kTop + 6000001800LL}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bytes ts = program({{15, 0x101, {}}, {15, 0x102, {}}});
    std::map<int, uint8_t> cc;
    std::map<int, std::vector<long long>> want;
    for (const auto& p : c.pes) {
      append(ts, packetize(p.pid, pes_packet(0xC0, p.pts, -1, bytes(100, 0x11)), cc[p.pid]));
      want[p.pid].push_back(p.want * 300);
    }
    for (const auto& w : want)  // one more PES start on each PID hands on the last frame
      append(ts, packetize(w.first, pes_packet(0xC0, c.pes.back().pts, -1, bytes(10, 0x22)), cc[w.first]));
    rig r(true, true);
    r.feed(ts, 1316);
    std::map<int, std::vector<long long>> got;
    for (const auto& a : r.rec->audios) got[a.config.pid].push_back(a.frame.pts);
    EXPECT_EQ(got, want);
  }
}

namespace {

// Counts frames and keeps every parser it is told of, for another thread to
// read their counters.
class counting_handler : public ParserHandler, public parsers_notifier {
 public:
  void OnVideoFrame(const PARSER_COMMON::H264Config&, const PARSER_COMMON::AVData& f) override {
    video_bytes += f.size;
  }
  void OnAudioFrame(const PARSER_COMMON::AudioConfig&, const PARSER_COMMON::AVData& f) override {
    audio_bytes += f.size;
  }
  void Reset() override {}
  void on_new_parser(int, std::shared_ptr<Parser> p) override { keep(std::move(p)); }
  void on_unknown_parser(int, std::shared_ptr<Parser> p) override { keep(std::move(p)); }
  void on_pmt_parse_completed(int, int) override {}
  void on_stream_changed(const parser_map&, const parser_map&, const parser_map&, const parser_map&,
                         const parser_map&) override {}
  void on_parser_stopped(int, std::shared_ptr<Parser>) override {}
  void on_parser_replaced(int, std::shared_ptr<Parser> p) override { keep(std::move(p)); }

  void keep(std::shared_ptr<Parser> p) {
    std::lock_guard<std::mutex> lock(mutex);
    parsers.push_back(std::move(p));
    if (parsers.size() > 4) parsers.erase(parsers.begin());  // the oldest go, on this thread or the other
  }
  int64_t frames_counted() {
    std::vector<std::shared_ptr<Parser>> held;
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = parsers;
    }
    int64_t n = 0;
    for (const auto& p : held) n += p->get_input_frames() + p->get_demux_dropped();
    return n;
  }

  std::atomic<uint64_t> video_bytes{0};
  std::atomic<uint64_t> audio_bytes{0};
  std::mutex mutex;
  std::vector<std::shared_ptr<Parser>> parsers;
};

}  // namespace

// Parsers replaced, removed and reset while the stream flows, with another
// thread holding some of them and reading their counters: no parser is used
// after the demuxer let it go (AddressSanitizer), no race (ThreadSanitizer).
TEST(TsDemuxerThreads, ParsersComeAndGoWhileAnotherThreadHoldsThem) {
  const bytes sample = read_file("h264_aac.ts");
  ASSERT_FALSE(sample.empty());
  // The second half of the sample with every PMT saying private data on the
  // video PID: its parser goes, and comes back with the next clean pass.
  bytes to_private = sample;
  const bytes pmt = program({{6, 0x100, {}}, {15, 0x101, {}}});
  for (size_t pos = to_private.size() / 2; pos + 188 <= to_private.size(); pos += 188) {
    uint8_t* p = &to_private[pos];
    if ((((p[1] & 0x1F) << 8) | p[2]) == 0x1000) std::copy(pmt.begin() + 188, pmt.begin() + 376, p);
  }
  auto handler = std::make_shared<counting_handler>();
  std::shared_ptr<ParserHandler> h = handler;
  auto demuxer = std::make_unique<ts_demuxer>(false, std::make_shared<full_ts_demuxer::full_parser_factory>(h), true,
                                              nullptr, nullptr, true, handler, true);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      handler->frames_counted();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 4; ++round) {
    for (const bytes* data : {&sample, static_cast<const bytes*>(&to_private)}) {
      for (size_t pos = 0; pos < data->size(); pos += 1316) {
        const size_t n = std::min<size_t>(1316, data->size() - pos);
        demuxer->demux(make_chunk(data->data() + pos, n, round == 2 && pos == 1316 * 20));
      }
    }
    if (round % 2) demuxer->reset();
  }
  demuxer.reset();
  done = true;
  reader.join();
  handler->parsers.clear();  // they hold the handler
  EXPECT_GT(handler->video_bytes.load(), 0u);
  EXPECT_GT(handler->audio_bytes.load(), 0u);
}
