#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client_sdk/PelkVideoFrame.h"
#include "platform/error.h"
#include "platform/media_time.h"
#include "platform/video_decompression_session.h"
#include "platform/video_format_description.h"
#include "platform/video_picture.h"
#include "platform/weak_delegate.h"
#include "player/baseDecoder.h"

// Error domain of the platform statuses that the video decoder reports.
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";

// What the video decoder tells its owner (the player view). Messages come on
// the decoder's queue (onDecoderCreated) and on the session's output thread
// (the other two), each only when the delegate answers its selector.
class videoDecoderDelegate : public platform::responder {
 public:
  virtual void onDecodedFrame(platform::video_picture_ptr imageBuffer, platform::media_time presentationTimeStamp) = 0;
  virtual void onDecodeFrameFailed(platform::error_ref error) = 0;
  virtual void onDecoderCreated() = 0;
};

// Turns compressed access units into pictures through one decompression session
// at a time: drops frames while no usable session exists, rebuilds format and
// session at key frames after a failure or a format change, counts what it
// submitted and dropped. decode and stop come from the player's video reader
// thread; the decode step runs on the decoder's serial queue; the decode step
// and stop hold the decoder's recursive lock throughout. The output callback
// runs on the session's thread without that lock (flags and counters are atomic).
class videoDecoder : public baseDecoder, public std::enable_shared_from_this<videoDecoder> {
 public:
  // settings may be null (the first key frame's format is then used).
  static std::shared_ptr<videoDecoder> initWithSettings(platform::dictionary_ref settings);
  ~videoDecoder() override;

  // Schedules the decode step for a video frame and answers true; false, and
  // nothing scheduled, for a null or non-video frame or without a queue.
  bool decode(const std::shared_ptr<PelkFrame>& frame) override;
  void stop() override;
  void reset();
  // Waits until the session has delivered every pending picture.
  void flushDecoder();
  // Invalidates and releases the current session on a short-lived thread of
  // its own; the field itself is left to the caller.
  void leak();

  // The steps of one decode; the caller holds the decoder's lock.
  bool generateMediaFormat(platform::error_ref& error);
  bool createDecompSession(platform::error_ref& error);
  // Null when the sample cannot be built.
  std::unique_ptr<platform::video_sample> createSampleBufferFromFrame(const PelkVideoFrame& frame) const;

  std::weak_ptr<videoDecoderDelegate> delegate() const { return delegate_.get(); }
  void setDelegate(std::weak_ptr<videoDecoderDelegate> d) { delegate_.set(std::move(d)); }
  uint64_t frameCounter() const { return frame_counter_.load(); }
  uint64_t droppedFrameCounter() const { return dropped_frame_counter_.load(); }
  float Fps() const;
  std::shared_ptr<const platform::video_format_description> formatDesc() const;
  std::shared_ptr<platform::video_decompression_session> decompressionSession() const;
  bool lastDecodeHasFailed() const { return last_decode_has_failed_.load(); }

 protected:
  // Hook for decoders that hold more than the session; nothing here.
  virtual void tearDownDecoder() {}

 private:
  explicit videoDecoder(platform::dictionary_ref settings);

  void decodeStep(const PelkVideoFrame& frame);
  void rebuild(const platform::dictionary_ref& newFormat);
  static void decompressionSessionDecodeFrameCallback(const std::weak_ptr<videoDecoder>& reference, int32_t status,
                                                      platform::video_picture_ptr imageBuffer,
                                                      platform::media_time presentationTimeStamp);

  mutable std::recursive_mutex lock_;
  std::atomic<bool> last_decode_has_failed_{true};
  std::atomic<uint64_t> frame_counter_{0};
  std::atomic<uint64_t> dropped_frame_counter_{0};
  std::atomic<float> fps_{0};  // written under lock_; read by delegates on the output thread too
  std::shared_ptr<const platform::video_format_description> format_desc_;        // under lock_
  std::shared_ptr<platform::video_decompression_session> decompression_session_;  // under lock_
  platform::weak_delegate<videoDecoderDelegate> delegate_;
};
