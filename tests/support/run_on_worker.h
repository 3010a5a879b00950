#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/common/worker_thread.h"

namespace pelk_test {

// Runs f as a job of the worker and waits until it has run (timeout_ms at
// most); true when it ran. For tests that touch a source only on its worker.
inline bool run_on_worker(worker_thread& worker, const std::function<void()>& f, int timeout_ms = 30000) {
  struct state {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto s = std::make_shared<state>();
  worker.add_job([s, f] {
    f();
    std::lock_guard<std::mutex> lock(s->m);
    s->done = true;
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s->m);
  return s->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s->done; });
}

// Drives a worker made without a thread of its own: one cycle a
// millisecond until done holds (max_cycles at most); true when it does.
inline bool cycle_until(worker_thread& worker, const std::function<bool()>& done, int max_cycles) {
  for (int i = 0; i < max_cycles; ++i) {
    if (done()) return true;
    worker.run_cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace pelk_test
