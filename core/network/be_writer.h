#pragma once

#include <cstddef>
#include <cstdint>

#include "core/network/wire_space.h"

// A cursor over the space a writer of MMTP headers and MMT signalling may
// fill, for big-endian fields, bounded as wire_space says. The writers of
// these formats check their whole size first and then write through this
// type; commit() then hands the bytes written back in the
// (unsigned char** out, int& room) convention: *out advances past them and
// room drops by their count.
class be_writer : public wire_space {
 public:
  be_writer(uint8_t* data, size_t size) : wire_space(data, size) {}

  bool u8(uint8_t v) { return put(v, 1, true); }
  bool u16(uint16_t v) { return put(v, 2, true); }
  bool u32(uint32_t v) { return put(v, 4, true); }
  bool u64(uint64_t v) { return put(v, 8, true); }

  // Advances *out by the bytes written and lowers room by their count.
  void commit(unsigned char** out, int& room_left) const {
    *out += position();
    room_left -= static_cast<int>(position());
  }
};
