// The audio elementary-stream parsers: AAC, AC-3/E-AC-3, MPEG audio and
// Opus, against ffmpeg-made transport streams and ffprobe's account of them,
// against the header tables, and over cut and damaged input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/flow/AACParser.h"
#include "core/flow/AC3Parser.h"
#include "core/flow/MP3Parser.h"
#include "core/flow/OpusParser.h"
#include "tests/core/flow/ts_test_util.h"
#include "tests/support/test_seed.h"

namespace {

using namespace ts_test;

constexpr int kPid = 0x100;

// The key=value fields of the one stream line of an ffprobe -show_streams
// reference.
std::map<std::string, std::string> stream_facts(const std::string& name) {
  std::map<std::string, std::string> facts;
  const auto lines = read_lines(name + ".streams.txt");
  if (lines.empty()) return facts;
  for (const auto& field : split(lines[0], '|')) {
    const auto eq = field.find('=');
    if (eq != std::string::npos) facts[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return facts;
}

struct probe_packet {
  long long pts;
  unsigned size;
};

std::vector<probe_packet> probe_packets(const std::string& name) {
  std::vector<probe_packet> out;
  for (const auto& line : read_lines(name + ".packets.txt")) {
    const auto f = split(line, ',');
    out.push_back({std::stoll(f[0]), static_cast<unsigned>(std::stoul(f[2]))});
  }
  return out;
}

// The sample followed by one more PES on the audio PID (the opening bytes of
// the first PES again), so that the parser hands on the last real PES.
bytes with_closing_pes(const bytes& ts, int pid = kPid) {
  int last_cc = 0;
  bytes opening;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = &ts[at];
    if ((((p[1] & 0x1F) << 8) | p[2]) != pid) continue;
    last_cc = p[3] & 0x0F;
    if (opening.empty() && (p[1] & 0x40)) {
      const size_t payload = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
      const size_t es = payload + 9 + p[payload + 8];
      opening.assign(p + es, p + std::min<size_t>(188, es + 16));
    }
  }
  uint8_t cc = static_cast<uint8_t>((last_cc + 1) & 0x0F);
  bytes out = ts;
  append(out, packetize(pid, pes_packet(0xC0, 500000, -1, opening), cc));
  return out;
}

// Feeds the sample through the demuxer with the stock factory.
std::shared_ptr<recorder> run_sample(const bytes& ts, size_t chunk) {
  rig r(false);
  r.feed(ts, chunk);
  return r.rec;
}

struct sample_case {
  const char* name;
  int codec;
  int samples_per_frame;
  int codec_detail;       // AAC: protection_absent; else the PMT stream type
  unsigned header_bytes;  // stripped from each frame ffprobe counts
};

const sample_case kSamples[] = {
    {"aac_stereo", 0, 1024, 1, 7}, {"aac_51", 0, 1024, 1, 7},  {"ac3", 2, 1536, 129, 0},  {"eac3", 2, 1536, 0x87, 0},
    {"mp2_48k", 4, 1152, 3, 0},    {"mp3_44k", 1, 1152, 3, 0}, {"mp3_22k", 1, 576, 4, 0},
};

TEST(AudioParsersSamples, FramesAndConfigAgreeWithFfprobe) {
  for (const auto& c : kSamples) {
    SCOPED_TRACE(c.name);
    const bytes ts = with_closing_pes(read_file(std::string(c.name) + ".ts"));
    ASSERT_GT(ts.size(), 188u * 10);
    const auto probe = probe_packets(c.name);
    const auto facts = stream_facts(c.name);
    const auto rec = run_sample(ts, 0);
    // The closing PES repeats the first frame's opening; its frames are not
    // handed on (nothing follows them).
    ASSERT_EQ(rec->audios.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
      const auto& a = rec->audios[i];
      // Frames after the first of a PES are timed from 27 MHz durations;
      // ffprobe rounds its 90 kHz sums: one tick apart at most.
      EXPECT_NEAR(static_cast<double>(a.frame.pts) / 300, static_cast<double>(probe[i].pts), 1.0) << "frame " << i;
      EXPECT_EQ(a.frame.dts, a.frame.pts);
      EXPECT_EQ(a.frame.size, probe[i].size - c.header_bytes) << "frame " << i;
    }
    const auto& config = rec->audios.back().config;
    EXPECT_EQ(config.codec, c.codec);
    EXPECT_EQ(config.samples_per_frame, c.samples_per_frame);
    EXPECT_EQ(config.codec_detail, c.codec_detail);
    EXPECT_EQ(config.header_length, c.header_bytes);
    EXPECT_EQ(config.pid, kPid);
    EXPECT_TRUE(config.initialised);
    EXPECT_EQ(std::to_string(config.sample_rate), facts.at("sample_rate"));
    EXPECT_EQ(std::to_string(config.channels), facts.at("channels"));
    EXPECT_NEAR(config.frame_duration, c.samples_per_frame * 1000.0 / config.sample_rate, 1e-4);
    EXPECT_GT(config.bit_rate, 0);

    // Any chunking gives the same frames.
    for (size_t chunk : {1u, 17u, 188u, 1316u}) {
      EXPECT_EQ(run_sample(ts, chunk)->trace, rec->trace) << "chunk " << chunk;
    }
  }
}

TEST(AudioParsersSamples, TwoAudioTracksAgreeWithFfprobe) {
  // AAC 48 kHz mono on 0x101, MP2 44.1 kHz mono on 0x102, beside video.
  const bytes ts = with_closing_pes(with_closing_pes(read_file("two_audio.ts"), 0x101), 0x102);
  rig r(false, true);
  r.feed(ts, 1316);
  struct track {
    int pid, stream_index, codec, sample_rate;
    unsigned header_bytes;
  };
  for (const track t : {track{0x101, 1, 0, 48000, 7}, track{0x102, 2, 4, 44100, 0}}) {
    SCOPED_TRACE(t.pid);
    std::vector<probe_packet> probe;
    for (const auto& line : read_lines("two_audio.packets.txt")) {
      const auto f = split(line, ',');
      if (f[0] == "audio" && std::stoi(f[1]) == t.stream_index)
        probe.push_back({std::stoll(f[2]), static_cast<unsigned>(std::stoul(f[4]))});
    }
    std::vector<const recorder::audio*> ours;
    for (const auto& a : r.rec->audios)
      if (a.config.pid == t.pid) ours.push_back(&a);
    ASSERT_EQ(ours.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(ours[i]->frame.pts) / 300, static_cast<double>(probe[i].pts), 1.0) << i;
      EXPECT_EQ(ours[i]->frame.size, probe[i].size - t.header_bytes) << i;
    }
    EXPECT_EQ(ours.back()->config.codec, t.codec);
    EXPECT_EQ(ours.back()->config.sample_rate, t.sample_rate);
    EXPECT_EQ(ours.back()->config.channels, 1);
  }
}

// Opus access units as ffprobe lists them: the sizes behind the control
// headers of each delivered PES payload.
std::vector<unsigned> opus_access_units(const bytes& payload) {
  std::vector<unsigned> sizes;
  size_t at = 0;
  while (at + 2 <= payload.size()) {
    if (payload[at] != 0x7F || (payload[at + 1] & 0xE0) != 0xE0) return {};
    const uint8_t flags = payload[at + 1];
    at += 2;
    unsigned size = 0;
    while (at < payload.size()) {
      const uint8_t b = payload[at++];
      size += b;
      if (b != 0xFF) break;
    }
    if (flags & 0x10) at += 2;  // start trim
    if (flags & 0x08) at += 2;  // end trim
    if (flags & 0x04) at += 1 + (at < payload.size() ? payload[at] : 0);
    at += size;
    sizes.push_back(size);
  }
  if (at != payload.size()) return {};
  return sizes;
}

TEST(AudioParsersSamples, OpusPesIsOneFrameOfItsAccessUnits) {
  const bytes ts = with_closing_pes(read_file("opus.ts"));
  const auto probe = probe_packets("opus");
  const auto facts = stream_facts("opus");
  const auto rec = run_sample(ts, 188);
  ASSERT_FALSE(rec->audios.empty());
  size_t next = 0;
  for (const auto& a : rec->audios) {
    ASSERT_LT(next, probe.size());
    EXPECT_EQ(a.frame.pts, probe[next].pts * 300) << "access unit " << next;
    const auto units = opus_access_units(a.data);
    ASSERT_FALSE(units.empty()) << "access unit " << next;
    for (unsigned size : units) {
      ASSERT_LT(next, probe.size());
      EXPECT_EQ(size, probe[next].size) << "access unit " << next;
      ++next;
    }
  }
  EXPECT_EQ(next, probe.size());
  const auto& config = rec->audios.back().config;
  EXPECT_EQ(config.codec, 5);
  EXPECT_EQ(config.codec_detail, 6);
  EXPECT_EQ(config.samples_per_frame, 0);
  EXPECT_EQ(config.frame_duration, 0.0);
  EXPECT_EQ(std::to_string(config.sample_rate), facts.at("sample_rate"));
  EXPECT_EQ(std::to_string(config.channels), facts.at("channels"));
  EXPECT_EQ(run_sample(ts, 1)->trace, rec->trace);
}

// ---- Header tables, one parser fed one assembled PES payload ----

template <typename P, typename... Args>
struct direct {
  explicit direct(Args... args) {
    rec = std::make_shared<recorder>();
    parser = std::make_shared<P>(rec, args...);
  }
  // The payload in its own heap block of exactly its size, so that a read
  // past it is caught.
  void feed(const bytes& payload, long long pts = 2700000, long long dts = 2700000) {
    std::vector<uint8_t> copy(payload);
    parser->on_frame_ready(copy.empty() ? nullptr : copy.data(), static_cast<unsigned>(copy.size()), pts, dts);
  }
  std::shared_ptr<recorder> rec;
  std::shared_ptr<P> parser;
};

using aac_rig = direct<AACParser, int, int, bool>;
using ac3_rig = direct<AC3Parser, int, int, bool>;
using mp3_rig = direct<MP3Parser, int, int, bool>;
using opus_rig = direct<OpusParser, int, int, bool, int>;

// An ADTS frame of frame_length bytes (header included, no CRC).
bytes adts(unsigned sfi, unsigned frame_length, unsigned channels = 2, unsigned layer = 0, unsigned profile = 1) {
  bytes f(frame_length, 0x21);
  f[0] = 0xFF;
  f[1] = static_cast<uint8_t>(0xF1 | (layer << 1));
  f[2] = static_cast<uint8_t>((profile << 6) | (sfi << 2) | (channels >> 2));
  f[3] = static_cast<uint8_t>(((channels & 3) << 6) | (frame_length >> 11));
  f[4] = static_cast<uint8_t>(frame_length >> 3);
  f[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F);
  f[6] = 0xFC;
  return f;
}

TEST(AudioParsersTables, AdtsHeader) {
  aac_rig r(15, kPid, false);
  r.feed(adts(3, 371));
  ASSERT_EQ(r.rec->audios.size(), 1u);
  const auto& c = r.rec->audios[0].config;
  EXPECT_EQ(c.codec, 0);
  EXPECT_EQ(c.sample_rate, 48000);
  EXPECT_EQ(c.samples_per_frame, 1024);
  EXPECT_NEAR(c.frame_duration, 21.3333333, 1e-6);
  EXPECT_EQ(c.bit_rate, 139125);
  EXPECT_EQ(c.frames_per_second, 46);
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.header_length, 7);
  EXPECT_EQ(c.aac_profile, 1);
  EXPECT_EQ(c.object_type, 2);
  EXPECT_EQ(c.codec_detail, 1);
  EXPECT_EQ(r.rec->audios[0].frame.size, 371u);

