#pragma once

#include <atomic>
#include <cstdint>

// Bytes passed and a bit rate measured over at least 100 ms (the parsers'
// one-time estimate of their stream's rate). update_bytes_passed may run on
// another thread than the readings: the byte count changes only by atomic
// additions and the reading's atomic exchange.
class bitrate_counter {
 public:
  bitrate_counter() = default;

  // Bit rate and bytes zero; the last reading is now.
  void reset();
  // Adds n when it is positive.
  void update_bytes_passed(int n);
  // Computes the bit rate from the bytes since the last reading once at
  // least 100 ms have passed; the first call only starts the measurement.
  void update_bitrate_reading();
  // The same at a given Utils::TimeUtils::queryPerformanceMS() time.
  void update_bitrate_reading(int64_t now_ms);
  // Bits per second of the last reading.
  unsigned get_bitrate() const { return bitrate_; }

 private:
  std::atomic<int64_t> bytes_{0};
  int64_t last_reading_ms_ = 0;  // 0: no reading yet
  uint32_t bitrate_ = 0;
};
