// pelk-broadcaster, pelk-feeder and pelk-pull as programs: every switch's values are
// checked (an argument line, its exit status and the one line that names the
// fault), what --help lists is accepted, and, through a relay that delays
// every datagram, a client that connects again from the same address and
// port is served. With pelk-cat and pelk-play: no program echoes a password
// typed into the wrong argument.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/broadcaster_program.h"
#include "tests/support/child_program.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/udp_delay_relay.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

using bytes = std::vector<unsigned char>;

// Test data paths come from PELK_TEST_DATA_DIR: kTs is the transport stream and kVideo the
// one-track fragmented MP4 that the programs serve and whose bytes the clients' output is compared
// against.
const std::string kData = PELK_TEST_DATA_DIR;
const std::string kTs = kData + "/ts/h264_aac.ts";
const std::string kVideo = kData + "/mmt/video.mp4";

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, which
// callers catch with ASSERT_FALSE(empty()) or by comparing sizes.
bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits a text file into lines without their newlines. A missing or empty file gives no lines,
// and check_lines reads that as "nothing on standard error".
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The temporary ofstream truncates any earlier content and is closed at the end of the full
// expression, so the file is complete before the next statement reads or serves it.
void write_file(const std::string& path, const bytes& content) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
}

// The one-track MP4 with its trak box twice in its moov: a two-track file.
bytes with_track_twice(const bytes& mp4) {
  // Reads the big-endian 32-bit box size at offset at. The loops below call it only where at + 8
  // fits inside the file or the moov box.
  const auto be32 = [&](size_t at) {
    return static_cast<size_t>(mp4[at]) << 24 | static_cast<size_t>(mp4[at + 1]) << 16 |
           static_cast<size_t>(mp4[at + 2]) << 8 | mp4[at + 3];
  };
  // Walks the top-level boxes by their sizes. For example, a 24-byte ftyp at 0 leads to the next
  // box at 24. A size below 8 (including 0, which ISO BMFF uses for "to the end of the file")
  // would stop the walk or loop forever, so it gives an empty result instead.
  for (size_t at = 0; at + 8 <= mp4.size(); at += be32(at)) {
    if (be32(at) < 8) return {};
    // Bytes 4 to 7 of a box header are its type, and only the moov box is opened.
    if (std::string(mp4.begin() + static_cast<long>(at) + 4, mp4.begin() + static_cast<long>(at) + 8) != "moov") continue;
    const size_t moov_size = be32(at);
    // The children of moov start after its 8-byte header and end at at + moov_size. The first trak
    // found is the one copied.
    for (size_t child = at + 8; child + 8 <= at + moov_size; child += be32(child)) {
      if (be32(child) < 8) return {};
      if (std::string(mp4.begin() + static_cast<long>(child) + 4, mp4.begin() + static_cast<long>(child) + 8) != "trak") continue;
      // Copies the whole trak box, header included, so the copy carries its own size and type.
      const bytes trak(mp4.begin() + static_cast<long>(child), mp4.begin() + static_cast<long>(child + be32(child)));
      bytes out = mp4;
      // The copy goes right after the original, inside moov, so moov now holds two trak boxes in a
      // row.
      out.insert(out.begin() + static_cast<long>(child + trak.size()), trak.begin(), trak.end());
      // Only moov's size field is rewritten, big-endian. For example, a moov of 1000 bytes and a
      // trak of 600 give 1600 = 0x00000640, written as 00 00 06 40.
      const size_t grown = moov_size + trak.size();
      for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(grown >> (24 - 8 * i));
      return out;
    }
  }
  // Reached when there is no moov or moov has no trak. The caller asserts the result is not empty.
  return {};
}

// A directory of the test's own, removed with its files at the end.
struct scratch : pelk_test::scratch_dir {
  // The name is the prefix of the scratch directory; tmp.file(name) gives paths inside it.
  scratch() : pelk_test::scratch_dir("pelk_peer_programs") {}
};

// One argument line and what the program must answer: its exit status and
// the first line of its standard error (empty: none); env: NAME=value
// entries the program runs with.
struct line_case {
  // The arguments after the program path; check_lines puts the program in front.
  std::vector<std::string> args;
  // The expected exit status. In these cases 2 is a usage error, 1 a failure found while reading
  // or running, and 0 success (only --help here).
  int status;
  std::string error;
  // Defaults to empty, so most cases are written as three values.
  std::vector<std::string> env = {};
};

