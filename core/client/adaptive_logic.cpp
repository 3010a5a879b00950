/*
 * Chooses the bitrate rendition to receive from a sorted ladder. update runs a two-state machine.
 * In good, it weighs the measured bitrate and down time against the current rung to pick a better
 * one. In syncing, it waits for that candidate, committing the switch on success or timeout and
 * dropping it on failure. decide turns the state into the source names, exit mode and rate caps
 * the caller applies.
 */
#include "core/client/adaptive_logic.h"

#include <algorithm>
#include <utility>

#include "core/common/logging.h"
#include "core/common/time_utils.h"

// Rungs above max_bitrate are dropped (0 means no cap), and the rest are sorted and de-duplicated.
// The start is the highest rung strictly below initial_bitrate, else the lowest. With
// 800/1500/3000, an initial 3000 starts at 1500 and 500 starts at 800. An empty ladder makes
// update and decide return early.
adaptive_logic::adaptive_logic(std::string name, std::vector<uint32_t> const& bitrates, uint32_t max_bitrate,
                               uint32_t initial_bitrate, clock_fn now)
    : name_(std::move(name)), now_(now ? std::move(now) : clock_fn(&Utils::TimeUtils::queryPerformanceMS)) {
  for (uint32_t b : bitrates) {
    if (max_bitrate == 0 || b <= max_bitrate) ladder_.push_back(b);
  }
  std::sort(ladder_.begin(), ladder_.end());
  ladder_.erase(std::unique(ladder_.begin(), ladder_.end()), ladder_.end());
  if (ladder_.empty()) return;
  const int start = below(initial_bitrate);
  best_ = start == kNone ? 0 : start;
  current_.store(best_);
}

uint32_t adaptive_logic::at(int position) const {
  return position >= 0 && static_cast<size_t>(position) < ladder_.size() ? ladder_[static_cast<size_t>(position)] : 0;
}

// Returns the index of the highest rung strictly below value: with 800/1500/3000, 1500 gives 0 and
// 800 gives kNone.
int adaptive_logic::below(uint64_t value) const {
  auto it = std::lower_bound(ladder_.begin(), ladder_.end(), value,
                             [](uint32_t b, uint64_t v) { return static_cast<uint64_t>(b) < v; });
  return it == ladder_.begin() ? kNone : static_cast<int>(it - ladder_.begin()) - 1;
}

std::string adaptive_logic::source_name(uint32_t bitrate) const {
  return name_ + "." + std::to_string(bitrate) + ".delayed";
}

void adaptive_logic::configure(uint32_t latency, uint32_t max_gop, uint32_t attempts, uint32_t back_off,
                               uint32_t back_off_cap, int down_threshold) {
  latency_ = latency;
  max_gop_.store(max_gop);
  attempts_needed_ = attempts;
  back_off_ = back_off;
  back_off_cap_ = back_off_cap;
  // There is no threshold for short latencies. A negative down_threshold gives a share of the
  // latency. Otherwise down_threshold applies, capped at the latency, so 10000 with latency 8000
  // gives 8000.
  if (latency < downtime_latency_cutoff) {
    threshold_ = 0;
  } else if (down_threshold < 0) {
    threshold_ = static_cast<uint32_t>(latency * (1.0 - downtime_percentage));
  } else {
    threshold_ = std::min(latency, static_cast<uint32_t>(down_threshold));
  }
}

bool adaptive_logic::downtime(bool discontinuity, uint32_t time_to_drop) {
  if (discontinuity) return true;
  if (latency_ < downtime_latency_cutoff) return false;
  // Down time is reported when time_to_drop is at or under the threshold.
  return threshold_ >= time_to_drop;
}

bool adaptive_logic::force(uint32_t bitrate) {
  auto it = std::lower_bound(ladder_.begin(), ladder_.end(), bitrate);
  // A bitrate that is not on the ladder clears any forcing rather than failing.
  forced_.store(it != ladder_.end() && *it == bitrate ? static_cast<int>(it - ladder_.begin()) : kNone);
  return true;
}

uint32_t adaptive_logic::active_bitrate() { return at(current_.load()); }

