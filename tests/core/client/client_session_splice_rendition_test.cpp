// Three renditions of one source, made by ffmpeg with aligned key frames,
// spliced at each key frame the way the adaptive read path sees a switch:
// the old stream goes on past the candidate's first presentation time to
// the end of an audio PES, the new one starts in the block that holds its
// key frame. The output must be the committed reference, which ffprobe and
// ffmpeg accepted (continuity, monotonic timestamps, a key frame at each
// change of rendition, a clean decode); where ffprobe is installed the
// same checks run on this output too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/client/splice_test_support.h"

namespace {

using namespace splice_test;

const std::string kDir = std::string(PELK_TEST_DATA_DIR) + "/splice/";
constexpr size_t kBlockPackets = 7;  // 1316 bytes, as a source delivers them

std::vector<uint8_t> read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct rendition {
  std::vector<uint8_t> ts;
  uint32_t bitrate = 0;
  std::vector<int64_t> key_pts;     // from ffprobe's packet list
  std::vector<size_t> key_packet;   // packet index of each key frame's PES start

  size_t packets() const { return ts.size() / 188; }
  // The first packet at or after `from` that starts an audio PES (the
  // end when none does).
  size_t audio_start_after(size_t from) const {
    for (size_t i = from; i < packets(); ++i) {
      if (ts_header(const_cast<uint8_t*>(at(i))).PID() == 0x101 && (at(i)[1] & 0x40)) return i;
    }
    return packets();
  }
  const uint8_t* at(size_t i) const { return ts.data() + i * 188; }
};

rendition load(std::string const& name, uint32_t bitrate) {
  rendition r;
  r.ts = read_file(kDir + name + ".ts");
  r.bitrate = bitrate;
  std::ifstream list(kDir + name + ".packets.txt");
  std::string line;
  while (std::getline(list, line)) {
    if (line.find('K') == std::string::npos) continue;
    r.key_pts.push_back(std::stoll(line.substr(0, line.find(','))));
  }
  for (int64_t pts : r.key_pts) {
    for (size_t i = 0; i < r.packets(); ++i) {
      uint8_t* p = const_cast<uint8_t*>(r.at(i));
      long long got = -1;
      if (ts_header(p).PID() == 0x100 && ts_parse_pts_dts(p, &got, nullptr) && got == pts) {
        r.key_packet.push_back(i);
        break;
      }
    }
  }
  return r;
}

// Where an output packet came from.
struct origin {
  int rendition;
  size_t packet;
};

struct splice_result {
  std::vector<uint8_t> ts;
  std::vector<origin> from;
  std::vector<int> stream_index;  // per new stream, as the reader got it
  std::vector<int> bitrate_tag;
};

bool has_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

class splice_renditions : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = {load("r0", 60000), load("r1", 100000), load("r2", 160000)};
    for (auto const& r : r_) {
      ASSERT_EQ(r.ts.size() % 188, 0u);
      ASSERT_EQ(r.key_pts.size(), 4u);
      ASSERT_EQ(r.key_packet.size(), 4u);
      ASSERT_EQ(r.key_pts, r_[0].key_pts) << "key frames are aligned";
    }
  }

  // Renditions played from each key frame, the old stream read `overlap`
  // packets past the next switch point. synchronised: the candidate
  // reports its first presentation time and the old video is cut there;
  // otherwise the switch is immediate (the handler finalised itself) and
  // the old stream plays out whole.
  splice_result splice(std::vector<std::pair<int, int>> const& plan, size_t overlap, bool synchronised) {
    session_rig rig;
    splice_result out;
    auto feed = [&](int r, size_t block, bool first, size_t limit) {
      const rendition& src = r_[r];
      const size_t begin = block * kBlockPackets;
      const size_t end = std::min(begin + kBlockPackets, limit);
      std::vector<packet> packets(end - begin);
      for (size_t i = begin; i < end; ++i) std::copy(src.at(i), src.at(i) + 188, packets[i - begin].begin());
      int index = -7;
      auto frame = rig.session->prepare_adaptive_frame(make_block(packets, first), &index);
      rig.session->fix_cc_counters(frame.packet);
      out.ts.insert(out.ts.end(), frame.packet.data(), frame.packet.data() + frame.packet.payload_size());
      for (size_t i = begin; i < end; ++i) out.from.push_back({r, i});
      if (first) {
        out.stream_index.push_back(index);
        out.bitrate_tag.push_back(frame.bitrate);
      }
    };
    for (size_t s = 0; s < plan.size(); ++s) {
      const auto [r, key] = plan[s];
      const rendition& src = r_[r];
      const size_t start = key == 0 ? 0 : src.key_packet[key] / kBlockPackets;
      // The old stream runs on past the switch and ends, as a server ends
      // it, with its last audio PES whole: right before the next one.
      size_t last = src.packets();
      if (s + 1 < plan.size()) last = src.audio_start_after(src.key_packet[plan[s + 1].second] + overlap);
      const size_t end = (last + kBlockPackets - 1) / kBlockPackets;
      rig.adaptive->set_bitrate(src.bitrate);
      rig.adaptive->withdraw();  // the last candidate was switched in
      for (size_t b = start; b < end; ++b) {
        // The candidate reports its first presentation time while the old
        // stream still plays.
        if (synchronised && s + 1 < plan.size() && b == start + 2) {
          rig.adaptive->offer_first_pts(r_[plan[s + 1].first].key_pts[plan[s + 1].second]);
        }
        feed(r, b, b == start, last);
      }
    }
    EXPECT_EQ(rig.adaptive->finalized(), synchronised ? static_cast<int>(plan.size()) - 1 : 0);
    return out;
  }

  std::vector<rendition> r_;
};

