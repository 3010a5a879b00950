#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The 8-byte version block of the key exchange, pull and push messages:
// size (8), major, minor and minor-minor version bytes, then the u32 build.
struct version_info {
  static constexpr int kSize = 8;

  // This system's own version (1.11.0, build 30334).
  static version_info current();

  // Writes the block and returns 8; 0, with nothing written, when space is
  // smaller.
  int bufferize(unsigned char* out, size_t space) const;
  // Reads a block from the size bytes that the message's declared length
  // covers from the block's first byte on. The block is taken only when they
  // reach 7; then the major version, the minor from a block size of 3, the
  // minor-minor from 4, the build when the block size and the bytes reach 8.
  // Returns the block's size byte (what the message reader skips), or 0 when
  // the block was not taken. Fields not taken keep their values.
  int debuffer(unsigned char const* bytes, size_t size);

  uint8_t major_version = 0;
  uint8_t minor_version = 0;
  uint8_t minor_minor_version = 0;
  uint32_t build = 0;
};

// "major.minor.minor-minor.build".
std::string to_string(version_info const& v);