  // Object type by profile; rates by index.
  const uint8_t kObject[4] = {1, 2, 5, 0};
  for (unsigned profile = 0; profile < 4; ++profile) {
    aac_rig p(17, kPid, false);
    p.feed(adts(4, 100, 2, 0, profile));
    ASSERT_EQ(p.rec->audios.size(), 1u);
    EXPECT_EQ(p.rec->audios[0].config.object_type, kObject[profile]) << profile;
    EXPECT_EQ(p.rec->audios[0].config.sample_rate, 44100);
  }
  const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (unsigned sfi = 0; sfi < 13; ++sfi) EXPECT_EQ(AACParser::sample_rate_of(sfi), kRates[sfi]) << sfi;
}

TEST(AudioParsersTables, AdtsFramesOfOnePesAndBadHeaders) {
  // Three frames, the second with a CRC (9-byte header): timed p, p + d, p + 2d
  // and, stripped, each starting after its own header.
  bytes pes = adts(3, 100);
  bytes crc = adts(3, 120);
  crc[1] &= 0xFE;  // protection_absent 0
  crc[7] = 0xAB;
  crc[8] = 0xCD;
  crc[9] = 0x77;
  pes.insert(pes.end(), crc.begin(), crc.end());
  const bytes third = adts(3, 90);
  pes.insert(pes.end(), third.begin(), third.end());
  aac_rig r(15, kPid, true);
  r.feed(pes, 900000, -300);
  ASSERT_EQ(r.rec->audios.size(), 3u);
  const unsigned kSizes[3] = {93, 111, 83};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.rec->audios[i].frame.pts, 900000 + i * 576000) << i;
    EXPECT_EQ(r.rec->audios[i].frame.size, kSizes[i]) << i;
  }
  EXPECT_EQ(r.rec->audios[1].data[0], 0x77);
  EXPECT_EQ(r.rec->audios[1].config.header_length, 9);
  EXPECT_EQ(r.rec->audios[1].config.codec_detail, 0);

  // A bad header ends the PES's frames: layer 1, index 13, no sync.
  for (int damage = 0; damage < 3; ++damage) {
    bytes bad = adts(3, 100);
    bytes second = damage == 0 ? adts(3, 100, 2, 1) : damage == 1 ? adts(13, 100) : bytes(100, 0x21);
    bad.insert(bad.end(), second.begin(), second.end());
    bad.insert(bad.end(), third.begin(), third.end());
    aac_rig b(15, kPid, false);
    b.feed(bad);
    EXPECT_EQ(b.rec->audios.size(), 1u) << damage;
  }
  // No PTS: no frames.
  aac_rig n(15, kPid, false);
  n.feed(pes, -1, -1);
  EXPECT_TRUE(n.rec->audios.empty());
}

