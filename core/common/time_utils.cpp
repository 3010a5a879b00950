/*
 * Reads the wall clock once per call through gettimeofday and turns its seconds and microseconds
 * into the units the header lists. Each public clock uses one conversion, and those conversions
 * are public so they can be checked with fixed inputs. steady_ms alone reads the monotonic clock.
 */
#include "core/common/time_utils.h"

#include <chrono>
#include <ctime>
#include <sys/time.h>

namespace Utils {

namespace {
void now(int64_t& sec, int64_t& usec) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  sec = tv.tv_sec;
  usec = tv.tv_usec;
}
}  // namespace

uint32_t TimeUtils::tick_count_from(int64_t sec, int64_t usec) {
  // The millisecond count is cut to its low 32 bits, so it wraps: 2^32 + 5 ms gives 5.
  return static_cast<uint32_t>(static_cast<uint64_t>(sec * 1000 + usec / 1000));
}

int64_t TimeUtils::ticks_90khz_from(int64_t sec, int64_t usec) {
  // 90 ticks per millisecond is 9 per 100 microseconds; 1 s and 0 us gives 1000000 * 9 / 100 =
  // 90000.
  return (sec * 1000000 + usec) * 9 / 100;
}

int64_t TimeUtils::ticks_64khz_from(int64_t us_since_1970) {
  // Truncated to whole milliseconds before scaling: 1500 us gives 1 ms, and 1 * 65536 / 1000 gives
  // 65.
  return ((us_since_1970 / 1000) * 65536) / 1000;
}

uint32_t TimeUtils::getTickCount() {
  int64_t s, u;
  now(s, u);
  return tick_count_from(s, u);
}

int64_t TimeUtils::queryPerformanceMS() {
  int64_t s, u;
  now(s, u);
  return (s * 1000000 + u) / 1000;
}

int64_t TimeUtils::queryPerformanceCounter() {
  int64_t s, u;
  now(s, u);
  return s * 1000000 + u;
}

int64_t TimeUtils::queryPerformance90Khz() {
  int64_t s, u;
  now(s, u);
  return ticks_90khz_from(s, u);
}

int64_t TimeUtils::queryPerformance64Khz() {
  int64_t s, u;
  now(s, u);
  return ticks_64khz_from(s * 1000000 + u);
}

int64_t TimeUtils::getTime() { return static_cast<int64_t>(::time(nullptr)); }

void TimeUtils::sleep(int ms) {
  timespec ts{};
  ts.tv_sec = ms / 1000;
  // Division truncates toward zero, so -1500 ms gives tv_sec -1 and tv_nsec -500000000, which the
  // next line turns away.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_sec < 0 || ts.tv_nsec < 0) return;  // a negative interval returns at once
  nanosleep(&ts, nullptr);
}

int64_t TimeUtils::steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace Utils
