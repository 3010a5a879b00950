#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// A cursor over the space a writer of MMTP headers and MMT signalling may
// fill, for big-endian fields. A field that does not fit is not written,
// returns false and stops the writer. The writers of these formats check
// their whole size first and then write through this type; commit() then
// hands the bytes written back in the (unsigned char** out, int& room)
// convention: *out advances past them and room drops by their count.
class be_writer {
 public:
  be_writer(uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  bool u8(uint8_t v) { return put(v, 1); }
  bool u16(uint16_t v) { return put(v, 2); }
  bool u32(uint32_t v) { return put(v, 4); }
  bool u64(uint64_t v) { return put(v, 8); }
  bool bytes(const void* src, size_t n) {
    if (!room(n)) return false;
    if (n) std::memcpy(data_ + pos_, src, n);
    pos_ += n;
    return true;
  }

  // Advances *out by the bytes written and lowers room by their count.
  void commit(unsigned char** out, int& room_left) const {
    *out += pos_;
    room_left -= static_cast<int>(pos_);
  }

 private:
  bool put(uint64_t v, size_t width) {
    if (!room(width)) return false;
    for (size_t i = 0; i < width; ++i)
      data_[pos_ + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    pos_ += width;
    return true;
  }
  bool room(size_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }

  uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};
