/*
 * Writes and reads the 12-byte FEC settings block: a size byte, a flags byte, overhead and block
 * length as little-endian u32, a second flags byte and the type letter. The reader accepts shorter
 * blocks and keeps the current value of every field it does not read.
 */
#include "core/network/fec_info.h"

#include <algorithm>

#include "core/network/byte_reader.h"
#include "core/network/byte_writer.h"

int fec_info::bufferize(unsigned char* out, size_t space) const {
  if (space < static_cast<size_t>(kSize)) return 0;
  byte_writer w(out, space);
  w.u8(kSize);
  w.u8(static_cast<uint8_t>((enabled ? 1 : 0) | (fec_content_aware ? 2 : 0)));
  w.u32le(static_cast<uint32_t>(fec_overhead));
  w.u32le(static_cast<uint32_t>(fec_block_ms));
  w.u8(static_cast<uint8_t>((mode2 ? 1 : 0) | (enabled_copy ? 2 : 0)));
  w.u8(static_cast<uint8_t>(fec_type));
  return kSize;
}

int fec_info::debuffer(unsigned char const* bytes, size_t size) {
  if (bytes == nullptr || size < 2) return 0;
  const unsigned block = bytes[0];
  // The reader is bounded by both the block's own size byte and the bytes at hand, so a short
  // block or a short message ends the fields early.
  byte_reader in(bytes, std::min<size_t>(block, size));
  in.skip(1);
  uint8_t flags = 0;
  uint32_t value = 0;
  if (in.u8(flags)) {
    enabled = (flags & 1) != 0;
    fec_content_aware = (flags & 2) != 0;
  }
  if (in.u32le(value)) fec_overhead = static_cast<int>(value);
  if (in.u32le(value)) fec_block_ms = static_cast<int>(value);
  if (in.u8(flags)) {
    mode2 = (flags & 1) != 0;
    enabled_copy = (flags & 2) != 0;
  }
  uint8_t letter = 0;
  if (in.u8(letter)) fec_type = static_cast<char>(letter);
  // Returns the declared size even when it differs from what was read, so the caller skips the
  // block as declared. Example: a size byte of 16 is skipped by 16 although only 12 bytes are
  // read, and a size byte of 0 reads nothing and returns 0.
  return static_cast<int>(block);
}
