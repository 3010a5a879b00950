// pelk-broadcaster and pelk-cat as programs on loopback: each mode the
// broadcaster's switches serve and pelk-cat drives (progressive download,
// a byte and a percentage seek in it, a start offset, a download at 30 %
// loss that loses its end, a recorded stream fetched by pelk_download_url,
// MMT frames, the transport-stream copy to UDP), the bytes out compared
// with the bytes in.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/broadcaster_program.h"
#include "tests/support/child_program.h"
#include "tests/support/run_program.h"
#include "tests/support/udp_test_peer.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

using bytes = std::vector<unsigned char>;

const std::string kData = PELK_TEST_DATA_DIR;

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string temp_dir() {
  char tmpl[] = "/tmp/pelk_cat_e2e_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

// pelk-broadcaster with these switches on an ephemeral loopback port.
struct served : pelk_test::broadcaster_program {
  explicit served(std::vector<std::string> args) : broadcaster_program(PELK_BROADCASTER, std::move(args)) {}
};

std::string sample_ts() { return kData + "/ts/h264_aac.ts"; }

// The video track's samples, one after another, as MMT frames carry them
// without start codes.
bytes video_samples() {
  std::vector<uint8_t> file;
  mpu_packager mp4;
  if (!mpu_packager::read_file(kData + "/mmt/video.mp4", file) || !mp4.read(file)) return {};
  bytes out;
  for (const auto& f : mp4.fragments()) {
    for (const auto& s : f.samples) out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

bytes join(const bytes& file, size_t head, size_t from) {
  bytes out(file.begin(), file.begin() + static_cast<long>(head));
  out.insert(out.end(), file.begin() + static_cast<long>(from), file.end());
  return out;
}

}  // namespace

// pelk-cat writes a file; the broadcaster's switches and pelk-cat's
// together give back the bytes expected.
TEST(pelk_cat_e2e, modes_from_the_command_line) {
  const bytes ts = read_file(sample_ts());
  ASSERT_FALSE(ts.empty());
  const bytes video = video_samples();
  ASSERT_FALSE(video.empty());
  struct mode_case {
    const char* name;
    std::vector<std::string> broadcaster;
    std::vector<std::string> cat;
    bytes expected;  // empty: the first head bytes of the file, then its end from where a seek landed
    size_t head = 0;
  };
  const std::string seek_after = std::to_string(10 * 1316);
  // The file's first ten 1316-byte packets, as a file of its own.
  const std::string short_dir = temp_dir();
  const std::string short_ts = short_dir + "/short.ts";
  const bytes head(ts.begin(), ts.begin() + 10 * 1316);
  std::ofstream(short_ts, std::ios::binary).write(reinterpret_cast<const char*>(head.data()),
                                                  static_cast<std::streamsize>(head.size()));
  const mode_case kCases[] = {
      {"download", {"--ts", sample_ts(), "--rate", "400", "--progressive", "--length", "2"}, {"--download"}, ts},
      {"download, byte seek",
       {"--ts", sample_ts(), "--rate", "400", "--progressive", "--length", "2"},
       {"--download", "--seek-after", seek_after, "--seek-bytes", "30000"},
       join(ts, 10 * 1316, 30000)},
      // The seek comes within one of the library's packets: the rest of it
      // is dropped, and the output goes on exactly at the byte asked for.
      {"download, byte seek from within a packet",
       {"--ts", sample_ts(), "--rate", "400", "--progressive", "--length", "2"},
       {"--download", "--seek-after", "10000", "--seek-bytes", "30000"},
       join(ts, 10000, 30000)},
      {"download, percentage seek",
       {"--ts", sample_ts(), "--rate", "400", "--progressive", "--length", "2"},
       {"--download", "--seek-after", seek_after, "--seek-percent", "50"},
       {},
       10 * 1316},
      {"download from an offset",
       {"--ts", sample_ts(), "--rate", "400", "--progressive", "--length", "2"},
       {"--download", "--offset", "20000"},
       join(ts, 0, 20000)},
      {"recorded stream, downloaded",
       {"--ts", sample_ts(), "--rate", "400", "--progressive", "--recorded", "--length", "2"},
       {"--download"},
       ts},
      // Seed 3 at 30 % loss loses the last packet, which alone carries the
      // end-of-file mark, and packets 25 and 27 before it: the end comes with
      // the last packet message, after the delay the data gets.
      {"download at 30 % loss, its last packet lost",
       {"--ts", sample_ts(), "--progressive", "--loss", "0.3", "--delay", "100", "--seed", "3"},
       {"--download"},
       ts},
      // The same seed loses the first and the last of ten packets: the others
      // wait in the reorder stage, and only the end announced shows the rest.
      {"a download of ten packets, its first and last lost",
       {"--ts", short_ts, "--progressive", "--loss", "0.3", "--seed", "3"},
       {"--download"},
       head},
      // Run to the stream's end: the exit code tells that the end came.
      {"MMT frames", {"--mmt", kData + "/mmt/video.mp4", "--rate", "500"}, {"--download", "--mmt"}, video},
  };
  for (const mode_case& c : kCases) {
    SCOPED_TRACE(c.name);
    served server(c.broadcaster);
    ASSERT_NE(server.port, 0);
    const std::string dir = temp_dir();
    const std::string out = dir + "/out.bin";
    std::vector<std::string> args = {PELK_CAT, "--quiet", "--timeout", "60", "-o", out};
    args.insert(args.end(), c.cat.begin(), c.cat.end());
    args.push_back(server.url("chan"));
    EXPECT_EQ(pelk_test::run_program(args, 90000), 0);
    const bytes got = read_file(out);
    if (c.expected.empty()) {
      // The server chose where to resume (a key frame): after the head, the
      // output is the file's end from a packet boundary past the head.
      ASSERT_GT(got.size(), c.head);
      const size_t tail = got.size() - c.head;
      EXPECT_LT(tail, ts.size() - c.head) << "the seek moved on";
      EXPECT_EQ((ts.size() - tail) % 188, 0u);
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(c.head), ts.begin()));
      EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(c.head), got.end(), ts.end() - static_cast<long>(tail)));
    } else {
      EXPECT_EQ(got.size(), c.expected.size());
      EXPECT_TRUE(got == c.expected);
    }
    EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
    ::unlink(out.c_str());
    ::rmdir(dir.c_str());
  }
  ::unlink(short_ts.c_str());
  ::rmdir(short_dir.c_str());
}

