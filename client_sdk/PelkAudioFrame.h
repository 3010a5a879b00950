#pragma once

#include <memory>

#include "client_sdk/PelkFrame.h"
#include "platform/dictionary.h"

// A compressed audio frame and, on the first frame after a format change, a
// weak reference to the format dictionary, which reads empty once the media
// source has replaced it. Filled once by the media source; no lock.
class PelkAudioFrame : public PelkFrame {
 public:
  platform::dictionary_ref audioFormat() const { return audio_format_.lock(); }

  // For the media source only.
  void setAudioFormat(const platform::dictionary_ref& format) { audio_format_ = format; }

 private:
  std::weak_ptr<const platform::dictionary> audio_format_;
};
