#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelk_test {

// Builds reference bytes field by field, most significant bit first, in the
// order a syntax table lists the fields (value, width in bits). Independent
// of the codecs under test: expected packets are written from the layout
// tables, not from the writers.
class bit_packer {
 public:
  bit_packer& put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
    return *this;
  }
  bit_packer& text(const std::string& s) {
    for (char c : s) put(static_cast<uint8_t>(c), 8);
    return *this;
  }
  bit_packer& raw(const std::vector<uint8_t>& b) {
    for (uint8_t c : b) put(c, 8);
    return *this;
  }
  bool aligned() const { return used_ % 8 == 0; }
  size_t size() const { return out_.size(); }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
  size_t used_ = 0;
};

}  // namespace pelk_test
