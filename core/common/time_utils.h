#pragma once

#include <cstdint>

namespace Utils {

// Clocks read from the system's time of day (wall clock since 1970, UTC).
// They go on the wire and into absolute MMT times, so they follow steps of
// the system clock. Stateless; any thread. Intervals that must not stop or
// flood when the wall clock steps are measured with steady_ms() instead.
class TimeUtils {
 public:
  static uint32_t getTickCount();            // ms, wraps modulo 2^32
  static int64_t queryPerformanceMS();       // ms since 1970
  static int64_t queryPerformanceCounter();  // us since 1970
  static int64_t queryPerformance90Khz();    // 90 kHz ticks since 1970
  static int64_t queryPerformance64Khz();    // 1/65536 s since 1970, ms resolution
  static int64_t getTime();                  // whole seconds since 1970
  static void sleep(int ms);

  // Monotonic milliseconds for measuring intervals on this machine only.
  static int64_t steady_ms();

  // The conversions behind the clocks, from seconds and microseconds.
  static uint32_t tick_count_from(int64_t sec, int64_t usec);
  static int64_t ticks_90khz_from(int64_t sec, int64_t usec);
  static int64_t ticks_64khz_from(int64_t us_since_1970);
};

}  // namespace Utils
