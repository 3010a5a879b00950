#pragma once

// An Xvfb server of a test's own, on the display number it picks, for tests
// that open windows; stopped with the object.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace pelk_test {

class own_xvfb {
 public:
  explicit own_xvfb(const char* screen = "640x480x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    const ssize_t n = pid_ > 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    if (n > 0) display_ = std::string(":") + std::to_string(std::atoi(buf));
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