TEST(AudioParsersTables, AdtsFrameAcrossPesIsDeliveredWhole) {
  // B starts in the first PES and ends in the second, whose first frame
  // header (C) sits inside its first TS payload; the PES are not aligned.
  const bytes a = adts(3, 100), b = adts(3, 200), c = adts(3, 80);
  bytes pes1 = a;
  pes1.insert(pes1.end(), b.begin(), b.begin() + 50);
  bytes pes2(b.begin() + 50, b.end());
  pes2.insert(pes2.end(), c.begin(), c.end());
  // The first TS payload of the second PES holds C's header (184 bytes) or
  // ends before it (100 bytes: B waits as the pending frame).
  for (unsigned first : {184u, 100u}) {
    SCOPED_TRACE(first);
    auto rec = std::make_shared<recorder>();
    AACParser parser(rec, 15, kPid, false);
    const long long p1 = 9000000, p2 = p1 + 2 * 576000;
    parser.packet_ready(pes1.data(), static_cast<unsigned>(pes1.size()), p1, -300, true, 0, 0, false);
    parser.packet_ready(pes2.data(), first, p2, -300, true, 0, 1, false);
    parser.packet_ready(pes2.data() + first, static_cast<unsigned>(pes2.size() - first), -1, -1, false, 0, 2, false);
    parser.packet_ready(c.data(), static_cast<unsigned>(c.size()), p2 + 576000, -300, true, 0, 3, false);
    ASSERT_EQ(rec->audios.size(), 3u);
    EXPECT_EQ(rec->audios[0].data, a);
    EXPECT_EQ(rec->audios[1].data, b);
    EXPECT_EQ(rec->audios[1].frame.pts, p1 + 576000);
    EXPECT_EQ(rec->audios[2].data, c);
    EXPECT_EQ(rec->audios[2].frame.pts, p2);
  }
}

