#pragma once

#include <cstdint>
#include <vector>

#include "core/common/huge_page_allocator.h"

// A ring of slots indexed by sequence number (modulo its power-of-two size).
// `tail` is the slot of the oldest value still queued, `head` the slot of the
// newest sequence number inserted. A slot is occupied when its value tests
// true (a packet handle, a pointer). Allocated once (a large ring in huge
// pages, so making and freeing it costs few page faults); one thread.
template <class T>
class indexed_queue {
 public:
  // size = the smallest power of two of at least 2 x n, at most 2^bits.
  // Every slot starts empty whether or not fill is asked for: the empty value
  // is the value type's default.
  indexed_queue(int n, int bits, bool /*fill*/) {
    const int64_t cap = int64_t{1} << (bits < 1 ? 1 : (bits > 30 ? 30 : bits));
    int64_t s = 1;
    while (s < 2 * static_cast<int64_t>(n) && s < cap) s <<= 1;
    size_ = static_cast<int>(s);
    bits_ = 0;
    while ((1 << bits_) < size_) ++bits_;
    slots_.resize(static_cast<size_t>(size_));
  }
  virtual ~indexed_queue() = default;

  // Stores value in the slot of sequence and returns what the slot held.
  T insert(int sequence, const T& value) {
    const int slot = static_cast<int>(static_cast<unsigned>(sequence) & static_cast<unsigned>(size_ - 1));
    T old = slots_[static_cast<size_t>(slot)];
    slots_[static_cast<size_t>(slot)] = value;
    if (!old && value) ++count_;
    if (old && !value) --count_;
    if (empty_) {
      head_ = tail_ = slot;
      empty_ = false;
      return old;
    }
    if (ring_distance(slot, tail_) < 0) tail_ = slot;
    if (ring_distance(slot, head_) > 0) head_ = slot;
    return old;
  }

  // The value at tail, or the empty value.
  const T& front() const { return empty_ ? empty_value_ : slots_[static_cast<size_t>(tail_)]; }

  // Takes the value at tail and moves tail on to the next occupied slot (not
  // past head).
  T pop() {
    if (empty_) return empty_value_;
    T out = slots_[static_cast<size_t>(tail_)];
    slots_[static_cast<size_t>(tail_)] = empty_value_;
    if (out) --count_;
    if (tail_ == head_) {
      empty_ = true;
      return out;
    }
    do {
      tail_ = (tail_ + 1) & (size_ - 1);
    } while (tail_ != head_ && !slots_[static_cast<size_t>(tail_)]);
    return out;
  }

  // Every slot emptied; head = tail = 0. Walks the ring from tail only
  // until every occupied slot is found, so a queue holding a few values is
  // cleared in a few steps.
  void clear() {
    for (int i = tail_; count_ > 0; i = (i + 1) & (size_ - 1)) {
      T& s = slots_[static_cast<size_t>(i)];
      if (s) {
        s = empty_value_;
        --count_;
      }
    }
    head_ = tail_ = 0;
    empty_ = true;
  }

  // True when the slot after head is tail: one more new slot would overwrite.
  bool full() const { return ((head_ + 1) & (size_ - 1)) == tail_; }
  // Slots from tail to head.
  int span() const { return (head_ - tail_) & (size_ - 1); }
  const T& slot(int index) const { return slots_[static_cast<size_t>(index & (size_ - 1))]; }

  int size() const { return size_; }
  int head() const { return head_; }
  int tail() const { return tail_; }
  int bits() const { return bits_; }
  bool empty() const { return empty_; }

 private:
  // a - b brought into (-size/2, size/2].
  int ring_distance(int a, int b) const {
    int d = a - b;
    if (d > size_ / 2) d -= size_;
    if (d <= -size_ / 2) d += size_;
    return d;
  }

  std::vector<T, huge_page_allocator<T>> slots_;
  T empty_value_{};
  int head_ = 0;
  int size_ = 0;
  int tail_ = 0;
  int bits_ = 0;
  bool empty_ = true;
  int count_ = 0;  // occupied slots
};
