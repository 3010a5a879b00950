/*
 * Checks moving_nth_element and moving_max against a model that keeps the last n samples in a
 * deque and sorts them largest first. The model is run over seeded random rounds. Small hand cases
 * then pin down eviction order, fullness, reset and empty windows.
 */
#include "core/common/moving_nth_element.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "core/common/moving_max.h"
#include "tests/support/test_seed.h"

namespace {

// The naive model: the last n samples, sorted from largest to smallest.
std::vector<int> sorted_window(const std::deque<int>& window) {
  std::vector<int> s(window.begin(), window.end());
  std::sort(s.begin(), s.end(), std::greater<int>());
  return s;
}

// Clamps the rank into the window, so ranks past either end give the largest or smallest sample:
// for {9, 5, 1}, k = -2 gives 9 and k = 5 gives 1.
int model_nth(const std::vector<int>& sorted, int k) {
  if (k < 0) k = 0;
  if (k >= static_cast<int>(sorted.size())) k = static_cast<int>(sorted.size()) - 1;
  return sorted[k];
}

TEST(MovingWindows, AgreeWithASortedWindow) {
  std::mt19937_64 rng(pelk_test::test_seed("MovingWindows.AgreeWithASortedWindow"));
  for (int round = 0; round < 40; ++round) {
    const int n = 1 + static_cast<int>(rng() % 24);
    const int spread = 1 + static_cast<int>(rng() % 40);  // small spreads give many duplicates
    moving_nth_element<int> nth(n);
    moving_max<int> mx(n);
    std::deque<int> window;
    for (int step = 0; step < 300; ++step) {
      // Values lie in [-spread/2, spread - 1 - spread/2]; spread 5 gives -2 to 2.
      const int v = static_cast<int>(rng() % spread) - spread / 2;
      nth.put(v);
      mx.put(v);
      window.push_back(v);
      if (static_cast<int>(window.size()) > n) window.pop_front();
      const std::vector<int> sorted = sorted_window(window);
      const int size = static_cast<int>(window.size());
      SCOPED_TRACE(testing::Message() << "round " << round << " n " << n << " step " << step);

      ASSERT_EQ(nth.size(), size);
      ASSERT_EQ(nth.window_size(), n);
      ASSERT_EQ(nth.is_full(), size == n);
      for (int k = -2; k <= size + 2; ++k) ASSERT_EQ(nth.nth_element(k), model_nth(sorted, k)) << "k " << k;
      // A percentile maps to rank p * size / 100 with integer division: size 7 and p = 50 give
      // rank 3, and p = 100 gives 7, which clamps to the smallest sample.
      for (int p = 0; p <= 100; p += 5) ASSERT_EQ(nth.largest_percentile(p), model_nth(sorted, p * size / 100)) << "p " << p;

      ASSERT_EQ(mx.max(), sorted.front());
      int runs = 0;
      // The entries' runs together must cover every sample in the window, and there may be no more
      // entries than the window holds.
      for (const auto& e : mx.entries()) runs += e.run;
      ASSERT_EQ(runs, size);
      ASSERT_LE(static_cast<int>(mx.entries().size()), n);
    }
    nth.reset();
    mx.reset();
    EXPECT_EQ(nth.size(), 0);
    EXPECT_FALSE(nth.is_full());
    EXPECT_EQ(mx.size(), 0);
  }
}

TEST(MovingWindows, OldestSampleLeaves) {
  moving_max<int> mx(3);
  // With a window of 3, the 5 stays the maximum until the fourth put pushes it out.
  const int kIn[] = {5, 1, 1, 1};
  const int kMax[] = {5, 5, 5, 1};
  for (int i = 0; i < 4; ++i) {
    mx.put(kIn[i]);
    EXPECT_EQ(mx.max(), kMax[i]) << i;
  }

  moving_max<int> m2(2);
  moving_nth_element<int> n2(2);
  for (int v : {9, 1, 2}) {
    m2.put(v);
    n2.put(v);
  }
  EXPECT_EQ(m2.max(), 2);
  EXPECT_EQ(n2.nth_element(0), 2);
  EXPECT_EQ(n2.nth_element(1), 1);

  moving_max<int> same(8);
  for (int i = 0; i < 5; ++i) same.put(7);
  ASSERT_EQ(same.entries().size(), 1u);
  EXPECT_EQ(same.entries().front().run, 5);
}

TEST(MovingWindows, FullOnlyFromTheNthPutUntilReset) {
  moving_nth_element<int> w(3);
  w.put(1);
  w.put(2);
  EXPECT_FALSE(w.is_full());
  for (int i = 0; i < 5; ++i) {
    w.put(i);
    EXPECT_TRUE(w.is_full());
  }
  w.reset();
  EXPECT_FALSE(w.is_full());
  w.put(4);
  EXPECT_EQ(w.nth_element(0), 4);
  // After reset and one put, every rank clamps to that single sample.
  EXPECT_EQ(w.nth_element(5), 4);
}

TEST(MovingWindows, EmptyWindowsGiveZero) {
  moving_nth_element<int> w(4);
  moving_max<int> m(4);
  EXPECT_EQ(w.nth_element(0), 0);
  EXPECT_EQ(w.largest_percentile(50), 0);
  EXPECT_EQ(m.max(), 0);
}

}  // namespace
