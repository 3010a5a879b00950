/*
 * Reads bits MSB first, counting bit_position_ down from 7, and may skip emulation-prevention
 * bytes when a byte is finished.
 */
#include "core/common/exp_golomb_parser.h"

exp_golomb_parser::exp_golomb_parser(const unsigned char* data, int size, bool no_emulation_skip)
    : data_(data), size_(data && size > 0 ? size : 0), raw_(no_emulation_skip) {}

unsigned exp_golomb_parser::read_bit() {
  if (byte_index_ >= size_) {
    overrun_ = true;
    return 0;
  }
  const unsigned bit = (data_[byte_index_] >> bit_position_) & 1u;
  if (--bit_position_ < 0) {
    const int i = byte_index_;
    byte_index_ = i + 1;
    bit_position_ = 7;
    // 00 00 03: the 03 was inserted by the encoder and is not data.
    if (!raw_ && i >= 1 && i + 1 < size_ && data_[i - 1] == 0x00 && data_[i] == 0x00 && data_[i + 1] == 0x03)
      byte_index_ = i + 2;
  }
  return bit;
}

uint32_t exp_golomb_parser::read_ubits(int n) {
  uint32_t value = 0;
  for (int k = 0; k < n; ++k) value = (value << 1) | read_bit();
  return value;
}

int exp_golomb_parser::read_bits(int n) { return static_cast<int>(read_ubits(n)); }

uint32_t exp_golomb_parser::exp_golomb_code() {
  int zeros = 0;
  while (read_bit() == 0) {
    // More than 31 zeros would make 1 << zeros overflow.
    if (overrun_ || ++zeros > 31) {
      overrun_ = true;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  // Bits 00101 give 2 zeros, then suffix 01: (4 - 1) + 1 = 4.
  return ((uint32_t{1} << zeros) - 1) + read_ubits(zeros);
}
