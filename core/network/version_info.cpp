/*
 * Converts the version block between its fields and its 8-byte little-endian wire form, fills it
 * from the common version getters, and formats it as dotted text.
 */
#include "core/network/version_info.h"

#include <cstdio>

#include "core/common/version.h"
#include "core/network/byte_writer.h"

version_info version_info::current() {
  version_info v;
  v.major_version = static_cast<uint8_t>(GetMajor());
  v.minor_version = static_cast<uint8_t>(GetMinor());
  v.minor_minor_version = static_cast<uint8_t>(GetMinorMinor());
  v.build = static_cast<uint32_t>(GetBuild());
  return v;
}

int version_info::bufferize(unsigned char* out, size_t space) const {
  if (space < static_cast<size_t>(kSize)) return 0;
  byte_writer w(out, space);
  w.u8(kSize);
  w.u8(major_version);
  w.u8(minor_version);
  w.u8(minor_minor_version);
  w.u32le(build);
  return kSize;
}

int version_info::debuffer(unsigned char const* bytes, size_t size) {
  // Seven bytes are required even when the block's own size byte is smaller.
  if (bytes == nullptr || size < 7) return 0;
  const unsigned block = bytes[0];
  major_version = bytes[1];
  if (block >= 3) minor_version = bytes[2];
  if (block >= 4) minor_minor_version = bytes[3];
  if (block >= 8 && size >= 8) {
    // Assembled least significant byte first, the order w.u32le writes in bufferize.
    build = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
            static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
  }
  // The size byte is returned as sent, so a caller skips a longer block whole; a block whose size
  // byte is 12 returns 12.
  return static_cast<int>(block);
}

std::string to_string(version_info const& v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", v.major_version, v.minor_version,
                v.minor_minor_version, static_cast<int>(v.build));
  return text;
}
