#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// What a test peer counts (the broadcaster, the push feeder): changed by its
// loop thread, read and waited for from any thread. One lock of its own;
// every change wakes the waiters.
template <class T>
class peer_stats {
 public:
  // Runs f on the counts under the lock, then wakes the waiters.
  template <class F>
  void update(F f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      f(stats_);
    }
    cv_.notify_all();
  }
  T snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }
  // Waits until done(counts) holds or timeout_ms pass; its last answer.
  bool wait_until(const std::function<bool(const T&)>& done, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done(stats_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  T stats_;
};

// The test peers' time base: microseconds of the steady clock.
inline int64_t peer_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
