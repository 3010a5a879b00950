/*
 * Samples processor load from /proc/stat. The counters of every per-processor line are summed, and
 * compute turns the growth of user and system ticks against the growth of all ticks into a
 * percentage. The first reading only sets a baseline. Readings too close to the previous one, or
 * counters that go backwards, give the last computed load again.
 */
#include "core/common/cpu_load.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Utils {

const int64_t cpu_load::s_one_second = 100;

cpu_load* cpu_load::instance() {
  static cpu_load sampler;
  return &sampler;
}

// Takes a baseline at once, so the first get_cpu_load can already compute a load.
cpu_load::cpu_load() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  processors_ = n > 0 ? static_cast<int32_t>(n) : 1;
  ticks t;
  if (read_ticks(t)) {
    previous_total_ = t.total;
    previous_user_ = t.user;
    previous_system_ = t.system;
  }
}

cpu_load::cpu_load(int processors) : processors_(processors) {}

bool cpu_load::parse_proc_stat(const std::string& text, ticks& out) {
  ticks sum;
  bool any = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Per-processor lines only: "cpu0 ...", not the aggregate "cpu ...".
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
      continue;
    std::istringstream fields(line);
    std::string name;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0;
    // A line with fewer than four numbers after its name is skipped.
    if (!(fields >> name >> user >> nice >> system >> idle)) continue;
    sum.user += static_cast<int64_t>(user);
    sum.system += static_cast<int64_t>(system);
    sum.total += static_cast<int64_t>(user + nice + system + idle);
    any = true;
  }
  if (any) out = sum;
  return any;
}

bool cpu_load::read_ticks(ticks& out) {
  std::ifstream in("/proc/stat");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return parse_proc_stat(text.str(), out);
}

double cpu_load::get_cpu_load() {
  ticks now;
  bool ok = read_ticks(now);
  return compute(ok, now);
}

double cpu_load::compute(bool reading_ok, const ticks& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (processors_ == 0 || !reading_ok) return 0;
  // A zero total means no baseline yet (the hand-fed constructor): this reading is only stored.
  if (previous_total_ == 0) {
    previous_total_ = now.total;
    previous_user_ = now.user;
    previous_system_ = now.system;
    return 0;
  }
  // The previous readings are kept, so short gaps add up. With a previous total of 1000, now 1050
  // is 50 ticks and gives the cached load, while now 1120 computes.
  if (now.total - previous_total_ < s_one_second) return static_cast<double>(cached_load_) / 1000;
  const int64_t user = now.user - previous_user_;
  const int64_t system = now.system - previous_system_;
  const int64_t total = now.total - previous_total_;
  previous_total_ = now.total;
  previous_user_ = now.user;
  previous_system_ = now.system;
  if (user < 0 || system < 0 || total <= 0) return static_cast<double>(cached_load_) / 1000;
  // User 30 and system 20 of 200 ticks gives 25.0, cached as 25000.
  const double load = static_cast<double>(user + system) * 100.0 / static_cast<double>(total);
  cached_load_ = static_cast<int64_t>(load * 1000);
  return load;
}

}  // namespace Utils
