#include <cstddef>
#include <cstdint>

#include "core/common/exp_golomb_parser.h"

// Byte 0 picks the emulation-prevention rule; the rest is read as alternating
// Exp-Golomb codes and fields whose widths come from the codes, while bytes
// remain, as a header parser would.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  exp_golomb_parser p(data + 1, static_cast<int>(size - 1), (data[0] & 1) != 0);
  while (!p.at_end()) {
    const uint32_t code = p.exp_golomb_code();
    if (p.at_end()) break;
    p.read_bits(static_cast<int>(code % 34) - 1);
  }
  return 0;
}
