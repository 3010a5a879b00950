/*
 * Keeps the sender-to-local mapping. put computes each packet's offset, keeps the largest per 50
 * ms interval and folds it into the moving-max window through update_clock_offset. get reads the
 * current mapping without taking a sample.
 */
#include "core/flow/clock_source.h"

#include "core/common/logging.h"

clock_source::clock_source(clock_source_handler* handler, const chain_clock* clock)
    : handler_(handler), clock_(clock ? clock : &chain_clock::system()) {
  PELK_LOG(1, 1) << "clock_source::clock_source - this=" << static_cast<void*>(this);
}

clock_source::~clock_source() { PELK_LOG(1, 1) << "clock_source::~clock_source - this=" << static_cast<void*>(this); }

void clock_source::put(unsigned sender_ts, unsigned& local_ts, long long& local_time, int64_t arrival_90khz) {
  local_time = clock_->query_90khz();
  int64_t sample_time = local_time;
  if (arrival_90khz > 0 && clock_ == &chain_clock::system() && arrival_90khz <= local_time &&
      local_time - arrival_90khz <= kMaxArrivalAge) {
    sample_time = arrival_90khz;
  }
  // The difference is signed across the 31-bit wrap: sender 100 against a sample time of
  // 0x7FFFFFF0 gives 116.
  const int d = ts_diff31(sender_ts, static_cast<uint32_t>(sample_time));
  if (d > maxoffset_) maxoffset_ = d;
  // With last_update_ at 0 the first put updates at once, so a single sample sets the first
  // mapping.
  if (last_update_ == 0 || local_time - last_update_ > kUpdateInterval) {
    PELK_LOG(1, 1) << "clock_source::put - update_interval=" << (local_time - last_update_)
                   << " maxoffset=" << maxoffset_ << " this=" << static_cast<void*>(this);
    update_clock_offset(maxoffset_);
    maxoffset_ = INT_MIN;
    last_update_ = local_time;
  }
  // Masked to 31 bits to match the sender's timestamps.
  local_ts = static_cast<unsigned>((local_time + offset_) & 0x7FFFFFFF);
}

void clock_source::get(unsigned& local_ts, long long& local_time) const {
  local_time = clock_->query_90khz();
  local_ts = static_cast<unsigned>((local_time + offset_) & 0x7FFFFFFF);
}

void clock_source::reset() {
  window_.reset();
  offset_ = 0;
  started_ = false;
  last_update_ = 0;
  maxoffset_ = INT_MIN;
}

void clock_source::update_clock_offset(int v) {
  const int previous = offset_;
  const int64_t previous64 = offset64_;
  window_.put(v);
  target_ = window_.max();
  constexpr int64_t kOne = int64_t{1} << 24;
  if (!started_) {
    offset_ = target_;
    offset64_ = static_cast<int64_t>(target_) * kOne;
  } else {
    // Q24 fixed point moves 1/32 of the way to the target on each update: from 0 toward 3200, the
    // offset becomes 100.
    offset64_ = (offset64_ * 31 + static_cast<int64_t>(target_) * kOne) / 32;
    offset_ = static_cast<int>(offset64_ >> 24);
  }
  PELK_LOG(1, 1) << "clock_source::update_clock_offset prev64=" << previous64 << " new64=" << offset64_
                 << " diff64=" << (previous64 - offset64_) << " new=" << offset_ << " target=" << target_
                 << " this=" << static_cast<void*>(this);
  if (!started_) {
    // Until started_ is set, each update jumps straight to the window maximum. It latches once
    // that jump is at most 89 ticks either way.
    const int64_t change = static_cast<int64_t>(previous) - offset_;
    if (change >= -kStartTolerance && change <= kStartTolerance) {
      started_ = true;
      if (handler_) handler_->clock_started();
    }
  }
}