// A loss while a frame waits for its end in the next PES: its whole frames
// are handed on, the one cut short is not, and nothing of it is joined to
// later bytes.
TEST(AudioParsersTables, LossWhileAFrameIsPending) {
  const bytes a = adts(3, 100), b = adts(3, 200), c = adts(3, 80);
  bytes pes1 = a;
  pes1.insert(pes1.end(), b.begin(), b.begin() + 50);
  auto rec = std::make_shared<recorder>();
  AACParser parser(rec, 15, kPid, false);
  parser.packet_ready(pes1.data(), static_cast<unsigned>(pes1.size()), 9000000, -300, true, 0, 0, false);
  parser.packet_ready(b.data() + 50, 100, 9000000 + 2 * 576000, -300, true, 0, 1, false);  // no frame start
  parser.drop_last_frame();  // the demuxer saw packets lost
  ASSERT_EQ(rec->audios.size(), 1u);
  EXPECT_EQ(rec->audios[0].data, a);
  parser.packet_ready(c.data(), static_cast<unsigned>(c.size()), 9000000 + 4 * 576000, -300, true, 0, 3, false);
  parser.packet_ready(a.data(), static_cast<unsigned>(a.size()), 9000000 + 5 * 576000, -300, true, 0, 4, false);
  ASSERT_EQ(rec->audios.size(), 2u);
  EXPECT_EQ(rec->audios[1].data, c);
}

TEST(AudioParsersTables, AdtsFrameStartOnceConfigured) {
  aac_rig r(15, kPid, false);
  const bytes frame = adts(3, 40);
  EXPECT_EQ(r.parser->get_next_start_code_pos(frame.data(), 1), -3);
  EXPECT_EQ(r.parser->get_next_start_code_pos(nullptr, 10), -3);
  bytes junk = {0x00, 0xFF, 0x10, 0xFF, 0xF9};
  junk.insert(junk.end(), frame.begin(), frame.end());
  // Unconfigured: any FF Fx.
  EXPECT_EQ(r.parser->get_next_start_code_pos(junk.data(), static_cast<unsigned>(junk.size())), 3);
  r.feed(frame);
  ASSERT_TRUE(r.parser->config().initialised);
  // Configured: FF F9 00 ... has another rate; the real header counts.
  EXPECT_EQ(r.parser->get_next_start_code_pos(junk.data(), static_cast<unsigned>(junk.size())), 5);
  const bytes other = adts(3, 40, 6);  // other channel configuration
  EXPECT_EQ(r.parser->get_next_start_code_pos(other.data(), static_cast<unsigned>(other.size())), -2);
  // Seven bytes or fewer left: passed over.
  EXPECT_EQ(r.parser->get_next_start_code_pos(frame.data(), 7), -2);
  EXPECT_EQ(r.parser->get_next_start_code_pos(frame.data(), 8), 0);
}

TEST(AudioParsersTables, AdtsChannelConfiguration) {
  // channel_configuration 7 is 7.1: eight channels (ISO/IEC 14496-3 1.6.3.4).
  struct channel_case {
    unsigned configuration;
    int channels;
  };
  const channel_case kCases[] = {{1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 6}, {7, 8}};
  for (const auto& c : kCases) {
    aac_rig r(15, kPid, false);
    const bytes frame = adts(3, 60, c.configuration);
    bytes two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    r.feed(two);
    ASSERT_EQ(r.rec->audios.size(), 2u) << c.configuration;
    EXPECT_EQ(r.rec->audios[1].config.channels, c.channels) << c.configuration;
    // Once configured, a frame of the same configuration is a frame start.
    EXPECT_EQ(r.parser->get_next_start_code_pos(frame.data(), static_cast<unsigned>(frame.size())), 0)
        << c.configuration;
  }
}

// An AC-3 syncframe: fscod, frmsizecod, bsid, acmod, lfeon; size from the
// table (or `size` bytes when given).
bytes ac3_frame(unsigned fscod, unsigned frmsizecod, unsigned bsid, unsigned acmod, unsigned lfeon, size_t size) {
  bytes f(size, 0x00);
  f[0] = 0x0B;
  f[1] = 0x77;
  f[2] = 0x12;  // crc1
  f[3] = 0x34;
  f[4] = static_cast<uint8_t>((fscod << 6) | frmsizecod);
  f[5] = static_cast<uint8_t>((bsid << 3) | 0);  // bsmod 0
  // acmod (3) then its mix levels, then lfeon.
  uint32_t bits = acmod;
  int n = 3;
  if ((acmod & 1) && acmod != 1) bits <<= 2, n += 2;
  if (acmod & 4) bits <<= 2, n += 2;
  if (acmod == 2) bits <<= 2, n += 2;
  bits = (bits << 1) | lfeon;
  ++n;
  f[6] = static_cast<uint8_t>(bits << (8 - n));
  return f;
}

