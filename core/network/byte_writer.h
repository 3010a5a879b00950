#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// A cursor over the space a writer may fill, for little-endian wire fields.
// A field that does not fit is not written, returns false and stops the
// writer: every later write fails too, so a caller checks ok() (or the last
// result) once at the end.
class byte_writer {
 public:
  byte_writer(uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  bool u8(uint8_t v) {
    if (!room(1)) return false;
    data_[pos_++] = v;
    return true;
  }
  bool u16le(uint16_t v) {
    if (!room(2)) return false;
    data_[pos_++] = static_cast<uint8_t>(v);
    data_[pos_++] = static_cast<uint8_t>(v >> 8);
    return true;
  }
  bool u32le(uint32_t v) {
    if (!room(4)) return false;
    put32(data_ + pos_, v);
    pos_ += 4;
    return true;
  }
  bool u64le(uint64_t v) {
    if (!room(8)) return false;
    put32(data_ + pos_, static_cast<uint32_t>(v));
    put32(data_ + pos_ + 4, static_cast<uint32_t>(v >> 32));
    pos_ += 8;
    return true;
  }
  bool bytes(const void* src, size_t n) {
    if (!room(n)) return false;
    if (n) std::memcpy(data_ + pos_, src, n);
    pos_ += n;
    return true;
  }
  // A u16 length and the bytes; a text longer than 65535 bytes is refused.
  bool str(const std::string& s) {
    if (s.size() > 0xFFFF || !room(2 + s.size())) return fail();
    u16le(static_cast<uint16_t>(s.size()));
    return bytes(s.data(), s.size());
  }
  // Overwrites 4 bytes already written (a length field filled in at the end).
  bool u32le_at(size_t pos, uint32_t v) {
    if (!ok_ || pos > pos_ || pos_ - pos < 4) return fail();
    put32(data_ + pos, v);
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

 private:
  static void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
  bool room(size_t n) {
    if (!ok_ || n > size_ - pos_) return fail();
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }

  uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};
