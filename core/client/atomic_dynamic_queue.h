#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// A linked queue for one producer and one consumer that takes no lock on its
// normal path: the producer links nodes behind `last`, reusing the nodes the
// consumer has passed (a new node only when none is passed: the nodes stay
// as many as the queue was ever deep), the consumer moves `divider` over the
// nodes it takes and empties their values. The links the other side reads are release stores read by acquire
// loads. drop_oldest() moves the divider from the producer's side; its caller
// must keep it from running while the consumer is in pop() (frames_queue
// holds one mutex around both).
template <class T>
class atomic_dynamic_queue {
 public:
  atomic_dynamic_queue() : first_(new node()), divider_(first_), last_(first_) {}
  ~atomic_dynamic_queue() {
    node* n = first_;
    while (n != nullptr) {
      node* next = n->next.load(std::memory_order_acquire);
      delete n;
      n = next;
    }
  }
  atomic_dynamic_queue(const atomic_dynamic_queue&) = delete;
  atomic_dynamic_queue& operator=(const atomic_dynamic_queue&) = delete;

  // Producer: appends a copy of value in the oldest node already taken, or
  // in a new one. Returns the unread count this value made (1: nothing was
  // unread). The count goes up before the node is linked, so the consumer
  // cannot take the value before it is counted and every push sees its own
  // count.
  uint64_t push(const T& value) {
    node* n = nullptr;
    if (first_ != divider_.load(std::memory_order_acquire)) {
      // Passed by the consumer, which reads no node before its divider.
      n = first_;
      first_ = first_->next.load(std::memory_order_acquire);
      n->value = value;
      n->next.store(nullptr, std::memory_order_relaxed);
    } else {
      n = new node(value);
    }
    const uint64_t made = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    last_->next.store(n, std::memory_order_release);
    last_ = n;
    return made;
  }

  // Consumer: moves the oldest unread value into out; false when none.
  // remaining (when given and a value is taken) gets the unread count left
  // after it.
  bool pop(T& out, uint64_t* remaining = nullptr) {
    node* divider = divider_.load(std::memory_order_relaxed);
    node* next = divider->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    // The node is the consumer's from here: the producer frees only nodes
    // before the divider and never reads a value.
    out = std::move(next->value);
    next->value = T();
    divider_.store(next, std::memory_order_release);
    const uint64_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining != nullptr) *remaining = left;
    return true;
  }

  // Producer, while the consumer is kept out: discards the oldest unread
  // value; false when none.
  bool drop_oldest() {
    T dropped;
    return pop(dropped);
  }

  uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  struct node {
    node() = default;
    explicit node(const T& v) : value(v) {}
    T value{};
    std::atomic<node*> next{nullptr};
  };

  node* first_;                  // producer only: the oldest node, taken or not
  std::atomic<node*> divider_;   // the last node taken; moved by the consumer
  node* last_;                   // producer only
  std::atomic<uint64_t> count_{0};
};
