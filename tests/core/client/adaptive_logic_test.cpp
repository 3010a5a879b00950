/*
 * Tests the adaptive bitrate chooser and its packet handler without a session. logic_on_clock owns
 * a logic whose clock reads a field the test moves, and run() walks a list of steps: it sets the
 * clock, calls update() and checks the returned state, the active rate and the wanted rate. The
 * cases cover which rungs are kept and which one starts, the down-time threshold, climbing after
 * repeated higher readings, drops and their growing back-off, the end of syncing, forcing a rate,
 * and what the handler holds and records.
 */
#include "core/client/adaptive_logic.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client/adaptive_handler.h"

namespace {

// Rungs in bit/s; source names embed them as written, so 2M becomes "ch.2000000.delayed".
constexpr uint32_t k1M = 1000000, k2M = 2000000, k4M = 4000000;

// The ladder {1, 2, 4} Mbit/s on a clock the test moves, configured as the
// session configures it (latency 4000 ms: threshold 2000 ms).
struct logic_on_clock {
  // A maximum of 0 keeps every rung, as the ladder cases show; with the default ladder, an initial
  // of 2M starts on 1M.
  explicit logic_on_clock(uint32_t initial, std::vector<uint32_t> ladder = {k1M, k2M, k4M}, uint32_t max = 0)
      : logic("ch", ladder, max, initial, [this] { return now; }) {
    // The -1 lets the down threshold come from the latency: 4000 gives 2000, as
    // threshold_and_downtime checks.
    logic.configure(4000, 2000, 3, 10, 30, -1);
  }
  // Steps are offsets from this value, so only the differences matter.
  int64_t now = 5000000;
  adaptive_logic logic;
};

// One check: the clock moves to `at` (ms after the start), then update().
struct step {
  // Offset from the clock at the start of run(), not from the previous step.
  int64_t at;
  bool down;
  uint32_t rate;
  bool started, synced, failed;
  // 0 and 1 match adaptive_logic::good and syncing, as the other tests compare them.
  int state;        // returned
  uint32_t active;  // active bitrate afterwards
  uint32_t best;    // wanted rendition afterwards
};

// Failure messages carry `what` and the step index, so a broken case is easy to locate.
void run(logic_on_clock& l, std::vector<step> const& steps, const char* what) {
  const int64_t start = l.now;
  for (size_t i = 0; i < steps.size(); ++i) {
    const step& s = steps[i];
    l.now = start + s.at;
    EXPECT_EQ(l.logic.update(s.down, s.rate, s.started, s.synced, s.failed), s.state) << what << " step " << i;
    EXPECT_EQ(l.logic.active_bitrate(), s.active) << what << " step " << i;
    EXPECT_EQ(l.logic.best_bitrate(), s.best) << what << " step " << i;
  }
}

TEST(adaptive_logic, ladder_and_start) {
  struct Case {
    std::vector<uint32_t> ladder;
    uint32_t max, initial;
    std::set<uint32_t> kept;
    uint32_t active;
  };
  // The start is the highest kept rung strictly below the initial rate, else the lowest. Rungs
  // above the maximum are dropped, and duplicates merge through the set.
  const Case kCases[] = {
      {{k1M, k2M, k4M}, 0, k2M, {k1M, k2M, k4M}, k1M},  // equal to the initial is not chosen
      {{k1M, k2M, k4M}, 0, 5000000, {k1M, k2M, k4M}, k4M},
      {{k1M, k2M, k4M}, 0, 500000, {k1M, k2M, k4M}, k1M},  // none below: the lowest
      {{k4M, k1M, k2M, k1M}, 2500000, 5000000, {k1M, k2M}, k2M},  // unordered, duplicate, above the maximum
      {{k4M}, 2500000, k2M, {}, 0},                                // nothing left
      {{}, 0, k2M, {}, 0},
  };
  for (auto const& c : kCases) {
    adaptive_logic l("news", c.ladder, c.max, c.initial, [] { return int64_t{1}; });
    EXPECT_EQ(l.available_bitrates(), c.kept) << c.initial;
    EXPECT_EQ(l.active_bitrate(), c.active) << c.initial;
    // The top kept rung is named "<name>.<rate>.delayed"; nothing kept gives an empty name.
    EXPECT_EQ(l.highest_bitrate(), c.kept.empty() ? "" : "news." + std::to_string(*c.kept.rbegin()) + ".delayed");
  }
  // An empty ladder names nothing and never leaves good.
  adaptive_logic none("news", {}, 0, k2M, [] { return int64_t{1}; });
  none.configure(4000, 2000, 3, 10, 30, -1);
  none.force(k2M);
  EXPECT_EQ(none.update(true, 100, true, true, false), adaptive_logic::good);
  // The out-values start non-empty and non-zero so the test sees decide() clear them.
  std::string current = "x", best;
  pelk::replace_exit_mode mode;
  uint64_t cl = 1, bl = 1;
  none.decide(current, best, mode, cl, bl);
  EXPECT_EQ(current, "");
  EXPECT_EQ(best, "");
  EXPECT_EQ(cl + bl, 0u);
}

TEST(adaptive_logic, threshold_and_downtime) {
  struct Case {
    uint32_t latency;
    int down_threshold;
    uint32_t threshold;
    bool disc;
    uint32_t time_to_drop;
    bool down;
  };
  // With -1 the threshold is half the latency, and downtime() is true for time_to_drop up to it
  // (2000 yes, 2001 no). An explicit 6000 is cut to the latency, 4000. At latency 800 the
  // threshold is 0, and only a discontinuity counts.
  const Case kCases[] = {
      {800, -1, 0, false, 0, false},       {800, 500, 0, true, 5000, true},  // below the cut-off: only discontinuity
      {4000, -1, 2000, false, 2000, true}, {4000, -1, 2000, false, 2001, false},
      {4000, 6000, 4000, false, 3999, true}, {4000, 1500, 1500, false, 1600, false},
      {1000, -1, 500, false, 500, true},
  };
  for (auto const& c : kCases) {
    adaptive_logic l("ch", {k1M}, 0, k2M);
    l.configure(c.latency, 2000, 3, 10, 30, c.down_threshold);
    EXPECT_EQ(l.threshold(), c.threshold) << c.latency << "," << c.down_threshold;
    EXPECT_EQ(l.downtime(c.disc, c.time_to_drop), c.down) << c.latency << "," << c.time_to_drop;
  }
}

TEST(adaptive_logic, rising_throughput) {
  {
    // 2.2M exceeds 2M by more than 5%. Counted checks at 0, 1000 and 2000 start syncing toward 2M;
    // the switch lands when started and synced arrive at 2200.
    logic_on_clock l(k2M);  // starts on 1M
    run(l,
        {{0, false, 2200000, false, false, false, 0, k1M, k1M},
         {400, false, 2200000, false, false, false, 0, k1M, k1M},  // spam: does not count
         {1000, false, 2200000, false, false, false, 0, k1M, k1M},
         {2000, false, 2200000, false, false, false, 1, k1M, k2M},  // third counted attempt
         {2100, false, 2200000, false, false, false, 1, k1M, k2M},
         {2200, false, 2200000, true, true, false, 0, k2M, k2M}},
        "up");
    std::string current, best;
    pelk::replace_exit_mode mode;
    uint64_t cl, bl;
    l.logic.decide(current, best, mode, cl, bl);
    EXPECT_EQ(current, "ch.2000000.delayed");
    // A climb reports the synchronised exit mode.
    EXPECT_EQ(mode, pelk::replace_exit_synchronised);
  }
  {
    // 2.1M is exactly 5% above 2M, so the margin must be strictly exceeded.
    logic_on_clock l(k2M);  // 2.1M is not more than 5 % above 2M
    run(l,
        {{0, false, 2100000, false, false, false, 0, k1M, k1M},
         {1000, false, 2100000, false, false, false, 0, k1M, k1M},
         {2000, false, 2100000, false, false, false, 0, k1M, k1M},
         {3000, false, 2100000, false, false, false, 0, k1M, k1M}},
        "5%");
  }
  {
    // The 1M reading at 2000 restarts the count, so the next climb needs the three checks at 3000,
    // 4000 and 5000.
    logic_on_clock l(k2M);  // a check at the current rate resets the count
    run(l,
        {{0, false, 2200000, false, false, false, 0, k1M, k1M},
         {1000, false, 2200000, false, false, false, 0, k1M, k1M},
         {2000, false, 1000000, false, false, false, 0, k1M, k1M},
         {3000, false, 2200000, false, false, false, 0, k1M, k1M},
         {4000, false, 2200000, false, false, false, 0, k1M, k1M},
         {5000, false, 2200000, false, false, false, 1, k1M, k2M}},
        "reset");
  }
}

TEST(adaptive_logic, falling_throughput) {
  struct Case {
    uint32_t rate;
    uint32_t best;
  };
  // From 4M with latency 4000 and threshold 2000 the candidate must also
  // cover what the old rendition still owes: 3.5M keeps 2M, 3M needs 1M.
  const Case kCases[] = {{3500000, k2M}, {3000000, k1M}, {5000000, k2M}, {100, k1M}};
  for (auto const& c : kCases) {
    logic_on_clock l(5000000);
    // With down time, a single low reading starts syncing; no repeated checks are needed. Even 5M
    // from 4M steps down to 2M.
    EXPECT_EQ(l.logic.update(true, c.rate, false, false, false), adaptive_logic::syncing) << c.rate;
    EXPECT_EQ(l.logic.best_bitrate(), c.best) << c.rate;
    // The first drop sets a back-off of 15 s.
    EXPECT_EQ(l.logic.back_off(), 15u);
    std::string current, best;
    pelk::replace_exit_mode mode;
    uint64_t cl, bl;
    l.logic.decide(current, best, mode, cl, bl);
    // A drop reports the immediate exit mode, unlike a climb.
    EXPECT_EQ(mode, pelk::replace_exit_immediate) << c.rate;
    EXPECT_EQ(best, l.logic.source_name(c.best));
  }
  // Without down time a low rate changes nothing.
  logic_on_clock l(5000000);
  EXPECT_EQ(l.logic.update(false, 100, false, false, false), adaptive_logic::good);
  EXPECT_EQ(l.logic.active_bitrate(), k4M);
}

TEST(adaptive_logic, back_off_after_a_drop) {
  {
    // The third higher reading at 3000 is refused, and so is the one at 14000. The climb goes
    // through at 15000, 15 s after the drop at t=0 rather than after the sync at 100.
    logic_on_clock l(5000000);  // 4M, dropping to 2M at t=0: back-off 15 s
    run(l,
        {{0, true, 3500000, false, false, false, 1, k4M, k2M},
         {100, false, 0, true, true, false, 0, k2M, k2M},
         {1000, false, 5000000, false, false, false, 0, k2M, k2M},
         {2000, false, 5000000, false, false, false, 0, k2M, k2M},
         {3000, false, 5000000, false, false, false, 0, k2M, k2M},  // third attempt, too soon
         {14000, false, 5000000, false, false, false, 0, k2M, k2M},
         {15000, false, 5000000, false, false, false, 1, k2M, k4M}},
        "back-off");
  }
  {
    // Back-off only blocks a climb back toward the dropped-from rung, so 1M to 2M goes up on its
    // third reading.
    logic_on_clock l(5000000);  // 4M dropping to 1M; a climb to 2M stays below the drop
    run(l,
        {{0, true, 3000000, false, false, false, 1, k4M, k1M},
         {100, false, 0, true, true, false, 0, k1M, k1M},
         {1000, false, 2200000, false, false, false, 0, k1M, k1M},
         {2000, false, 2200000, false, false, false, 0, k1M, k1M},
         {3000, false, 2200000, false, false, false, 1, k1M, k2M}},
        "below the drop");
  }
  logic_on_clock l(5000000);
  // Each further drop adds 5 s to the back-off, which stops growing at 30.
  const uint32_t kBackOff[] = {15, 20, 25, 30, 30};
  for (uint32_t want : kBackOff) {
    l.logic.force(k4M);
    // Two synced updates settle the forced climb to 4M, and force(0) then returns to automatic
    // choice with 4M still active.
    l.logic.update(false, 0, true, true, false);
    l.logic.update(false, 0, true, true, false);
    l.logic.force(0);
    ASSERT_EQ(l.logic.active_bitrate(), k4M);
    EXPECT_EQ(l.logic.update(true, 3500000, false, false, false), adaptive_logic::syncing);
    EXPECT_EQ(l.logic.back_off(), want);
    // Completes the drop's sync so the next round again starts from a settled state.
    l.logic.update(false, 0, true, true, false);
  }
}

TEST(adaptive_logic, syncing_outcomes) {
  {
    // With initial 2M the logic starts on 1M, so forcing 2M starts a climb.
    logic_on_clock l(k2M);  // timeout counted from the first "started" check
    l.logic.force(k2M);
    run(l,
        {{0, false, 0, false, false, false, 1, k1M, k2M},
         {9000, false, 0, false, false, false, 1, k1M, k2M},  // not started: no timeout
         {10000, false, 0, true, false, false, 1, k1M, k2M},
         {10000 + 2000 + 4000 + 1500, false, 0, true, false, false, 1, k1M, k2M},
         {10000 + 2000 + 4000 + 1501, false, 0, true, false, false, 0, k2M, k2M}},
        "timeout");
  }
  {
    logic_on_clock l(5000000);  // a failed drop keeps current; the target is taken up again
    run(l,
        {{0, true, 3500000, false, false, false, 1, k4M, k2M},
         {100, false, 0, true, false, true, 0, k4M, k2M},
         {200, false, 0, false, false, false, 1, k4M, k2M},
         {300, false, 0, true, true, false, 0, k2M, k2M}},
        "failed");
  }
}

TEST(adaptive_logic, force_and_limits) {
  logic_on_clock l(k2M);
  EXPECT_TRUE(l.logic.force(k4M));
  EXPECT_EQ(l.logic.update(false, 100, false, false, false), adaptive_logic::syncing);
  std::string current, best;
  pelk::replace_exit_mode mode;
  uint64_t cl, bl;
  l.logic.decide(current, best, mode, cl, bl);
  EXPECT_EQ(current, "ch.1000000.delayed");
  EXPECT_EQ(best, "ch.4000000.delayed");
  // Each rate is its rung plus 20%: 1M gives 1200000 and 4M gives 4800000.
  EXPECT_EQ(cl, 1200000u);
  EXPECT_EQ(bl, 4800000u);
  EXPECT_EQ(mode, pelk::replace_exit_synchronised);
  EXPECT_EQ(l.logic.update(false, 100, true, true, false), adaptive_logic::good);
  EXPECT_EQ(l.logic.active_bitrate(), k4M);
  // Forced: down time does not move it.
  EXPECT_EQ(l.logic.update(true, 100, false, false, false), adaptive_logic::good);
  best = "kept";
  l.logic.decide(current, best, mode, cl, bl);
  EXPECT_EQ(best, "kept");  // good: left as passed
  // In the good state, `best` keeps what the caller passed, cl carries the active rung plus 20%,
  // and bl is zero.
  EXPECT_EQ(cl, 4800000u);
  EXPECT_EQ(bl, 0u);
  // A value not in the ladder returns to automatic choice.
  EXPECT_TRUE(l.logic.force(3000000));
  EXPECT_EQ(l.logic.update(true, 100, false, false, false), adaptive_logic::syncing);
  l.logic.decide(current, best, mode, cl, bl);
  EXPECT_EQ(cl + bl, 0u);
}

TEST(adaptive_handler, holds_packets_and_raises_flags) {
  // Both exit modes share every check except how the start info is taken.
  for (auto mode : {pelk::replace_exit_immediate, pelk::replace_exit_synchronised}) {
    adaptive_handler h(mode);
    buffer_ptr none;
    // A null packet is dropped, so nothing is held.
    h.on_data_source_new_data(none, none, 1, 0, false, std::nullopt, std::nullopt);
    EXPECT_EQ(h.held_count(), 0u);
    buffer_ptr a(new buffer_impl(1452)), b(new buffer_impl(1452));
    // held() keeps the sequence number and takes release_time from the last argument: 22 for `a`,
    // and 0 for `b`, whose last argument is nullopt.
    h.on_data_source_new_data(none, a, 7, 0, false, 11, 22);
    h.on_data_source_new_data(none, b, 8, 0, false, 33, std::nullopt);
    ASSERT_EQ(h.held_count(), 2u);
    EXPECT_EQ(h.held().front().sequence, 7);
    EXPECT_EQ(h.held().front().release_time, 22);
    EXPECT_EQ(h.held().back().release_time, 0);
    EXPECT_EQ(h.held().back().packet.get(), b.get());
    data_source_info info;
    h.on_data_source_new_info(nullptr, info);  // no start flag: nothing
    EXPECT_FALSE(h.info_received());
    // Flag value 2 marks the info as a start; its value64 becomes the first pts.
    info.live.flags = 2;
    info.live.value64 = 123456;
    h.on_data_source_new_info(nullptr, info);
    EXPECT_TRUE(h.info_received());
    EXPECT_EQ(h.first_pts(), 123456);
    // Immediate mode syncs as soon as the start info arrives; synchronised mode instead keeps the
    // first pts pending.
    EXPECT_EQ(h.synced(), mode == pelk::replace_exit_immediate);
    EXPECT_EQ(h.has_first_pts(), mode != pelk::replace_exit_immediate);
    // finalize() leaves the handler synced with no pending pts in either mode.
    h.finalize();
    EXPECT_TRUE(h.synced());
    EXPECT_FALSE(h.has_first_pts());
    h.on_network_source_fatal_error(nullptr);
    EXPECT_TRUE(h.failed());
  }
}

}  // namespace
