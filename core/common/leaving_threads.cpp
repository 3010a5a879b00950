#include "core/common/leaving_threads.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

struct leaving_count {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// Made once and never destroyed: exit handlers and static destructors run
// interleaved, and a leaving thread may still count down after both.
leaving_count& shared_count() {
  static leaving_count& c = *new leaving_count;
  return c;
}

thread_local bool tl_leaving = false;

void decrement() {
  leaving_count& c = shared_count();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.count;
  }
  c.changed.notify_all();
}

void count_down() {
  if (!tl_leaving) return;
  tl_leaving = false;
  decrement();
}

void increment() {
  leaving_count& c = shared_count();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.count;
}

void wait_at_exit() { leaving_threads::wait(leaving_threads::kExitWait); }

}  // namespace

void leaving_threads::register_exit_wait() {
  static std::once_flag once;
  std::call_once(once, []() {
    // OpenSSL registers its exit clean-up at its first initialisation; exit
    // handlers run in reverse order, so ours, registered after, runs first.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit(wait_at_exit);
  });
}

void leaving_threads::leaving() {
  if (tl_leaving) return;
  tl_leaving = true;
  increment();
}

void leaving_threads::carry_on() { count_down(); }

void leaving_threads::gone() {
  // Before the count falls: the process may go on to OpenSSL's clean-up at
  // once, which must not run beside this thread's.
  OPENSSL_thread_stop();
  count_down();
}

void leaving_threads::announce() { increment(); }

void leaving_threads::announced_gone() {
  OPENSSL_thread_stop();
  decrement();
}

bool leaving_threads::wait(std::chrono::milliseconds timeout) {
  // A leaving thread that exits the process itself does not wait for itself.
  const int others = tl_leaving ? 1 : 0;
  leaving_count& c = shared_count();
  std::unique_lock<std::mutex> lock(c.mutex);
  return c.changed.wait_for(lock, timeout, [&]() { return c.count <= others; });
}
