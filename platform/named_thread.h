#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// A detached thread with a name and a cancel flag that its body polls. The
// kernel keeps the first 15 bytes of the name; `full_name` (and
// `current_name` on the thread itself) gives the whole one for log lines.
// The thread holds a strong reference to its object until the body returns,
// so the body's captures live as long as it runs. Flags are atomics; the
// finished state is also signalled under a mutex for `wait_finished`.
class named_thread : public std::enable_shared_from_this<named_thread> {
 public:
  using body = std::function<void(named_thread& self)>;

  // Starts `fn` on a new thread named `name`. Null when the thread could not
  // be created.
  static std::shared_ptr<named_thread> start(std::string name, body fn);

  void cancel() { cancelled_.store(true); }
  bool is_cancelled() const { return cancelled_.load(); }
  bool is_finished() const { return finished_.load(); }
  const std::string& full_name() const { return name_; }

  // Waits until the body has returned; false on time-out. Not from the thread itself.
  bool wait_finished(std::chrono::milliseconds timeout) const;
  void wait_finished() const;

  // The full name of the calling thread when it is a named_thread, else "".
  static const std::string& current_name();
  // Threads started by this class whose bodies have not returned yet.
  static int running_count();
  // Sleeps the calling thread.
  static void sleep_for_seconds(double seconds);

  named_thread(std::string name, body fn) : name_(std::move(name)), fn_(std::move(fn)) {}

 private:
  static void* entry(void* arg);
  void run();

  const std::string name_;
  body fn_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_cv_;
};

}  // namespace platform
