// Frame dumps of the demuxer with its stock parsers on every sample: each
// delivered frame (times, size, type, a checksum of its bytes) and every
// notification, with video length-prefixed and as received, must match the
// committed dump in 188-, 1316- and 7-byte chunks. The dumps pin the output
// while the demuxer and parsers are reworked for speed.
//
// PELK_WRITE_DUMPS=1 writes the dumps instead of checking them;
// PELK_DUMP_DIR=<dir> checks (or writes) the samples of another directory
// (every <name>.ts there, dump <name>.dump.txt beside it), such as the long
// benchmark samples that are not committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/core/flow/ts_test_util.h"
#include "tests/support/test_seed.h"

using namespace ts_test;

namespace {

const size_t kChunks[] = {188, 1316, 7};

std::string dump_dir() {
  const char* env = std::getenv("PELK_DUMP_DIR");
  return env ? env : std::string(PELK_TEST_DATA_DIR) + "/ts";
}

std::vector<std::string> samples(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".ts") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

bytes read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The dump of one feed: a header line per video mode, then its trace.
std::vector<std::string> dump(const bytes& data, size_t chunk) {
  std::vector<std::string> lines;
  for (bool length_prefixed : {true, false}) {
    rig r(false, false, length_prefixed);
    r.feed(data, chunk);
    lines.push_back(length_prefixed ? "# length-prefixed" : "# annex-b");
    lines.insert(lines.end(), r.rec->trace.begin(), r.rec->trace.end());
  }
  return lines;
}

std::vector<std::string> read_dump(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(TsDemuxerDumps, EverySampleMatchesItsDumpInEveryChunking) {
  const std::string dir = dump_dir();
  const bool write = std::getenv("PELK_WRITE_DUMPS") != nullptr;
  const auto names = samples(dir);
  ASSERT_FALSE(names.empty()) << dir;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const bytes data = read_path(dir + "/" + name + ".ts");
    const std::string path = dir + "/" + name + ".dump.txt";
    if (write) {
      std::ofstream out(path);
      for (const auto& line : dump(data, kChunks[0])) out << line << "\n";
      continue;
    }
    const auto expected = read_dump(path);
    ASSERT_GT(expected.size(), 2u) << "no dump at " << path << " (PELK_WRITE_DUMPS=1 writes it)";
    for (size_t chunk : kChunks) {
      const auto got = dump(data, chunk);
      ASSERT_EQ(got.size(), expected.size()) << "chunk " << chunk;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "chunk " << chunk << " line " << i;
    }
  }
}

namespace {

// H.264 elementary stream of random access units whose NAL units are rich
// in zero and one bytes, so that 3-, 4- and 5-byte start codes fall
// anywhere: inside a TS payload, across two, at either end of one.
bytes random_annex_b_units(std::mt19937_64& rng, const bytes& sps, const bytes& pps, std::vector<size_t>& unit_ends) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto start_code = [&](bytes& out) {
    const size_t zeros = 2 + pick(3);
    out.insert(out.end(), zeros, 0);
    out.push_back(1);
  };
  bytes es;
  for (int unit = 0; unit < 100; ++unit) {
    es.insert(es.end(), {0, 0, 0, 1, 0x09, 0xF0});
    if (unit % 40 == 0) {
      start_code(es);
      es.insert(es.end(), sps.begin(), sps.end());
      start_code(es);
      es.insert(es.end(), pps.begin(), pps.end());
    }
    for (int nal = 1 + static_cast<int>(pick(4)); nal > 0; --nal) {
      start_code(es);
      es.push_back(pick(2) ? 0x41 : 0x01);
      for (size_t n = pick(700); n > 0; --n) {
        const size_t at = es.size();
        if (at >= 3 && es[at - 3] == 0 && es[at - 2] == 0 && es[at - 1] == 1) {
          // A start code drawn inside the payload begins another slice: a
          // drawn header could make it a parameter set of random bytes, and
          // the parser would then rightly drop frames until the next good
          // one, leaving too few to compare.
          es.push_back(pick(2) ? 0x41 : 0x01);
          continue;
        }
        const uint64_t r = pick(10);
        es.push_back(r < 3 ? 0 : r < 4 ? 1 : static_cast<uint8_t>(rng()));
      }
    }
    unit_ends.push_back(es.size());
  }
  return es;
}

struct delivered {
  std::vector<std::string> lines;
  std::vector<bytes> data;
};

delivered demux_video(const bytes& ts, bool decode_thread, const std::vector<size_t>& chunks) {
  auto rec = std::make_shared<recorder>();
  std::shared_ptr<ParserHandler> handler = rec;
  {
    ts_demuxer demuxer(decode_thread, std::make_shared<full_ts_demuxer::full_parser_factory>(handler), true, nullptr,
                       nullptr, true, rec, false);
    size_t pos = 0;
    for (size_t i = 0; pos < ts.size(); ++i) {
      const size_t n = std::min(chunks[i % chunks.size()], ts.size() - pos);
      demuxer.demux(make_chunk(ts.data() + pos, n));
      pos += n;
    }
  }  // a decode thread hands on what it holds before it ends
  delivered out;
  for (const auto& line : rec->trace)
    if (line.rfind("video", 0) == 0) out.lines.push_back(line);
  for (const auto& v : rec->videos) out.data.push_back(v.data);
  return out;
}

}  // namespace

