#pragma once

#include <chrono>
#include <functional>

#include "platform/job_list.h"

namespace platform {

// The application's main queue: jobs posted from any thread run in posting
// order on the thread that runs the queue (the application's main loop, or a
// test that waits for its delegate messages). One process-wide instance.
class main_queue {
 public:
  using job = job_list::job;

  static main_queue& get();

  void async(job j);
  // Runs jobs until `done` answers true or `timeout` passes; the last answer
  // of `done`. Checks `done` before the first job and after each one.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs jobs as they come for `duration`.
  void run_for(std::chrono::milliseconds duration);
  // Runs the jobs queued now and those they post, until none is left.
  void run_pending();
  // True while the calling thread is running the main queue.
  static bool is_main_thread();

 private:
  job_list jobs_;
};

}  // namespace platform
