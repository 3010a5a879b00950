#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio_output_device.h"

namespace platform {

// The output device for people: an SDL2 audio device opened at the format
// of the queue that starts, whose audio thread pulls through render(). SDL's
// audio subsystem is initialised by the first instance and shut down by the
// last. SDL's thread renders under the device lock of the base; the sink is
// opened and closed outside it.
class sdl_audio_device : public audio_output_device {
 public:
  // Null when SDL's audio cannot be initialised (no driver).
  static std::shared_ptr<sdl_audio_device> create();
  ~sdl_audio_device() override;

 protected:
  bool open_sink(uint32_t rate, uint32_t channels) override;
  void close_sink() override;

 private:
  sdl_audio_device() : audio_output_device(true) {}
  static void callback(void* user, uint8_t* stream, int len);

  uint32_t device_ = 0;
  uint32_t channels_ = 0;
};

}  // namespace platform