struct scenario {
  const char* name;  // of the committed reference, tests/data/splice/<name>.ts
  std::vector<std::pair<int, int>> plan;
  size_t overlap;
  bool synchronised;
  std::vector<int> bitrate_tags;
  bool restamped;  // the PCR had to be moved
};

TEST_F(splice_renditions, every_switch_point) {
  const scenario scenarios[] = {
      // Up and down at every key frame, the old stream read a little past
      // the candidate's first presentation time: one time line, no restamp.
      {"spliced_synchronised", {{0, 0}, {1, 1}, {2, 2}, {0, 3}}, 21, true, {60000, 100000, 160000, 60000}, false},
      // Immediate switches, the old stream read on for most of a second:
      // the new stream starts behind it, so its PCR (and PTS/DTS) move on.
      {"spliced_immediate", {{2, 0}, {0, 1}, {1, 2}}, 100, false, {160000, 60000, 100000}, true},
  };
  for (const scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    const splice_result out = splice(sc.plan, sc.overlap, sc.synchronised);
    std::vector<int> indexes(sc.plan.size());
    for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = static_cast<int>(i);
    EXPECT_EQ(out.stream_index, indexes);
    EXPECT_EQ(out.bitrate_tag, sc.bitrate_tags);

    // PTS - PCR of every video PES that carries the PCR is what the
    // rendition had, and the PCR never goes back.
    size_t checked = 0, moved = 0;
    int64_t last_pcr = -1;
    for (size_t i = 0; i < out.from.size(); ++i) {
      auto* p = const_cast<uint8_t*>(out.ts.data() + i * 188);
      long long pcr = -1, pts = -1;
      int ext = 0;
      if (ts_parse_pcr(&pcr, &ext, p) != 0) continue;
      EXPECT_GT(pcr, last_pcr) << "packet " << i;
      last_pcr = pcr;
      if (!ts_parse_pts_dts(p, &pts, nullptr)) continue;
      auto* src = const_cast<uint8_t*>(r_[out.from[i].rendition].at(out.from[i].packet));
      long long src_pcr = -1, src_pts = -1;
      ASSERT_EQ(ts_parse_pcr(&src_pcr, &ext, src), 0);
      ASSERT_TRUE(ts_parse_pts_dts(src, &src_pts, nullptr));
      EXPECT_EQ(pts - pcr, src_pts - src_pcr) << "packet " << i;
      if (pcr != src_pcr) ++moved;
      ++checked;
    }
    EXPECT_GE(checked, sc.plan.size()) << "each rendition's key frames carry a PCR";
    EXPECT_EQ(moved > 0, sc.restamped);

    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/pelk_" + sc.name + "_" +
                             std::to_string(::getpid()) + ".ts";
    const std::string reference = kDir + sc.name + ".ts";
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(out.ts.data()), static_cast<std::streamsize>(out.ts.size()));
    }
    if (std::getenv("PELK_SPLICE_UPDATE")) {
      std::ofstream f(reference, std::ios::binary);
      f.write(reinterpret_cast<const char*>(out.ts.data()), static_cast<std::streamsize>(out.ts.size()));
    }
    EXPECT_TRUE(out.ts == read_file(reference))
        << "differs from the reference ffprobe checked; see " << path
        << " (PELK_SPLICE_UPDATE=1 rewrites it, then run tests/data/splice/check_spliced.sh on it)";
    if (has_tool("ffprobe") && has_tool("ffmpeg")) {
      const std::string cmd = "sh " + kDir + "check_spliced.sh " + path;
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    } else {
      std::printf("ffprobe not installed: the output is checked against the committed reference only\n");
    }
    if (!::testing::Test::HasFailure()) std::remove(path.c_str());
  }
}

}  // namespace
