#pragma once

#include <cstddef>
#include <cstdint>

// The length rule of control messages: a reader looks only at the bytes that
// the message's declared length covers, the declared length being compared
// as a signed 32-bit number (0x80000000 and above cover nothing), and never
// at more than the bytes that were received.
inline size_t covered_by_length(uint32_t declared_length, size_t received) {
  const int32_t declared = static_cast<int32_t>(declared_length);
  if (declared <= 0) return 0;
  return static_cast<size_t>(declared) < received ? static_cast<size_t>(declared) : received;
}
