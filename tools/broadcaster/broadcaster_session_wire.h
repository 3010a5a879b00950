#pragma once

// What the files of broadcaster_session share: the room of a message and
// the header the link writes in front of it, little-endian reads and the
// bare reply. No state.
#include <cstddef>
#include <cstdint>

#include "core/network/reply_header.h"

namespace broadcaster_session_wire {

constexpr size_t kReserved = 12;  // the packet header the link writes
constexpr size_t kRoom = 1500;

inline uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A bare reply: the 16-byte header with a result.
inline int bare_reply(unsigned char* out, uint32_t type, uint32_t result) {
  reply_header h(static_cast<int>(type));
  h.result = result;
  return h.bufferize(out, kRoom - kReserved);
}

}  // namespace broadcaster_session_wire
