#pragma once

#include <climits>
#include <cstdint>

#include "core/common/moving_max.h"
#include "core/recovery/chain_clock.h"
#include "core/flow/source_handlers.h"

// Maps the local 90 kHz clock onto the sender's 31-bit packet timestamps:
// the mapping is the largest offset (sender time - local time) over a
// sliding window of 50 ms interval maxima, smoothed once it has settled, so
// it follows the fastest packets and ignores delayed ones. Its handler hears
// clock_started once, when two consecutive updates agree. A sample is timed
// by its datagram's arrival stamp where the system clock is in use and the
// stamp is sane, else by the clock when put (when the packet was read).
// Only the owning source's worker thread calls it; no locks.
class clock_source {
 public:
  explicit clock_source(clock_source_handler* handler, const chain_clock* clock = nullptr);
  ~clock_source();
  clock_source(const clock_source&) = delete;
  clock_source& operator=(const clock_source&) = delete;

  // Records one timed packet's sender timestamp and returns the mapped
  // clock: local_time the 90 kHz clock now, local_ts the sender time now.
  // arrival_90khz: when the packet reached the socket on the system clock
  // (buffer_ptr::arrival_90khz), 0 = unknown. The sample is taken at that
  // time when it lies between kMaxArrivalAge before now and now, and only
  // on the system clock (a test's own clock keeps its own time).
  void put(unsigned sender_ts, unsigned& local_ts, long long& local_time, int64_t arrival_90khz = 0);
  // The mapped clock now, without a sample.
  void get(unsigned& local_ts, long long& local_time) const;
  // Back to not started with an empty window: the next put updates at once.
  // The interval maximum is forgotten too, so an offset seen before a jump
  // of the sender's timeline cannot pull the new mapping back.
  void reset();
  void update_clock_offset(int v);

  int offset() const { return offset_; }
  int target() const { return target_; }
  bool started() const { return started_; }

  static constexpr int kWindow = 512;
  static constexpr long long kUpdateInterval = 4500;  // 50 ms of 90 kHz ticks
  static constexpr int kStartTolerance = 89;          // just under 1 ms
  static constexpr int64_t kMaxArrivalAge = 90000;    // 1 s: an older stamp is not trusted

 private:
  moving_max<int> window_{kWindow};
  int offset_ = 0;
  int64_t offset64_ = 0;
  int target_ = 0;
  int maxoffset_ = INT_MIN;
  int64_t last_update_ = 0;
  bool started_ = false;
  clock_source_handler* handler_;
  const chain_clock* clock_;
};

// The signed 31-bit difference a - b of two 31-bit timestamps.
inline int ts_diff31(uint32_t a, uint32_t b) {
  uint32_t d = (a - b) & 0x7FFFFFFFu;
  if (d & 0x40000000u) d |= 0x80000000u;
  return static_cast<int>(d);
}
