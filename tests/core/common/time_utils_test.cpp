/*
 * Tests several core/common utilities: TimeUtils tick conversions and clocks, the version numbers
 * and strings, thread naming, and cpu_load. For cpu_load it checks parsing of /proc/stat text and
 * the rules for turning successive tick readings into a load percentage. The kernel reports thread
 * names per thread, so each naming case runs on a new thread and reads its own entry back.
 */
#include "core/common/time_utils.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "core/common/cpu_load.h"
#include "core/common/threading.h"
#include "core/common/version.h"

namespace {

using Utils::TimeUtils;

TEST(TimeUtils, ConversionsTruncate) {
  // 90 kHz: 11 us after a whole second is still that second's tick, 12 us is one more.
  EXPECT_EQ(TimeUtils::ticks_90khz_from(1000, 11), TimeUtils::ticks_90khz_from(1000, 0));
  EXPECT_EQ(TimeUtils::ticks_90khz_from(1000, 12), TimeUtils::ticks_90khz_from(1000, 0) + 1);
  EXPECT_EQ(TimeUtils::ticks_90khz_from(1, 0), 90000);
  // 1/65536 s: sub-millisecond parts are dropped before scaling.
  EXPECT_EQ(TimeUtils::ticks_64khz_from(1000000), 65536);
  // 5000100 us and 5000999 us are both 5000 ms once the sub-millisecond part is dropped, so they
  // give the same tick.
  EXPECT_EQ(TimeUtils::ticks_64khz_from(5000000 + 100), TimeUtils::ticks_64khz_from(5000000 + 999));
  EXPECT_EQ(TimeUtils::ticks_64khz_from(1500), 65);  // 1 ms -> 65.536 -> 65
  // 32-bit tick count wraps.
  EXPECT_EQ(TimeUtils::tick_count_from(4294967, 295000), 4294967295u);
  EXPECT_EQ(TimeUtils::tick_count_from(4294967, 296000), 0u);
}

TEST(TimeUtils, ClocksAgree) {
  const int64_t ms = TimeUtils::queryPerformanceMS();
  const int64_t us = TimeUtils::queryPerformanceCounter();
  const int64_t t90 = TimeUtils::queryPerformance90Khz();
  // The clocks are read in order ms, us, 90 kHz, so each later reading may only be ahead, and by
  // less than a second.
  EXPECT_LE(ms, us / 1000);
  EXPECT_LT(us / 1000 - ms, 1000);
  EXPECT_LT(t90 / 90 - us / 1000, 1000);
  EXPECT_LE(TimeUtils::getTime(), us / 1000000 + 1);
}

TEST(Version, NumbersAndTextsAgree) {
  EXPECT_EQ(GetMajor(), 1);
  EXPECT_EQ(GetMinor(), 11);
  EXPECT_EQ(GetMinorMinor(), 0);
  EXPECT_EQ(GetBuild(), 30334);
  const std::string joined = std::to_string(GetMajor()) + "." + std::to_string(GetMinor()) + "." +
                             std::to_string(GetMinorMinor()) + "." + std::to_string(GetBuild());
  EXPECT_EQ(std::string(GetVersionString()), joined + " OS X 64-bit");
  EXPECT_EQ(std::string(GetFileVersionString()), "tarn_ver:" + joined + " OS X 64-bit");
}

std::string comm_of_current_thread() {
  // /proc/self/task/<tid>/comm holds one thread's kernel name, so the thread id from gettid is
  // needed rather than the process id.
  std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(Threading, NamesAreCutTo15Bytes) {
  struct Case {
    const char* name;
    const char* expect;
  };
  // A name keeps its first 15 bytes: exactly 15 survives whole, and 16 loses its last byte.
  const Case cases[] = {{"pelk client thread", "pelk client thr"},
                        {"Scte35Parser thread", "Scte35Parser th"},
                        {"exactly15chars.", "exactly15chars."},
                        {"sixteen-chars-xy", "sixteen-chars-x"},
                        {"short", "short"}};
  for (const auto& c : cases) {
    std::string seen;
    // Naming happens on a new thread, so the test runner's own thread name is never changed.
    std::thread t([&]() {
      Utils::Threading::set_current_thread_name(c.name);
      seen = comm_of_current_thread();
    });
    t.join();
    EXPECT_EQ(seen, c.expect);
  }
  Utils::Threading::set_current_thread_name(nullptr);  // does nothing
}

TEST(CpuLoad, ParsesPerProcessorLines) {
  const std::string stat =
      "cpu  400 0 400 1000 0 0 0 0 0 0\n"
      "cpu0 100 5 100 500 7 0 0 0 0 0\n"
      "cpu1 300 5 300 500 7 0 0 0 0 0\n"
      "intr 1 2 3\n";
  Utils::cpu_load::ticks t;
  // Total comes from the cpu0 and cpu1 lines, not the aggregate line: user 400, nice 5+5, system
  // 400 and idle 1000 give 1810, and iowait 7+7 is not counted.
  ASSERT_TRUE(Utils::cpu_load::parse_proc_stat(stat, t));
  EXPECT_EQ(t.user, 400);
  EXPECT_EQ(t.system, 400);
  EXPECT_EQ(t.total, 400 + 10 + 400 + 1000);
  // Text with no cpu lines gives no reading.
  EXPECT_FALSE(Utils::cpu_load::parse_proc_stat("intr 1\n", t));
}

TEST(CpuLoad, SamplingRules) {
  Utils::cpu_load s(4);
  Utils::cpu_load::ticks t{1000, 1000, 10000};
  EXPECT_EQ(s.compute(true, t), 0);  // first reading: baseline
  t = {1040, 1040, 10050};
  EXPECT_EQ(s.compute(true, t), 0);  // fewer than 100 ticks: cached (0)
  t = {1400, 1000, 10400};           // all busy in user code
  // Against the first baseline, since the cached reading did not replace it: 400 more user ticks
  // over 400 more total ticks gives 100%.
  EXPECT_DOUBLE_EQ(s.compute(true, t), 100.0);
  t = {1450, 1000, 10600};  // 50 of 200 ticks busy
  // Deltas from the previous reading: user 50 and total 200 give 25%.
  EXPECT_DOUBLE_EQ(s.compute(true, t), 25.0);
  t = {1000, 1000, 10800};  // a counter went backwards: cached load, new baseline
  EXPECT_DOUBLE_EQ(s.compute(true, t), 25.0);
  EXPECT_EQ(s.compute(false, t), 0);  // failed reading
  // instance() is a shared sampler on real data, so only a non-negative load is required.
  EXPECT_GE(Utils::cpu_load::instance()->get_cpu_load(), 0.0);
}

}  // namespace