// Runs each case and compares its exit status and standard error. The usage hint expected on a
// usage error's second line is chosen from the program path, which may carry a directory, by
// finding "feeder" or "pull" in it; any other path is taken as the broadcaster.
void check_lines(const char* program, const std::vector<line_case>& cases, scratch& tmp) {
  const std::string err = tmp.file("stderr");
  const std::string name = std::string(program);
  const std::string hint = std::string("usage: ") + (name.find("feeder") != std::string::npos ? "pelk-feeder"
                                                     : name.find("pull") != std::string::npos ? "pelk-pull"
                                                                                                : "pelk-broadcaster");
  for (const line_case& c : cases) {
    // The program path becomes argv[0], followed by the case's own arguments.
    std::vector<std::string> args = {program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    // The arguments joined by spaces, shown by SCOPED_TRACE when an expectation in this case
    // fails.
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Every run writes its standard error to the same stderr file, which lines_of then reads.
    EXPECT_EQ(pelk_test::run_program(args, 30000, c.env, err), c.status);
    const std::vector<std::string> lines = lines_of(err);
    // An empty expected error means the program must print nothing on standard error.
    if (c.error.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.error);
    // A usage error: one line, then the short hint (not the whole help).
    if (c.status == 2) {
      ASSERT_EQ(lines.size(), 2u);
      // rfind(hint, 0) == 0 checks that the second line starts with "usage: " and the program's
      // name.
      EXPECT_EQ(lines[1].rfind(hint, 0), 0u) << lines[1];
    }
  }
}

TEST(peer_programs, broadcaster_refuses_values_out_of_range_in_one_line) {
  scratch tmp;
  // Opening and closing an ofstream leaves a zero-byte file, which gives the "the file is empty"
  // case with status 1.
  const std::string empty = tmp.file("empty.ts");
  std::ofstream(empty).close();
  // A transport packet, then bytes that are not one.
  const std::string half = tmp.file("half.ts");
  {
    // The first 188 bytes are one real transport packet. The 400 'x' bytes that follow put a
    // non-sync byte at offset 188, so the error names byte 188.
    const bytes ts = read_file(kTs);
    std::ofstream out(half, std::ios::binary);
    out.write(reinterpret_cast<const char*>(ts.data()), 188);
    out << std::string(400, 'x');
  }
  // ip_only.pem and ip_only.key are a matching pair, and dns.key is a key that does not match
  // ip_only.pem.
  const std::string certs = PELK_TEST_CERTS;
  const std::string cert = certs + "/ip_only.pem";
  const std::string key = certs + "/ip_only.key";
  const std::string other_key = certs + "/dns.key";
  // The upper end 18446744073709551615 is 2^64 - 1, the range of a 64-bit seed.
  const std::string u64 = "a whole number from 0 to 18446744073709551615";
  const std::string b = "pelk-broadcaster: ";
  const std::vector<std::string> ts = {"--ts", kTs};
  // Puts the required --ts kTs before the switches under test, so each case can fail only on its
  // own switch.
  auto with_ts = [&](std::vector<std::string> more) {
    std::vector<std::string> args = ts;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string port_range = "a whole number from 0 to 65535";
  const std::string probability = "a number from 0 to 1";
  // A two-track MP4 built from kVideo, used to check the "moov holds 2 tracks, not one" refusal.
  const std::string two_tracks = tmp.file("two_tracks.mp4");
  {
    const bytes two = with_track_twice(read_file(kVideo));
    ASSERT_FALSE(two.empty());
    write_file(two_tracks, two);
  }
  // A value that is out of range, a missing file or a conflict between switches gives status 2. A
  // file that exists but whose content is wrong (empty, not a transport stream, not a one-track
  // MP4) gives status 1. The PELK_TEST_SEED cases set only the environment, so the error comes
  // from there and not from a switch.
  const std::vector<line_case> kCases = {
      {with_ts({"--port", "70000"}), 2, b + "--port: '70000' is not " + port_range},
      {with_ts({"--port", "abc"}), 2, b + "--port: 'abc' is not " + port_range},
      {with_ts({"--port", "-1"}), 2, b + "--port: '-1' is not " + port_range},
      {with_ts({"--port", "80x"}), 2, b + "--port: '80x' is not " + port_range},
      {with_ts({"--port"}), 2, b + "--port: needs a value (" + port_range + ")"},
      {with_ts({"--rate", "-1"}), 2, b + "--rate: '-1' is not a whole number from 1 to 100000"},
      {with_ts({"--rate", "0"}), 2, b + "--rate: '0' is not a whole number from 1 to 100000"},
      {with_ts({"--latency", "-100"}), 2, b + "--latency: '-100' is not a whole number from 0 to 600000"},
      {with_ts({"--stream-type", "300"}), 2, b + "--stream-type: '300' is not a whole number from 0 to 255"},
      {with_ts({"--loss", "150"}), 2, b + "--loss: '150' is not " + probability},
      {with_ts({"--loss", "nan"}), 2, b + "--loss: 'nan' is not " + probability},
      {with_ts({"--loss", "-0.1"}), 2, b + "--loss: '-0.1' is not " + probability},
      {with_ts({"--burst", "0.1"}), 2, b + "--burst: needs a value (" + probability + ")"},
      {with_ts({"--reorder", "0.1", "-5"}), 2, b + "--reorder: '-5' is not a whole number from 0 to 10000"},
      {with_ts({"--duplicate", "2"}), 2, b + "--duplicate: '2' is not " + probability},
      {with_ts({"--delay", "20000"}), 2, b + "--delay: '20000' is not a whole number from 0 to 10000"},
      {with_ts({"--seed", "-1"}), 2, b + "--seed: '-1' is not a whole number from 0 to 18446744073709551615"},
      {with_ts({"--duration", "-1"}), 2, b + "--duration: '-1' is not a whole number from 0 to 31536000"},
      {with_ts({"--length", "5"}), 2, b + "--length needs --progressive"},
      {with_ts({"--progressive", "--length", "-5"}), 2,
       b + "--length: '-5' is not a whole number from 0 to 4294967295"},
      {with_ts({"--recorded"}), 2, b + "--recorded needs --progressive"},
      {with_ts({"--fec", "X", "--overhead", "10"}), 2, b + "--fec: 'X' is not T or U"},
      {with_ts({"--fec", "T"}), 2, b + "--fec needs --overhead PCT"},
      {with_ts({"--overhead", "10"}), 2, b + "--overhead and --block need --fec T|U"},
      {with_ts({"--fec", "U", "--overhead", "0"}), 2, b + "--overhead: '0' is not a whole number from 1 to 100"},
      {with_ts({"--fec", "U", "--overhead", "10", "--block", "500"}), 2,
       b + "--block: '500' is not a whole number from 1 to 100"},
      {with_ts({"--encrypt", "--key-bytes", "20"}), 2, b + "--key-bytes: '20' is not 16, 24 or 32"},
      {with_ts({"--key-bytes", "16"}), 2, b + "--key-bytes needs --encrypt"},
      {with_ts({"--progressive", "--fec", "T", "--overhead", "10"}), 2,
       b + "--fec serves a live stream, not --progressive"},
      {with_ts({"--address", "example"}), 2, b + "--address: 'example' is not an IP address"},
      {with_ts({"--dtls", "/missing.pem", "/missing.key"}), 2,
       b + "--dtls: cannot read /missing.pem: No such file or directory"},
      {with_ts({"--dtls", cert, other_key}), 2,
       b + "--dtls: the key in " + other_key + " does not match the certificate in " + cert},
      {with_ts({"--dtls", cert, kTs}), 2, b + "--dtls: " + kTs + " holds no PEM private key (without a pass phrase)"},
      {with_ts({"--dtls", kTs, key}), 2, b + "--dtls: " + kTs + " holds no PEM certificate"},
      {{"--mmt", kVideo, "--dtls", key, cert}, 2, b + "--dtls: " + key + " holds no PEM certificate"},
      {with_ts({}), 2, b + "PELK_TEST_SEED: 'abc' is not " + u64, {"PELK_TEST_SEED=abc"}},
      {with_ts({}), 2, b + "PELK_TEST_SEED: '-5' is not " + u64, {"PELK_TEST_SEED=-5"}},
      {with_ts({"--frobnicate"}), 2, b + "unknown switch --frobnicate"},
      {{"--rate", "100"}, 2, b + "--ts FILE or --mmt TRACK.mp4 is needed"},
      {{"--ts", "/missing.ts"}, 2, b + "--ts: cannot read /missing.ts: No such file or directory"},
      {{"--ts", tmp.dir}, 2, b + "--ts: cannot read " + tmp.dir + ": Is a directory"},
      {{"--mmt", "/missing.mp4"}, 2, b + "--mmt: cannot read /missing.mp4: No such file or directory"},
      {{"--mmt", kVideo, "--mmt", kVideo, "--mmt", kVideo}, 2, b + "--mmt: at most two tracks"},
      {{"--mmt", kVideo, "--progressive"}, 2, b + "--progressive serves a --ts file, not --mmt tracks"},
      {{"--mmt", kVideo, "--ts", kTs}, 2, b + "--ts and --mmt exclude each other"},
      {{"--ts", empty}, 1, b + "--ts: cannot read " + empty + ": the file is empty"},
      {{"--ts", certs + "/ca.pem"}, 1,
       b + "--ts: " + certs + "/ca.pem is not a transport stream (no sync byte 0x47 at byte 0)"},
      {{"--ts", half, "--progressive"}, 1, b + "--ts: " + half + " is not a transport stream (no sync byte 0x47 at byte 188)"},
      {{"--mmt", kTs}, 1, b + "--mmt: cannot read " + kTs + " as a one-track fragmented MP4: box size beyond the file at 0"},
      {{"--mmt", two_tracks}, 1,
       b + "--mmt: cannot read " + two_tracks + " as a one-track fragmented MP4: moov holds 2 tracks, not one"},
      {{"--help"}, 0, ""},
  };
  // PELK_BROADCASTER is the broadcaster program's path.
  check_lines(PELK_BROADCASTER, kCases, tmp);
}

TEST(peer_programs, feeder_refuses_values_out_of_range_in_one_line) {
  scratch tmp;
  // The prefix each of pelk-feeder's error lines starts with.
  const std::string f = "pelk-feeder: ";
  auto with_file = [&](std::vector<std::string> more) {
    // --file and --port are both required (see the "is needed" cases), so with_file adds them
    // before the switch under test.
    std::vector<std::string> args = {"--file", kTs, "--port", "9"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // One character over the 64 allowed for --node.
  const std::string long_name(65, 'n');
  // 5,000 bytes of noise (no sync byte where a packet would start), and a
  // transport packet followed by text: refused as the broadcaster refuses them.
  const std::string noise = tmp.file("noise.ts");
  {
    // A linear congruential generator fills 5000 bytes with the top byte of each state. b[0] is
    // then forced to 0x00, so the very first byte fails the sync check whatever the generator
    // gives.
    bytes b(5000);
    uint32_t x = 12345;
    for (unsigned char& c : b) c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    b[0] = 0x00;
    write_file(noise, b);
  }
  const std::string half = tmp.file("half.ts");
  {
    // One real 188-byte packet followed by 400 'x' bytes, as for the broadcaster, so the feeder
    // must name byte 188.
    bytes b = read_file(kTs);
    b.resize(188);
    b.insert(b.end(), 400, 'x');
    write_file(half, b);
  }
  // The feeder's --port takes 1 to 65535, while the broadcaster's takes 0 to 65535, which lets it
  // pick an ephemeral port.
  const std::vector<line_case> kCases = {
      {{"--file", noise, "--port", "9"}, 1, f + "--file: " + noise + " is not a transport stream (no sync byte 0x47 at byte 0)"},
      {{"--file", half, "--port", "9"}, 1, f + "--file: " + half + " is not a transport stream (no sync byte 0x47 at byte 188)"},
      {{"--file", kTs, "--port", "70000"}, 2, f + "--port: '70000' is not a whole number from 1 to 65535"},
      {{"--file", kTs, "--port", "0"}, 2, f + "--port: '0' is not a whole number from 1 to 65535"},
      {{"--file", kTs}, 2, f + "--port N is needed"},
      {{"--port", "9"}, 2, f + "--file F.ts is needed"},
      {{"--file", "/missing.ts", "--port", "9"}, 2, f + "--file: cannot read /missing.ts: No such file or directory"},
      {with_file({"--rate", "-1"}), 2, f + "--rate: '-1' is not a whole number from 1 to 100000"},
      {with_file({"--paths", "0"}), 2, f + "--paths: '0' is not a whole number from 1 to 8"},
      {with_file({"--paths", "99"}), 2, f + "--paths: '99' is not a whole number from 1 to 8"},
      {with_file({"--loss", "150"}), 2, f + "--loss: '150' is not a number from 0 to 1"},
      {with_file({"--fec", "abc"}), 2, f + "--fec: 'abc' is not a whole number from 1 to 100"},
      {with_file({"--seed", "x"}), 2, f + "--seed: 'x' is not a whole number from 0 to 18446744073709551615"},
      {with_file({"--latency", "-100"}), 2, f + "--latency: '-100' is not a whole number from 0 to 600000"},
      {with_file({"--trailing", "-1"}), 2, f + "--trailing: '-1' is not a whole number from 0 to 600000"},
      {with_file({"--encrypt", "yes"}), 2, f + "--encrypt: 'yes' is not a whole number from 0 to 1"},
      {with_file({"--host", "localhost"}), 2, f + "--host: 'localhost' is not an IP address"},
      {with_file({"--stream", ""}), 2, f + "--stream: the value is empty (a stream name)"},
      {with_file({"--node", long_name}), 2, f + "--node: longer than 64 characters"},
      {with_file({"--brand"}), 2, f + "--brand: needs a value (a brand name)"},
      {with_file({"--frobnicate", "1"}), 2, f + "unknown switch --frobnicate"},
      {with_file({}), 2, f + "PELK_TEST_SEED: 'abc' is not a whole number from 0 to 18446744073709551615",
       {"PELK_TEST_SEED=abc"}},
      {with_file({}), 2, f + "PELK_TEST_SEED: '-5' is not a whole number from 0 to 18446744073709551615",
       {"PELK_TEST_SEED=-5"}},
      {{"--help"}, 0, ""},
  };
  // PELK_FEEDER is the feeder program's path.
  check_lines(PELK_FEEDER, kCases, tmp);
}

// Every switch --help lists, with values in range, is taken: the
// broadcaster serves and ends at its duration.
TEST(peer_programs, broadcaster_takes_every_switch_its_help_lists) {
  // Certificate directory for the --dtls line, whose pem and key match.
  const std::string certs = PELK_TEST_CERTS;
  // A stream whose last packet is cut short is still one.
  scratch tmp;
  // Three whole packets and 100 bytes of a fourth, 664 bytes in all. The run with this file must
  // still reach "serving".
  const std::string cut = tmp.file("cut.ts");
  {
    const bytes ts = read_file(kTs);
    // The temporary stream writes the first 664 bytes and is closed at the end of the statement.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), 188 * 3 + 100);
  }
  // Each line sets several listed switches, many at their range limits (rate 100000, overhead and
  // block 100, seed 2^64 - 1, length 4294967295, stream type 255).
  const std::vector<std::vector<std::string>> kLines = {
      {"--ts", kTs, "--address", "127.0.0.1", "--port", "0", "--rate", "100000", "--latency", "0", "--loop"},
      {"--ts", kTs, "--fec", "T", "--overhead", "100", "--block", "100", "--encrypt", "--key-bytes", "32"},
      {"--ts", kTs, "--fec", "U", "--overhead", "1", "--loss", "1", "--burst", "0", "1", "--delay", "10000"},
      {"--ts", kTs, "--reorder", "0.5", "10000", "--duplicate", "0", "--seed", "18446744073709551615",
       "--log-drops", "--stream-type", "255"},
      {"--ts", kTs, "--progressive", "--recorded", "--length", "4294967295"},
      {"--ts", kTs, "--dtls", certs + "/ip_only.pem", certs + "/ip_only.key"},
      {"--ts", cut, "--seed", "5"},
      {"--mmt", kVideo, "--mmt", kVideo, "--rate", "1", "--loss", "0.5", "--delay", "0"},
  };
  for (const std::vector<std::string>& line : kLines) {
    std::vector<std::string> args = {PELK_BROADCASTER};
    args.insert(args.end(), line.begin(), line.end());
    // --duration 1 is added to every line so each broadcaster ends by itself, and its exit status
    // must then be 0.
    args.insert(args.end(), {"--duration", "1"});
    std::string shown;
    for (const std::string& a : line) shown += a + " ";
    SCOPED_TRACE(shown);
    pelk_test::child_program program(args);
    std::string out;
    bool serving = false;
    while (!serving && program.read_line(out, 30000)) serving = out.rfind("pelk-broadcaster: serving on 127.0.0.1:", 0) == 0;
    EXPECT_TRUE(serving);
    EXPECT_EQ(program.wait(30000), 0);
  }
}

// pelk-broadcaster with these switches on an ephemeral loopback port, and a
// relay before it that delays every datagram by delay_ms each way: every
// client of the relay reaches the broadcaster from the relay's one socket,
// the same address and port, as clients behind one NAT or with a fixed port.
struct relayed_broadcaster {
  // Starts the broadcaster, then reads its output until the serving line gives the port. atoi
  // stops at the first non-digit after the prefix. If the line never comes, port stays 0 and no
  // relay is made, and the tests assert both.
  relayed_broadcaster(std::vector<std::string> switches, int delay_ms) : program(command(std::move(switches))) {
    std::string line;
    const std::string prefix = "pelk-broadcaster: serving on 127.0.0.1:";
    while (port == 0 && program.read_line(line, 30000)) {
      if (line.rfind(prefix, 0) == 0) port = static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
    }
    if (port != 0) {
      relay = std::make_unique<pelk_test::udp_delay_relay>(
          boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), delay_ms);
    }
  }
  // Loopback address, port 0 for an ephemeral port, and --duration 300 so the broadcaster ends
  // even if stop() is never called. The caller's switches come first.
  static std::vector<std::string> command(std::vector<std::string> switches) {
    switches.insert(switches.begin(), PELK_BROADCASTER);
    for (const char* a : {"--address", "127.0.0.1", "--port", "0", "--duration", "300"}) switches.push_back(a);
    return switches;
  }
  // Clients use the relay's port, not the broadcaster's, so every datagram passes through the
  // delay. The user is peer, the password pw, and the channel chan.
  std::string url() const { return "pelk://peer:pw@127.0.0.1:" + std::to_string(relay->port()) + "/chan"; }
  // Stops the broadcaster; its closing statistics line.
  std::string stop() {
    // SIGTERM with a 20000 wait. The output that remains is then drained, with a 1000 timeout per
    // line, keeping the last "broadcaster: pulls=" line.
    program.stop(SIGTERM, 20000);
    std::string line, last;
    while (program.read_line(line, 1000)) {
      if (line.rfind("broadcaster: pulls=", 0) == 0) last = line;
    }
    return last;
  }
  pelk_test::child_program program;
  // Stays 0 until the serving line is parsed, and tests treat 0 as "the broadcaster never served".
  uint16_t port = 0;
  // Null when the port was never learned. It is made only after the port is known, because the
  // relay is constructed with the broadcaster's endpoint.
  std::unique_ptr<pelk_test::udp_delay_relay> relay;
};

// The video track's samples, one after another, as MMT frames carry them.
bytes video_samples() {
  std::vector<uint8_t> file;
  mpu_packager mp4;
  // Any failure to read or parse the MP4 gives an empty result, which the test asserts against.
  if (!mpu_packager::read_file(kVideo, file) || !mp4.read(file)) return {};
  bytes out;
  // Sample bytes from every fragment are concatenated in order, which is what pelk-cat --download
  // --mmt must write.
  for (const auto& f : mp4.fragments()) {
    for (const auto& s : f.samples) out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// A client that connects again from the address and port of an earlier
// one (each pelk-cat through the same relay; pelk-cat --mmt connects twice
// itself) starts a new session: the earlier session was answering it.
TEST(peer_programs, a_client_connecting_again_from_the_same_address_is_served) {
  const std::string certs = PELK_TEST_CERTS;
  const bytes ts = read_file(kTs);
  // The expected output of the MMT case.
  const bytes video = video_samples();
  ASSERT_FALSE(ts.empty());
  ASSERT_FALSE(video.empty());
  struct again_case {
    const char* name;
    std::vector<std::string> broadcaster;
    std::vector<std::string> cat;
    // A reference to ts or video, both of which live for the whole test.
    const bytes& expected;
    // How many pelk-cat runs go one after another through the same relay, and so from the same
    // address and port.
    int runs;
  };
  const again_case kCases[] = {
      {"download twice", {"--ts", kTs, "--rate", "400", "--progressive", "--length", "2"}, {"--download"}, ts, 2},
      {"live pull twice", {"--ts", kTs, "--rate", "400"}, {"--expect-bytes", std::to_string(ts.size())}, ts, 2},
      {"live pull twice over DTLS",
       {"--ts", kTs, "--rate", "400", "--dtls", certs + "/ip_only.pem", certs + "/ip_only.key"},
       {"--insecure", "--expect-bytes", std::to_string(ts.size())},
       ts,
       2},
      {"MMT frames (two connections)",
       {"--mmt", kVideo, "--rate", "500"},
       {"--download", "--mmt", "--expect-bytes", std::to_string(video.size())},
       video,
       1},
  };
  for (const again_case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own broadcaster and relay, with 5 as the relay's delay_ms each way.
    relayed_broadcaster server(c.broadcaster, 5);
    ASSERT_NE(server.port, 0);
    ASSERT_TRUE(server.relay && server.relay->ok());
    // A fresh scratch directory per case, so outputs of earlier cases do not linger.
    scratch tmp;
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(run);
      // Each run writes its own file (out0, out1), so a second run that writes nothing cannot pass
      // on the first run's bytes.
      const std::string out = tmp.file("out" + std::to_string(run));
      std::vector<std::string> args = {PELK_CAT, "--quiet", "--timeout", "60", "-o", out};
      args.insert(args.end(), c.cat.begin(), c.cat.end());
      args.push_back(server.url());
      // pelk-cat's exit status is not checked; the run is judged by the bytes it wrote.
      pelk_test::run_program(args, 90000);
      const bytes got = read_file(out);
      // Sizes are compared first, so a failure shows both numbers. The whole-vector comparison
      // below avoids printing megabytes of bytes.
      EXPECT_EQ(got.size(), c.expected.size());
      EXPECT_TRUE(got == c.expected);
    }
    // The broadcaster's closing statistics line is printed into the test log.
    const std::string stats = server.stop();
    std::printf("%s\n", stats.c_str());
  }
}

// pelk-pull: its values checked in one line each, the failures it names, and
// a live pull from the broadcaster written whole with every switch it lists.
TEST(peer_programs, pull_program_checks_its_values_and_pulls_a_channel_whole) {
  scratch tmp;
  // The prefix each of pelk-pull's error lines starts with.
  const std::string p = "pelk-pull: ";
  const std::string out = tmp.file("pulled.ts");
  auto with_port = [&](std::vector<std::string> more) {
    // --port and --out are both required (see the "is needed" cases), so they come before the
    // switch under test.
    std::vector<std::string> args = {"--port", "9", "--out", out};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Unlike the others, a --out in a missing directory and a host that does not resolve are
  // failures with status 1, not usage errors.
  const std::vector<line_case> kCases = {
      {{"--port", "70000", "--out", out}, 2, p + "--port: '70000' is not a whole number from 1 to 65535"},
      {{"--port", "abc", "--out", out}, 2, p + "--port: 'abc' is not a whole number from 1 to 65535"},
      {{"--out", out}, 2, p + "--port N is needed"},
      {{"--port", "9"}, 2, p + "--out FILE is needed"},
      {with_port({"--latency", "-3"}), 2, p + "--latency: '-3' is not a whole number from 0 to 16000"},
      {with_port({"--fec", "X"}), 2, p + "--fec: 'X' is not T or U"},
      {with_port({"--expect-bytes", "abc"}), 2,
       p + "--expect-bytes: 'abc' is not a whole number from 1 to 9223372036854775807"},
      {with_port({"--expect-bytes", "0"}), 2,
       p + "--expect-bytes: '0' is not a whole number from 1 to 9223372036854775807"},
      {with_port({"--timeout", "0"}), 2, p + "--timeout: '0' is not a whole number from 1 to 86400"},
      {with_port({"--channel", std::string(256, 'c')}), 2, p + "--channel: longer than 255 characters"},
      {with_port({"--host"}), 2, p + "--host: needs a value (an address or a host name)"},
      {with_port({"--frobnicate"}), 2, p + "unknown switch --frobnicate"},
      {{"--port", "9", "--out", tmp.dir + "/missing/x.ts"}, 1,
       p + "--out: cannot write " + tmp.dir + "/missing/x.ts: No such file or directory"},
      {with_port({"--host", "no.such.host.invalid", "--timeout", "20"}), 1, p + "cannot resolve no.such.host.invalid"},
      {{"--help"}, 0, ""},
  };
  // PELK_PULL is the pull program's path.
  check_lines(PELK_PULL, kCases, tmp);

  // Every listed switch, through a relay: the file arrives whole.
  const bytes ts = read_file(kTs);
  // Serves with FEC type T at 20% overhead, 3% simulated loss and DTLS, so the pull must repair
  // losses and complete a DTLS handshake through the delaying relay to get every byte.
  relayed_broadcaster server({"--ts", kTs, "--rate", "400", "--fec", "T", "--overhead", "20", "--loss", "0.03",
                              "--dtls", std::string(PELK_TEST_CERTS) + "/ip_only.pem",
                              std::string(PELK_TEST_CERTS) + "/ip_only.key"},
                             5);
  ASSERT_NE(server.port, 0);
  ASSERT_TRUE(server.relay && server.relay->ok());
  const std::string err = tmp.file("pull.stderr");
  // Every switch pelk-pull lists: --fec T matches the server, --expect-bytes is the file's size,
  // and --insecure is used with the test certificate, as with pelk-cat over DTLS above.
  EXPECT_EQ(pelk_test::run_program({PELK_PULL, "--host", "127.0.0.1", "--port", std::to_string(server.relay->port()),
                                    "--out", out, "--channel", "chan", "--latency", "2000", "--fec", "T",
                                    "--expect-bytes", std::to_string(ts.size()), "--timeout", "60", "--insecure"},
                                   90000, {}, err),
            0);
  // A successful pull prints nothing on standard error.
  EXPECT_TRUE(lines_of(err).empty());
  const bytes got = read_file(out);
  EXPECT_EQ(got.size(), ts.size());
  EXPECT_TRUE(got == ts);

  // Prints the broadcaster's statistics line into the test log.
  std::printf("%s\n", server.stop().c_str());

  // Nothing past the bytes asked for.
  relayed_broadcaster plain({"--ts", kTs, "--rate", "400"}, 5);
  ASSERT_NE(plain.port, 0);
  // Reuses out with --expect-bytes 10000, so the file must hold exactly the stream's first 10000
  // bytes and nothing after them.
  EXPECT_EQ(pelk_test::run_program({PELK_PULL, "--port", std::to_string(plain.relay->port()), "--out", out, "--fec",
                                    "U", "--expect-bytes", "10000", "--timeout", "60"},
                                   90000, {}, err),
            0);
  EXPECT_TRUE(read_file(out) == bytes(ts.begin(), ts.begin() + 10000));
  // Stops this broadcaster before the next one is started.
  plain.stop();

  // A server of recorded files is refused in one line, nothing written.
  relayed_broadcaster recorded({"--ts", kTs, "--progressive"}, 5);
  ASSERT_NE(recorded.port, 0);
  const std::string at = "127.0.0.1:" + std::to_string(recorded.relay->port());
  // The case list is passed inline, with one status-1 case whose error names the relay's address
  // and port.
  check_lines(PELK_PULL,
              {{{"--port", std::to_string(recorded.relay->port()), "--out", out, "--timeout", "60"},
                1,
                p + at + " serves a recorded file or stream, not a live channel (fetch it with pelk-cat --download)"}},
              tmp);
  // out still held 10000 bytes from the pull before, so an empty file shows the refusing pull left
  // no earlier or new bytes in it.
  EXPECT_TRUE(read_file(out).empty());
  recorded.stop();
}

// pelk-broadcaster --ts /dev/stdin serves what a pipe brings, from its
// first byte on (the check that the file can be read took one byte once,
// and the stream then started one byte late: no transport stream).
TEST(peer_programs, broadcaster_serves_a_stream_from_a_pipe_whole) {
  scratch tmp;
  const bytes ts = read_file(kTs);
  ASSERT_FALSE(ts.empty());
  // O_CLOEXEC keeps the write end out of the child. If the child held that end, it would never see
  // end of file on its standard input.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The pipe's read end is handed to the broadcaster as its input for /dev/stdin, and its standard
  // error goes to broadcaster.err.
  pelk_test::child_program server(
      pelk_test::broadcaster_program::with_defaults(PELK_BROADCASTER, {"--ts", "/dev/stdin", "--rate", "400"}), {},
      tmp.file("broadcaster.err"), fds[0]);
  // Once the child has its copy, the parent closes its read end.
  close(fds[0]);
  // The whole stream fits in the pipe: written and closed before it is read.
  ASSERT_EQ(write(fds[1], ts.data(), ts.size()), static_cast<ssize_t>(ts.size()));
  // Closing the write end gives the broadcaster end of file after the last byte.
  close(fds[1]);
  std::string line;
  uint16_t port = 0;
  const std::string prefix = "pelk-broadcaster: serving on 127.0.0.1:";
  while (port == 0 && server.read_line(line, 30000)) {
    if (line.rfind(prefix, 0) == 0) port = static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
  }
  // If no port was found, the broadcaster's first error line is shown as the failure message.
  ASSERT_NE(port, 0) << (lines_of(tmp.file("broadcaster.err")).empty() ? "" : lines_of(tmp.file("broadcaster.err")).front());
  const std::string out = tmp.file("out.ts");
  // pelk-cat connects directly to the broadcaster, with no relay, and must receive exactly the
  // bytes written into the pipe.
  pelk_test::run_program({PELK_CAT, "--quiet", "--timeout", "60", "-o", out, "--expect-bytes",
                          std::to_string(ts.size()), "pelk://cat:pw@127.0.0.1:" + std::to_string(port) + "/chan"},
                         90000);
  EXPECT_TRUE(read_file(out) == ts);
  // The broadcaster must exit 0 after SIGTERM.
  EXPECT_EQ(server.stop(SIGTERM, 20000), 0);
}

// A --ts file cut short while it is served (live and as a download): the
// broadcaster tells its client (a disconnect), names the file in one line
// and exits 1 (it died of SIGBUS once, saying nothing), and the client ends
// with the server's word instead of waiting for an answer that never comes.
TEST(peer_programs, broadcaster_ends_cleanly_when_its_file_is_cut_short) {
  scratch tmp;
  const bytes ts = read_file(kTs);
  // More than eight 1316-byte data packets (seven 188-byte packets each), so a cut to two of them
  // lands well before the end.
  ASSERT_GT(ts.size(), 8u * 1316);
  struct cut_case {
    const char* name;
    std::vector<std::string> serve;
    std::vector<std::string> pull;
  };
  // --rate 10 serves slowly, so the file is still being served when it is cut. The download case
  // adds --progressive on the server and --download on the client.
  const cut_case kCases[] = {
      {"live", {"--rate", "10"}, {}},
      {"download", {"--progressive", "--rate", "10"}, {"--download"}},
  };
  for (const cut_case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case serves its own copy, because the copy gets truncated.
    const std::string served = tmp.file(std::string(c.name) + ".ts");
    write_file(served, ts);
    std::vector<std::string> args = {"--ts", served};
    args.insert(args.end(), c.serve.begin(), c.serve.end());
    const std::string server_err = tmp.file("broadcaster.err");
    // The broadcaster runs with the test support's default switches plus --ts and the case's own,
    // and its standard error goes to server_err.
    pelk_test::child_program server(pelk_test::broadcaster_program::with_defaults(PELK_BROADCASTER, args), {},
                                    server_err);
    std::string line;
    uint16_t port = 0;
    const std::string prefix = "pelk-broadcaster: serving on 127.0.0.1:";
    while (port == 0 && server.read_line(line, 30000)) {
      if (line.rfind(prefix, 0) == 0) port = static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
    }
    ASSERT_NE(port, 0);
    const std::string out = tmp.file("out.ts");
    const std::string cat_err = tmp.file("cat.err");
    std::vector<std::string> cat = {PELK_CAT, "--timeout", "120", "-o", out};
    cat.insert(cat.end(), c.pull.begin(), c.pull.end());
    cat.push_back("pelk://cat:pw@127.0.0.1:" + std::to_string(port) + "/chan");
    pelk_test::child_program client(cat, {}, cat_err);
    // Cut once the first bytes are out, well before the file's end.
    struct stat st {};
    // Polls every 10 ms, up to 3000 times (about 30 s), until the client's output file exists and
    // is not empty.
    for (int i = 0; i < 3000 && (stat(out.c_str(), &st) != 0 || st.st_size == 0); ++i) usleep(10000);
    ASSERT_GT(st.st_size, 0) << "nothing came";
    // Cuts the served file to 2632 bytes while the broadcaster still reads from it.
    ASSERT_EQ(truncate(served.c_str(), 2 * 1316), 0);
    // The broadcaster must stop by itself with status 1.
    EXPECT_EQ(server.wait(60000), 1);
    const std::vector<std::string> said = lines_of(server_err);
    // Exactly one line on standard error, naming the file and its size before the cut.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said.front(), "pelk-broadcaster: --ts: " + served + " became shorter than its " +
                                std::to_string(ts.size()) + " bytes while it was served; stopped");
    // The client also exits 1, and its standard error must show the server's disconnect.
    EXPECT_EQ(client.wait(60000), 1);
    const std::vector<std::string> heard = lines_of(cat_err);
    EXPECT_NE(std::find(heard.begin(), heard.end(), "pelk-cat: the connection ended: failed (PELK_FAILED)"),
              heard.end())
        << "the server's disconnect, not the silence of a server gone (no answer in time)";
    // The client got part of the stream, not all of it.
    EXPECT_LT(read_file(out).size(), ts.size());
  }
}


// The output of a program run to its end: exit status and the lines of its
// standard output and standard error.
struct program_output {
  // -1 stays when the output file could not be opened or the program could not be started.
  int status = -1;
  std::vector<std::string> out, err;
};

// Runs a program to its end with standard output sent to a file, so lines printed there can be
// searched too.
program_output run_capturing(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             scratch& tmp) {
  const std::string out = tmp.file("captured.out"), err = tmp.file("captured.err");
  program_output r;
  // Created with mode 0600 and O_CLOEXEC, so only the descriptor passed to start_program reaches
  // the child.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // On failure r keeps status -1 and no lines, and the test's ASSERT_FALSE(r.err.empty()) then
  // fails.
  if (fd < 0) return r;
  const pid_t pid = pelk_test::start_program(args, env, err, fd);
  ::close(fd);
  // A failed start (pid < 0) gives -1. Otherwise the status comes from waiting up to 60000.
  r.status = pid < 0 ? -1 : pelk_test::wait_program(pid, 60000);
  // Both files are read after the program has ended, so their content is complete.
  r.out = lines_of(out);
  r.err = lines_of(err);
  return r;
}

// A user name and password typed where they do not belong (a URL given to
// a switch that takes a number, a host or a file name, as an argument of
// its own, or written into an option as "--url=..."): every program names
// the problem in one line, a usage error followed by its hint, and no line
// it prints holds the password or the user name. They echoed the argument
// whole ("unknown switch pelk://user:pw@host/chan", "cannot resolve URL",
// "cannot write URL: ...").
TEST(peer_programs, a_password_in_a_mistyped_argument_is_never_shown) {
  scratch tmp;
  // The test searches every printed line for these two strings.
  const std::string user = "pelkuser", password = "s3cret-pw";
  // A well-formed pelk URL carrying the user and password.
  const std::string url = "pelk://" + user + ":" + password + "@127.0.0.1:9/chan";
  // How the programs must show the URL: everything between "://" and "@" is replaced by ***.
  const std::string url_shown = "pelk://***@127.0.0.1:9/chan";
  const std::string part = user + ":" + password + "@127.0.0.1";  // a user part and a host, no scheme
  // The directory named with part is never created, so opening the file fails with "No such file
  // or directory".
  const std::string missing = tmp.dir + "/" + part + "/f";          // a file in a directory that is not there
  // The expected form of missing: the scratch directory's path is hidden along with the user part,
  // since it all lies before the "@".
  const std::string missing_shown = "***@127.0.0.1/f";
  // Files that are there, named with the user part: neither a transport
  // stream nor a certificate.
  const std::string named = tmp.file(user + ":" + password + "@x.pem");
  // Text content, which is neither a transport stream, a PEM certificate, a PEM key nor an MP4.
  std::ofstream(named) << "not a stream, not a certificate\n";
  const std::string named_shown = "***@x.pem";
  const std::string certs = PELK_TEST_CERTS;
  // A valid URL with no user part, given where a URL belongs, so the only error comes from the
  // mistyped argument.
  const std::string ok = "pelk://127.0.0.1:9/chan";
  const std::string pulled = tmp.file("pulled.ts");
  // Minimal valid arguments for pelk-pull, pelk-feeder and pelk-broadcaster, so each case fails
  // only on what it adds.
  const std::vector<std::string> pull = {"--port", "9", "--out", pulled};
  const std::vector<std::string> feed = {"--file", kTs, "--port", "9"};
  const std::vector<std::string> serve = {"--ts", kTs};
  // The seed range, 0 to 2^64 - 1.
  const std::string u64 = "a whole number from 0 to 18446744073709551615";
  struct mistyped_case {
    const char* program;
    // Put right after the program path and before args, so a stray URL can come first.
    std::vector<std::string> switches;  // before the program's own
    std::vector<std::string> args;
    int status;
    // The whole first line is compared, so the masked form must match exactly.
    std::string says;  // its first line on standard error
    // NAME=value entries. Only the PELK_TEST_SEED case uses them, putting the user part into the
    // environment.
    std::vector<std::string> env = {};
  };
  // Each program's error prefix. pelk-cat and pelk-play word their errors differently from the
  // other three.
  const std::string p = "pelk-pull: ", f = "pelk-feeder: ", b = "pelk-broadcaster: ", c = "pelk-cat: ",
                    y = "pelk-play: ";
  // Grouped by the kind of value the switch expects. Each case gives the exit status and first
  // error line its program must print, with the user part masked.
  const mistyped_case kCases[] = {
      // An argument of its own, and an option with the URL written into it.
      {PELK_PULL, {url}, pull, 2, p + "unknown switch " + url_shown},
      {PELK_PULL, pull, {"--url=" + url}, 2, p + "unknown switch --url=***"},
      {PELK_FEEDER, feed, {url}, 2, f + "unknown switch " + url_shown},
      {PELK_BROADCASTER, serve, {"--url=" + url}, 2, b + "unknown switch --url=***"},
      {PELK_CAT, {"--url=" + url}, {ok}, 2, c + "unknown option \"--url=***\""},
      {PELK_CAT, {"http://" + part + "/chan"}, {}, 2, c + "argument 1 is neither an option nor a pelk:// URL"},
      {PELK_PLAY, {"--url=" + url}, {ok}, 2, y + "unknown option \"--url=***\""},
      {PELK_PLAY, {"--password=" + password}, {ok}, 2, y + "unknown option \"--password=***\""},
      // A number.
      {PELK_PULL, {"--port", url, "--out", pulled}, {}, 2,
       p + "--port: '" + url_shown + "' is not a whole number from 1 to 65535"},
      {PELK_PULL, pull, {"--latency", url}, 2, p + "--latency: '" + url_shown + "' is not a whole number from 0 to 16000"},
      {PELK_FEEDER, feed, {"--loss", part}, 2, f + "--loss: '***@127.0.0.1' is not a number from 0 to 1"},
      {PELK_FEEDER, feed, {"--seed", url}, 2, f + "--seed: '" + url_shown + "' is not " + u64},
      {PELK_FEEDER, feed, {}, 2, f + "PELK_TEST_SEED: '***@127.0.0.1' is not " + u64, {"PELK_TEST_SEED=" + part}},
      {PELK_BROADCASTER, serve, {"--port", part}, 2, b + "--port: '***@127.0.0.1' is not a whole number from 0 to 65535"},
      {PELK_CAT, {"--latency", url}, {ok}, 2,
       c + "--latency wants a whole number from 0 to 16000, not \"" + url_shown + "\""},
      {PELK_CAT, {"--download", "--seek-after", "10", "--seek-percent", part}, {ok}, 2,
       c + "--seek-percent wants a number from 0 to 100, not \"***@127.0.0.1\""},
      {PELK_CAT, {"--ts-output", part}, {ok}, 2,
       c + "--ts-output's port wants a whole number from 1 to 65535, not \"***@127.0.0.1\""},
      {PELK_PLAY, {"--duration", url}, {ok}, 2,
       y + "--duration wants a number of seconds above 0 to 31536000, not \"" + url_shown + "\""},
      {PELK_PLAY, {"--size", url}, {ok}, 2, y + "--size wants WxH, not \"" + url_shown + "\""},
      // A word from a few.
      {PELK_PULL, pull, {"--fec", url}, 2, p + "--fec: '" + url_shown + "' is not T or U"},
      {PELK_BROADCASTER, serve, {"--fec", part, "--overhead", "10"}, 2, b + "--fec: '***@127.0.0.1' is not T or U"},
      // A host or an address.
      {PELK_PULL, pull, {"--host", url, "--timeout", "20"}, 1, p + "cannot resolve " + url_shown},
      {PELK_FEEDER, feed, {"--host", part}, 2, f + "--host: '***@127.0.0.1' is not an IP address"},
      {PELK_BROADCASTER, serve, {"--address", url}, 2, b + "--address: '" + url_shown + "' is not an IP address"},
      {PELK_CAT, {"--ts-output", part + ":5000"}, {ok}, 1,
       c + "--ts-output: \"***@127.0.0.1\" is no IPv4 address or host name that resolves to one"},
      // A file to write.
      {PELK_PULL, {"--port", "9", "--out", missing}, {}, 1,
       p + "--out: cannot write " + missing_shown + ": No such file or directory"},
      {PELK_CAT, {"-o", missing}, {ok}, 1, c + "cannot write " + missing_shown + ": No such file or directory"},
      {PELK_CAT, {"--cache-file", missing}, {ok}, 1,
       c + "cannot set up the progressive store in " + missing_shown +
           " (its directory ***@127.0.0.1: No such file or directory)"},
      {PELK_PLAY, {"--wav", missing}, {ok}, 1,
       y + "cannot write the --wav file " + missing_shown + ": No such file or directory"},
      // A file to read.
      {PELK_FEEDER, {"--file", url, "--port", "9"}, {}, 2,
       f + "--file: cannot read " + url_shown + ": No such file or directory"},
      {PELK_FEEDER, {"--file", named, "--port", "9"}, {}, 1,
       f + "--file: " + named_shown + " is not a transport stream (no sync byte 0x47 at byte 0)"},
      {PELK_BROADCASTER, {"--ts", missing}, {}, 2, b + "--ts: cannot read " + missing_shown + ": No such file or directory"},
      {PELK_BROADCASTER, {"--ts", named}, {}, 1,
       b + "--ts: " + named_shown + " is not a transport stream (no sync byte 0x47 at byte 0)"},
      {PELK_BROADCASTER, {"--mmt", url}, {}, 2, b + "--mmt: cannot read " + url_shown + ": No such file or directory"},
      {PELK_BROADCASTER, {"--mmt", named}, {}, 1,
       b + "--mmt: cannot read " + named_shown + " as a one-track fragmented MP4: box size beyond the file at 0"},
      {PELK_BROADCASTER, serve, {"--dtls", url, certs + "/ip_only.key"}, 2,
       b + "--dtls: cannot read " + url_shown + ": No such file or directory"},
      {PELK_BROADCASTER, serve, {"--dtls", named, certs + "/ip_only.key"}, 2,
       b + "--dtls: " + named_shown + " holds no PEM certificate"},
      {PELK_BROADCASTER, serve, {"--dtls", certs + "/ip_only.pem", named}, 2,
       b + "--dtls: " + named_shown + " holds no PEM private key (without a pass phrase)"},
  };
  for (const mistyped_case& m : kCases) {
    // argv[0] is the program path, followed by the case's switches and its own arguments.
    std::vector<std::string> args = {m.program};
    args.insert(args.end(), m.switches.begin(), m.switches.end());
    args.insert(args.end(), m.args.begin(), m.args.end());
    std::string shown;
    // The trace starts at args[1], leaving out the program path.
    for (size_t i = 1; i < args.size(); ++i) shown += args[i] + " ";
    SCOPED_TRACE(shown);
    // Standard output and standard error are both kept, for the search below.
    const program_output r = run_capturing(args, m.env, tmp);
    EXPECT_EQ(r.status, m.status);
    ASSERT_FALSE(r.err.empty());
    // The first error line must be the masked message exactly.
    EXPECT_EQ(r.err.front(), m.says);
    // One line: a usage error's is followed by the short hint alone.
    ASSERT_EQ(r.err.size(), m.status == 2 ? 2u : 1u) << r.err.back();
    if (m.status == 2) {
      // Only the start of the hint is checked, since its wording differs between programs.
      EXPECT_EQ(r.err[1].rfind("usage: ", 0), 0u) << r.err[1];
    }
    // The password and the user name are searched for in every line of both outputs. The programs'
    // prefixes ("pelk-cat: " and the like) do not contain "pelkuser", so any hit comes from the
    // argument being printed.
    for (const std::vector<std::string>* lines : {&r.out, &r.err}) {
      for (const std::string& line : *lines) {
        EXPECT_EQ(line.find(password), std::string::npos) << line;
        EXPECT_EQ(line.find(user), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
