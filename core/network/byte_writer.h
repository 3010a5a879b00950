#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/network/wire_space.h"

// A cursor over the space a writer may fill, for little-endian wire fields,
// bounded as wire_space says.
class byte_writer : public wire_space {
 public:
  byte_writer(uint8_t* data, size_t size) : wire_space(data, size) {}

  bool u8(uint8_t v) { return put(v, 1, false); }
  bool u16le(uint16_t v) { return put(v, 2, false); }
  bool u32le(uint32_t v) { return put(v, 4, false); }
  bool u64le(uint64_t v) { return put(v, 8, false); }
  // A u16 length and the bytes; a text longer than 65535 bytes is refused.
  bool str(const std::string& s) {
    if (s.size() > 0xFFFF || !room(2 + s.size())) return fail();
    u16le(static_cast<uint16_t>(s.size()));
    return bytes(s.data(), s.size());
  }
  // Overwrites 4 bytes already written (a length field filled in at the end).
  bool u32le_at(size_t pos, uint32_t v) {
    if (!ok() || pos > position() || position() - pos < 4) return fail();
    uint8_t* p = at(pos);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    return true;
  }
};
