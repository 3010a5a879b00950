/*
 * Checks a server's latency and packet rate against fixed client ceilings, and logs every value it
 * clamps or refuses.
 */
#include "core/flow/server_limits.h"

#include <algorithm>

#include "core/common/logging.h"

int64_t server_limits::max_latency(int configured) {
  // The larger of the two wins: configured 20000 gives 20000, configured 5000 gives 16000.
  return std::max<int64_t>(configured, kMaxClientLatencyMs);
}

bool server_limits::latency_acceptable(int64_t wire, int configured) {
  return wire >= 0 && wire <= max_latency(configured);
}

bool server_limits::packet_rate_acceptable(uint64_t wire) { return wire <= kMaxPacketRate; }

int server_limits::take_latency(int64_t wire, int configured, const std::string& who) {
  if (latency_acceptable(wire, configured)) return static_cast<int>(wire);
  // With configured 5000, wire 30000 returns 16000; wire -1 fails both tests and returns 5000.
  if (wire > max_latency(configured)) {
    // Above the ceiling: as close to what the server asked as the client goes.
    const int64_t ceiling = max_latency(configured);
    PELK_LOG(3, 0) << who << " latency=" << wire << " above the ceiling; clamped to max=" << ceiling;
    return static_cast<int>(ceiling);
  }
  PELK_LOG(3, 0) << who << " latency=" << wire << " refused; max=" << max_latency(configured) << " kept=" << configured;
  return configured;
}

uint32_t server_limits::take_packet_rate(uint64_t wire, const std::string& who) {
  // Anything out of range becomes the ceiling, not a kept value: 40000 returns 32768.
  if (packet_rate_acceptable(wire)) return static_cast<uint32_t>(wire);
  PELK_LOG(3, 0) << who << " packet rate=" << wire << " refused; max=" << kMaxPacketRate;
  return kMaxPacketRate;
}
