#pragma once

#include <cstdint>
#include <string>

namespace platform {

// How a time is rounded when it moves to another time scale.
enum class time_rounding {
  half_away_from_zero,  // the default
  toward_zero,
  away_from_zero,
  toward_positive_infinity,
  toward_negative_infinity,
};

// A rational media time: value / timescale seconds, a valid flag and an
// epoch. Frames carry 90 kHz times; a time the stream did not give is the
// invalid time (flags clear). A plain value type.
struct media_time {
  static constexpr uint32_t kValid = 1;
  static constexpr int32_t kMaxTimescale = 0x7fffffff;

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;

  // Valid when timescale > 0, else the invalid time.
  static media_time make(int64_t value, int32_t timescale);
  static media_time invalid() { return media_time{}; }
  // Seconds to a time on `timescale`, rounded half away from zero.
  static media_time from_seconds(double seconds, int32_t timescale);

  bool is_valid() const { return (flags & kValid) != 0 && timescale > 0; }
  double seconds() const;
  // The same time on `new_scale`; invalid in, or a scale <= 0, gives invalid.
  media_time convert_scale(int32_t new_scale, time_rounding r = time_rounding::half_away_from_zero) const;

  // Both operands valid and of one epoch, else invalid. Equal time scales are
  // kept; different ones give their least common multiple (at most
  // kMaxTimescale, rounding half away from zero).
  friend media_time operator+(const media_time& a, const media_time& b);
  friend media_time operator-(const media_time& a, const media_time& b);
  // -1, 0, 1 by time; an invalid time sorts after every valid one.
  static int compare(const media_time& a, const media_time& b);
  bool operator==(const media_time& o) const = default;

  std::string to_string() const;
};

// num / den rounded as asked (den > 0), saturated to 64 bits.
int64_t divide_rounded(__int128 num, __int128 den, time_rounding r);
// value * num / den rounded as asked (den > 0); the 128-bit product cannot overflow.
inline int64_t rescale_rounded(int64_t value, int64_t num, int64_t den, time_rounding r) {
  return divide_rounded(static_cast<__int128>(value) * num, den, r);
}

}  // namespace platform
