/*
 * Each query is forwarded to its Utils::TimeUtils function, and one shared default instance is
 * handed out.
 */
#include "core/recovery/chain_clock.h"

#include "core/common/time_utils.h"

int64_t chain_clock::query_ms() const { return Utils::TimeUtils::queryPerformanceMS(); }

int64_t chain_clock::query_90khz() const { return Utils::TimeUtils::queryPerformance90Khz(); }

uint32_t chain_clock::tick_count() const { return Utils::TimeUtils::getTickCount(); }

const chain_clock& chain_clock::system() {
  // A function-local static, built once on first use.
  static const chain_clock kSystem;
  return kSystem;
}
