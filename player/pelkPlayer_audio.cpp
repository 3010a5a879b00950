// The player's audio chain: decoder and audio output, built on the audio
// reader thread.
#include "client_sdk/pelk_sdk_keys.h"
#include "player/pelkPlayer.h"

void pelkPlayer::createAudioChain() {
  platform::dictionary_ref params;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    params = audioParams;
  }
  if (!params) return;
  // No audio decoder here yet: every codec is one the player cannot play, so
  // video runs on its own clock.
  hasAudioStream = false;
}

void pelkPlayer::decodeAudioFrame(const std::shared_ptr<PelkAudioFrame>&) {}

void pelkPlayer::tearDownAudioChain() {}
