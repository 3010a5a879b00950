/*
 * Keeps one process-wide list of named observers and runs those matching a posted name on the main
 * queue. deliver snapshots matching tokens, then refetches each under the mutex. An observer
 * removed by an earlier one is therefore skipped, and one added during delivery waits for the next
 * notice.
 */
#include "platform/view_application.h"

#include <algorithm>

#include "platform/main_queue.h"

namespace platform {

application_notices& application_notices::get() {
  static application_notices instance;
  return instance;
}

uint64_t application_notices::add_observer(const std::string& name, observer fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = next_token_++;
  observers_.push_back({token, name, std::move(fn)});
  return token;
}

void application_notices::remove_observer(uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [token](const entry& e) { return e.token == token; }),
                   observers_.end());
}

void application_notices::post(const std::string& name) {
  // The instance is a function-local static, so capturing this suffices; the name is copied.
  main_queue::get().async([this, name] { deliver(name); });
}

void application_notices::deliver(const std::string& name) {
  std::vector<uint64_t> tokens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : observers_)
      if (e.name == name) tokens.push_back(e.token);
  }
  for (uint64_t t : tokens) {
    observer fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = std::find_if(observers_.begin(), observers_.end(), [t](const entry& e) { return e.token == t; });
      if (it == observers_.end()) continue;  // removed by an earlier observer
      // Copied so it runs without the lock and stays alive if it removes itself.
      fn = it->fn;
    }
    fn();
  }
}

void application_notices::post_enter_background() {
  post(kWillResignActive);
  post(kDidEnterBackground);
}

void application_notices::post_become_active() {
  post(kWillEnterForeground);
  post(kDidBecomeActive);
}

}  // namespace platform
