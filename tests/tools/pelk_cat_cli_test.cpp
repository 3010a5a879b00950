// pelk-cat as a new user meets it, run as a program: each refused command
// line exits 2 with one line naming the problem and a usage hint; each
// failure exits 1 with one line saying what happened (a connect's result
// code by name, a stream that cannot serve the switches given) instead of
// waiting for --timeout; a URL without a user connects; the gaps in the
// output are counted and fail the run; a reader that quits and an
// interrupt during the connect end it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/broadcaster_program.h"
#include "tests/support/child_program.h"
#include "tests/support/run_program.h"
#include "tests/support/udp_test_peer.h"

namespace {

using bytes = std::vector<unsigned char>;

const std::string kData = PELK_TEST_DATA_DIR;
const std::string kSample = kData + "/ts/h264_aac.ts";

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string log_path() {
  return ::testing::TempDir() + "pelk_cat_cli_" + std::to_string(getpid()) + ".log";
}

struct served : pelk_test::broadcaster_program {
  explicit served(std::vector<std::string> args) : broadcaster_program(PELK_BROADCASTER, std::move(args)) {}
};

// pelk-cat with these arguments, run to its end (at most timeout_ms): its
// exit status, and its standard error in err.
int run_cat(std::vector<std::string> args, std::string& err, int timeout_ms = 30000) {
  args.insert(args.begin(), PELK_CAT);
  const std::string log = log_path();
  const int rc = pelk_test::run_program(args, timeout_ms, {}, log);
  err = read_text(log);
  ::unlink(log.c_str());
  return rc;
}

}  // namespace

