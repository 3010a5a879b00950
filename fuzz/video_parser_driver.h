#pragma once

// Feeds a video parser the way the demuxer does: the input is cut into
// access units at each access unit delimiter, every unit goes in as PES
// payload in TS-packet-sized pieces (the first a PES start), and a closing
// delimiter flushes the last unit.
#include <cstddef>
#include <cstdint>

#include "core/flow/Parser.h"

namespace fuzz {

template <class IsDelimiter, size_t N>
void feed_access_units(Parser& parser, const uint8_t* data, size_t size, bool aligned,
                       IsDelimiter is_delimiter, const uint8_t (&closing)[N]) {
  long long pts = 900000;
  size_t start = 0;
  for (size_t pos = 1; pos <= size; ++pos) {
    if (pos < size && !is_delimiter(data + pos, size - pos)) continue;
    for (size_t at = start; at < pos; at += 184) {
      const size_t n = pos - at < 184 ? pos - at : 184;
      parser.packet_ready(data + at, static_cast<unsigned>(n), pts, pts - 3000, at == start, 0, 0, aligned);
    }
    pts += 3600;
    start = pos;
  }
  parser.packet_ready(closing, N, pts, -300, true, 0, 0, true);
}

}  // namespace fuzz
