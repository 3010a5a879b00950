#pragma once

#include <cstddef>
#include <cstdint>

#include "core/network/wire_cursor.h"

// A cursor over received bytes for the big-endian fields of MMTP packets and
// MMT signalling, bounded as wire_cursor says.
class be_reader : public wire_cursor {
 public:
  be_reader(const uint8_t* data, size_t size) : wire_cursor(data, size) {}

  bool u8(uint8_t& out) {
    if (!take(1)) return false;
    out = *taken(1);
    return true;
  }
  bool u16(uint16_t& out) {
    if (!take(2)) return false;
    out = static_cast<uint16_t>(get(2));
    return true;
  }
  bool u32(uint32_t& out) {
    if (!take(4)) return false;
    out = static_cast<uint32_t>(get(4));
    return true;
  }
  bool u64(uint64_t& out) {
    if (!take(8)) return false;
    out = get(8);
    return true;
  }
  // An unsigned field of 1 to 8 bytes.
  bool uint(size_t width, uint64_t& out) {
    if (width == 0 || width > 8 || !take(width)) return fail();
    out = get(width);
    return true;
  }
  // The next n bytes, in place: *out points at them.
  bool bytes(size_t n, const uint8_t** out) {
    if (!take(n)) return false;
    *out = taken(n);
    return true;
  }

 private:
  // The `width` bytes just taken, big-endian.
  uint64_t get(size_t width) const {
    uint64_t v = 0;
    const uint8_t* p = taken(width);
    for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
  }
};

// Big-endian loads for callers that have already checked the bytes at hand.
inline uint16_t be16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be24_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t be32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
