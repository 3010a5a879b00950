#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/client/ready_queue.h"
#include "core/common/worker_thread.h"

// Wakes the owner of a ready queue when the queue's oldest held packet falls
// due, so that it leaves at its due time and not only with the next packet
// or the next receive-chain tick. Worker thread only: armed from the owner's
// handlers, fired as a timed job of the worker; no lock.
class release_timer {
 public:
  // Two firings lie at least this far apart: at high packet rates one wake
  // releases a few packets instead of each its own. It is the worker's nap
  // after a busy cycle, whose end a firing waits for anyway.
  static constexpr std::chrono::microseconds kSpacing = worker_thread::kBusyNap;

  // on_due runs on the worker when the armed time has come; it is expected
  // to release what is due and to call follow again.
  release_timer(worker_thread& worker, std::function<void()> on_due);
  ~release_timer() = default;
  release_timer(const release_timer&) = delete;
  release_timer& operator=(const release_timer&) = delete;

  // Arms for the queue's oldest held packet unless the timer is armed for
  // that time or earlier already; nothing held: leaves it as it is.
  void follow(ready_queue const& queue);
  // Disarms: a firing already on its way does nothing.
  void cancel();
  bool armed() const { return state_->armed; }

 private:
  using clock = std::chrono::steady_clock;
  // Shared with the timed job, which holds it weakly: a job that runs after
  // the timer is gone, or after it was armed again, does nothing.
  struct state {
    std::function<void()> on_due;
    bool armed = false;
    clock::time_point at;
    clock::time_point last_fired;
  };

  worker_thread& worker_;
  std::shared_ptr<state> state_;
  std::shared_ptr<const worker_thread::timed_callback> fire_;  // queued by every arming
};