// An E-AC-3 syncframe of frmsiz * 2 + 2 bytes.
bytes eac3_frame(unsigned strmtyp, unsigned frmsiz, unsigned fscod, unsigned numblkscod, unsigned acmod,
                 unsigned lfeon) {
  bytes f(std::max<size_t>(frmsiz * 2 + 2, 8), 0x00);
  f[0] = 0x0B;
  f[1] = 0x77;
  // strmtyp, substreamid 0, frmsiz, fscod, numblkscod, acmod, lfeon, bsid 16
  const uint32_t bits =
      (strmtyp << 30) | (frmsiz << 16) | (fscod << 14) | (numblkscod << 12) | (acmod << 9) | (lfeon << 8) | (16u << 3);
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
  f[6] = 0;
  return f;
}

TEST(AudioParsersTables, Ac3AndEac3Headers) {
  struct ac3_case {
    bytes frame;
    unsigned size;
    int rate, bit_rate, channels, samples;
  };
  const ac3_case kCases[] = {
      {ac3_frame(0, 20, 8, 2, 0, 768), 768, 48000, 192000, 2, 1536},
      {ac3_frame(0, 20, 9, 2, 0, 768), 768, 24000, 96000, 2, 1536},
      {ac3_frame(0, 20, 10, 2, 0, 768), 768, 12000, 48000, 2, 1536},
      {ac3_frame(1, 21, 6, 7, 1, 836), 836, 44100, 192000, 6, 1536},
      {ac3_frame(2, 37, 8, 1, 0, 3840), 3840, 32000, 640000, 1, 1536},
      {ac3_frame(0, 0, 8, 0, 1, 128), 128, 48000, 32000, 3, 1536},
      {eac3_frame(0, 767, 0, 3, 7, 1), 1536, 48000, 384000, 6, 1536},
      {eac3_frame(0, 511, 1, 3, 2, 0), 1024, 44100, 235200, 2, 1536},
      {eac3_frame(0, 127, 0, 0, 1, 0), 256, 48000, 384000, 1, 256},
      {eac3_frame(0, 255, 3, 1, 2, 0), 512, 22050, 0, 2, 1536},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(i++);
    ac3_rig r(129, kPid, false);
    bytes two = c.frame;
    two.insert(two.end(), c.frame.begin(), c.frame.end());
    r.feed(two);
    ASSERT_EQ(r.rec->audios.size(), 2u);
    const auto& a = r.rec->audios[1];
    EXPECT_EQ(a.frame.size, c.size);
    EXPECT_EQ(a.config.sample_rate, c.rate);
    EXPECT_EQ(a.config.bit_rate, c.bit_rate);
    EXPECT_EQ(a.config.channels, c.channels);
    EXPECT_EQ(a.config.samples_per_frame, c.samples);
    EXPECT_NEAR(a.config.frame_duration, c.samples * 1000.0 / c.rate, 1e-9);
    EXPECT_EQ(a.config.codec, 2);
    EXPECT_EQ(a.config.codec_detail, 129);
    EXPECT_EQ(a.frame.pts - r.rec->audios[0].frame.pts, static_cast<long long>(c.samples * 27000000LL / c.rate));
  }
  // Reserved values and cut headers give no frame.
  const bytes kBad[] = {ac3_frame(3, 20, 8, 2, 0, 768), ac3_frame(0, 38, 8, 2, 0, 768),
                        eac3_frame(3, 100, 0, 3, 2, 0), eac3_frame(0, 2, 0, 3, 2, 0),
                        eac3_frame(0, 100, 3, 3, 2, 0), bytes{0x0B, 0x77, 0x12, 0x34, 0x14}};
  for (const auto& b : kBad) {
    ac3_rig r(129, kPid, false);
    r.feed(b);
    EXPECT_TRUE(r.rec->audios.empty());
  }
}

TEST(AudioParsersTables, Ac3BytesBeforeSyncJoinTheFrame) {
  // 0B and 77 alone in front of the sync word are no sync word.
  const bytes frame = ac3_frame(0, 20, 8, 2, 0, 768);
  bytes pes = {0x0B, 0x01, 0x77, 0x0B};
  pes.insert(pes.end(), frame.begin(), frame.end());
  pes.insert(pes.end(), frame.begin(), frame.end());
  ac3_rig r(6, kPid, false);
  r.feed(pes);
  ASSERT_EQ(r.rec->audios.size(), 2u);
  EXPECT_EQ(r.rec->audios[0].frame.size, 772u);
  EXPECT_EQ(r.rec->audios[0].data[4], 0x0B);
  EXPECT_EQ(r.rec->audios[1].frame.size, 768u);
  EXPECT_EQ(r.rec->audios[1].config.codec_detail, 6);
  EXPECT_EQ(r.parser->get_next_start_code_pos(pes.data(), static_cast<unsigned>(pes.size())), 4);
  EXPECT_EQ(r.parser->get_next_start_code_pos(pes.data(), 6), -2);
  EXPECT_EQ(r.parser->get_next_start_code_pos(pes.data(), 1), -3);
}

