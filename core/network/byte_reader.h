#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// A cursor over received bytes for little-endian wire fields. It never reads
// past the size it was given. A read that does not fit returns false, takes
// nothing and stops the reader: every later read fails too, which is how a
// control-message reader stops at the first field that its declared length
// does not cover.
class byte_reader {
 public:
  byte_reader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  bool u8(uint8_t& out) {
    if (!take(1)) return false;
    out = data_[pos_ - 1];
    return true;
  }
  bool u16le(uint16_t& out) {
    if (!take(2)) return false;
    const uint8_t* p = data_ + pos_ - 2;
    out = static_cast<uint16_t>(p[0] | p[1] << 8);
    return true;
  }
  bool u32le(uint32_t& out) {
    if (!take(4)) return false;
    const uint8_t* p = data_ + pos_ - 4;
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
    out = std::span<const uint8_t>(data_ + pos_ - n, n);
    return true;
  }
  // A u16 length and that many bytes; false, and nothing taken, unless both fit.
  bool str(std::string& out) {
    if (!ok_ || remaining() < 2) return fail();
    const size_t n = static_cast<size_t>(data_[pos_] | data_[pos_ + 1] << 8);
    if (remaining() - 2 < n) return fail();
    out.assign(reinterpret_cast<const char*>(data_ + pos_ + 2), n);
    pos_ += 2 + n;
    return true;
  }
  bool skip(size_t n) { return take(n); }

  // The bytes from the cursor on, without taking them.
  const uint8_t* cursor() const { return data_ + pos_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }

 private:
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
