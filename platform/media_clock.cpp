#include "platform/media_clock.h"

#include <chrono>

namespace platform {

std::shared_ptr<const host_clock> host_clock::shared() {
  // Never destroyed: detached device threads may still read the clock while
  // the process runs its static destructors.
  static const auto* clock = new std::shared_ptr<const host_clock>(std::make_shared<const host_clock>());
  return *clock;
}

media_time host_clock::time() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return media_time::make(ns.count(), 1000000000);
}

}  // namespace platform
