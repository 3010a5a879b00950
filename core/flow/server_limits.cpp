#include "core/flow/server_limits.h"

#include <algorithm>

int64_t server_limits::max_latency(int configured) {
  return std::max<int64_t>(configured, kMaxClientLatencyMs);
}

bool server_limits::latency_acceptable(int64_t wire, int configured) {
  return wire >= 0 && wire <= max_latency(configured);
}

bool server_limits::packet_rate_acceptable(uint64_t wire) { return wire <= kMaxPacketRate; }
