#include "platform/media_time.h"

#include <gtest/gtest.h>

#include "platform/media_clock.h"
#include "platform/timebase.h"

namespace platform {
namespace {

TEST(MediaTime, ConvertScaleRoundsAsAsked) {
  using R = time_rounding;
  struct Case {
    int64_t value;
    int32_t from, to;
    R r;
    int64_t want;
  };
  const Case kCases[] = {
      {15, 10, 1, R::half_away_from_zero, 2},   {-15, 10, 1, R::half_away_from_zero, -2},
      {14, 10, 1, R::half_away_from_zero, 1},   {-14, 10, 1, R::half_away_from_zero, -1},
      {19, 10, 1, R::toward_zero, 1},           {-19, 10, 1, R::toward_zero, -1},
      {11, 10, 1, R::away_from_zero, 2},        {-11, 10, 1, R::away_from_zero, -2},
      {11, 10, 1, R::toward_positive_infinity, 2}, {-11, 10, 1, R::toward_positive_infinity, -1},
      {11, 10, 1, R::toward_negative_infinity, 1}, {-11, 10, 1, R::toward_negative_infinity, -2},
      {10, 10, 1, R::away_from_zero, 1},        // exact: no rounding
      // 90 kHz to milliseconds: 45 ticks are half a millisecond.
      {45, 90000, 1000, R::half_away_from_zero, 1}, {-45, 90000, 1000, R::half_away_from_zero, -1},
      {44, 90000, 1000, R::half_away_from_zero, 0},
      // A nanosecond host time to 90 kHz without overflow.
      {INT64_C(9000000000000000000), 1000000000, 90000, R::toward_zero, INT64_C(810000000000000)},
  };
  for (const auto& c : kCases) {
    const media_time t = media_time::make(c.value, c.from).convert_scale(c.to, c.r);
    EXPECT_TRUE(t.is_valid());
    EXPECT_EQ(t.timescale, c.to);
    EXPECT_EQ(t.value, c.want) << c.value << "/" << c.from << " -> " << c.to << " rounding " << int(c.r);
  }
}

TEST(MediaTime, InvalidTimesStayInvalid) {
  EXPECT_FALSE(media_time::invalid().is_valid());
  EXPECT_FALSE(media_time::make(5, 0).is_valid());
  EXPECT_FALSE(media_time::invalid().convert_scale(90000).is_valid());
  EXPECT_FALSE((media_time::make(1, 90000) - media_time::invalid()).is_valid());
  media_time other_epoch = media_time::make(1, 90000);
  other_epoch.epoch = 1;
  EXPECT_FALSE((media_time::make(1, 90000) - other_epoch).is_valid());
  EXPECT_EQ(media_time::compare(media_time::make(1, 90000), media_time::invalid()), -1);
}

TEST(MediaTime, ArithmeticAcrossScales) {
  // Same scale is kept; different scales meet at their least common multiple.
  const media_time d = media_time::make(9000, 90000) - media_time::make(2700, 90000);
  EXPECT_EQ(d, media_time::make(6300, 90000));
  const media_time m = media_time::make(1, 1000) - media_time::make(45, 90000);
  EXPECT_EQ(m, media_time::make(45, 90000));
  const media_time s = media_time::make(1, 3) + media_time::make(1, 4);
  EXPECT_EQ(s, media_time::make(7, 12));
  EXPECT_EQ(media_time::compare(media_time::make(1, 3), media_time::make(30000, 90000)), 0);
  EXPECT_EQ(media_time::compare(media_time::make(-1, 3), media_time::make(0, 90000)), -1);
  EXPECT_EQ(media_time::from_seconds(0.5, 90000), media_time::make(45000, 90000));
}

// A clock that stands still until the test moves it, in microseconds.
class step_clock : public media_clock {
 public:
  media_time time() const override { return media_time::make(us, 1000000); }
  int64_t us = 5000000;
};

TEST(Timebase, FollowsItsClockAtItsRate) {
  auto clock = std::make_shared<step_clock>();
  auto tb = timebase::create(clock);
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->time_with_scale(90000).value, 0);  // new: time 0, rate 0
  clock->us += 1000000;
  EXPECT_EQ(tb->time_with_scale(90000).value, 0);

  ASSERT_TRUE(tb->set_time(media_time::make(900000, 90000)));
  ASSERT_TRUE(tb->set_rate(1.0));
  clock->us += 500000;
  EXPECT_EQ(tb->time_with_scale(90000).value, 945000);
  clock->us += 5;  // 0.45 ticks: rounding decides
  EXPECT_EQ(tb->time_with_scale(90000, time_rounding::half_away_from_zero).value, 945000);
  clock->us += 1;  // 0.54 ticks
  EXPECT_EQ(tb->time_with_scale(90000, time_rounding::half_away_from_zero).value, 945001);
  EXPECT_EQ(tb->time_with_scale(90000, time_rounding::toward_zero).value, 945000);

  // A rate change keeps the time line continuous.
  clock->us -= 6;
  ASSERT_TRUE(tb->set_rate(2.0));
  clock->us += 1000000;
  EXPECT_EQ(tb->time_with_scale(90000).value, 945000 + 180000);
  ASSERT_TRUE(tb->set_rate(0.0));
  clock->us += 1000000;
  EXPECT_EQ(tb->time_with_scale(1000).value, 12500);

  EXPECT_FALSE(tb->set_time(media_time::invalid()));
  EXPECT_FALSE(tb->set_rate(-1.0));
  EXPECT_FALSE(timebase::create(nullptr));
}

// Moved onto another clock, the time line goes on from where it stood and
// follows only the new clock (as a player's clock leaves a silent audio
// device for the host clock and comes back).
TEST(Timebase, ChangesItsClockWithoutAJump) {
  auto device = std::make_shared<step_clock>();
  auto host = std::make_shared<step_clock>();
  host->us = 77000000;
  auto tb = timebase::create(device);
  ASSERT_TRUE(tb->set_time(media_time::make(900000, 90000)));
  ASSERT_TRUE(tb->set_rate(1.0));
  device->us += 100000;
  ASSERT_TRUE(tb->set_clock(host));
  EXPECT_EQ(tb->clock(), host);
  EXPECT_EQ(tb->time_with_scale(90000).value, 909000);
  device->us += 1000000;  // no longer followed
  host->us += 200000;
  EXPECT_EQ(tb->time_with_scale(90000).value, 927000);
  ASSERT_TRUE(tb->set_clock(device));
  host->us += 1000000;
  device->us += 10000;
  EXPECT_EQ(tb->time_with_scale(90000).value, 927900);
  EXPECT_FALSE(tb->set_clock(nullptr));
  EXPECT_EQ(tb->clock(), device);
}

TEST(Timebase, RunsOnTheHostClock) {
  auto tb = timebase::create(host_clock::shared());
  tb->set_time(media_time::make(90000, 90000));
  tb->set_rate(1.0);
  const media_time t = tb->time_with_scale(90000);
  EXPECT_GE(t.value, 90000);
  EXPECT_LT(t.value, 90000 + 90000 * 60);  // bounded only against a stuck or wild clock
  const media_time a = host_clock::shared()->time();
  EXPECT_LE(media_time::compare(a, host_clock::shared()->time()), 0);
}

}  // namespace
}  // namespace platform
