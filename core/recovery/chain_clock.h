#pragma once

#include <cstdint>

// The clocks that the receive chain and the sources read where their caller
// passes no time (reordering periods, statistics windows, send-time checks).
// The default reads Utils::TimeUtils; a test hands its own to run the chain
// on a simulated clock. Stateless in the default; any thread.
class chain_clock {
 public:
  virtual ~chain_clock() = default;
  virtual int64_t query_ms() const;       // Utils::TimeUtils::queryPerformanceMS
  virtual int64_t query_90khz() const;    // Utils::TimeUtils::queryPerformance90Khz
  virtual uint32_t tick_count() const;    // Utils::TimeUtils::getTickCount

  // The process-wide default clock.
  static const chain_clock& system();
};
