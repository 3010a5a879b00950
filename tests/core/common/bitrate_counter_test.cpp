#include "core/common/bitrate_counter.h"

#include <gtest/gtest.h>

#include "core/common/time_utils.h"

namespace {

struct RateCase {
  int64_t elapsed_ms;
  int bytes;
  unsigned rate;  // after the second reading
};

TEST(BitrateCounter, RateOverAtLeast100Ms) {
  const RateCase kCases[] = {
      {99, 1250, 0},          // too early: nothing changes
      {100, 1250, 100000},
      {1000, 125000, 1000000},
      {16000, 1, 1},          // 0.5 bit/s rounds up
      {24000, 1, 0},          // 0.333 rounds down
      {100, 0, 0},
  };
  for (const auto& c : kCases) {
    bitrate_counter b;
    b.update_bitrate_reading(50000);  // the first reading starts the measurement
    b.update_bytes_passed(c.bytes);
    b.update_bitrate_reading(50000 + c.elapsed_ms);
    EXPECT_EQ(b.get_bitrate(), c.rate) << c.elapsed_ms << " ms, " << c.bytes << " bytes";
  }
}

TEST(BitrateCounter, BytesBeforeTheFirstReadingAndIgnoredCounts) {
  bitrate_counter b;
  b.update_bytes_passed(999);
  b.update_bitrate_reading(1000);  // zeroes the count
  b.update_bytes_passed(0);
  b.update_bytes_passed(-5);
  b.update_bytes_passed(625);
  b.update_bitrate_reading(1099);
  EXPECT_EQ(b.get_bitrate(), 0u);
  b.update_bitrate_reading(1100);
  EXPECT_EQ(b.get_bitrate(), 50000u);
  // The count was taken: the next interval starts from zero.
  b.update_bytes_passed(1250);
  b.update_bitrate_reading(1200);
  EXPECT_EQ(b.get_bitrate(), 100000u);
}

TEST(BitrateCounter, ResetStartsFromNow) {
  bitrate_counter b;
  b.update_bytes_passed(100);
  b.reset();
  EXPECT_EQ(b.get_bitrate(), 0u);
  b.update_bytes_passed(1250);
  b.update_bitrate_reading(Utils::TimeUtils::queryPerformanceMS() + 100000);
  EXPECT_GT(b.get_bitrate(), 0u);  // measured against the reset, not a first reading
}

}  // namespace
