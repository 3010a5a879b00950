#pragma once

#include <cstddef>
#include <cstdint>

#include "core/network/protocol_errors.h"

// The first 16 bytes of every control reply: magic, the reply's total length
// (header included), the type of the request answered and a PROTOCOL_ERRORS
// result. Little-endian; no build number. Readers do not check the magic.
class reply_header {
 public:
  static constexpr uint32_t kMagic = 0xBF4A111E;
  static constexpr int kSize = 16;

  // For sending: magic, length 0, the request's type, PROTOCOL_OK.
  explicit reply_header(int type);
  // Reads a received reply header from the size bytes at hand: magic and
  // length when present, the type when the declared length (and the bytes)
  // reach 12, the result when they reach 16. A field not taken is 0.
  reply_header(unsigned char const* bytes, size_t size);

  // Writes the 16 bytes with the length field set to 16 and returns 16; 0,
  // with nothing written, when space is smaller.
  int bufferize(unsigned char* out, size_t space) const;

  // How many of the size received bytes the reply's readers may look at.
  size_t covered(size_t size) const;

  uint32_t magic = kMagic;
  uint32_t length = 0;
  uint32_t type = 0;
  uint32_t result = PROTOCOL_OK;  // a PROTOCOL_ERRORS code, or any value received
};
