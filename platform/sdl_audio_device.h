#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_output_device.h"

namespace platform {

// The output device for people: an SDL2 audio device opened at the format
// of the queue that starts, whose audio thread pulls through render(). SDL's
// audio subsystem is initialised by the first instance and shut down by the
// last. SDL's thread renders under the device lock of the base; the sink is
// opened and closed outside it.
class sdl_audio_device : public audio_output_device {
 public:
  // Null when SDL's audio cannot be initialised (no driver); *why (when
  // given) then holds what SDL said.
  static std::shared_ptr<sdl_audio_device> create(std::string* why = nullptr);
  ~sdl_audio_device() override;

  // Called with what SDL said each time the device cannot be opened for a
  // queue that starts (the queue then cannot play), on the thread that
  // starts it; after a failure, queues that start within the open pause are
  // refused without an open. Set before any queue plays on the device.
  void set_open_failure_notice(std::function<void(const std::string&)> notice) { open_failure_ = std::move(notice); }

 protected:
  bool open_sink(uint32_t rate, uint32_t channels) override;
  void close_sink() override;

 private:
  sdl_audio_device() : audio_output_device(true) {}
  static void callback(void* user, uint8_t* stream, int len);

  std::function<void(const std::string&)> open_failure_;
  uint32_t device_ = 0;
  uint32_t channels_ = 0;
};

}  // namespace platform
