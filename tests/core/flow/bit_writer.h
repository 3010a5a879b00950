#pragma once

// Writes bit fields and Exp-Golomb codes for hand-made parameter sets and
// headers of the parser tests.

#include <cstdint>
#include <vector>

namespace ts_test {

class bit_writer {
 public:
  void u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(static_cast<uint8_t>((v >> i) & 1));
  }
  void ue(uint64_t v) {
    const uint64_t x = v + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    u(n, 0);
    u(n + 1, x);
  }
  void se(int64_t v) { ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  // The bits as bytes, the last byte padded with zeros.
  std::vector<uint8_t> raw() const {
    auto b = bits_;
    while (b.size() % 8) b.push_back(0);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t v = 0;
      for (int k = 0; k < 8; ++k) v = static_cast<uint8_t>(v << 1 | b[i + k]);
      out.push_back(v);
    }
    return out;
  }
  // With the RBSP stop bit and emulation-prevention bytes.
  std::vector<uint8_t> rbsp() const {
    bit_writer w = *this;
    w.u(1, 1);
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t v : w.raw()) {
      if (zeros >= 2 && v <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(v);
      zeros = v == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<uint8_t> bits_;
};

}  // namespace ts_test
