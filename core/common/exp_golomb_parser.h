#pragma once

#include <cstdint>

// Reads bit fields, most significant bit first, from a plain byte range:
// Opus and codec header fields. Optionally skips H.264/H.265 emulation-
// prevention bytes (a 0x03 after two zero bytes). It never reads at or past
// the given size: bits beyond the end read as 0 and set overrun(). Does not
// own the bytes; one thread at a time.
class exp_golomb_parser {
 public:
  // no_emulation_skip: every byte is taken as it stands.
  exp_golomb_parser(const unsigned char* data, int size, bool no_emulation_skip);

  // The next n bits (1 to 32) as an unsigned number in an int, the first bit
  // read being the most significant; n < 1 gives 0 and reads nothing.
  int read_bits(int n);
  // The same as an unsigned value.
  uint32_t read_ubits(int n);
  // The next unsigned Exp-Golomb code, ue(v) of H.264. A code whose prefix
  // runs past the end of the data, or is longer than 31 zero bits, gives 0
  // (and overrun() is set); a suffix cut short reads 0 bits past the end.
  uint32_t exp_golomb_code();

  // No byte is left to read.
  bool at_end() const { return byte_index_ >= size_; }
  // A read wanted bits that the data does not have.
  bool overrun() const { return overrun_; }

 private:
  unsigned read_bit();

  int byte_index_ = 0;
  int bit_position_ = 7;
  const unsigned char* data_;
  int size_;
  bool raw_;
  bool overrun_ = false;
};
