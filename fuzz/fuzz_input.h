#pragma once

// Operand reader over a fuzz input, and a read of a produced packet's last
// byte so that the sanitizers see a wrong payload size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/common/buffer_ptr.h"

namespace fuzz {

struct input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  // The next n bytes, when all are at hand.
  bool take(size_t n, const uint8_t*& out) {
    if (size - pos < n) return false;
    out = data + pos;
    pos += n;
    return true;
  }
  // The next record: a kind byte, a 16-bit little-endian length and that
  // many bytes; false when the record is not all at hand.
  bool take_record(uint8_t& kind, const uint8_t*& body, size_t& n) {
    const uint8_t* head = nullptr;
    if (!take(3, head)) return false;
    kind = head[0];
    n = static_cast<size_t>(head[1] | head[2] << 8);
    return take(n, body);
  }
  // Copies up to n bytes at hand into dst and zero-fills the rest.
  void fill(unsigned char* dst, size_t n) {
    if (n == 0) return;
    const size_t k = size - pos < n ? size - pos : n;
    std::memcpy(dst, data + pos, k);
    std::memset(dst + k, 0, n - k);
    pos += k;
  }
};

inline void touch(const buffer_ptr& p) {
  if (p.payload_size() > 0) {
    volatile unsigned char b = p.data()[p.payload_size() - 1];
    (void)b;
  }
}

}  // namespace fuzz
