#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/network/replace_exit_mode.h"

// Decides which rendition of an adaptive ladder should play: watches the
// measured receive bitrate and down time, steps down at once, climbs only
// after repeated, spaced checks and a back-off after a drop, and waits out
// a switch in progress. Does no networking; the session acts on decide().
// Threads: update/decide on the connection's worker; the reader and the
// application read the active bitrate, force a rendition and set the GOP
// duration. No lock of its own: the shared values are atomic single words.
class adaptive_logic {
 public:
  enum state_t { good = 0, syncing = 1 };
  using clock_fn = std::function<int64_t()>;

  static constexpr double downtime_percentage = 0.5;
  static constexpr uint32_t downtime_latency_cutoff = 1000;

  // bitrates above max_bitrate (when not 0) are left out; the start is the
  // highest rendition strictly below initial_bitrate, else the lowest. now
  // is the millisecond clock (queryPerformanceMS when empty).
  adaptive_logic(std::string name, std::vector<uint32_t> const& bitrates, uint32_t max_bitrate,
                 uint32_t initial_bitrate, clock_fn now = {});
  virtual ~adaptive_logic() = default;
  adaptive_logic(const adaptive_logic&) = delete;
  adaptive_logic& operator=(const adaptive_logic&) = delete;

  // One check; returns the new state.
  virtual int update(bool down_time, uint32_t bitrate, bool started, bool synced, bool failed);
  // The current rendition's source name, the wanted one's (only written
  // while syncing), the exit mode, and the caps on both (0: none).
  virtual void decide(std::string& current_name, std::string& best_name, pelk::replace_exit_mode& mode,
                      uint64_t& current_limit, uint64_t& best_limit);
  // Fixes the rendition of exactly this bitrate, or returns to automatic
  // choice when the ladder has none. Always true.
  virtual bool force(uint32_t bitrate);
  virtual bool downtime(bool discontinuity, uint32_t time_to_drop);
  virtual void configure(uint32_t latency, uint32_t max_gop, uint32_t attempts, uint32_t back_off,
                         uint32_t back_off_cap, int down_threshold);
  // 0 when the ladder is empty.
  virtual uint32_t active_bitrate();
  virtual std::set<uint32_t> available_bitrates();
  // Empty when the ladder is empty.
  virtual std::string highest_bitrate();

  // The source name of one rendition: name + "." + bitrate + ".delayed".
  std::string source_name(uint32_t bitrate) const;
  bool empty() const { return ladder_.empty(); }
  int state() const { return state_; }
  uint32_t threshold() const { return threshold_; }
  uint32_t back_off() const { return back_off_; }
  uint32_t max_gop() const { return max_gop_.load(); }
  void set_max_gop(uint32_t ms) { max_gop_.store(ms); }
  uint32_t best_bitrate() const { return at(best_); }

 private:
  static constexpr int kNone = -1;
  uint32_t at(int position) const;
  // The highest position strictly below value, or kNone.
  int below(uint64_t value) const;
  int update_syncing(bool started, bool synced, bool failed, int64_t now);
  int update_good(bool down_time, uint32_t bitrate, int64_t now);
  void choose_down(uint32_t bitrate);
  int finish_switch();
  int start_syncing();

  std::string name_;
  clock_fn now_;
  uint32_t latency_ = 8000;
  std::atomic<uint32_t> max_gop_{2000};
  uint32_t back_off_ = 0;
  uint32_t back_off_cap_ = 0;
  uint32_t attempts_needed_ = 0;
  uint32_t attempt_count_ = 0;
  int64_t next_attempt_time_ = 0;
  uint32_t threshold_ = 0;
  std::vector<uint32_t> ladder_;  // ascending, distinct; fixed after construction
  std::atomic<int> current_{kNone};
  int best_ = kNone;
  std::atomic<int> forced_{kNone};
  int state_ = good;
  int64_t sync_start_ = 0;
  pelk::replace_exit_mode exit_mode_ = pelk::replace_exit_synchronised;
  int64_t drop_time_ = 0;
  uint32_t dropped_from_ = 0;
};