std::set<uint32_t> adaptive_logic::available_bitrates() { return std::set<uint32_t>(ladder_.begin(), ladder_.end()); }

std::string adaptive_logic::highest_bitrate() { return ladder_.empty() ? std::string() : source_name(ladder_.back()); }

void adaptive_logic::decide(std::string& current_name, std::string& best_name, pelk::replace_exit_mode& mode,
                            uint64_t& current_limit, uint64_t& best_limit) {
  mode = exit_mode_;
  current_limit = 0;
  best_limit = 0;
  if (ladder_.empty()) {
    current_name.clear();
    return;
  }
  const bool forced = forced_.load() != kNone;
  const uint32_t current = at(current_.load());
  current_name = source_name(current);
  // Only a forced rendition is capped, at 120% of its bitrate, so 1500 gives 1800. best_name is
  // written only while syncing and otherwise keeps the caller's value.
  if (forced) current_limit = static_cast<uint64_t>(current) * 120 / 100;
  if (state_ == syncing) {
    best_name = source_name(at(best_));
    if (forced) best_limit = static_cast<uint64_t>(at(best_)) * 120 / 100;
  }
}

int adaptive_logic::update(bool down_time, uint32_t bitrate, bool started, bool synced, bool failed) {
  PELK_LOG(3, 0) << "adaptive_logic::update - down_time=" << (down_time ? 1 : 0) << " bitrate=" << bitrate
                 << " sync=" << (synced ? 1 : 0);
  if (ladder_.empty()) return state_;
  const int64_t now = now_();
  if (state_ == syncing) return update_syncing(started, synced, failed, now);
  return update_good(down_time, bitrate, now);
}

int adaptive_logic::update_syncing(bool started, bool synced, bool failed, int64_t now) {
  if (sync_start_ == 0 && started) {
    PELK_LOG(3, 0) << "adaptive_logic::update - sync started";
    sync_start_ = now;
  }
  // A failed candidate is abandoned: current stays, and best_ keeps the failed rung.
  if (failed) {
    PELK_LOG(3, 0) << "adaptive_logic::update - syncing FAILED -> good; current=" << at(current_.load());
    state_ = good;
    exit_mode_ = pelk::replace_exit_synchronised;
    return good;
  }
  // No timeout runs until the candidate reports started. After that the sync may last the latency
  // plus the largest GOP plus 1500 ms, e.g. 8000 + 2000 + 1500 = 11500 ms, and past that the
  // switch is committed anyway.
  const int64_t limit = static_cast<int64_t>(latency_) + max_gop_.load() + 1500;
  if (sync_start_ != 0 && now - sync_start_ > limit) {
    PELK_LOG(3, 0) << "adaptive_logic::update - sync timeout";
    return finish_switch();
  }
  if (!synced) return syncing;
  return finish_switch();
}

int adaptive_logic::finish_switch() {
  current_.store(best_);
  PELK_LOG(3, 0) << "adaptive_logic::update - syncing -> good; current=" << at(best_);
  state_ = good;
  exit_mode_ = pelk::replace_exit_synchronised;
  return good;
}

int adaptive_logic::start_syncing() {
  attempt_count_ = 0;
  next_attempt_time_ = 0;
  state_ = syncing;
  sync_start_ = 0;
  PELK_LOG(3, 0) << "adaptive_logic::update - good -> syncing; current=" << at(current_.load())
                 << " best=" << at(best_);
  return syncing;
}

