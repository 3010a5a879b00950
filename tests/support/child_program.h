#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace pelk_test {

// A test peer program run beside the test: its standard output comes back
// through a pipe line by line, and it dies with the thread that started it
// (parent-death signal) or with this object, whichever comes first. Its
// output can also be taken as bytes (read_bytes).
// One thread uses an object.
class child_program {
 public:
  // Starts args[0] with the given arguments and NAME=value entries added to
  // its environment, its standard error to stderr_path when one is given
  // and its standard input from stdin_fd when that is not -1 (see
  // start_program); running() tells whether it started.
  explicit child_program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                         const std::string& stderr_path = {}, int stdin_fd = -1) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = start_program(args, extra_env, stderr_path, fds[1], stdin_fd);
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    out_ = fds[0];
  }
  ~child_program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  child_program(const child_program&) = delete;
  child_program& operator=(const child_program&) = delete;

  bool running() const { return pid_ > 0 && !exited_; }

  // The next line of its standard output without the line end; false when
  // none came within timeout_ms or the output ended.
  bool read_line(std::string& line, int timeout_ms) {
    line.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
      }
      if (!fill(until)) return false;
    }
  }

  // Appends its standard output to into until into holds count bytes; false
  // when they did not come within timeout_ms or the output ended. Shares
  // the lines' buffer: bytes read_line took are not read again.
  bool read_bytes(std::vector<unsigned char>& into, size_t count, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      const size_t take = std::min(pending_.size(), count > into.size() ? count - into.size() : 0);
      into.insert(into.end(), pending_.begin(), pending_.begin() + static_cast<long>(take));
      pending_.erase(0, take);
      if (into.size() >= count) return true;
      if (!fill(until)) return false;
    }
  }

  // Sends sig and waits up to timeout_ms for the exit: its exit status, or
  // -1 when it had to be killed or did not exit normally.
  int stop(int sig, int timeout_ms) {
    if (!running()) return -1;
    kill(pid_, sig);
    return wait(timeout_ms);
  }

  // Sends sig and returns at once (its output can then be read to its end).
  void send(int sig) {
    if (running()) kill(pid_, sig);
  }

  // Closes this end of its standard output, as a reader that quits does: its
  // next write there fails (EPIPE).
  void close_output() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    pending_.clear();
  }

  // Waits up to timeout_ms for the exit: as stop().
  int wait(int timeout_ms) {
    if (!running()) return -1;
    exited_ = true;
    return wait_program(pid_, timeout_ms);
  }

 private:
  // Reads what the output has into pending_ (waiting for it until then);
  // false when nothing came in time or the output ended.
  bool fill(std::chrono::steady_clock::time_point until) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string pending_;
};

}  // namespace pelk_test
