#pragma once

#include <memory>

#include "platform/media_time.h"

namespace platform {

// A clock that a timebase can run on: the host's monotonic clock, or an audio
// device's clock that follows the frames the device has played. `time` may be
// called on any thread.
class media_clock {
 public:
  virtual ~media_clock() = default;
  virtual media_time time() const = 0;
};

// The host's monotonic clock, in nanoseconds (time scale 1e9). One shared
// instance; stateless, any thread.
class host_clock : public media_clock {
 public:
  static std::shared_ptr<const host_clock> shared();
  media_time time() const override;
};

}  // namespace platform
