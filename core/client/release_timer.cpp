#include "core/client/release_timer.h"

#include <algorithm>

release_timer::release_timer(worker_thread& worker, std::function<void()> on_due)
    : worker_(worker), state_(std::make_shared<state>()) {
  state_->on_due = std::move(on_due);
  // The one job every arming queues, called with the time of its arming: a
  // job of an arming that was replaced, or cancelled, does nothing.
  std::weak_ptr<state> weak = state_;
  fire_ = std::make_shared<const worker_thread::timed_callback>([weak](clock::time_point armed_at) {
    std::shared_ptr<state> s = weak.lock();
    if (!s || !s->armed || s->at != armed_at) return;
    s->armed = false;
    s->last_fired = clock::now();
    if (s->on_due) s->on_due();
  });
}

void release_timer::follow(ready_queue const& queue) {
  const int64_t wait_us = queue.next_release_us();
  if (wait_us < 0) return;
  const clock::time_point now = clock::now();
  const clock::time_point at = std::max(now + std::chrono::microseconds(wait_us), state_->last_fired + kSpacing);
  // An arming whose time has passed unfired (its job dropped by a stopped
  // worker) no longer counts.
  if (state_->armed && state_->at <= at && state_->at >= now) return;
  state_->armed = true;
  state_->at = at;
  worker_.add_job_at(at, fire_);
}

void release_timer::cancel() { state_->armed = false; }
