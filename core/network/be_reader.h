#pragma once

#include <cstddef>
#include <cstdint>

// A cursor over received bytes for the big-endian fields of MMTP packets and
// MMT signalling. It never reads past the size it was given: a read that does
// not fit returns false, takes nothing and stops the reader, so every later
// read fails too.
class be_reader {
 public:
  be_reader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  bool u8(uint8_t& out) {
    if (!take(1)) return false;
    out = data_[pos_ - 1];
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
    *out = data_ + pos_ - n;
    return true;
  }
  bool skip(size_t n) { return take(n); }

  const uint8_t* cursor() const { return data_ + pos_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  size_t position() const { return pos_; }

 private:
  // The `width` bytes just taken, big-endian.
  uint64_t get(size_t width) const {
    uint64_t v = 0;
    for (const uint8_t* p = data_ + pos_ - width; p != data_ + pos_; ++p) v = v << 8 | *p;
    return v;
  }
  bool take(size_t n) {
    if (!ok_ || n > size_ - pos_) return fail();
    pos_ += n;
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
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
