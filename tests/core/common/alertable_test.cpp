/*
 * Checks an alert latch kept per index: a true condition raises the alert once, and a false one
 * clears it only after the hold time has passed since the last true sample, or once the clock has
 * gone back. Timelines of samples are fed in order, with is_raised checked after each sample and
 * the callback counts checked at the end.
 */
#include "core/common/alertable.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <vector>

namespace {

using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

// Keeps each index the handlers receive, in call order, so a test can count raises and clears and
// check their order.
class recording_alerts : public alertable {
 public:
  std::vector<unsigned> sets, clears;

 protected:
  void handle_alert_set(unsigned index) override { sets.push_back(index); }
  void handle_alert_clear(unsigned index) override { clears.push_back(index); }
};

const ptime kT0(boost::gregorian::date(2026, 3, 1), hours(12));

struct Sample {
  int t;  // seconds after kT0
  bool condition;
  // Expected is_raised result once this sample has been fed in.
  bool raised_after;
};

struct Timeline {
  const char* name;
  std::vector<Sample> samples;
  size_t sets, clears;
};

TEST(Alertable, HoldTime) {
  const Timeline kTimelines[] = {
      {"held 5 s", {{0, true, true}, {3, false, true}, {4, false, true}, {5, false, false}}, 1, 1},
      {"true again moves the stamp",
       {{0, true, true}, {4, true, true}, {6, false, true}, {9, false, false}}, 1, 1},
      {"false without a raise", {{0, false, false}, {10, false, false}}, 0, 0},
      {"raised twice", {{0, true, true}, {5, false, false}, {6, true, true}, {20, false, false}}, 2, 2},
      {"clock back an hour", {{0, true, true}, {-3600, false, false}}, 1, 1},
  };
  for (const auto& tl : kTimelines) {
    SCOPED_TRACE(tl.name);
    recording_alerts a;
    // The timelines rely on this default of 5 s. In the first one, the false sample at t 4 keeps
    // the alert raised, and the one at t 5 clears it, because 5 s equals the hold time.
    EXPECT_EQ(a.hold_time(), 5);
    for (const auto& s : tl.samples) {
      a.check_alert_condition(s.condition, 7, kT0 + seconds(s.t));
      EXPECT_EQ(a.is_raised(7), s.raised_after) << "t " << s.t;
    }
    EXPECT_EQ(a.sets.size(), tl.sets);
    EXPECT_EQ(a.clears.size(), tl.clears);
    for (unsigned i : a.sets) EXPECT_EQ(i, 7u);
    for (unsigned i : a.clears) EXPECT_EQ(i, 7u);
  }
}

TEST(Alertable, IndicesAreIndependent) {
  recording_alerts a;
  // With a hold of 2 s, the false samples at t 2 clear index 0, raised at t 0 and held 2 s. They
  // do not clear index 31, raised at t 1 and held 1 s, so each index keeps its own stamp.
  a.set_hold_time(2);
  a.check_alert_condition(true, 0, kT0);
  a.check_alert_condition(true, 31, kT0 + seconds(1));
  a.check_alert_condition(false, 0, kT0 + seconds(2));
  a.check_alert_condition(false, 31, kT0 + seconds(2));
  EXPECT_FALSE(a.is_raised(0));
  EXPECT_TRUE(a.is_raised(31));
  EXPECT_EQ(a.sets, (std::vector<unsigned>{0, 31}));
  EXPECT_EQ(a.clears, (std::vector<unsigned>{0}));

  // An index beyond the 32 alerts is refused, not written out of bounds.
  a.check_alert_condition(true, 32, kT0);
  EXPECT_EQ(a.sets.size(), 2u);
  EXPECT_FALSE(a.is_raised(32));
}

TEST(Alertable, LocalClockOverload) {
  recording_alerts a;
  a.check_alert_condition(true, 3);
  a.check_alert_condition(false, 3);  // well within the hold time
  EXPECT_TRUE(a.is_raised(3));
  EXPECT_EQ(a.sets.size(), 1u);
}

}  // namespace
