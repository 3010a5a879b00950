#pragma once

#include <string>
#include <vector>

#include "core/common/logging.h"

namespace pelk_test {

// Collects the log lines written while it lives, every category at the given
// threshold, and turns logging off again when it goes. One at a time.
class log_capture {
 public:
  explicit log_capture(int level = 1) {
    configure_logs(false, true, false);
    set_advanced_logging(level, &log_capture::add, this);
  }
  ~log_capture() {
    set_no_logging();
    configure_logs(false, true, true);
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // Lines that hold text (the first one carries the banner in front).
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  void clear() { lines.clear(); }

  std::vector<std::string> lines;

 private:
  static void add(void* user, int, const char* text) {
    static_cast<log_capture*>(user)->lines.emplace_back(text);
  }
};

}  // namespace pelk_test
