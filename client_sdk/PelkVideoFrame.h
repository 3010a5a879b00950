#pragma once

#include <memory>

#include "client_sdk/PelkFrame.h"
#include "platform/dictionary.h"

// A compressed video access unit: NAL units with length prefixes, a key-frame
// flag and, on the first frame after a format change, a weak reference to
// the format dictionary, which reads empty once the media source has
// replaced it. Filled once by the media source; plain fields, no lock.
class PelkVideoFrame : public PelkFrame {
 public:
  bool isKeyFrame() const { return is_key_frame_; }
  platform::dictionary_ref videoFormat() const { return video_format_.lock(); }

  // For the media source only.
  void setIsKeyFrame(bool key) { is_key_frame_ = key; }
  void setVideoFormat(const platform::dictionary_ref& format) { video_format_ = format; }

 private:
  bool is_key_frame_ = false;
  std::weak_ptr<const platform::dictionary> video_format_;
};