// A frame whose header length runs past the assembled payload was cut short
// (lost packets the continuity counter could not show): it is not handed on.
TEST(AudioParsersTables, FrameRunningPastThePayloadIsDropped) {
  const bytes a = adts(3, 100), b = adts(3, 200);
  bytes aac = a;
  aac.insert(aac.end(), b.begin(), b.begin() + 150);
  aac_rig r(15, kPid, false);
  r.feed(aac);
  ASSERT_EQ(r.rec->audios.size(), 1u);
  EXPECT_EQ(r.rec->audios[0].data, a);

  const bytes f = ac3_frame(0, 20, 8, 2, 0, 768);
  bytes ac3 = f;
  ac3.insert(ac3.end(), f.begin(), f.begin() + 500);
  ac3_rig c(129, kPid, false);
  c.feed(ac3);
  ASSERT_EQ(c.rec->audios.size(), 1u);
  EXPECT_EQ(c.rec->audios[0].data, f);
}

// An MPEG audio frame header; the frame is `size` bytes.
bytes mpa_frame(unsigned id, unsigned layer, unsigned bitrate_index, unsigned sampling_frequency, unsigned padding,
                unsigned mode, size_t size, bool crc = false) {
  bytes f(size, 0x55);
  f[0] = 0xFF;
  f[1] = static_cast<uint8_t>(0xF0 | (id << 3) | (layer << 1) | (crc ? 0 : 1));
  f[2] = static_cast<uint8_t>((bitrate_index << 4) | (sampling_frequency << 2) | (padding << 1));
  f[3] = static_cast<uint8_t>(mode << 6);
  return f;
}

TEST(AudioParsersTables, MpegAudioHeaders) {
  struct mpa_case {
    unsigned id, layer, bitrate_index, sampling_frequency, padding, mode;
    unsigned size;
    int codec, rate, bit_rate, channels, samples;
  };
  const mpa_case kCases[] = {
      {1, 2, 12, 1, 0, 0, 768, 4, 48000, 256000, 2, 1152},  // layer II 48 kHz
      {1, 1, 5, 0, 0, 1, 208, 1, 44100, 64000, 2, 1152},    // layer III 44.1 kHz
      {1, 1, 5, 0, 1, 1, 209, 1, 44100, 64000, 2, 1152},    // ... padded
      {1, 1, 14, 2, 0, 3, 1440, 1, 32000, 320000, 1, 1152},
      {0, 1, 4, 0, 0, 3, 104, 1, 22050, 32000, 1, 576},  // layer III, lower sampling frequency
      {0, 1, 8, 1, 1, 0, 193, 1, 24000, 64000, 2, 576},
      {0, 2, 8, 2, 0, 0, 576, 4, 16000, 64000, 2, 1152},  // layer II, lower sampling frequency
      {1, 3, 1, 0, 0, 0, 32, 3, 44100, 32000, 2, 384},    // layer I
      {1, 3, 14, 1, 1, 3, 452, 3, 48000, 448000, 1, 384},
      {0, 3, 14, 1, 0, 0, 512, 3, 24000, 256000, 2, 384},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(MP3Parser::frame_bytes(c.id, c.layer, c.bitrate_index, c.sampling_frequency, c.padding), c.size);
    mp3_rig r(3, kPid, false);
    const bytes frame = mpa_frame(c.id, c.layer, c.bitrate_index, c.sampling_frequency, c.padding, c.mode, c.size);
    bytes pes = frame;
    pes.insert(pes.end(), frame.begin(), frame.end());
    pes.insert(pes.end(), frame.begin(), frame.end());
    r.feed(pes, 0);
    ASSERT_EQ(r.rec->audios.size(), 3u);
    const auto& a = r.rec->audios[2];
    EXPECT_EQ(a.frame.size, c.size);
    EXPECT_EQ(a.config.codec, c.codec);
    EXPECT_EQ(a.config.sample_rate, c.rate);
    EXPECT_EQ(a.config.bit_rate, c.bit_rate);
    EXPECT_EQ(a.config.channels, c.channels);
    EXPECT_EQ(a.config.samples_per_frame, c.samples);
    EXPECT_EQ(a.config.object_type, c.id);
    EXPECT_EQ(a.config.sample_rate_index, c.sampling_frequency);
    EXPECT_EQ(a.config.codec_detail, 3);
    // Each frame timed by its own duration (27 MHz, truncated).
    const long long step = static_cast<long long>(static_cast<float>(c.samples * 1000) / c.rate * 27000.0);
    EXPECT_EQ(a.frame.pts, 2 * step);
    EXPECT_NEAR(static_cast<double>(step), c.samples * 27e6 / c.rate, 1.0);
  }
  // Free format: the frame runs to the next frame start.
  bytes free_format = mpa_frame(1, 1, 0, 1, 0, 0, 300);
  const bytes next = mpa_frame(1, 1, 0, 1, 0, 0, 200);
  free_format.insert(free_format.end(), next.begin(), next.end());
  mp3_rig f(3, kPid, false);
  f.feed(free_format);
  ASSERT_EQ(f.rec->audios.size(), 2u);
  EXPECT_EQ(f.rec->audios[0].frame.size, 300u);
  EXPECT_EQ(f.rec->audios[1].frame.size, 200u);
  EXPECT_EQ(f.rec->audios[1].config.bit_rate, 0);
}

