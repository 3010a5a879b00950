#include "platform/main_queue.h"

namespace platform {

namespace {
thread_local int t_running_main = 0;

// Marks the calling thread as the main thread while it runs jobs.
struct running_scope {
  running_scope() { ++t_running_main; }
  ~running_scope() { --t_running_main; }
};
}  // namespace

main_queue& main_queue::get() {
  static main_queue* q = new main_queue();  // never destroyed: threads may post at exit
  return *q;
}

void main_queue::async(job j) { jobs_.post(std::move(j)); }

bool main_queue::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  running_scope scope;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Wake at least every 10 ms so that a condition set by another thread is seen.
    const auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    if (job j = jobs_.take(step)) j();
  }
}

void main_queue::run_for(std::chrono::milliseconds duration) {
  run_until([] { return false; }, duration);
}

void main_queue::run_pending() {
  running_scope scope;
  while (job j = jobs_.take(std::chrono::steady_clock::now())) j();
}

bool main_queue::is_main_thread() { return t_running_main > 0; }

}  // namespace platform
