// The C programs of README.md, built as a reader copies them (-std=c99,
// warnings as errors), run on loopback: the pull program against the test
// broadcaster (the stream out equals the file in; a live pull ends on a
// signal, and on its time-out without spinning a core while nothing comes),
// the listener program against pelk-feeder (the pushed file out, the end
// when the feeder leaves).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

const std::string kSample = std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts";

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct served : pelk_test::broadcaster_program {
  explicit served(std::vector<std::string> args) : broadcaster_program(PELK_BROADCASTER, std::move(args)) {}
};

// CPU seconds of the children reaped so far.
double children_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// True once something holds the UDP port on 127.0.0.1 (a bind fails).
bool port_taken(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

}  // namespace

// The pull program writes the live stream as it comes and ends with 0 on a
// signal; on a live stream that has stopped sending it ends at its time-out,
// having napped rather than spun (the loop once polled pelk_read without a
// pause: a whole core while nothing was ready).
TEST(readme_snippets, pull_program_reads_a_live_stream_and_ends) {
  const bytes ts = read_file(kSample);
  ASSERT_FALSE(ts.empty());
  served server({"--ts", kSample, "--rate", "400"});
  ASSERT_NE(server.port, 0);
  const std::string url = server.url("chan");
  {
    SCOPED_TRACE("ended by a signal");
    pelk_test::child_program pull({README_PULL, url, "60"});
    ASSERT_TRUE(pull.running());
    bytes got;
    EXPECT_TRUE(pull.read_bytes(got, ts.size(), 30000)) << got.size() << " of " << ts.size() << " bytes came";
    EXPECT_TRUE(got == ts);
    EXPECT_EQ(pull.stop(SIGTERM, 20000), 0);
  }
  {
    SCOPED_TRACE("ended by its time-out, the stream long over");
    const int seconds = 4;
    const double cpu_before = children_cpu_s();
    const auto start = std::chrono::steady_clock::now();
    pelk_test::child_program pull({README_PULL, url, std::to_string(seconds)});
    ASSERT_TRUE(pull.running());
    bytes got;
    EXPECT_TRUE(pull.read_bytes(got, ts.size(), 30000));
    EXPECT_EQ(pull.wait(60000), 0) << "a live pull ends at its time-out";
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = children_cpu_s() - cpu_before;
    EXPECT_GE(wall, seconds - 1);
    // Connecting and receiving take a little; a loop that spins takes the
    // whole run.
    EXPECT_LT(cpu, 0.5 * wall) << cpu << " s of CPU in " << wall << " s";
  }
  EXPECT_EQ(server.program.stop(SIGTERM, 10000), 0);
}

// The listener program takes a file pushed by pelk-feeder (the README's
// command line) with the password it was given, writes the file and
// nothing after it (the feeder's default trailing null packets once followed
// it), and ends once the feeder has gone.
TEST(readme_snippets, listener_program_takes_a_pushed_stream) {
  const bytes ts = read_file(kSample);
  ASSERT_FALSE(ts.empty());
  unsigned short port = 0;
  {
    pelk_test::udp_test_peer probe;
    ASSERT_TRUE(probe.ok());
    port = probe.port();
  }
  pelk_test::child_program listener({README_LISTEN, std::to_string(port), "s3cret", "60"});
  ASSERT_TRUE(listener.running());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!port_taken(port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(port_taken(port)) << "the listener did not take port " << port;
  EXPECT_EQ(pelk_test::run_program({PELK_FEEDER, "--file", kSample, "--port", std::to_string(port), "--brand", "pelk",
                                    "--encrypt", "1", "--trailing", "0"},
                                   60000, {"PELK_FEEDER_SESSION=s3cret"}),
            0);
  bytes got;
  // All it writes, to the end of its output.
  EXPECT_FALSE(listener.read_bytes(got, 2 * ts.size() + 1, 30000)) << got.size() << " bytes came";
  EXPECT_EQ(got.size(), ts.size());
  EXPECT_TRUE(got == ts);
  EXPECT_EQ(listener.wait(30000), 0) << "the feeder's leaving ends the listener's loop";
}
