#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

// A FIFO of jobs between posting threads and the one thread that runs them
// (a serial queue's thread, or whoever runs the main queue). Any thread may
// post; one mutex guards the list and is never held while a job runs.
class job_list {
 public:
  using job = std::function<void()>;

  // False (the job dropped) once closed.
  bool post(job j);
  // Waits until a job is at hand, the list is closed or `until` passes; the
  // job taken, or an empty function.
  job take(std::chrono::steady_clock::time_point until);
  // Refuses further posts; jobs already queued may still be taken.
  void close();
  bool closed() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<job> jobs_;
  bool closed_ = false;
};

}  // namespace platform
