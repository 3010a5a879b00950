/*
 * Runs a worker thread that takes jobs from a shared job_list until the list is closed and
 * drained. A thread_local pointer to the state marks the worker, so is_current can recognise it.
 * sync then runs a job inline on the worker instead of waiting on itself.
 */
#include "platform/serial_queue.h"

#include <condition_variable>
#include <mutex>

namespace platform {

namespace {
thread_local const void* t_current_queue = nullptr;
}  // namespace

serial_queue::serial_queue(std::string label) : label_(std::move(label)), state_(std::make_shared<state>()) {
  // The lambda holds the state by shared pointer, so the worker keeps it alive even when the queue
  // is destroyed from its own thread.
  thread_ = named_thread::start(label_, [s = state_](named_thread&) {
    t_current_queue = s.get();
    for (;;) {
      job j = s->jobs.take(std::chrono::steady_clock::time_point::max());
      if (!j) break;  // closed and drained
      j();
    }
    t_current_queue = nullptr;
  });
}

serial_queue::~serial_queue() {
  state_->jobs.close();
  if (thread_ && !is_current()) thread_->wait_finished();
}

void serial_queue::async(job j) { state_->jobs.post(std::move(j)); }

void serial_queue::sync(job j) {
  if (is_current()) {
    j();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  const bool posted = state_->jobs.post([&] {
    j();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
  });
  if (!posted) return;
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

bool serial_queue::is_current() const { return t_current_queue == state_.get(); }

}  // namespace platform
