// pelk-cat's MMT download against pelk-broadcaster's MMT mode, both as
// programs on loopback: a download ends with exit 0 once the stream's end
// came, and --mmt-headers writes what a player opens, one track per file,
// checked against what ffmpeg makes of the same MP4s (tests/data/mmt,
// make_playable_reference.sh).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/broadcaster_program.h"
#include "tests/support/run_program.h"

namespace {

using bytes = std::vector<unsigned char>;

const std::string kMmt = std::string(PELK_TEST_DATA_DIR) + "/mmt/";

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The NAL units of an H.264 elementary stream with start codes, each without
// its start code and without the zero bytes after it (the first byte of a
// four-byte start code), so that both lengths of start code compare equal.
std::vector<bytes> nal_units(const bytes& es) {
  std::vector<bytes> out;
  size_t start = SIZE_MAX;
  auto close = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && es[end - 1] == 0) --end;
    out.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(end));
  };
  for (size_t i = 0; i + 2 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      close(i);
      start = i + 3;
      i += 2;
    }
  }
  close(es.size());
  return out;
}

int nal_type(const bytes& nal) { return nal.empty() ? -1 : nal[0] & 0x1F; }

// The playable video against ffmpeg's: the same slices and other NAL units in
// the same order, and in front of every IDR picture (after the previous
// picture's slices) the SPS and the PPS that ffmpeg writes there.
void expect_playable_video(const bytes& got, const bytes& reference) {
  const std::vector<bytes> g = nal_units(got), r = nal_units(reference);
  ASSERT_FALSE(r.empty());
  auto without_parameter_sets = [](const std::vector<bytes>& nals) {
    std::vector<bytes> out;
    for (const bytes& n : nals) {
      if (nal_type(n) != 7 && nal_type(n) != 8) out.push_back(n);
    }
    return out;
  };
  const std::vector<bytes> g_rest = without_parameter_sets(g), r_rest = without_parameter_sets(r);
  ASSERT_EQ(g_rest.size(), r_rest.size());
  for (size_t i = 0; i < g_rest.size(); ++i) EXPECT_TRUE(g_rest[i] == r_rest[i]) << "NAL unit " << i;
  bytes sps, pps;
  for (const bytes& n : r) {
    if (nal_type(n) == 7 && sps.empty()) sps = n;
    if (nal_type(n) == 8 && pps.empty()) pps = n;
  }
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  bool have_sps = false, have_pps = false, in_idr = false;
  size_t idr_pictures = 0, reference_sps = 0;
  for (const bytes& n : r) reference_sps += nal_type(n) == 7 ? 1 : 0;
  for (size_t i = 0; i < g.size(); ++i) {
    const int type = nal_type(g[i]);
    if (type == 7) have_sps = g[i] == sps;
    if (type == 8) have_pps = g[i] == pps;
    if (type == 5 && !in_idr) {
      EXPECT_TRUE(have_sps && have_pps) << "IDR picture at NAL unit " << i << " without the parameter sets";
      ++idr_pictures;
    }
    if (type == 1 || type == 5) {
      have_sps = have_pps = false;
      in_idr = type == 5;
    }
  }
  EXPECT_EQ(idr_pictures, reference_sps) << "ffmpeg writes the parameter sets once per key frame";
}

// The ADTS frames of an AAC stream; empty when a header or a length is
// broken.
std::vector<bytes> adts_frames(const bytes& es) {
  std::vector<bytes> out;
  size_t at = 0;
  while (at < es.size()) {
    if (es.size() - at < 7 || es[at] != 0xFF || (es[at + 1] & 0xF6) != 0xF0) return {};
    const size_t length = (size_t{es[at + 3]} & 3) << 11 | size_t{es[at + 4]} << 3 | es[at + 5] >> 5;
    if (length < 7 || length > es.size() - at) return {};
    out.emplace_back(es.begin() + static_cast<long>(at), es.begin() + static_cast<long>(at + length));
    at += length;
  }
  return out;
}

