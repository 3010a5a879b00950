// The helper that runs test peers as programs: a peer dies with the test
// process that started it, its environment takes the test's settings over
// inherited ones, and a peer that runs too long is stopped.

#include "tests/support/run_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// True while pid names a process that has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

TEST(run_program, a_started_program_dies_with_the_test_process) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t test_process = fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    // Stands in for a test that starts a long-running peer and then halts.
    const pid_t peer = pelk_test::start_program({"sleep", "60"});
    (void)!write(fds[1], &peer, sizeof peer);
    pause();
    _exit(0);
  }
  close(fds[1]);
  pid_t peer = -1;
  ASSERT_EQ(read(fds[0], &peer, sizeof peer), static_cast<ssize_t>(sizeof peer));
  close(fds[0]);
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(running(peer));
  kill(test_process, SIGKILL);
  waitpid(test_process, nullptr, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running(peer) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(peer)) << "the peer outlived the test process that started it";
  if (running(peer)) kill(peer, SIGKILL);
}

TEST(run_program, environment_stderr_exit_status_and_time_out) {
  setenv("PELK_RUN_PROGRAM_TEST", "inherited", 1);
  const std::string log = ::testing::TempDir() + "run_program_test_" + std::to_string(getpid()) + ".log";
  EXPECT_EQ(pelk_test::run_program({"sh", "-c", "test \"$PELK_RUN_PROGRAM_TEST\" = set && echo to-stderr >&2"}, 30000,
                                   {"PELK_RUN_PROGRAM_TEST=set"}, log),
            0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "to-stderr\n");
  std::remove(log.c_str());
  EXPECT_EQ(pelk_test::run_program({"sh", "-c", "exit 3"}, 30000), 3);
  EXPECT_EQ(pelk_test::run_program({"sleep", "60"}, 200), -1);
  EXPECT_EQ(pelk_test::run_program({"/nonexistent/program"}, 30000), 127);
  unsetenv("PELK_RUN_PROGRAM_TEST");
}

}  // namespace
