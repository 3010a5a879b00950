#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

// One log statement: built only when its category's threshold lets its level
// through, written into like an output stream, and written out (one line, under
// the logger's one mutex) when it is destroyed. Usable on any thread; the
// thresholds are relaxed atomics read without a lock.
//
// Levels: 1 debug, 2 info, 3 warning, 4 error, 5 fatal. Categories 0 to 8:
// 0 general, 1 network and ARQ, 4 FEC, 6 parsers.
class LogWriter {
 public:
  static constexpr int kCategories = 9;
  // One threshold per category, -1 (nothing) at load. A statement of level L
  // in category c is made when (unsigned)threshold[c] <= (unsigned)L.
  static std::atomic<int32_t> g_log_level[kCategories];

  static bool enabled(int level, int category) {
    return static_cast<uint32_t>(g_log_level[category].load(std::memory_order_relaxed)) <=
           static_cast<uint32_t>(level);
  }

  LogWriter(int level, int category);
  virtual ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  template <class T>
  LogWriter& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  LogWriter& operator<<(bool value) {
    stream_ << (value ? 1 : 0);
    return *this;
  }
  std::ostream& stream() { return stream_; }

 private:
  int level_;
  int category_;
  std::stringstream stream_;
};

// The log site: nothing after it, arguments included, is evaluated when the
// statement is suppressed.
#define PELK_LOG(level, category)                                               \
  for (bool pelk_log_on_ = ::LogWriter::enabled((level), (category)); pelk_log_on_; \
       pelk_log_on_ = false)                                                    \
  ::LogWriter((level), (category))

using pelk_log_callback = void (*)(void* user, int level, const char* text);

// Lines to standard output, banner due again, all thresholds = level. True.
bool set_simple_logging(int level);
// Installs the callback (not null) and its user pointer, banner due, all
// thresholds = level. A null callback changes nothing and gives false.
bool set_advanced_logging(int level, pelk_log_callback callback, void* user);
// All thresholds -1; target and banner state stay. True.
bool set_no_logging();
// The third flag switches the time-of-day prefix; the first two select nothing.
void configure_logs(bool, bool, bool time_prefix);

// The no-exceptions hook's report: logs "exception caught in a no-exceptions
// build. " and the text at level 5, category 0. Used directly where a caller
// recovers (an empty job), and by boost::throw_exception before it aborts.
void log_no_exception(const char* what);
