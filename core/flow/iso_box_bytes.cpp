/*
 * Finds four-character box types in raw bytes and reads big-endian fields, checking covers before
 * every read.
 */
#include "core/flow/iso_box_bytes.h"

#include <cstring>

size_t iso_box_bytes::find(const char* tag, size_t from) const {
  if (size_ < 4) return npos;
  for (size_t i = from; i + 4 <= size_; ++i) {
    if (data_[i] == static_cast<uint8_t>(tag[0]) && std::memcmp(data_ + i, tag, 4) == 0) return i;
  }
  return npos;
}

bool iso_box_bytes::u8(size_t offset, uint32_t& out) const {
  if (!covers(offset, 1)) return false;
  out = data_[offset];
  return true;
}

bool iso_box_bytes::be16(size_t offset, uint32_t& out) const {
  if (!covers(offset, 2)) return false;
  out = static_cast<uint32_t>(data_[offset]) << 8 | data_[offset + 1];
  return true;
}

bool iso_box_bytes::be32(size_t offset, uint32_t& out) const {
  if (!covers(offset, 4)) return false;
  out = static_cast<uint32_t>(data_[offset]) << 24 | static_cast<uint32_t>(data_[offset + 1]) << 16 |
        static_cast<uint32_t>(data_[offset + 2]) << 8 | data_[offset + 3];
  return true;
}

size_t iso_box_bytes::find_box(const char* tag, size_t* end, size_t from) const {
  for (size_t at = find(tag, from); at != npos; at = find(tag, at + 1)) {
    uint32_t declared = 0;
    // A tag at an offset below 4 has no size field in front of it. A failed candidate does not
    // stop the search, which goes on from the next byte.
    if (at < 4 || !be32(at - 4, declared)) continue;
    const size_t start = at - 4;
    // For example, a tag at 12 declaring 24 gives a start of 8 and an end of 32, which is accepted
    // only if there are at least 32 bytes. A size below 8 cannot hold the box header and is
    // rejected.
    const size_t box_size = declared == 0 ? size_ - start : declared;
    if (box_size < 8 || !covers(start, box_size)) continue;
    if (end) *end = start + box_size;
    return at;
  }
  return npos;
}