// The drop: below the measured rate (or just below the current bitrate),
// then further down while what the current rendition still has to deliver
// over the latency, plus what the candidate needs until the threshold,
// outweighs what the measured rate delivers in the latency. In bytes per
// 1/8000 of the latency; every term truncated on its own.
void adaptive_logic::choose_down(uint32_t bitrate) {
  // Example: ladder 800/1500/3000 at 3000, measured 2000, latency 8000, threshold 3000. The search
  // starts at 1500, where delivered is 2000 and needed is 75 + 1875 + 525 = 2475. That is more
  // than 2000, so best_ falls to 800, and the loop stops because the lowest rung is never tested.
  const uint64_t current = at(current_.load());
  // A measured rate at or above the current bitrate still drops the choice to a rung below the
  // current one.
  const uint64_t target = bitrate < current ? bitrate : current - 1;
  const int highest_below = below(target);
  best_ = highest_below == kNone ? 0 : highest_below;
  const uint64_t latency = latency_;
  const uint64_t threshold = threshold_;
  const uint64_t spare = std::max<uint64_t>(threshold, 200) - 200;
  const uint64_t delivered = target * latency / 8000;
  while (best_ > 0) {
    const uint64_t best = at(best_);
    const uint64_t needed = current / 40 + (latency - threshold) * current / 8000 + best * spare / 8000;
    if (needed <= delivered) break;
    --best_;
  }
}

int adaptive_logic::update_good(bool down_time, uint32_t bitrate, int64_t now) {
  const int forced = forced_.load();
  const int current = current_.load();
  // A forced rung overrides measurement on every update for as long as forcing is set.
  if (forced != kNone) {
    best_ = forced;
    attempt_count_ = 0;
    next_attempt_time_ = 0;
    if (at(forced) == at(current)) return good;
    exit_mode_ = pelk::replace_exit_synchronised;
    state_ = syncing;
    sync_start_ = 0;
    PELK_LOG(3, 0) << "adaptive_logic::update - forcing bitrate -> syncing; current=" << at(current)
                   << " best=" << at(best_);
    return syncing;
  }
  // When neither branch applies, best_ keeps its value from the previous call.
  if (down_time && at(best_) >= at(current)) {
    choose_down(bitrate);
  } else if (at(current) < bitrate) {
    best_ = below(bitrate);
    // Going up needs 5% headroom over the rung. From 800, measured 1550 stays, since 1500 * 105 /
    // 100 = 1575 >= 1550, while 1600 goes for 1500.
    if (static_cast<uint64_t>(at(best_)) * 105 / 100 >= bitrate) best_ = current;
  }
  if (best_ == current) {
    attempt_count_ = 0;
    next_attempt_time_ = 0;
    return good;
  }
  if (best_ < current) {
    exit_mode_ = pelk::replace_exit_immediate;
    attempt_count_ = 0;
    next_attempt_time_ = 0;
    dropped_from_ = at(current);
    drop_time_ = now;
    // back_off_ is in seconds. Each drop lengthens it by 5 up to the cap, so 10 with cap 12
    // becomes 12.
    if (back_off_ < back_off_cap_) back_off_ = std::min(back_off_ + 5, back_off_cap_);
  } else {
    // Up attempts count at most once per 1000 ms, and a check inside that window stays put without
    // counting. With attempts_needed 3, the third attempt, at least 2 s after the first, may
    // switch.
    if (next_attempt_time_ != 0 && now < next_attempt_time_) {
      PELK_LOG(2, 0) << "adaptive_logic::update - trying to go up spam; best=" << at(best_)
                     << " attempt=" << attempt_count_ << "/" << attempts_needed_ << " current=" << at(current)
                     << " next=" << next_attempt_time_;
      best_ = current;
      return good;
    }
    ++attempt_count_;
    next_attempt_time_ = now + 1000;
    if (attempt_count_ < attempts_needed_) {
      PELK_LOG(2, 0) << "adaptive_logic::update - trying to go up to " << at(best_) << " - attempt "
                     << attempt_count_ << " of " << attempts_needed_ << " staying on " << at(current);
      best_ = current;
    } else if (dropped_from_ != 0 && at(best_) >= dropped_from_ && now - drop_time_ >= 0 &&
               now - drop_time_ < static_cast<int64_t>(back_off_) * 1000) {
      PELK_LOG(2, 0) << "adaptive_logic::update - skip going up to " << at(best_)
                     << " - too soon. delta=" << (now - drop_time_) << "ms"
                     << " staying on " << at(current);
      best_ = current;
    }
    if (best_ != current) exit_mode_ = pelk::replace_exit_synchronised;
  }
  if (best_ == current) return good;
  return start_syncing();
}
