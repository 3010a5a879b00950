#pragma once

#include <cstdint>

#include "core/common/buffer_ptr.h"
#include "core/common/exp_golomb_parser.h"

// Reads bit fields, most significant bit first, from a packet's payload
// (data() up to payload_size()), skipping H.264/H.265 emulation-prevention
// bytes: parameter sets and picture order counts. Holds the packet for its
// own lifetime. Never reads past the payload: bits beyond it read as 0 and
// set overrun(). One thread at a time.
class bits_parser {
 public:
  explicit bits_parser(const buffer_ptr& packet);
  virtual ~bits_parser() = default;

  // The next n bits (1 to 32), the first read being the most significant;
  // n < 1 gives 0 and reads nothing.
  unsigned read_bits(int n) { return reader_.read_ubits(n); }
  // The next unsigned Exp-Golomb code, ue(v) of H.264 (0 for a code cut
  // short in its prefix).
  unsigned exp_golomb_code() { return reader_.exp_golomb_code(); }

  bool at_end() const { return reader_.at_end(); }
  bool overrun() const { return reader_.overrun(); }

 private:
  buffer_ptr packet_;
  exp_golomb_parser reader_;
};
