#include "core/recovery/reorder_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/loss_sim.h"

namespace {

using pelk_test::make_sim_packet;
using pelk_test::sim_clock;
using pelk_test::sim_kind;
using pelk_test::sim_packet_format;

// Packet `seq` is sent at `seq` ms after `start` on the stream's 31-bit
// 90 kHz clock.
unsigned sent_at(uint32_t seq, uint32_t start = 0) { return (start + seq * 90) & 0x7FFFFFFF; }
buffer_ptr live_packet(uint32_t seq, uint32_t start = 0) {
  return make_sim_packet(sim_packet_format{}, seq, seq & 0xFFFF, sent_at(seq, start), false);
}

std::vector<uint32_t> drain(reorder_filter& f) {
  std::vector<uint32_t> out;
  buffer_ptr p;
  while (f.get(p)) out.push_back(pelk_test::sim_packet_index(p));
  return out;
}

// A gap at the front is waited on while at most `depth` slots separate tail
// and head, and given up on (counted) one packet later.
TEST(ReorderFilterTest, WaitsThroughDepthThenGivesUp) {
  sim_clock clock;
  reorder_filter f(1000, 1000, false, &clock);
  ASSERT_EQ(f.depth(), 10);
  ASSERT_TRUE(f.put(live_packet(100)));
  EXPECT_EQ(drain(f), std::vector<uint32_t>{100});
  // 101 is missing: with 102..112 queued, 10 slots separate tail and head.
  for (uint32_t s = 102; s <= 113; ++s) {
    ASSERT_TRUE(f.put(live_packet(s)));
    if (s < 113) {
      EXPECT_TRUE(drain(f).empty()) << s;
    }
  }
  std::vector<uint32_t> expect;
  for (uint32_t s = 102; s <= 113; ++s) expect.push_back(s);
  EXPECT_EQ(drain(f), expect);
  network_recv_stats stats;
  f.get_stats(stats);
  EXPECT_EQ(stats.gaps, 1u);
  EXPECT_EQ(stats.max_gap, 1u);
  EXPECT_EQ(stats.packets, 13u);
}

// A gap that queued packets wait on is given up once no packet has arrived
// for hold_ms (the stream ended without a word, or pauses), every gap then
// queued at once; while packets keep arriving, however slowly and however
// old their stamps, only their count releases it. The hold is the deepest
// wait at the highest rate, at least 50 ms.
TEST(ReorderFilterTest, GapIsGivenUpOnceTheStreamHasBeenQuietForItsHold) {
  struct Case {
    unsigned rate, latency;
    int hold_ms;
    uint32_t start;  // the stamp of packet 0: the stamps play no part
  };
  const Case kCases[] = {
      {1000, 1000, 500, 0},   // half a second's packets
      {1000, 500, 253, 0},    // half the latency's, and 3
      {2048, 120, 61, 0},     // 125 packets
      {10000, 4000, 500, 0},  // half a second's packets, at most
      {1000, 0, 50, 0},       // 3 packets: one measuring period
      // Stamped across the wrap of the 31-bit clock, or 10 s before they
      // arrive (a backlog sent late).
      {1000, 500, 253, 0x80000000u - 103 * 90},
      {1000, 500, 253, 0x80000000u - 10000 * 90},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(testing::Message() << k.rate << "/s, latency " << k.latency << ", start " << k.start);
    sim_clock clock;
    reorder_filter f(k.rate, k.latency, false, &clock);
    EXPECT_EQ(f.hold_ms(), k.hold_ms);
    f.put(live_packet(100, k.start));
    EXPECT_EQ(drain(f), std::vector<uint32_t>{100});
    // 101 and 105 are missing, 102 to 104 and 106 queued: fewer than the
    // depth of 10.
    for (uint32_t s : {102u, 103u, 104u, 106u}) f.put(live_packet(s, k.start));
    clock.advance_ms(k.hold_ms - 1);
    EXPECT_TRUE(drain(f).empty());
    clock.advance_ms(1);
    EXPECT_EQ(drain(f), (std::vector<uint32_t>{102, 103, 104, 106}));
    network_recv_stats stats;
    f.get_stats(stats);
    EXPECT_EQ(stats.gaps, 2u);
    // A packet of a gap given up comes late: passed on, for the recovery
    // filter to judge.
    f.put(live_packet(105, k.start));
    EXPECT_EQ(drain(f), std::vector<uint32_t>{105});

    // 108 is missing; the packets after it come one short of the hold
    // apart: while no more than the depth (its first 10, or the latency's
    // bound) separate the first and the last queued, the gap is waited on
    // for that many holds; one more releases it.
    const uint32_t depth = static_cast<uint32_t>(f.depth());
    ASSERT_EQ(depth, std::min(10u, static_cast<uint32_t>(f.max_depth())));
    f.put(live_packet(107, k.start));
    EXPECT_EQ(drain(f), std::vector<uint32_t>{107});
    const uint32_t last = 110 + depth;
    for (uint32_t s = 109; s <= last; ++s) {
      clock.advance_ms(k.hold_ms - 1);
      f.put(live_packet(s, k.start));
      if (s < last) {
        EXPECT_TRUE(drain(f).empty()) << s;
      }
    }
    std::vector<uint32_t> expect;
    for (uint32_t s = 109; s <= last; ++s) expect.push_back(s);
    EXPECT_EQ(drain(f), expect);
  }
}

TEST(ReorderFilterTest, ReordersDuplicatesAndFlush) {
  sim_clock clock;
  reorder_filter f(1000, 1000, false, &clock);
  for (uint32_t s : {10u, 12u, 11u, 12u, 13u}) ASSERT_TRUE(f.put(live_packet(s)));
  EXPECT_EQ(drain(f), (std::vector<uint32_t>{10, 11, 12, 13}));
  network_recv_stats stats;
  f.get_stats(stats);
  EXPECT_EQ(stats.duplicates, 1u);
  EXPECT_EQ(stats.gaps, 0u);
  EXPECT_GT(stats.reorder_total, 0u);

  // After a flush nothing waits for a gap.
  f.put(live_packet(20));
  EXPECT_TRUE(drain(f).empty());
  f.set_flushed();
  EXPECT_EQ(drain(f), std::vector<uint32_t>{20});
  // Until a reset: the stream after it waits for its gaps again.
  f.reset();
  f.put(live_packet(30));
  f.put(live_packet(32));
  EXPECT_EQ(drain(f), std::vector<uint32_t>{30});

  // Retransmitted and other packets are not reordered.
  EXPECT_FALSE(f.put(make_sim_packet(sim_packet_format{}, 21, 21, 0, true)));
}

TEST(ReorderFilterTest, DepthFollowsMeasuredReordering) {
  sim_clock clock;
  reorder_filter f(1000, 1000, false, &clock);
  EXPECT_EQ(f.max_depth(), 500);  // min(1000 / 2, 1000 x 1000 / 2000 + 3)
  // Every 10 packets one arrives 30 places late, for two seconds.
  uint32_t next = 0;
  for (int ms = 0; ms < 2000; ms += 10) {
    for (uint32_t s = next; s < next + 40; ++s) {
      if (s != next + 5) f.put(live_packet(s & 0xFFFF));
    }
    f.put(live_packet((next + 5) & 0xFFFF));
    next += 40;
    buffer_ptr p;
    while (f.get(p)) {
    }
    clock.advance_ms(10);
  }
  EXPECT_GE(f.depth(), 30);
  EXPECT_LE(f.depth(), 40);
  f.reset();
  EXPECT_EQ(f.depth(), 10);
}

TEST(ReorderFilterTest, ExpectedPutAndLastSequence) {
  sim_clock clock;
  reorder_filter f(1000, 1000, false, &clock);
  EXPECT_FALSE(f.get_last_sequence().has_value());
  f.set_expected_put(501);
  EXPECT_EQ(f.get_last_sequence().value_or(0), 501u);
  f.put(live_packet(502));
  f.put(live_packet(501));
  EXPECT_EQ(drain(f), (std::vector<uint32_t>{501, 502}));
  EXPECT_EQ(f.get_last_sequence().value_or(0), 502u);
}

// A packet behind the released sequence is passed on unchanged for the
// recovery filter to judge, or dropped when no stage follows; before and
// after a flush alike.
TEST(ReorderFilterTest, LatePacketsPassedOnOrDropped) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop late" : "pass late on");
    sim_clock clock;
    reorder_filter f(1000, 1000, false, &clock);
    f.set_drop_late(drop);
    ASSERT_TRUE(f.put(live_packet(2)));
    EXPECT_EQ(drain(f), std::vector<uint32_t>{2});  // the first packet leaves at once
    f.put(live_packet(1));
    f.put(live_packet(3));
    EXPECT_EQ(drain(f), drop ? std::vector<uint32_t>{3} : (std::vector<uint32_t>{1, 3}));
    f.set_flushed();
    f.put(live_packet(5));
    EXPECT_EQ(drain(f), std::vector<uint32_t>{5});
    f.put(live_packet(4));
    f.put(live_packet(5));
    EXPECT_EQ(drain(f), drop ? std::vector<uint32_t>{} : (std::vector<uint32_t>{4, 5}));
  }
}

}  // namespace
