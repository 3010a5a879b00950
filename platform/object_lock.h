#pragma once

#include <mutex>

namespace platform {

// The lock an object keeps on itself, recursive per thread: a thread that
// holds it may take it again (a delegate message that calls back into the
// same object under its lock). Guard it with `object_lock::scope`.
class object_lock {
 public:
  using scope = std::lock_guard<object_lock>;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace platform