// A refused command line: exit 2, first line "pelk-cat: " and the problem,
// second the usage hint, nothing else; the URL's password is never echoed.
TEST(pelk_cat_cli, usage_errors_name_the_problem) {
  const std::string url = "pelk://u:pw-secret@127.0.0.1:1/c";
  const std::string no_port = "pelk://u:pw-secret@127.0.0.1/c";
  struct usage_case {
    std::vector<std::string> args;
    std::string says;
  };
  const usage_case kCases[] = {
      {{"--download", "--offset", "-5", url}, "--offset wants a whole number from 0 to "},
      {{"--expect-bytes", "abc", url}, "--expect-bytes wants a whole number from 1 to "},
      {{"--expect-bytes", "12x", url}, "--expect-bytes wants a whole number from 1 to "},
      {{"--cache", "100", url}, "--cache wants a whole number from 65536 to 2147483647, not \"100\""},
      {{"--cache", "5000000000", url}, "--cache wants a whole number from 65536 to 2147483647"},
      {{"--timeout", "-3", url}, "--timeout wants a whole number from 1 to "},
      {{"--timeout", "99999999999999999999", url}, "--timeout wants a whole number from 1 to "},
      {{"--latency", "-100", url}, "--latency wants a whole number from 0 to 16000"},
      {{"--download", "--bitrate", "abc", url}, "--bitrate wants a whole number from 1000 to 10000000000"},
      {{"--fec-overhead", "101", url}, "--fec-overhead wants a whole number from 0 to 100"},
      {{"--fec-block", "0", url}, "--fec-block wants a whole number from 1 to 1000"},
      {{"--fec-block", "50", url}, "--fec-block needs --fec-overhead 1 or more"},
      {{"--fec-overhead", "0", "--fec-block", "50", url}, "--fec-block needs --fec-overhead 1 or more"},
      {{"pelk://"}, "the URL names no host"},
      {{"pelk://u:pw-secret@:2077/c"}, "the URL names no host"},
      {{"--log", "9", url}, "--log wants a whole number from 1 to 5"},
      {{"--download", "--seek-after", "10", "--seek-percent", "150", url}, "--seek-percent wants a number from 0 to 100"},
      {{"--download", "--seek-after", "10", "--seek-percent", "nan", url}, "--seek-percent wants a number from 0 to 100"},
      {{"--download", "--seek-after", "10", "--seek-bytes", "-1", url}, "--seek-bytes wants a whole number from 0 to "},
      {{"--ts-output", "nowhere", url}, "--ts-output wants HOST:PORT"},
      {{"--ts-output", "127.0.0.1:70000", url}, "--ts-output's port wants a whole number from 1 to 65535"},
      {{"--latency", url}, "--latency wants a whole number from 0 to 16000, not \"pelk://***@127.0.0.1:1/c\""},
      {{url, "--latency"}, "--latency needs a value"},
      {{"--frobnicate", url}, "unknown option \"--frobnicate\""},
      {{}, "no pelk:// URL given"},
      {{url, url}, "one pelk:// URL only; argument 2 is a second"},
      {{"pelk:/u:pw-secret@127.0.0.1:1/c"}, "argument 1 is neither an option nor a pelk:// URL"},
      {{"pelk://u:pw-secret@127.0.0.1:99999/c"}, "the URL's port wants a whole number from 1 to 65535"},
      {{"pelk://u:pw-secret/x@127.0.0.1:9/c"}, "the URL has an \"@\" behind its first \"/\""},
      {{"--mmt", url}, "--mmt needs --download"},
      {{"--download", "--mmt-headers", url}, "--mmt-headers needs --mmt"},
      {{"--download", "--mmt", "--cache", "100000", url}, "--mmt keeps no progressive store"},
      {{"--download", "--mmt", "--offset", "99999999", url}, "--mmt reads frames from the start: it takes no --offset or seek"},
      {{"--download", "--mmt", "--mmt-headers", "--seek-after", "1000", "--seek-bytes", "5000", url},
       "--mmt reads frames from the start: it takes no --offset or seek"},
      {{"--download", "--mmt", "--seek-after", "1000", "--seek-percent", "50", url}, "--mmt reads frames from the start"},
      {{"--seek-after", "10", url}, "--seek-after needs --seek-bytes or --seek-percent"},
      {{"--seek-bytes", "10", url}, "--seek-bytes and --seek-percent need --seek-after"},
      {{"--seek-after", "1", "--seek-bytes", "1", "--seek-percent", "1", url}, "exclude each other"},
      {{"--offset", "10", url}, "--offset needs --download"},
      {{"--bitrate", "2000", url}, "--bitrate needs --download"},
      {{"--download", no_port}, "--download needs a port in the URL"},
      {{"--download", "--seek-after", "100", "--seek-bytes", "5", "--expect-bytes", "100", url},
       "--expect-bytes 100 stops before --seek-after 100 is reached"},
      {{"--download", "--ts-output", "127.0.0.1:5000", url}, "--ts-output copies a live pull"},
      {{"--ts-output", "127.0.0.1:5000", "--expect-bytes", "10", url}, "--ts-output copies a live pull"},
  };
  for (const usage_case& c : kCases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::string err;
    EXPECT_EQ(run_cat(c.args, err), 2);
    const size_t first_end = err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << err;
    EXPECT_EQ(err.rfind("pelk-cat: ", 0), 0u) << err;
    EXPECT_NE(err.substr(0, first_end).find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.substr(first_end + 1).rfind("usage: pelk-cat ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.find("pw-secret"), std::string::npos) << err;
  }
}

// A connect that fails says so in one line with the result's name and
// meaning, and where it went; never the URL's password.
TEST(pelk_cat_cli, connect_failures_are_named) {
  pelk_test::udp_test_peer silent;  // takes datagrams and never answers
  ASSERT_TRUE(silent.ok());
  const std::string silent_at = "127.0.0.1:" + std::to_string(silent.port());
  struct failure_case {
    std::vector<std::string> args;
    std::string says;
  };
  const failure_case kCases[] = {
      {{"pelk://u:pw-secret@" + silent_at + "/c"},
       "pelk-cat: no answer from " + silent_at + " within the connect's 5.5 s (PELK_TIMEOUT)"},
      {{"--timeout", "1", "pelk://u:pw-secret@" + silent_at + "/c"},
       "pelk-cat: no answer from " + silent_at + " within the connect's 5.5 s (PELK_TIMEOUT)"},
      // A download's connect gives PELK_FAILED when its wait runs out: named
      // as the pull's, where it said "no reason given".
      {{"--download", "pelk://u:pw-secret@" + silent_at + "/c"},
       "pelk-cat: no answer from " + silent_at + " within the connect's 5.5 s (PELK_TIMEOUT)"},
      {{"pelk://u:pw-secret@127.0.0.1:2/"}, "(PELK_BAD_URL)"},
      {{"pelk://u:pw-secret?x@" + silent_at + "/c"},
       "pelk-cat: no answer from " + silent_at + " within the connect's 5.5 s (PELK_TIMEOUT)"},
      {{"--ts-output", "nohost.invalid:5000", "pelk://u:pw-secret@" + silent_at + "/c"},
       "pelk-cat: --ts-output: \"nohost.invalid\" is no IPv4 address or host name that resolves to one"},
      {{"--ts-output", "[::1]:5000", "pelk://u:pw-secret@" + silent_at + "/c"},
       "pelk-cat: --ts-output: \"[::1]\" is no IPv4 address"},
      {{"--cache-file", "/nonexistent-pelk-dir/cf", "pelk://u:pw-secret@" + silent_at + "/c"},
       "pelk-cat: cannot set up the progressive store in /nonexistent-pelk-dir/cf (its directory "
       "/nonexistent-pelk-dir: No such file or directory)"},
  };
  for (const failure_case& c : kCases) {
    SCOPED_TRACE(c.says);
    std::string err;
    EXPECT_EQ(run_cat(c.args, err), 1);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("pw-secret"), std::string::npos) << err;
  }
}

// The URL without a user, as --help shows it, connects: pelk-cat presents
// a user name of its own.
TEST(pelk_cat_cli, url_without_a_user_connects) {
  const bytes ts = read_file(kSample);
  ASSERT_FALSE(ts.empty());
  served server({"--ts", kSample, "--rate", "400"});
  ASSERT_NE(server.port, 0);
  const std::string out = ::testing::TempDir() + "pelk_cat_cli_" + std::to_string(getpid()) + ".ts";
  std::string err;
  EXPECT_EQ(run_cat({"--quiet", "--timeout", "60", "--expect-bytes", std::to_string(ts.size()), "-o", out,
                     "pelk://127.0.0.1:" + std::to_string(server.port) + "/chan"},
                    err, 90000),
            0)
      << err;
  EXPECT_TRUE(read_file(out) == ts);
  ::unlink(out.c_str());
  EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
}

// A stream that cannot serve the switches given is named at once, exit 1,
// where pelk-cat waited for --timeout (or landed on the first key frame).
TEST(pelk_cat_cli, streams_that_cannot_serve_the_switches) {
  struct mismatch_case {
    const char* name;
    std::vector<std::string> broadcaster;
    std::vector<std::string> cat;
    std::string says;
  };
  const std::vector<std::string> progressive = {"--ts", kSample, "--rate", "400", "--progressive", "--length", "2"};
  const mismatch_case kCases[] = {
      {"offset past the end", progressive, {"--download", "--offset", "10000000"},
       "--offset 10000000 is not before the end of the download (47752 bytes)"},
      {"seek past the end", progressive, {"--download", "--seek-after", "13160", "--seek-bytes", "10000000"},
       "--seek-bytes 10000000 is not before the end of the stream (47752 bytes)"},
      {"percentage seek in a recorded stream without a duration",
       {"--ts", kSample, "--rate", "400", "--progressive", "--recorded"},
       {"--seek-after", "13160", "--seek-percent", "50"},
       "--seek-percent needs a stream that announces its duration"},
      {"percentage seek in a download whose duration the server does not know",
       {"--ts", kSample, "--rate", "400", "--progressive"},
       {"--download", "--seek-after", "13160", "--seek-percent", "50"},
       "pelk-cat: the server refused --seek-percent 50 (PELK_NOT_SUPPORTED_BY_PEER): it seeks by percentage only "
       "in a stream whose duration it knows"},
      {"byte seek in a live stream (the library drops the packet it was reading and the stream goes on)",
       {"--ts", kSample, "--rate", "400"},
       {"--seek-after", "10000", "--seek-bytes", "0"},
       "pelk-cat: --seek-bytes needs a stored stream (a download or a recorded stream); this one is live"},
      {"percentage seek in a live stream",
       {"--ts", kSample, "--rate", "400"},
       {"--seek-after", "10000", "--seek-percent", "50"},
       "pelk-cat: --seek-percent needs a stored stream (a download or a recorded stream); this one is live"},
      {"seek point past the end of a download", {"--ts", kData + "/player/av_sync_sample.ts", "--rate", "400",
       "--progressive", "--length", "2"},
       {"--download", "--seek-after", "600000", "--seek-bytes", "5"},
       "pelk-cat: --seek-after 600000 is not before the end of the stream (521700 bytes)"},
      {"pull of a recorded stream without the progressive store",
       {"--ts", kSample, "--rate", "400", "--progressive", "--recorded"},
       {},
       "(PELK_NOT_SUPPORTED_BY_PEER); a recorded stream needs --cache BYTES"},
      {"copy of a stream without stream-type bit 2",
       {"--ts", kSample, "--rate", "400"},
       {"--ts-output", "127.0.0.1:9"},
       "--ts-output: the stream's stream-type byte lacks bit 2"},
      {"plain pull of an MMT broadcaster", {"--mmt", kData + "/mmt/video.mp4", "--rate", "500"}, {},
       "but no stream data came within 5 s (a server in MMT mode sends only to --download --mmt)"},
      {"download from an MMT broadcaster", {"--mmt", kData + "/mmt/video.mp4", "--rate", "500"}, {"--download"},
       "but no stream data came within 5 s (a server in MMT mode sends only to --download --mmt)"},
      {"download from a broadcaster serving live (it delivered the stream, then waited for ever)",
       {"--ts", kSample, "--rate", "400"},
       {"--download"},
       "pelk-cat: --download needs a stored stream (a recorded file or stream); this one is live"},
      {"download at an offset from a broadcaster serving live",
       {"--ts", kSample, "--rate", "400"},
       {"--download", "--offset", "188000"},
       "pelk-cat: --download needs a stored stream (a recorded file or stream); this one is live"},
      {"copy of a recorded stream (nothing was copied, and the stream went to -o)",
       {"--ts", kSample, "--rate", "400", "--progressive", "--recorded"},
       {"--ts-output", "127.0.0.1:9", "--cache", "100000"},
       "pelk-cat: --ts-output copies a live stream; this one is stored"},
  };
  for (const mismatch_case& c : kCases) {
    SCOPED_TRACE(c.name);
    served server(c.broadcaster);
    ASSERT_NE(server.port, 0);
    std::vector<std::string> args = {"--quiet", "--timeout", "120", "-o", "/dev/null"};
    args.insert(args.end(), c.cat.begin(), c.cat.end());
    args.push_back(server.url("chan"));
    std::string err;
    // Well before the --timeout it was given.
    EXPECT_EQ(run_cat(args, err, 60000), 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
  }
}

// A download refused for a live stream (found once its first bytes came)
// ends with its refusal, as the refusals before the first read do: it was
// followed by a statistics line and "pelk-cat: 0 bytes, 0 gaps".
TEST(pelk_cat_cli, a_refused_download_ends_with_its_refusal) {
  served server({"--ts", kSample, "--rate", "400"});
  ASSERT_NE(server.port, 0);
  std::string err;
  EXPECT_EQ(run_cat({"--timeout", "120", "--download", "-o", "/dev/null", server.url("chan")}, err, 60000), 1) << err;
  const std::string refusal =
      "pelk-cat: --download needs a stored stream (a recorded file or stream); this one is live\n";
  ASSERT_GE(err.size(), refusal.size()) << err;
  EXPECT_EQ(err.substr(err.size() - refusal.size()), refusal) << err;
  EXPECT_EQ(err.find(" bytes, "), std::string::npos) << err;
  EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
}

// How often the frames queue overflowed, by its library's warnings in a
// --log 3 log.
static size_t overflow_count(const std::string& log) {
  const std::string text = read_text(log);
  size_t n = 0;
  for (size_t at = text.find("OVERFLOW"); at != std::string::npos; at = text.find("OVERFLOW", at + 1)) ++n;
  return n;
}

// Waits (60 s at most) until the frames queue overflowed more than `before`
// times.
static bool wait_for_overflow(const std::string& log, size_t before) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (overflow_count(log) <= before) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The byte and gap counts of pelk-cat's last line.
static bool summary_counts(const std::string& err, long long& total, long long& gaps) {
  const size_t end = err.rfind("pelk-cat: ");
  return end != std::string::npos &&
         std::sscanf(err.c_str() + end, "pelk-cat: %lld bytes, %lld gaps", &total, &gaps) == 2;
}

// A reader that falls behind: pelk-cat's output is not read for a while,
// the frames queue drops its older half, and the statistics and the end
// summary count the gap.
TEST(pelk_cat_cli, gaps_in_the_output_are_counted) {
  served server({"--ts", kSample, "--rate", "3000", "--loop"});
  ASSERT_NE(server.port, 0);
  const std::string log = log_path();
  // Its library's warnings show when the frames queue overflowed.
  pelk_test::child_program cat({PELK_CAT, "--timeout", "120", "--log", "3", server.url("chan")}, {}, log);
  ASSERT_TRUE(cat.running());
  // 2,048 packets queue at most: at 3,000 packets/s the queue overflows
  // within a second of the output's pipe filling up. Once bytes came out,
  // an overflow is a break after them, however long the start took.
  bytes got;
  ASSERT_TRUE(cat.read_bytes(got, 1, 60000));
  ASSERT_TRUE(wait_for_overflow(log, overflow_count(log))) << read_text(log);
  cat.read_bytes(got, 4 << 20, 2000);
  // Interrupted while it may wait on the full pipe: its output is read to
  // the end meanwhile.
  cat.send(SIGTERM);
  cat.read_bytes(got, size_t(1) << 40, 20000);
  EXPECT_EQ(cat.wait(20000), 1) << "output with a gap is a failure";
  const std::string err = read_text(log);
  ::unlink(log.c_str());
  long long total = -1, gaps = -1;
  ASSERT_TRUE(summary_counts(err, total, gaps)) << err;
  EXPECT_GE(gaps, 1) << err;
  EXPECT_NE(err.find(", gaps "), std::string::npos) << "the statistics line counts them too\n" << err;
  EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
}

// A download at 100 ms and 5 % loss arrives whole, and the statistics say
// so: the gaps the release gave up and late copies then filled in the
// store were reported as "not recovered". Seeds printed by the broadcaster.
TEST(pelk_cat_cli, a_whole_download_under_loss_reports_nothing_lost) {
  const bytes one = read_file(kSample);
  ASSERT_FALSE(one.empty());
  // 726 packets: about 36 lost, and some of their retransmissions too.
  bytes ts;
  for (int i = 0; i < 20; ++i) ts.insert(ts.end(), one.begin(), one.end());
  const std::string in = ::testing::TempDir() + "pelk_cat_cli_in_" + std::to_string(getpid()) + ".ts";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), static_cast<long>(ts.size()));
  const std::string out = ::testing::TempDir() + "pelk_cat_cli_dl_" + std::to_string(getpid()) + ".ts";
  for (const char* seed : {"4343"}) {
    SCOPED_TRACE(std::string("seed ") + seed);
    served server({"--ts", in, "--rate", "400", "--progressive", "--length", "40", "--loss", "0.05", "--delay", "100",
                   "--seed", seed});
    ASSERT_NE(server.port, 0);
    std::string err;
    EXPECT_EQ(run_cat({"--timeout", "90", "--download", "-o", out, server.url("file")}, err, 120000), 0) << err;
    EXPECT_TRUE(read_file(out) == ts);
    // The last statistics line, written after the end.
    const size_t last = err.rfind("s up, ");
    ASSERT_NE(last, std::string::npos) << err;
    const std::string line = err.substr(last, err.find('\n', last) - last);
    EXPECT_NE(line.find("not recovered 0, gaps 0"), std::string::npos) << err;
    EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
  }
  ::unlink(out.c_str());
  ::unlink(in.c_str());
}

