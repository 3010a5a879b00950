#pragma once

#include <cstdint>

// The peer's send statistics as its keep-alive replies report them; the
// sources keep the last ones for the statistics queries. Plain records; the
// keep-alive reply fixes their wire positions.

// Network send record: six 64-bit counters, four 32-bit values and the
// round-trip time the peer measured.
struct network_send_stats {
  uint64_t packets = 0;  // packets sent
  uint64_t bytes = 0;    // bytes sent
  uint64_t counter_3 = 0;
  uint64_t counter_4 = 0;
  uint64_t counter_5 = 0;
  uint64_t counter_6 = 0;
  uint32_t value_1 = 0;
  uint32_t value_2 = 0;
  uint32_t value_3 = 0;
  uint32_t value_4 = 0;
  uint32_t rtt = 0;  // ms
};

// ARQ send record: three 64-bit counters and two 32-bit values.
struct arq_send_stats {
  uint64_t counter_1 = 0;
  uint64_t counter_2 = 0;
  uint64_t counter_3 = 0;
  uint32_t value_1 = 0;
  uint32_t value_2 = 0;
};

// FEC send record: one 64-bit counter and two 32-bit values.
struct fec_send_stats {
  uint64_t counter_1 = 0;
  uint32_t value_1 = 0;
  uint32_t value_2 = 0;
};
