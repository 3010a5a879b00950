#include "core/common/logging.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sys/time.h>

#include <boost/throw_exception.hpp>

#include "core/common/version.h"

std::atomic<int32_t> LogWriter::g_log_level[LogWriter::kCategories] = {-1, -1, -1, -1, -1,
                                                                        -1, -1, -1, -1};

namespace {

// The logger's process-wide state. The callback pair is replaced under the
// mutex; the banner mark is taken and cleared in one atomic step.
struct LogWriter_globals {
  pelk_log_callback callback = nullptr;
  void* user = nullptr;
  std::atomic<bool> banner_due{true};
  std::atomic<bool> time_prefix{true};
  std::mutex log_mutex;
};

LogWriter_globals& LogWriter_g_data() {
  static LogWriter_globals* g = new LogWriter_globals();  // lives to the very end
  return *g;
}

void set_all_thresholds(int level) {
  for (auto& t : LogWriter::g_log_level) t.store(level, std::memory_order_relaxed);
}

// Microseconds since local midnight.
long long local_time_of_day_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  return (static_cast<long long>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) *
             1000000LL +
         tv.tv_usec;
}

const char* level_tag(int level) {
  switch (level) {
    case 1: return "[D] ";
    case 2: return "[I] ";
    case 3: return "[W] ";
    case 4: return "[E] ";
    case 5: return "[F] ";
    default: return "[?] ";
  }
}

}  // namespace

LogWriter::LogWriter(int level, int category) : level_(level), category_(category) {
  long long tod = local_time_of_day_us();
  LogWriter_globals& g = LogWriter_g_data();
  if (g.banner_due.exchange(false)) stream_ << "Pelk ver. " << GetVersionString() << "\n";
  if (g.time_prefix.load(std::memory_order_relaxed)) stream_ << "[" << tod << "]";
  stream_ << level_tag(level);
}

LogWriter::~LogWriter() {
  LogWriter_globals& g = LogWriter_g_data();
  std::lock_guard<std::mutex> lock(g.log_mutex);
  stream_ << "\n";
  std::string text = stream_.str();
  if (g.callback != nullptr) {
    g.callback(g.user, level_, text.c_str());
  } else {
    std::cout << text;
  }
}

bool set_simple_logging(int level) {
  LogWriter_globals& g = LogWriter_g_data();
  {
    std::lock_guard<std::mutex> lock(g.log_mutex);
    g.callback = nullptr;
    g.user = nullptr;
    g.banner_due.store(true);
  }
  set_all_thresholds(level);
  return true;
}

bool set_advanced_logging(int level, pelk_log_callback callback, void* user) {
  if (callback == nullptr) return false;
  LogWriter_globals& g = LogWriter_g_data();
  {
    std::lock_guard<std::mutex> lock(g.log_mutex);
    g.banner_due.store(true);
    g.callback = callback;
    g.user = user;
  }
  set_all_thresholds(level);
  return true;
}

bool set_no_logging() {
  set_all_thresholds(-1);
  return true;
}

void configure_logs(bool, bool, bool time_prefix) {
  LogWriter_g_data().time_prefix.store(time_prefix);
}

void log_no_exception(const char* what) {
  PELK_LOG(5, 0) << "exception caught in a no-exceptions build. " << what;
}

namespace boost {

// Boost is built with BOOST_NO_EXCEPTIONS: every library routine that would
// throw lands here. The hook is declared no-return, so after the report it
// must not come back to its caller.
void throw_exception(const std::exception& e) {
  log_no_exception(e.what());
  std::abort();
}

void throw_exception(const std::exception& e, const boost::source_location&) {
  throw_exception(e);
}

}  // namespace boost
