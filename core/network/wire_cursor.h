#pragma once

#include <cstddef>
#include <cstdint>

// The bounds of a reader of received bytes, whatever the byte order of its
// fields: it never reads past the size it was given. A read that does not fit
// takes nothing and stops the cursor, so every later read fails too — which
// is how a message reader stops at the first field its length does not cover.
// byte_reader (little-endian) and be_reader (big-endian) build on it.
class wire_cursor {
 public:
  wire_cursor(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  bool skip(size_t n) { return take(n); }
  // The bytes from the cursor on, without taking them.
  const uint8_t* cursor() const { return data_ + pos_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }

 protected:
  bool take(size_t n) {
    if (!ok_ || n > size_ - pos_) return fail();
    pos_ += n;
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }
  // The n bytes just taken.
  const uint8_t* taken(size_t n) const { return data_ + pos_ - n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};
