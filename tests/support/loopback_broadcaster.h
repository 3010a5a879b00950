#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/synthetic_ts.h"
#include "tools/broadcaster/broadcaster.h"

namespace pelk_test {

// The test broadcaster as the pull tests run it on loopback: a synthetic
// stream of ts_packets transport packets at 1000 data packets a second,
// 1000 ms latency, impairment drawn from seed.
inline broadcaster_config loopback_broadcaster(size_t ts_packets, uint64_t seed) {
  broadcaster_config c;
  c.ts = make_synthetic_ts(ts_packets);
  c.packet_rate = 1000;
  c.latency_ms = 1000;
  c.seed = seed;
  return c;
}

}  // namespace pelk_test