// The copy to UDP: pelk-cat writes nothing and the stream arrives at the
// target, datagram by datagram, as the file (the broadcaster marks the
// stream with stream-type bit 2, which the copy needs).
TEST(pelk_cat_e2e, transport_stream_copy_to_udp) {
  const bytes ts = read_file(sample_ts());
  ASSERT_FALSE(ts.empty());
  pelk_test::udp_test_peer target;
  ASSERT_TRUE(target.ok());
  const std::string copy_to = "127.0.0.1:" + std::to_string(target.port());

  served server({"--ts", sample_ts(), "--rate", "200", "--stream-type", "2"});
  ASSERT_NE(server.port, 0);
  const std::string dir = temp_dir();
  const std::string out = dir + "/out.bin";
  pelk_test::child_program cat({PELK_CAT, "--quiet", "--timeout", "60", "--ts-output", copy_to, "-o", out,
                                server.url("chan")});
  ASSERT_TRUE(cat.running());
  bytes got;
  std::vector<uint8_t> datagram;
  pelk_test::udp_test_peer::endpoint from;
  while (got.size() < ts.size() && target.receive(datagram, from, 30000)) {
    got.insert(got.end(), datagram.begin(), datagram.end());
  }
  EXPECT_EQ(cat.stop(SIGTERM, 20000), 0) << "interrupted: a success";
  EXPECT_EQ(target.overflow_drops(), 0u);
  EXPECT_EQ(got.size(), ts.size());
  EXPECT_TRUE(got == ts);
  EXPECT_TRUE(read_file(out).empty()) << "the copy takes the stream from the reads";
  EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
  ::unlink(out.c_str());
  ::rmdir(dir.c_str());
}

