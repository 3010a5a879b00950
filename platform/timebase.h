#pragma once

#include <memory>
#include <mutex>

#include "platform/media_clock.h"

namespace platform {

// A time line driven by a clock: it reads the time it was set to, advanced
// by the clock's progress since then times the rate. New timebases read 0 at
// rate 0. Set and read on any thread; one mutex guards the clock, the anchor
// and the rate.
class timebase {
 public:
  // Null when `clock` is null.
  static std::shared_ptr<timebase> create(std::shared_ptr<const media_clock> clock);

  explicit timebase(std::shared_ptr<const media_clock> clock);

  // False, nothing changed, for an invalid time.
  bool set_time(const media_time& t);
  // False, nothing changed, for a negative or non-finite rate.
  bool set_rate(double rate);
  double rate() const;
  // The current time on `timescale`, rounded as asked.
  media_time time_with_scale(int32_t timescale, time_rounding r = time_rounding::half_away_from_zero) const;
  // Moves the time line onto another clock: it goes on from the time it
  // reads now, at its rate, as the new clock moves. False, nothing changed,
  // for a null clock.
  bool set_clock(std::shared_ptr<const media_clock> clock);
  std::shared_ptr<const media_clock> clock() const;

 private:
  // Re-anchors at the current time (so a rate change keeps the time line continuous).
  void anchor_now_locked();

  std::shared_ptr<const media_clock> clock_;
  mutable std::mutex mutex_;
  media_time anchor_;        // the timebase's time at the anchor
  media_time clock_anchor_;  // the clock's time at the anchor
  double rate_ = 0;
};

}  // namespace platform
