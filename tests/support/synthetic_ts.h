#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelk_test {

// A transport stream of n 188-byte packets (PID 0x100, payload only) whose
// bytes say where they are, so a misplaced or repeated byte shows; every
// 10th packet carries an adaptation field with the random-access indicator.
inline std::vector<uint8_t> make_synthetic_ts(size_t n) {
  std::vector<uint8_t> ts;
  ts.reserve(n * 188);
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> p(188, 0);
    p[0] = 0x47;
    p[1] = 0x01;
    if (i % 10 == 0) {
      p[3] = static_cast<uint8_t>(0x30 | (i & 0x0F));
      p[4] = 7;
      p[5] = 0x40;
    } else {
      p[3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
    }
    for (size_t j = 12; j < 188; ++j) p[j] = static_cast<uint8_t>(i * 7 + j);
    ts.insert(ts.end(), p.begin(), p.end());
  }
  return ts;
}

}  // namespace pelk_test
