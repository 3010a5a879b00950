#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Utils {

// Process-wide processor-load sampler: the share of all processors' time
// spent in user and system code since the previous computation, in percent.
// Any thread; get_cpu_load runs under the sampler's own mutex. Reads the
// per-processor tick counters of /proc/stat.
class cpu_load {
 public:
  static cpu_load* instance();
  double get_cpu_load();

  // Least number of ticks, over all processors, between two computations.
  static const int64_t s_one_second;

  struct ticks {
    int64_t user = 0;
    int64_t system = 0;
    int64_t total = 0;  // user + nice + system + idle
  };
  // Sums the per-processor lines ("cpuN ...") of /proc/stat text; false when
  // there are none.
  static bool parse_proc_stat(const std::string& text, ticks& out);

  // The computation on given readings, for a sampler fed by hand.
  explicit cpu_load(int processors);
  double compute(bool reading_ok, const ticks& now);

 private:
  cpu_load();
  static bool read_ticks(ticks& out);

  std::mutex mutex_;
  int64_t cached_load_ = 0;  // percent x 1000
  int64_t previous_total_ = 0;
  int64_t previous_user_ = 0;
  int64_t previous_system_ = 0;
  int32_t processors_ = 0;
};

}  // namespace Utils