// The playable audio against ffmpeg's, frame by frame: the same header
// (profile, sampling-frequency index, channels, length, fullness) and the
// same AAC data. The MPEG version bit may differ: ffmpeg marks MPEG-4, the
// library MPEG-2, and players take either for AAC LC.
void expect_playable_audio(const bytes& got, const bytes& reference) {
  std::vector<bytes> g = adts_frames(got), r = adts_frames(reference);
  ASSERT_FALSE(r.empty());
  ASSERT_EQ(g.size(), r.size());
  for (size_t i = 0; i < g.size(); ++i) {
    g[i][1] &= 0xF7;
    r[i][1] &= 0xF7;
    EXPECT_TRUE(g[i] == r[i]) << "frame " << i;
  }
}

std::string temp_dir() {
  char tmpl[] = "/tmp/pelk_cat_mmt_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

}  // namespace

// Argument lines against the broadcaster's MMT mode with one or two tracks:
// the exit code, then what each output holds. A playable stream of two
// tracks needs a file name (video to FILE, audio to FILE.aac); standard
// output takes one track and refuses a second in one line.
TEST(pelk_cat_mmt, playable_output_and_exit_codes) {
  const bytes video_reference = read_file(kMmt + "video.annexb.h264");
  const bytes audio_reference = read_file(kMmt + "audio.adts.aac");
  ASSERT_FALSE(video_reference.empty());
  ASSERT_FALSE(audio_reference.empty());
  enum class holds { nothing, video, audio };
  struct mmt_case {
    const char* name;
    std::vector<std::string> tracks;
    bool to_file;  // -o FILE, else standard output
    int exit_code;
    holds out;      // -o FILE or standard output
    holds out_aac;  // FILE.aac
    const char* says = "";  // on standard error
  };
  const mmt_case kCases[] = {
      {"video to a file", {"video.mp4"}, true, 0, holds::video, holds::nothing},
      {"audio to a file", {"audio.mp4"}, true, 0, holds::audio, holds::nothing},
      {"video and audio, one file per track", {"video.mp4", "audio.mp4"}, true, 0, holds::video, holds::audio},
      {"audio to standard output", {"audio.mp4"}, false, 0, holds::audio, holds::nothing},
      {"video to standard output", {"video.mp4"}, false, 0, holds::video, holds::nothing},
      {"video and audio to standard output", {"video.mp4", "audio.mp4"}, false, 1, holds::nothing, holds::nothing,
       "pelk-cat: the MMT stream has video and audio; --mmt-headers writes one track per file"},
  };
  for (const mmt_case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> switches;
    for (const std::string& t : c.tracks) {
      switches.push_back("--mmt");
      switches.push_back(kMmt + t);
    }
    switches.push_back("--rate");
    switches.push_back("500");
    pelk_test::broadcaster_program server(PELK_BROADCASTER, switches);
    ASSERT_NE(server.port, 0);
    const std::string dir = temp_dir();
    const std::string out = dir + "/out", err = dir + "/err";
    std::vector<std::string> args = {PELK_CAT, "--quiet", "--timeout", "60", "--download", "--mmt", "--mmt-headers"};
    if (c.to_file) {
      args.push_back("-o");
      args.push_back(out);
    }
    args.push_back(server.url("chan"));
    const int stdout_fd = c.to_file ? -1 : ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = pelk_test::start_program(args, {}, err, stdout_fd);
    if (stdout_fd >= 0) ::close(stdout_fd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pelk_test::wait_program(pid, 90000), c.exit_code);
    const std::string errors(std::istreambuf_iterator<char>(std::ifstream(err).rdbuf()), {});
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    const bytes got = read_file(c.to_file ? out : dir + "/stdout");
    if (c.out == holds::video) expect_playable_video(got, video_reference);
    if (c.out == holds::audio) expect_playable_audio(got, audio_reference);
    if (c.out_aac == holds::audio) {
      expect_playable_audio(read_file(out + ".aac"), audio_reference);
    } else {
      EXPECT_FALSE(exists(out + ".aac"));
    }
    EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
    for (const char* f : {"/out", "/out.aac", "/err", "/stdout"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
  }
}
