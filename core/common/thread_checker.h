#pragma once

#include <atomic>
#include <thread>

// Remembers the first thread that asks and answers whether later callers
// are that thread: a debug check for objects that one thread must own, as in
// assert(checker.called_on_valid_thread()). detach() forgets the thread, so
// the next caller becomes the owner. Lock-free; any thread may ask.
class thread_checker {
 public:
  bool called_on_valid_thread() {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id expected{};
    return owner_.compare_exchange_strong(expected, me) || expected == me;
  }
  void detach() { owner_.store(std::thread::id{}); }

 private:
  std::atomic<std::thread::id> owner_{};
};