// --expect-bytes reached through a gap (a frames-queue drop, as above) is
// no whole copy: exit 1, where it exited 0.
TEST(pelk_cat_cli, expected_bytes_with_a_gap_fail) {
  served server({"--ts", kSample, "--rate", "3000", "--loop"});
  ASSERT_NE(server.port, 0);
  const std::string log = log_path();
  const long long expect = 8000000;
  // Its library's warnings show when the frames queue overflowed.
  pelk_test::child_program cat({PELK_CAT, "--timeout", "120", "--log", "3", "--expect-bytes",
                                std::to_string(expect), server.url("chan")},
                               {}, log);
  ASSERT_TRUE(cat.running());
  // Not read from its connect on, until the frames queue has dropped.
  ASSERT_TRUE(wait_for_overflow(log, 0)) << read_text(log);
  bytes got;
  cat.read_bytes(got, size_t(1) << 40, 120000);
  EXPECT_EQ(got.size(), static_cast<size_t>(expect));
  EXPECT_EQ(cat.wait(20000), 1);
  const std::string err = read_text(log);
  ::unlink(log.c_str());
  long long total = -1, gaps = -1;
  ASSERT_TRUE(summary_counts(err, total, gaps)) << err;
  EXPECT_EQ(total, expect) << err;
  EXPECT_GE(gaps, 1) << err;
  EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
}

