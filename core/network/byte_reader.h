#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/network/wire_cursor.h"

// A cursor over received bytes for little-endian wire fields, bounded as
// wire_cursor says: a control-message reader stops at the first field that its
// declared length (or the bytes at hand) does not cover.
class byte_reader : public wire_cursor {
 public:
  byte_reader(const uint8_t* data, size_t size) : wire_cursor(data, size) {}

  bool u8(uint8_t& out) {
    if (!take(1)) return false;
    out = *taken(1);
    return true;
  }
  bool u16le(uint16_t& out) {
    if (!take(2)) return false;
    const uint8_t* p = taken(2);
    out = static_cast<uint16_t>(p[0] | p[1] << 8);
    return true;
  }
  bool u32le(uint32_t& out) {
    if (!take(4)) return false;
    const uint8_t* p = taken(4);
    out = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return true;
  }
  bool u64le(uint64_t& out) {
    uint32_t lo = 0, hi = 0;
    if (remaining() < 8) return fail();
    u32le(lo);
    u32le(hi);
    out = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  // A signed 32-bit field (two's complement on the wire).
  bool i32le(int32_t& out) {
    uint32_t v = 0;
    if (!u32le(v)) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  // The next n bytes, in place.
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (!take(n)) return false;
    out = std::span<const uint8_t>(taken(n), n);
    return true;
  }
  // A u16 length and that many bytes; false, and nothing taken, unless both fit.
  bool str(std::string& out) {
    if (remaining() < 2) return fail();
    const uint8_t* p = cursor();
    const size_t n = static_cast<size_t>(p[0] | p[1] << 8);
    if (remaining() - 2 < n) return fail();
    out.assign(reinterpret_cast<const char*>(p + 2), n);
    return take(2 + n);
  }
};