TEST(AudioParsersTables, MpegAudioPaddingChangesFramesComeOneAtATime) {
  // 64 kbit/s at 44.1 kHz: 208 and 209 byte frames alternate.
  bytes pes;
  for (unsigned padding : {0u, 1u, 1u, 0u, 1u}) {
    const bytes f = mpa_frame(1, 1, 5, 0, padding, 1, 208 + padding);
    pes.insert(pes.end(), f.begin(), f.end());
  }
  mp3_rig r(3, kPid, false);
  r.feed(pes, 27000);
  ASSERT_EQ(r.rec->audios.size(), 5u);
  const unsigned kSizes[5] = {208, 209, 209, 208, 209};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.rec->audios[i].frame.size, kSizes[i]) << i;
    EXPECT_EQ(r.rec->audios[i].frame.pts, 27000 + i * 705306LL) << i;
  }
  // A frame start of another padding or bit rate counts; one of another
  // sampling frequency does not.
  const bytes padded = mpa_frame(1, 1, 9, 0, 1, 1, 16);
  EXPECT_EQ(r.parser->get_next_start_code_pos(padded.data(), 16), 0);
  const bytes other = mpa_frame(1, 1, 5, 1, 0, 1, 16);
  EXPECT_EQ(r.parser->get_next_start_code_pos(other.data(), 16), -2);
  EXPECT_EQ(r.parser->get_next_start_code_pos(padded.data(), 6), -2);  // fewer than 7 bytes left
}

TEST(AudioParsersTables, MpegAudioPrefixAndLayerOne) {
  // FF FF in front of a header is a prefix, stripped with the strip flag.
  const bytes frame = mpa_frame(1, 2, 12, 1, 0, 0, 768);
  bytes pes = {0xFF, 0xFF};
  pes.insert(pes.end(), frame.begin(), frame.end());
  mp3_rig r(4, kPid, true);
  r.feed(pes);
  ASSERT_EQ(r.rec->audios.size(), 1u);
  EXPECT_EQ(r.rec->audios[0].config.header_length, 2);
  EXPECT_EQ(r.rec->audios[0].frame.size, 768u);
  EXPECT_EQ(r.rec->audios[0].data[0], 0xFF);
  EXPECT_EQ(r.rec->audios[0].data[1], frame[1]);
  // A layer I header without CRC starts FF FF itself.
  const bytes layer1 = mpa_frame(1, 3, 3, 0, 0, 0, 104);
  ASSERT_EQ(layer1[1], 0xFF);
  bytes two = layer1;
  two.insert(two.end(), layer1.begin(), layer1.end());
  mp3_rig l(3, kPid, true);
  l.feed(two);
  ASSERT_EQ(l.rec->audios.size(), 2u);
  EXPECT_EQ(l.rec->audios[0].config.header_length, 0);
  EXPECT_EQ(l.rec->audios[1].frame.size, 104u);
  EXPECT_EQ(l.rec->audios[1].config.codec, 3);
}

TEST(AudioParsersTables, OpusControlHeadersAndChannels) {
  // Two access units (one with both trims and an extension): one frame.
  bytes pes = {0x7F, 0xE0, 3, 1, 2, 3};
  const bytes second = {0x7F, 0xFC, 0xFF, 1, 0xE0, 0x10, 0xE0, 0x20, 2, 0xAA, 0xBB};
  pes.insert(pes.end(), second.begin(), second.end());
  pes.resize(pes.size() + 256, 0x42);
  opus_rig r(6, kPid, true, 2);
  r.feed(pes);
  ASSERT_EQ(r.rec->audios.size(), 1u);
  EXPECT_EQ(r.rec->audios[0].data, pes);
  const auto& c = r.rec->audios[0].config;
  EXPECT_EQ(c.codec, 5);
  EXPECT_EQ(c.sample_rate, 48000);
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.header_length, 0);
  EXPECT_EQ(c.codec_detail, 6);

  // Channel configuration codes as the factory hands them (signed bytes).
  struct code_case {
    int code, channels;
  };
  const code_case kCodes[] = {{0, 2},
                              {1, 1},
                              {2, 2},
                              {6, 6},
                              {8, 8},
                              {static_cast<int8_t>(0x80), 2},
                              {static_cast<int8_t>(0x81), 1},
                              {static_cast<int8_t>(0x88), 8},
                              {static_cast<int8_t>(0x89), 2},
                              {static_cast<int8_t>(0xFF), 2},
                              {9, 2}};
  for (const auto& k : kCodes) {
    EXPECT_EQ(OpusParser::channels_from_code(k.code), k.channels) << k.code;
    opus_rig o(6, kPid, false, k.code);
    o.feed(pes);
    ASSERT_EQ(o.rec->audios.size(), 1u);
    EXPECT_EQ(o.rec->audios[0].config.channels, k.channels) << k.code;
  }
  // Not a control header, or one cut short: no frame.
  const bytes kBad[] = {
      {0x7F, 0xC0, 3, 1, 2, 3}, {0x7F, 0xE0, 0xFF, 0xFF}, {0x7F, 0xF0, 1, 0x00}, {0x7F, 0xE4, 0, 5, 1}, {0x7F}};
  for (const auto& b : kBad) {
    opus_rig o(6, kPid, false, 2);
    o.feed(b);
    EXPECT_TRUE(o.rec->audios.empty());
  }
  EXPECT_EQ(r.parser->get_next_start_code_pos(pes.data(), 1), -3);
  EXPECT_EQ(r.parser->get_next_start_code_pos(second.data() + 1, 8), -2);
  EXPECT_EQ(r.parser->get_next_start_code_pos(pes.data() + 1, static_cast<unsigned>(pes.size() - 1)), 5);
}

