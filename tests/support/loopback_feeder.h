#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tools/feeder/push_feeder_config.h"

namespace pelk_test {

// The push feeder as the end-to-end tests run it on loopback: the stream
// once at 1000 data packets a second, every drop logged, the first and last
// five packets unimpaired, and 300 ms of null packets after the stream so
// that its last packets leave the receiver's chain.
inline push_feeder_config loopback_feeder(unsigned short port, std::vector<uint8_t> ts, uint64_t seed) {
  push_feeder_config c;
  c.port = port;
  c.ts = std::move(ts);
  c.packet_rate = 1000;
  c.seed = seed;
  c.log_drops = true;
  c.unimpaired_head = 5;
  c.unimpaired_tail = 5;
  c.trailing_ms = 300;
  return c;
}

}  // namespace pelk_test
