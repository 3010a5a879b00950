// The clock source: the sender's 90 kHz timeline mapped onto the local clock.
#include "core/flow/clock_source.h"

#include <gtest/gtest.h>

#include "core/common/time_utils.h"
#include "tests/support/loss_sim.h"

namespace {

using pelk_test::sim_clock;

struct started_counter : clock_source_handler {
  void clock_started() override { ++calls; }
  int calls = 0;
};

// Sender time of local time t with the sender ahead by base and the packet
// delayed by delay ticks.
unsigned sender_ts(const sim_clock& clock, int64_t base, int64_t delay) {
  return static_cast<unsigned>((clock.now() + base - delay) & 0x7FFFFFFF);
}

TEST(clock_source, constant_delay_maps_and_starts_at_the_second_update) {
  sim_clock clock;
  started_counter handler;
  clock_source cs(&handler, &clock);
  const int64_t base = 123456789;
  const int64_t delay = 900;  // 10 ms
  unsigned local_ts = 0;
  long long local_time = 0;
  cs.put(sender_ts(clock, base, delay), local_ts, local_time);
  EXPECT_EQ(local_time, clock.now());
  EXPECT_EQ(ts_diff31(local_ts, sender_ts(clock, base, 0)), -delay);  // the mapping trails the sender by the delay
  EXPECT_EQ(handler.calls, 0);
  // Packets within the 50 ms interval only raise the interval maximum.
  for (int i = 0; i < 49; ++i) {
    clock.advance_ms(1);
    cs.put(sender_ts(clock, base, delay), local_ts, local_time);
  }
  EXPECT_EQ(handler.calls, 0);
  clock.advance_ms(2);
  cs.put(sender_ts(clock, base, delay), local_ts, local_time);
  EXPECT_EQ(handler.calls, 1);
  EXPECT_TRUE(cs.started());
  EXPECT_EQ(ts_diff31(local_ts, sender_ts(clock, base, delay)), 0);
}

TEST(clock_source, window_maximum_ignores_late_packets_and_follows_early_ones) {
  struct step {
    int64_t extra_delay;  // ticks added to (positive) or taken from the base delay
    int offset_change;    // expected change of the mapping after the next update
  };
  // Each row: one packet in its own 50 ms interval.
  const step kSteps[] = {{9000, 0}, {0, 0}, {-450, 450}};
  sim_clock clock;
  started_counter handler;
  clock_source cs(&handler, &clock);
  unsigned local_ts = 0;
  long long local_time = 0;
  const int64_t base = 5000000;
  cs.put(sender_ts(clock, base, 900), local_ts, local_time);
  clock.advance_ms(51);
  cs.put(sender_ts(clock, base, 900), local_ts, local_time);
  ASSERT_TRUE(cs.started());
  for (const step& s : kSteps) {
    clock.advance_ms(51);
    const int target_before = cs.target();
    cs.put(sender_ts(clock, base, 900 + s.extra_delay), local_ts, local_time);
    EXPECT_EQ(cs.target() - target_before, s.offset_change) << s.extra_delay;
  }
}

TEST(clock_source, wrap_of_the_sender_clock_keeps_the_offset_continuous) {
  sim_clock clock;
  clock_source cs(nullptr, &clock);
  unsigned local_ts = 0;
  long long local_time = 0;
  // The sender is 200 ms short of its wrap.
  const int64_t base = 0x7FFFFFFF - 18000 - (clock.now() & 0x7FFFFFFF);
  for (int i = 0; i < 10; ++i) {
    cs.put(sender_ts(clock, base, 0), local_ts, local_time);
    EXPECT_EQ(ts_diff31(local_ts, sender_ts(clock, base, 0)), 0) << i;
    clock.advance_ms(51);
  }
}

// A source update that moves the sender's timestamps 10 s back: after reset
// the mapping must follow the new timeline at once, not the old maximum.
TEST(clock_source, reset_forgets_the_interval_maximum) {
  sim_clock clock;
  started_counter handler;
  clock_source cs(&handler, &clock);
  unsigned local_ts = 0;
  long long local_time = 0;
  const int64_t base = 777777;
  for (int i = 0; i < 3; ++i) {
    cs.put(sender_ts(clock, base, 0), local_ts, local_time);
    clock.advance_ms(20);
  }
  cs.reset();
  EXPECT_FALSE(cs.started());
  const int64_t moved = base - 900000;
  cs.put(sender_ts(clock, moved, 0), local_ts, local_time);
  EXPECT_EQ(ts_diff31(local_ts, sender_ts(clock, moved, 0)), 0);
}

// A packet that waited in the socket is sampled at its arrival stamp: the
// mapping is the one a read at arrival would give (exactly: the first update
// takes the sample as it is). A stamp from the future, one older than 1 s,
// none, or any stamp on a clock other than the system's leaves the sample at
// the read time, so the mapping trails by the time since arrival instead.
TEST(clock_source, arrival_stamp_times_the_sample_when_sane) {
  struct stamp_case {
    const char* what;
    int64_t arrival_before_now;  // ticks before the base time; 0: no stamp
    bool system_clock;
    bool stamp_used;
  };
  const stamp_case kCases[] = {
      {"30 ms in the socket", 2700, true, true},
      {"0.9 s in the socket", clock_source::kMaxArrivalAge - 9000, true, true},
      {"older than 1 s", clock_source::kMaxArrivalAge + 900, true, false},
      {"in the future", -9000, true, false},
      {"no stamp", 0, true, false},
      {"simulated clock", 2700, false, false},
  };
  const int64_t ahead = 555555;  // the sender's clock ahead of ours
  for (const stamp_case& c : kCases) {
    SCOPED_TRACE(c.what);
    sim_clock sim;
    clock_source cs(nullptr, c.system_clock ? nullptr : &sim);
    const int64_t base = c.system_clock ? Utils::TimeUtils::queryPerformance90Khz() : sim.now();
    const int64_t arrival = c.arrival_before_now == 0 ? 0 : base - c.arrival_before_now;
    const int64_t sent_at = c.arrival_before_now > 0 ? arrival : base;
    const unsigned ts = static_cast<unsigned>((sent_at + ahead) & 0x7FFFFFFF);
    unsigned local_ts = 0;
    long long local_time = 0;
    cs.put(ts, local_ts, local_time, arrival);
    EXPECT_GE(local_time, base) << "put returns the clock now, whatever the stamp";
    if (c.stamp_used) {
      EXPECT_EQ(cs.offset(), ahead);
    } else {
      // Read at local_time: the offset trails by the wait since sent_at.
      EXPECT_EQ(cs.offset(), ahead - (local_time - sent_at));
    }
    EXPECT_EQ(local_ts, static_cast<unsigned>((local_time + cs.offset()) & 0x7FFFFFFF));
  }
}

}  // namespace
