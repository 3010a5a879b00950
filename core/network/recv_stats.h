#pragma once

#include <cstdint>

// Receive statistics of one source, filled by the recovery chain and the
// source and carried to the server in keep-alives. Plain records: field
// order and widths are the wire order (little-endian) of the statistics
// blocks, so do not reorder.

// Network receive record. The first six counters and max_gap come from the
// reorder filter; the rest from the network source's supervision.
struct network_recv_stats {
  uint64_t packets = 0;        // packets given to the reorder filter
  uint64_t bytes = 0;          // their payload bytes
  uint64_t reorder_total = 0;  // sum of the measured reordering distances
  uint64_t gaps = 0;           // sequence numbers skipped at the reorder output
  uint64_t duplicates = 0;     // data packets received twice
  uint64_t overflowed = 0;     // packets thrown away on reorder-queue overflow
  uint32_t bitrate = 0;        // bits per second
  uint32_t reserved = 0;       // written by nobody; stays 0
  uint32_t packet_rate = 0;    // packets per second
  uint32_t rtt = 0;            // round-trip time, ms
  uint32_t jitter = 0;         // ms
  uint32_t max_gap = 0;        // largest gap the reorder filter gave up on
  uint32_t latency = 0;        // configured latency, ms
  uint32_t loss = 0;           // 1/1000 of a percent (100000 = 100 %)
  uint32_t delay_p10 = 0;      // 10th-percentile delay, ms
  int16_t clock_drift = 0;     // 1/10000
  uint64_t high_water = 0;     // high-water mark of unrepaired gaps
};
static_assert(sizeof(network_recv_stats) == 96, "twelve 64-bit words");

// ARQ receive record of a recovery filter: twelve 64-bit words, the second
// holding the two rates.
struct arq_recv_stats {
  uint64_t retransmitted = 0;       // retransmitted packets received, running total
  uint32_t retransmit_bitrate = 0;  // bits per second since the previous query
  uint32_t retransmit_rate = 0;     // packets per second since the previous query
  uint64_t recovered = 0;           // missing packets filled by a retransmission
  uint64_t not_recovered = 0;       // sequence numbers given up
  uint64_t late_requests = 0;       // requests below the late threshold in the latest pass
  uint64_t very_late = 0;           // released behind expected, or rebuilt for a filled slot
  uint64_t requested = 0;           // sequence numbers sent in request packets
  uint64_t dropped = 0;             // lost to queue overflow or overwritten in their slot
  uint64_t burst_loss = 0;          // largest single gap (low 32 bits written)
  uint64_t unneeded = 0;            // requests settled without a retransmission
  uint64_t late_duplicates = 0;     // arrived behind expected
  uint64_t nulls_stuffed = 0;       // null packets announced to the chain
};
static_assert(sizeof(arq_recv_stats) == 96, "twelve 64-bit words");

// FEC receive record; the FEC receiver fills the first three fields, the
// recovery filter fills fec_rebuilt.
struct fec_recv_stats {
  uint64_t fec_packets_total = 0;  // FEC packets received, updated when a window closes
  uint32_t fec_bitrate = 0;        // bits per second over the last closed window
  uint32_t fec_packet_rate = 0;    // FEC packets per second over that window
  uint64_t fec_rebuilt = 0;        // packets rebuilt by FEC and accepted
};
static_assert(sizeof(fec_recv_stats) == 24, "three 64-bit words");
