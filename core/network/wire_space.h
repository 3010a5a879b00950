#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The bounds of a writer into the space a caller gives, whatever the byte
// order of its fields: a field that does not fit is not written, returns false
// and stops the writer, so every later write fails too and a caller checks
// ok() (or the last result) once at the end. byte_writer (little-endian) and
// be_writer (big-endian) build on it.
class wire_space {
 public:
  wire_space(uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  bool bytes(const void* src, size_t n) {
    if (!room(n)) return false;
    if (n) std::memcpy(data_ + pos_, src, n);
    pos_ += n;
    return true;
  }
  // Takes n bytes that the caller wrote at cursor() itself.
  bool advance(size_t n) {
    if (!room(n)) return false;
    pos_ += n;
    return true;
  }

  uint8_t* cursor() const { return data_ + pos_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }

 protected:
  bool room(size_t n) {
    if (!ok_ || n > size_ - pos_) return fail();
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }
  // An unsigned field of `width` bytes, least or most significant first.
  bool put(uint64_t v, size_t width, bool big_endian) {
    if (!room(width)) return false;
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = 8 * (big_endian ? width - 1 - i : i);
      data_[pos_ + i] = static_cast<uint8_t>(v >> shift);
    }
    pos_ += width;
    return true;
  }
  uint8_t* at(size_t pos) const { return data_ + pos; }

 private:
  uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};
