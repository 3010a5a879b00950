/*
 * Rational time arithmetic. Scale changes go through 128-bit products and divide_rounded, and sums
 * and differences move both operands to a shared scale first. Comparison cross-multiplies, so it
 * never rounds.
 */
#include "platform/media_time.h"

#include <cmath>
#include <numeric>
#include <sstream>

namespace platform {

int64_t divide_rounded(__int128 p, __int128 den, time_rounding r) {
  // Truncating division comes first, and the remainder then decides a step of one away from zero.
  // For example, -7/2 gives -3 remainder -1; twice that is 2, which is >= 2 under
  // half_away_from_zero, so the result is -4.
  __int128 q = p / den;  // toward zero
  const __int128 rem = p % den;
  if (rem != 0) {
    const bool negative = p < 0;
    const __int128 twice = (rem < 0 ? -rem : rem) * 2;
    bool away = false;
    switch (r) {
      case time_rounding::half_away_from_zero: away = twice >= den; break;
      case time_rounding::toward_zero: away = false; break;
      case time_rounding::away_from_zero: away = true; break;
      case time_rounding::toward_positive_infinity: away = !negative; break;
      case time_rounding::toward_negative_infinity: away = negative; break;
    }
    if (away) q += negative ? -1 : 1;
  }
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(q);
}

media_time media_time::make(int64_t value, int32_t timescale) {
  if (timescale <= 0) return invalid();
  return media_time{value, timescale, kValid, 0};
}

media_time media_time::from_seconds(double seconds, int32_t timescale) {
  if (timescale <= 0 || !std::isfinite(seconds)) return invalid();
  // Rounds half away from zero: 1.5 s at 90 kHz gives 135000.
  return make(static_cast<int64_t>(std::round(seconds * timescale)), timescale);
}

double media_time::seconds() const {
  if (!is_valid()) return NAN;
  return static_cast<double>(value) / timescale;
}

media_time media_time::convert_scale(int32_t new_scale, time_rounding r) const {
  if (!is_valid() || new_scale <= 0) return invalid();
  if (new_scale == timescale) return *this;
  media_time t = *this;
  // From 90000 to 1000, a value of 45 becomes 45 * 1000 / 90000 = 0.5, rounded half away to 1.
  t.value = rescale_rounded(value, new_scale, timescale, r);
  t.timescale = new_scale;
  return t;
}

namespace {
int32_t common_scale(int32_t a, int32_t b) {
  if (a == b) return a;
  const int64_t l = std::lcm(static_cast<int64_t>(a), static_cast<int64_t>(b));
  // 48000 and 90000 give 720000; a multiple beyond int32 is clamped, and both operands are then
  // rounded onto kMaxTimescale.
  return l > media_time::kMaxTimescale ? media_time::kMaxTimescale : static_cast<int32_t>(l);
}

media_time combine(const media_time& a, const media_time& b, int sign) {
  if (!a.is_valid() || !b.is_valid() || a.epoch != b.epoch) return media_time::invalid();
  const int32_t s = common_scale(a.timescale, b.timescale);
  media_time t = media_time::make(0, s);
  t.epoch = a.epoch;
  t.value = a.convert_scale(s).value + sign * b.convert_scale(s).value;
  return t;
}
}  // namespace

media_time operator+(const media_time& a, const media_time& b) { return combine(a, b, 1); }
media_time operator-(const media_time& a, const media_time& b) { return combine(a, b, -1); }

int media_time::compare(const media_time& a, const media_time& b) {
  const bool va = a.is_valid(), vb = b.is_valid();
  // An invalid time sorts last: valid a against invalid b gives -1, and two invalid times compare
  // equal.
  if (!va || !vb) return va == vb ? 0 : (va ? -1 : 1);
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  // Cross-multiplied in 128 bits: 1/2 against 45000/90000 gives 90000 against 90000, so they are
  // equal.
  const __int128 l = static_cast<__int128>(a.value) * b.timescale;
  const __int128 r = static_cast<__int128>(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

std::string media_time::to_string() const {
  if (!is_valid()) return "invalid";
  std::ostringstream out;
  out << value << "/" << timescale;
  return out.str();
}

}  // namespace platform
