/*
 * Turns the bytes counted between readings into a rounded bit rate, capped at the largest 32-bit
 * value.
 */
#include "core/common/bitrate_counter.h"

#include "core/common/time_utils.h"

void bitrate_counter::reset() {
  bitrate_ = 0;
  bytes_.store(0);
  last_reading_ms_ = Utils::TimeUtils::queryPerformanceMS();
}

void bitrate_counter::update_bytes_passed(int n) {
  if (n > 0) bytes_.fetch_add(n);
}

void bitrate_counter::update_bitrate_reading() { update_bitrate_reading(Utils::TimeUtils::queryPerformanceMS()); }

void bitrate_counter::update_bitrate_reading(int64_t now_ms) {
  if (last_reading_ms_ == 0) {
    last_reading_ms_ = now_ms;
    bytes_.store(0);
    return;
  }
  const int64_t elapsed = now_ms - last_reading_ms_;
  // Under 100 ms the bytes keep adding up for the next reading.
  if (elapsed < 100) return;
  const int64_t bytes = bytes_.exchange(0);
  // Bytes times 8000 over milliseconds gives bits per second: 125 bytes over 100 ms gives 10000,
  // and the 0.5 rounds to nearest.
  const double rate = static_cast<double>(bytes) * 8000.0 / static_cast<double>(elapsed) + 0.5;
  bitrate_ = rate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rate);
  last_reading_ms_ = now_ms;
}