// To standard output (a pipe to a player, say), every read leaves at once:
// the whole stream is out while pelk-cat still waits for more. A stream
// buffer held the tail of each read back until the next one came. With the
// library log on, its lines go to standard error: they came into the stream.
TEST(pelk_cat_e2e, standard_output_gets_each_read_at_once) {
  const bytes ts = read_file(sample_ts());
  ASSERT_FALSE(ts.empty());
  const std::vector<std::string> kSwitches[] = {{}, {"--log", "3"}};
  for (const auto& switches : kSwitches) {
    SCOPED_TRACE(switches.empty() ? "no log" : "--log " + switches[1]);
    served server({"--ts", sample_ts(), "--rate", "400"});
    ASSERT_NE(server.port, 0);
    const std::string dir = temp_dir();
    const std::string log = dir + "/err.log";
    std::vector<std::string> args = {PELK_CAT, "--quiet", "--timeout", "60"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back(server.url("chan"));
    pelk_test::child_program cat(args, {}, log);
    ASSERT_TRUE(cat.running());
    bytes got;
    EXPECT_TRUE(cat.read_bytes(got, ts.size(), 30000)) << got.size() << " of " << ts.size() << " bytes came";
    EXPECT_TRUE(got == ts);
    EXPECT_EQ(cat.stop(SIGTERM, 20000), 0) << "still running, interrupted: a success";
    cat.read_bytes(got, size_t(1) << 40, 2000);
    EXPECT_EQ(got.size(), ts.size()) << "nothing after the stream";
    if (!switches.empty()) {
      std::ifstream in(log);
      const std::string err{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_NE(err.find("Pelk ver. "), std::string::npos) << "the log on standard error";
    }
    EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
    ::unlink(log.c_str());
    ::rmdir(dir.c_str());
  }
}

// --help prints every mode's switches to standard output and succeeds; a
// mode's switch without the one it needs is a usage error.
TEST(pelk_cat_e2e, help_and_usage_errors) {
  struct help_case {
    const char* program;
    std::vector<std::string> switches;
  };
  const help_case kHelp[] = {
      {PELK_BROADCASTER, {"--stream-type", "--progressive", "--recorded", "--length", "--mmt"}},
      {PELK_CAT,
       {"--download", "--offset", "--bitrate", "--cache", "--cache-file", "--seek-after", "--seek-bytes",
        "--seek-percent", "--ts-output", "--mmt", "--mmt-headers"}},
  };
  for (const help_case& h : kHelp) {
    SCOPED_TRACE(h.program);
    pelk_test::child_program program({h.program, "--help"});
    std::string text, line;
    while (program.read_line(line, 20000)) text += line + "\n";
    EXPECT_EQ(program.wait(20000), 0);
    for (const std::string& s : h.switches) EXPECT_NE(text.find("  " + s + " "), std::string::npos) << s;
  }

  struct usage_case {
    const char* name;
    std::vector<std::string> args;
  };
  const usage_case kCases[] = {
      {"broadcaster --recorded without --progressive", {PELK_BROADCASTER, "--ts", sample_ts(), "--recorded"}},
      {"broadcaster --mmt with --ts", {PELK_BROADCASTER, "--ts", sample_ts(), "--mmt", kData + "/mmt/video.mp4"}},
      {"pelk-cat --mmt without --download", {PELK_CAT, "--mmt", "pelk://u:p@127.0.0.1:1/c"}},
      {"pelk-cat --seek-after alone", {PELK_CAT, "--seek-after", "10", "pelk://u:p@127.0.0.1:1/c"}},
      {"pelk-cat --offset without --download", {PELK_CAT, "--offset", "10", "pelk://u:p@127.0.0.1:1/c"}},
      {"pelk-cat bad --ts-output", {PELK_CAT, "--ts-output", "nowhere", "pelk://u:p@127.0.0.1:1/c"}},
  };
  for (const usage_case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pelk_test::run_program(c.args, 20000), 2);
  }
}
