/*
 * Finds the IV seed offset and the header length from byte 0, plus byte 3 for code 3.
 */
#include "core/client/payload_header.h"

int PayloadHeader2::seed_offset(const uint8_t* p, size_t size, bool progressive) {
  if (p == nullptr || size < 1) return -1;
  const int code = p[0] & 3;
  int n = code + (progressive ? 2 : 1);
  if (code == 3) {
    if (size < 4) return -1;
    // Example: code 3, not progressive, byte 3 top bits 2: 3 + 1 + 2 = 6.
    n += p[3] >> 6;
  }
  return n;
}

int PayloadHeader2::header_size(const uint8_t* p, size_t size, bool progressive) {
  const int n = seed_offset(p, size, progressive);
  if (n < 0) return -1;
  return encrypted(p[0]) ? n + kSeedSize : n;
}
