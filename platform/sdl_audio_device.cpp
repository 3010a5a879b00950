/*
 * Wraps an SDL audio device. create reference-counts SDL's audio subsystem across instances.
 * open_sink opens and unpauses a device whose callback turns SDL's byte buffer into frames for
 * render, and close_sink closes it.
 */
#include "platform/sdl_audio_device.h"

#include <SDL.h>

#include <mutex>

#include "core/common/logging.h"

namespace platform {

namespace {
std::mutex g_sdl_audio_mutex;
int g_sdl_audio_users = 0;
}  // namespace

std::shared_ptr<sdl_audio_device> sdl_audio_device::create(std::string* why) {
  {
    std::lock_guard<std::mutex> lock(g_sdl_audio_mutex);
    // Only the first user initialises the subsystem; on failure the count is left unchanged.
    if (g_sdl_audio_users == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      PELK_LOG(3, 0) << "sdl_audio_device: no audio: " << SDL_GetError();
      if (why) *why = SDL_GetError();
      return nullptr;
    }
    ++g_sdl_audio_users;
  }
  return std::shared_ptr<sdl_audio_device>(new sdl_audio_device());
}

sdl_audio_device::~sdl_audio_device() {
  shut_down();
  std::lock_guard<std::mutex> lock(g_sdl_audio_mutex);
  // The last instance destroyed quits the subsystem, after its own shut_down.
  if (--g_sdl_audio_users == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void sdl_audio_device::callback(void* user, uint8_t* stream, int len) {
  auto* self = static_cast<sdl_audio_device*>(user);
  const size_t frame_bytes = sizeof(int16_t) * self->channels_;
  // A 4096-byte buffer with 2 channels is 4096 / 4 = 1024 frames.
  self->render(reinterpret_cast<int16_t*>(stream), static_cast<size_t>(len) / frame_bytes);
}

bool sdl_audio_device::open_sink(uint32_t rate, uint32_t channels) {
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(rate);
  want.format = AUDIO_S16SYS;
  want.channels = static_cast<Uint8>(channels);
  want.samples = 1024;
  want.callback = &sdl_audio_device::callback;
  want.userdata = this;
  SDL_AudioSpec have{};
  // Set before the device opens, so the callback finds it in place.
  channels_ = channels;
  // No changes allowed: SDL converts to what the hardware takes.
  device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device_ == 0) {
    const std::string error = SDL_GetError();
    PELK_LOG(3, 0) << "sdl_audio_device: cannot open " << rate << " Hz " << channels << " channels: " << error;
    if (open_failure_) open_failure_(error);
    return false;
  }
  // SDL opens devices paused; unpausing starts the callback.
  SDL_PauseAudioDevice(device_, 0);
  return true;
}

void sdl_audio_device::close_sink() {
  if (device_ == 0) return;
  SDL_CloseAudioDevice(device_);  // waits for a running callback
  device_ = 0;
}

}  // namespace platform
