#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Bounded lookups in the joined bytes of an ISO base-media file as the MPU
// tool reads them: a four-character box type found anywhere in the bytes,
// and big-endian fields at offsets from it. Every read checks the offset
// against the bytes at hand and reports false instead of reading past them.
// Stateless over bytes its caller owns; no locks.
class iso_box_bytes {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  iso_box_bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit iso_box_bytes(const std::vector<uint8_t>& bytes) : data_(bytes.data()), size_(bytes.size()) {}

  // Offset of the first occurrence of the four characters at or after from;
  // npos when absent.
  size_t find(const char* tag, size_t from = 0) const;
  // Offset of the type of the first box of that type at or after from whose
  // declared size (the four bytes in front, 0 meaning "to the end") is at
  // least 8 and lies within the bytes; *end gets the box's end. npos when
  // there is none, so a type named inside other data is passed over.
  size_t find_box(const char* tag, size_t* end, size_t from = 0) const;
  bool be16(size_t offset, uint32_t& out) const;
  bool be32(size_t offset, uint32_t& out) const;
  bool u8(size_t offset, uint32_t& out) const;
  // True when [offset, offset + n) lies within the bytes.
  bool covers(size_t offset, size_t n) const { return offset <= size_ && n <= size_ - offset; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};
