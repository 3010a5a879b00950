#pragma once

#include <deque>

// The maximum of the last N samples (the clock-offset filter). Entries run
// from the newest at the front to the oldest at the back with strictly
// increasing values; each stands for its own sample and the older, smaller
// ones it displaced (its run), so a put costs amortised constant time. One
// thread at a time.
template <class T>
class moving_max {
 public:
  struct entry {
    T value;
    int run;
  };

  explicit moving_max(int n) : window_size_(n < 1 ? 1 : n) {}

  void put(T v) {
    if (count_ == window_size_) {
      // The oldest sample leaves.
      if (--entries_.back().run == 0) entries_.pop_back();
    } else {
      ++count_;
    }
    int run = 1;
    while (!entries_.empty() && !(v < entries_.front().value)) {
      run += entries_.front().run;
      entries_.pop_front();
    }
    entries_.push_front(entry{v, run});
  }

  // The window's maximum; T() when no sample was put.
  T max() const { return entries_.empty() ? T() : entries_.back().value; }

  void reset() {
    entries_.clear();
    count_ = 0;
  }

  int size() const { return count_; }
  int window_size() const { return window_size_; }
  const std::deque<entry>& entries() const { return entries_; }

 private:
  std::deque<entry> entries_;
  int count_ = 0;
  int window_size_;
};
