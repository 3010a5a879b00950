#pragma once

#include <mutex>

#include "platform/media_time.h"
#include "platform/shared_data.h"

// One compressed access unit handed to a caller: its bytes and its
// presentation and decode times on a 90 kHz time scale (invalid when the
// stream gave none). Made and filled once by the media source, then owned by
// the caller. The payload is guarded by a small lock; the times are plain.
class PelkFrame {
 public:
  PelkFrame() = default;
  virtual ~PelkFrame() = default;
  PelkFrame(const PelkFrame&) = delete;
  PelkFrame& operator=(const PelkFrame&) = delete;

  platform::data_ref payload() const {
    std::lock_guard<std::mutex> lock(payload_mutex_);
    return payload_;
  }
  void setPayload(platform::data_ref payload) {
    std::lock_guard<std::mutex> lock(payload_mutex_);
    payload_ = std::move(payload);
  }

  const platform::media_time& PTS() const { return pts_; }
  void setPTS(const platform::media_time& t) { pts_ = t; }
  const platform::media_time& DTS() const { return dts_; }
  void setDTS(const platform::media_time& t) { dts_ = t; }

 private:
  mutable std::mutex payload_mutex_;
  platform::data_ref payload_;
  platform::media_time pts_ = platform::media_time::invalid();
  platform::media_time dts_ = platform::media_time::invalid();
};
