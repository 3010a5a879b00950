#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The application's life-cycle notices (entering the background, becoming
// active and their counterparts), under the names applications know them
// by. Observers register for a name; a notice posted from any thread runs
// every observer of its name, in registration order, on the main queue. One
// process-wide instance; a mutex guards the observer list and is not held
// while observers run.
class application_notices {
 public:
  static constexpr const char* kWillEnterForeground = "UIApplicationWillEnterForegroundNotification";
  static constexpr const char* kDidEnterBackground = "UIApplicationDidEnterBackgroundNotification";
  static constexpr const char* kWillResignActive = "UIApplicationWillResignActiveNotification";
  static constexpr const char* kDidBecomeActive = "UIApplicationDidBecomeActiveNotification";

  using observer = std::function<void()>;

  static application_notices& get();

  // A token for remove_observer.
  uint64_t add_observer(const std::string& name, observer fn);
  // Observers removed before their notice runs are not called.
  void remove_observer(uint64_t token);
  void post(const std::string& name);

  // The usual sequences: resign active, then enter the background; enter the
  // foreground, then become active.
  void post_enter_background();
  void post_become_active();

 private:
  struct entry {
    uint64_t token;
    std::string name;
    observer fn;
  };
  void deliver(const std::string& name);

  std::mutex mutex_;
  std::vector<entry> observers_;
  uint64_t next_token_ = 1;
};

}  // namespace platform
