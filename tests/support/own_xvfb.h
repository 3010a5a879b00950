#pragma once

// An Xvfb server of a test's own, on the display number it picks, for tests
// that open windows; stopped with the object, and killed with the test
// process should that die first.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/run_program.h"

namespace pelk_test {

class own_xvfb {
 public:
  explicit own_xvfb(const char* screen = "640x480x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = start_program({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"});
    close(fds[1]);
    char buf[32] = {};
    const ssize_t n = pid_ > 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    if (n > 0) display_ = ':' + std::to_string(std::atoi(buf));
  }
  ~own_xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  own_xvfb(const own_xvfb&) = delete;
  own_xvfb& operator=(const own_xvfb&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

  static bool available() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace pelk_test