// The start codes noted as an access unit comes in (a frame delivered on
// the feeding thread) give the same frames as scanning the access unit for
// them (a decode thread gets a copy, which it scans). Each round has its own
// seed; the first failing one replays first with PELK_TEST_SEED.
TEST(TsDemuxerDumps, NotedStartCodesGiveWhatScanningGives) {
  rig source(false);
  source.feed(read_file("h264_aac.ts"));
  ASSERT_FALSE(source.rec->videos.empty());
  const auto& config = source.rec->videos.back().config;

  const uint64_t seed = pelk_test::test_seed("TsDemuxerDumps.NotedStartCodes");
  for (uint64_t round = 0; round < 24; ++round) {
    SCOPED_TRACE("replay with PELK_TEST_SEED=" + std::to_string(seed + round));
    std::mt19937_64 rng(seed + round);
    std::vector<size_t> unit_ends;
    const bytes es = random_annex_b_units(rng, config.sps, config.pps, unit_ends);
    bytes ts;
    uint8_t cc_pat = 0, cc_pmt = 0, cc_video = 0;
    append(ts, packetize(0, pat_section(0x1000), cc_pat, true));
    append(ts, packetize(0x1000, pmt_section({{27, 0x100, {}}}), cc_pmt, true));
    // Mostly one access unit per PES; some PES cut at a random byte, so
    // that the next one starts inside a NAL unit.
    size_t from = 0;
    long long pts = 90000;
    for (size_t end : unit_ends) {
      const bool cut = rng() % 5 == 0 && end - from > 2;
      const size_t to = cut ? from + 1 + rng() % (end - from - 1) : end;
      const bytes payload(es.begin() + static_cast<long>(from), es.begin() + static_cast<long>(to));
      append(ts, packetize(0x100, pes_packet(0xE0, pts, pts - 3000, payload, !cut && rng() % 2), cc_video));
      pts += 3000;
      from = to;
      if (cut) {
        const bytes rest(es.begin() + static_cast<long>(from), es.begin() + static_cast<long>(end));
        append(ts, packetize(0x100, pes_packet(0xE0, pts, pts - 3000, rest, false), cc_video));
        pts += 3000;
        from = end;
      }
    }
    std::vector<size_t> chunks;
    for (int i = 0; i < 64; ++i) chunks.push_back(1 + rng() % 1500);

    const auto noted = demux_video(ts, false, chunks);
    const auto scanned = demux_video(ts, true, chunks);
    ASSERT_GT(noted.lines.size(), 60u);
    ASSERT_EQ(noted.lines, scanned.lines);
    EXPECT_EQ(noted.data, scanned.data);
  }
}
