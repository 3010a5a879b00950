#pragma once

// Small helpers of the control-message tests: writing a record into a fresh
// buffer, reading little-endian values at an offset, and patching them.
#include <cstdint>
#include <vector>

namespace wire_test {

using bytes = std::vector<unsigned char>;

template <class R, class... Extra>
bytes write(const R& r, Extra... extra) {
  bytes out(2048, 0xEE);
  const int n = r.bufferize(out.data(), out.size(), extra...);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline uint64_t le(const bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}

inline void put_le(bytes& b, size_t at, int width, uint64_t v) {
  for (int i = 0; i < width; ++i)
    b.at(at + static_cast<size_t>(i)) = static_cast<unsigned char>(v >> (8 * i));
}

// The message's declared length (bytes 4..7) set to n.
inline bytes declared(bytes b, uint32_t n) {
  put_le(b, 4, 4, n);
  return b;
}

// The first n bytes in a buffer of exactly n bytes, so that ASan sees a read
// past them.
inline bytes prefix(const bytes& b, size_t n) {
  return bytes(b.begin(), b.begin() + static_cast<long>(n));
}

}  // namespace wire_test
