#pragma once

// Reading a C API handle in the end-to-end tests: a bounded wait, and the
// read loop an application writes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/client/pelk.h"

namespace pelk_test {

// Polls done() every 5 ms until it holds (true) or timeout_ms pass (false).
inline bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads until the end of the stream or `limit` bytes in all (timeout_ms at
// most); what it read.
inline std::vector<unsigned char> read_all(void* handle, size_t limit, int timeout_ms) {
  std::vector<unsigned char> out;
  uint8_t buffer[1316];
  bool eos = false;
  wait_for(
      [&] {
        int n = 0;
        const int want = static_cast<int>(std::min<size_t>(sizeof buffer, limit - out.size()));
        if (pelk_read(handle, buffer, want, &n, &eos, nullptr, false, nullptr) == 0 && n > 0) {
          out.insert(out.end(), buffer, buffer + n);
        }
        return eos || out.size() >= limit;
      },
      timeout_ms);
  return out;
}

}  // namespace pelk_test
