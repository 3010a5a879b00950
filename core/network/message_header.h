#pragma once

#include <cstddef>
#include <cstdint>

// The first 14 bytes of every control request and notice: magic, the
// message's total length (header included), its type number and the
// sender's build. Little-endian. Readers do not check the magic; callers
// decide by the type.
class message_header {
 public:
  static constexpr uint32_t kMagic = 0xBF4A111E;
  static constexpr int kSize = 14;

  // For sending: magic, length 0, the type, this system's build.
  explicit message_header(int type);
  // Reads a received header from the size bytes at hand. Magic and length
  // are taken when present; the type when the declared length (and the
  // bytes) reach 12; the build only for a type of 200 or more when they
  // reach 14. A field not taken is 0.
  message_header(unsigned char const* bytes, size_t size);

  // Writes the 14 bytes with the length field set to 14 and returns 14; 0,
  // with nothing written, when space is smaller. A message writer puts its
  // total length in afterwards.
  int bufferize(unsigned char* out, size_t space) const;

  // How many of the size received bytes the message's readers may look at.
  size_t covered(size_t size) const;

  uint32_t magic = kMagic;
  uint32_t length = 0;
  uint32_t type = 0;
  uint16_t build = 0;
};