// A reader that closes the pipe (`pelk-cat URL | ffplay -`, then ffplay
// quits) ends the run as the pipe's normal end: exit 0 without a word,
// where it said "write failed: Broken pipe" and exited 1. With
// --expect-bytes not reached, it says so and fails.
TEST(pelk_cat_cli, a_reader_that_quits_ends_the_run) {
  struct quit_case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const quit_case kCases[] = {
      {{}, 0, ""},
      {{"--expect-bytes", "100000000"}, 1, "pelk-cat: the reader closed the output after "},
  };
  served server({"--ts", kSample, "--rate", "400", "--loop"});
  ASSERT_NE(server.port, 0);
  for (const quit_case& c : kCases) {
    SCOPED_TRACE(c.status);
    const std::string log = log_path();
    std::vector<std::string> args = {PELK_CAT, "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(server.url("chan"));
    pelk_test::child_program cat(args, {}, log);
    bytes got;
    ASSERT_TRUE(cat.read_bytes(got, 1316, 30000));
    cat.close_output();
    EXPECT_EQ(cat.wait(30000), c.status);
    const std::string err = read_text(log);
    ::unlink(log.c_str());
    if (c.says.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.says, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
  EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
}

// An interrupt while the connect waits for an answer ends the connect at
// once: one line, exit 0 (an interrupted run), where it was held until the
// 5.5 s ran out and then reported as "no answer", exit 1.
TEST(pelk_cat_cli, an_interrupt_ends_the_connect) {
  for (const char* download : {"", "--download"}) {
    SCOPED_TRACE(download);
    pelk_test::udp_test_peer silent;  // takes datagrams and never answers
    ASSERT_TRUE(silent.ok());
    const std::string at = "127.0.0.1:" + std::to_string(silent.port());
    const std::string log = log_path();
    std::vector<std::string> args = {PELK_CAT, "--quiet"};
    if (*download) args.push_back(download);
    args.push_back("pelk://u:pw-secret@" + at + "/c");
    pelk_test::child_program cat(args, {}, log);
    // Its first datagram: it is connecting.
    std::vector<uint8_t> first;
    pelk_test::udp_test_peer::endpoint from;
    ASSERT_TRUE(silent.receive(first, from, 30000));
    cat.send(SIGINT);
    EXPECT_EQ(cat.wait(30000), 0);
    const std::string err = read_text(log);
    ::unlink(log.c_str());
    EXPECT_EQ(err, "pelk-cat: interrupted while connecting to " + at + "\n");
  }
}