TEST(AudioParsersTables, ResetClearsTheConfigurationAndSetsTheCodec) {
  aac_rig aac(15, kPid, false);
  ac3_rig ac3(129, kPid, false);
  mp3_rig mp3(3, kPid, false);
  opus_rig opus(6, kPid, false, 2);
  aac.feed(adts(3, 100));
  mp3.feed(mpa_frame(1, 1, 5, 0, 0, 1, 208));
  std::vector<std::pair<Parser*, const PARSER_COMMON::AudioConfig*>> all = {
      {aac.parser.get(), &aac.parser->config()},
      {ac3.parser.get(), &ac3.parser->config()},
      {mp3.parser.get(), &mp3.parser->config()},
      {opus.parser.get(), &opus.parser->config()}};
  const int kCodec[4] = {0, 2, 1, 5};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].second->codec, kCodec[i]) << i;
    all[i].first->reset_parser();
    EXPECT_EQ(all[i].second->codec, kCodec[i]) << i;
    EXPECT_FALSE(all[i].second->initialised) << i;
    EXPECT_EQ(all[i].second->sample_rate, 0) << i;
    EXPECT_EQ(all[i].second->pid, kPid) << i;
  }
  // After a reset the MPEG audio parser takes a new stream's first header.
  mp3.feed(mpa_frame(0, 1, 4, 0, 0, 3, 104));
  const bytes lsf = mpa_frame(0, 1, 4, 0, 0, 3, 16);
  EXPECT_EQ(mp3.parser->get_next_start_code_pos(lsf.data(), 16), 0);
}

// ---- Cut and damaged input ----

// Valid payloads of each family; every cut and random damage of them must be
// read within its bytes (the sanitizers watch) and give frames inside them.
TEST(AudioParsersDamage, CutAndDamagedPayloadsStayInside) {
  std::vector<std::pair<int, bytes>> payloads;
  {
    bytes p = adts(3, 100);
    bytes crc = adts(3, 60);
    crc[1] &= 0xFE;
    p.insert(p.end(), crc.begin(), crc.end());
    payloads.push_back({0, p});
    bytes a = ac3_frame(0, 0, 8, 7, 1, 128);
    const bytes e = eac3_frame(0, 63, 0, 3, 7, 1);
    a.insert(a.end(), e.begin(), e.end());
    payloads.push_back({1, a});
    bytes m = {0xFF, 0xFF};
    const bytes m1 = mpa_frame(1, 1, 1, 0, 0, 0, 104, true);
    const bytes m2 = mpa_frame(1, 3, 1, 0, 0, 0, 32);
    m.insert(m.end(), m1.begin(), m1.end());
    m.insert(m.end(), m2.begin(), m2.end());
    payloads.push_back({2, m});
    payloads.push_back({3, bytes{0x7F, 0xFC, 0xFF, 1, 0xE0, 0x10, 0xE0, 0x20, 2, 0xAA, 0xBB, 1, 2, 3}});
  }
  auto run = [](int family, const bytes& data) {
    auto rec = std::make_shared<recorder>();
    std::shared_ptr<AudioParser> p;
    switch (family) {
      case 0:
        p = std::make_shared<AACParser>(rec, 15, kPid, true);
        break;
      case 1:
        p = std::make_shared<AC3Parser>(rec, 129, kPid, false);
        break;
      case 2:
        p = std::make_shared<MP3Parser>(rec, 3, kPid, true);
        break;
      default:
        p = std::make_shared<OpusParser>(rec, 6, kPid, false, 2);
        break;
    }
    std::vector<uint8_t> copy(data);
    p->on_frame_ready(copy.empty() ? nullptr : copy.data(), static_cast<unsigned>(copy.size()), 0, 0);
    size_t total = 0;
    for (const auto& a : rec->audios) total += a.frame.size;
    EXPECT_LE(total, data.size());
    // Also through the frame-start finder, as the base uses it.
    p->get_next_start_code_pos(copy.empty() ? nullptr : copy.data(), static_cast<unsigned>(copy.size()));
    return rec->audios.size();
  };
  for (const auto& [family, payload] : payloads) {
    SCOPED_TRACE(family);
    EXPECT_GE(run(family, payload), 1u);
    for (size_t cut = 0; cut < payload.size(); ++cut) run(family, bytes(payload.begin(), payload.begin() + cut));
  }
  const uint64_t seed = pelk_test::test_seed("AudioParsersDamage");
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    const auto& [family, payload] = payloads[round % payloads.size()];
    bytes damaged = payload;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    damaged.resize(rng() % (damaged.size() + 1));
    run(family, damaged);
  }
}

}  // namespace
