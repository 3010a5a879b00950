#pragma once

#include <cstdint>
#include <map>

#include <boost/circular_buffer.hpp>

// Order statistics of the last N samples: the k-th largest or a percentile
// from the top (jitter and round-trip windows, latency estimates, the audio
// renderer's depth). A map counts the samples per value; a circular buffer,
// allocated once, remembers each sample's map entry from newest (front) to
// oldest (back). One thread at a time.
template <class T>
class moving_nth_element {
 public:
  explicit moving_nth_element(int n) : window_size_(n < 1 ? 1 : n), order_(window_size_) {}
  virtual ~moving_nth_element() = default;

  void put(T v) {
    if (count_ == window_size_) {
      // The oldest sample leaves.
      auto oldest = order_.back();
      order_.pop_back();
      if (--oldest->second == 0) values_.erase(oldest);
    } else {
      ++count_;
    }
    auto it = values_.try_emplace(v, 0).first;
    ++it->second;
    order_.push_front(it);
  }

  bool is_full() const { return count_ == window_size_; }

  void reset() {
    values_.clear();
    order_.clear();
    count_ = 0;
  }

  // The k-th largest sample, duplicates counted, from 0: k <= 0 gives the
  // maximum, k >= size() - 1 the minimum. T() on an empty window. Walks the
  // map from the end nearer to the answer.
  T nth_element(int k) const {
    if (values_.empty()) return T();
    if (k <= count_ / 2) {
      for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
        if (k <= 0) return it->first;
        k -= it->second;
        if (k < 0) return it->first;
      }
      return values_.begin()->first;
    }
    if (k >= count_ - 1) return values_.begin()->first;
    int j = count_ - 1 - k;
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      j -= it->second;
      if (j < 0) return it->first;
    }
    return values_.rbegin()->first;
  }

  // nth_element(p * size() / 100): 0 the maximum, 100 the minimum.
  T largest_percentile(int p) const {
    int64_t k = static_cast<int64_t>(p) * count_ / 100;
    if (k > INT32_MAX) k = INT32_MAX;
    if (k < INT32_MIN) k = INT32_MIN;
    return nth_element(static_cast<int>(k));
  }

  // Samples in the window.
  int size() const { return count_; }
  // N, fixed at construction.
  int window_size() const { return window_size_; }

 private:
  using value_map = std::map<T, int>;

  int window_size_;
  value_map values_;
  boost::circular_buffer<typename value_map::iterator> order_;
  int count_ = 0;
};
