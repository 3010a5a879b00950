// Input: one byte (bit 0: HEVC; bits 1-2: prefix length 1, 2, 3 or 4), then
// parameter sets, each a 16-bit big-endian length and its bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/video_format_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool hevc = data[0] & 1;
  const int nal_length = ((data[0] >> 1) & 3) + 1;
  std::vector<std::span<const uint8_t>> sets;
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at) break;
    sets.emplace_back(data + at, n);
    at += n;
  }
  std::shared_ptr<const platform::video_format_description> f;
  if (hevc) {
    platform::video_format_description::create_from_hevc_parameter_sets(sets, nal_length, f);
  } else {
    platform::video_format_description::create_from_h264_parameter_sets(sets, nal_length, f);
  }
  return 0;
}
