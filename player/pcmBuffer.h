#pragma once

#include <memory>

#include "platform/media_time.h"
#include "platform/shared_data.h"

// One decoded chunk waiting in the audio renderer: 16-bit interleaved PCM (or
// none) and its presentation time at 90 kHz. Immutable once made, shared by
// reference, so any thread.
class pcmBuffer {
 public:
  pcmBuffer(platform::data_ref data, platform::media_time PTS) : data_(std::move(data)), pts_(PTS) {}

  const platform::data_ref& data() const { return data_; }
  const platform::media_time& PTS() const { return pts_; }
  // Data present and not empty.
  bool hasPCM() const { return data_ && data_->size() > 0; }

 private:
  platform::data_ref data_;
  platform::media_time pts_;
};

using pcmBufferRef = std::shared_ptr<const pcmBuffer>;
