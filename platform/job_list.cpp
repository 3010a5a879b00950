#include "platform/job_list.h"

namespace platform {

// Notified under the mutex: once it is released the poster touches nothing
// here, so the taker may destroy the list right after taking the last job.
bool job_list::post(job j) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(j));
  cv_.notify_one();
  return true;
}

job_list::job job_list::take(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, until, [this] { return !jobs_.empty() || closed_; });
  if (jobs_.empty()) return {};
  job j = std::move(jobs_.front());
  jobs_.pop_front();
  return j;
}

void job_list::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

bool job_list::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool job_list::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.empty();
}

}  // namespace platform
