/*
 * Keeps a time line as an anchor pair: the timebase's time, and the clock's time at the last
 * re-anchor. A read adds the clock's progress since clock_anchor_, times rate_, to anchor_.
 * set_rate and set_clock first fold the progress so far into the anchor at the old rate, so the
 * time line does not jump.
 */
#include "platform/timebase.h"

#include <cmath>

namespace platform {

std::shared_ptr<timebase> timebase::create(std::shared_ptr<const media_clock> clock) {
  if (!clock) return nullptr;
  return std::make_shared<timebase>(std::move(clock));
}

timebase::timebase(std::shared_ptr<const media_clock> clock)
    : clock_(std::move(clock)), anchor_(media_time::make(0, 1000000000)), clock_anchor_(clock_->time()) {}

bool timebase::set_time(const media_time& t) {
  if (!t.is_valid()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  anchor_ = t;
  clock_anchor_ = clock_->time();
  return true;
}

bool timebase::set_rate(double rate) {
  if (!(rate >= 0) || !std::isfinite(rate)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  anchor_now_locked();
  rate_ = rate;
  return true;
}

bool timebase::set_clock(std::shared_ptr<const media_clock> clock) {
  if (!clock) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  anchor_now_locked();
  clock_ = std::move(clock);
  clock_anchor_ = clock_->time();
  return true;
}

std::shared_ptr<const media_clock> timebase::clock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_;
}

double timebase::rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

void timebase::anchor_now_locked() {
  const media_time now = clock_->time();
  const media_time elapsed = now - clock_anchor_;
  if (elapsed.is_valid() && rate_ != 0) {
    const int64_t elapsed_ns = elapsed.convert_scale(1000000000).value;
    // Elapsed nanoseconds scaled by the rate. For example, 2 s at rate 0.5 gives 2e9 × 0.5 = 1e9
    // ns added to the anchor.
    const int64_t scaled = static_cast<int64_t>(std::llround(static_cast<long double>(elapsed_ns) * rate_));
    anchor_ = anchor_.convert_scale(1000000000) + media_time::make(scaled, 1000000000);
  }
  // The clock anchor moves even when rate_ is 0 or elapsed is invalid, so progress before this
  // point is never counted later.
  clock_anchor_ = now;
}

media_time timebase::time_with_scale(int32_t timescale, time_rounding r) const {
  if (timescale <= 0) return media_time::invalid();
  std::lock_guard<std::mutex> lock(mutex_);
  const media_time now = clock_->time();
  const media_time elapsed = now - clock_anchor_;
  const media_time base = anchor_.convert_scale(timescale, r);
  // At rate 0 the time stays at the anchor.
  if (!elapsed.is_valid() || rate_ == 0) return base;
  if (rate_ == 1.0) {
    // Exact: anchor + elapsed, both moved to `timescale` in one rounding.
    const int32_t s = elapsed.timescale;
    // a/A + e/s over the common denominator A·s, in 128-bit so the products do not overflow. For
    // example, anchor 1/1 and elapsed 3/2 give num 5 and den 2; on timescale 10 that is 50/2 = 25.
    const __int128 num = static_cast<__int128>(anchor_.value) * s + static_cast<__int128>(elapsed.value) * anchor_.timescale;
    const __int128 den = static_cast<__int128>(anchor_.timescale) * s;
    return media_time::make(divide_rounded(num * timescale, den, r), timescale);
  }
  // Other rates go through long double seconds, so the result can carry floating-point rounding.
  const long double secs = static_cast<long double>(anchor_.value) / anchor_.timescale +
                           static_cast<long double>(elapsed.value) / elapsed.timescale * rate_;
  const long double ticks = secs * timescale;
  long double v = 0;
  switch (r) {
    case time_rounding::half_away_from_zero: v = std::round(ticks); break;
    case time_rounding::toward_zero: v = std::trunc(ticks); break;
    case time_rounding::away_from_zero: v = ticks < 0 ? std::floor(ticks) : std::ceil(ticks); break;
    case time_rounding::toward_positive_infinity: v = std::ceil(ticks); break;
    case time_rounding::toward_negative_infinity: v = std::floor(ticks); break;
  }
  return media_time::make(static_cast<int64_t>(v), timescale);
}

}  // namespace platform
