/*
 * Keeps the last four valid keep-alive round trips in a ring indexed by count_ mod 4, and reports
 * their minimum.
 */
#include "tools/broadcaster/round_trip_meter.h"

#include <algorithm>

void round_trip_meter::sample(uint64_t packets_received, uint32_t clock, uint32_t now_90khz) {
  if (packets_received == 0 || clock == 0) return;
  // A 31-bit difference, sign-extended from bit 30.
  const int32_t ticks = static_cast<int32_t>(((now_90khz - clock) & 0x7FFFFFFF) << 1) >> 1;
  // Example: clock 0x7FFFFFFB and now 5 wrap to 10 ticks, which is 0 ms.
  if (ticks < 0 || ticks > kLongestTicks) return;
  samples_ms_[count_ % kSamples] = static_cast<uint32_t>(ticks / 90);
  ++count_;
}

uint32_t round_trip_meter::rtt_ms(uint32_t fallback) const {
  if (count_ == 0) return fallback;
  const size_t n = std::min(count_, kSamples);
  return *std::min_element(samples_ms_, samples_ms_ + n);
}
