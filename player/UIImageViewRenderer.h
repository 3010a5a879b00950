#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/media_time.h"
#include "platform/named_thread.h"
#include "platform/object_lock.h"
#include "platform/timebase.h"
#include "platform/video_image.h"
#include "platform/video_picture.h"
#include "platform/view_image_view.h"

// The player's picture view: keeps decoded pictures, as images, ordered by
// presentation time and shows each when the control timebase reaches it, from
// a render thread ("pelk.video.renderer") that looks every millisecond; late
// pictures are dropped and counted. Pictures arrive on the decoder's callback
// thread, images are shown on the main queue. Lock order: rawFramesMutex, then
// the view's own object lock (counters); the clock and the thread field have
// small mutexes of their own, never held while taking another lock.
class UIImageViewRenderer : public platform::image_view {
 public:
  // Pictures kept at most (the earliest goes when one more arrives).
  static constexpr size_t kMaxFrames = 101;
  // Lateness (ms) beyond which a picture is dropped, earliness beyond which it waits.
  static constexpr int64_t kDropLateMs = 17;
  static constexpr int64_t kWaitEarlyMs = 3;

  // Use initWithFrame: the render thread holds the view by shared reference.
  static std::shared_ptr<UIImageViewRenderer> initWithFrame(const platform::view_rect& frame);
  explicit UIImageViewRenderer(const platform::view_rect& frame);
  ~UIImageViewRenderer() override;

  void startRendering();
  void pause();
  void resume();
  void stopRendering();

  // Converts the picture to an image at once and keeps it for its time (90
  // kHz ticks). Any thread.
  void renderPixelBuffer(const platform::video_picture& pixelBuffer, const platform::media_time& time);
  // One render step against the clock; the render thread calls it every millisecond.
  void step();

  int64_t getRenderedFrames() const;
  int64_t getDroppedFrames() const;
  // Pictures waiting to be shown.
  size_t pendingFrames() const;

  std::shared_ptr<platform::timebase> controlTimebase() const;
  void setControlTimebase(std::shared_ptr<platform::timebase> clock);
  std::shared_ptr<platform::named_thread> renderThread() const;
  void setRenderThread(std::shared_ptr<platform::named_thread> thread);
  bool canAcceptFrames() const { return can_accept_frames_.load(); }
  void setCanAcceptFrames(bool v) { can_accept_frames_.store(v); }

 private:
  void videoRendererThreadEntryPoint(platform::named_thread& self);
  void show(platform::video_image_ptr image);
  void clearFramesLocked();

  mutable std::mutex rawFramesMutex;
  std::map<int64_t, platform::video_image_ptr> rawFrames;  // under rawFramesMutex
  std::atomic<bool> can_accept_frames_{true};

  mutable std::mutex clock_mutex_;
  std::shared_ptr<platform::timebase> control_timebase_;  // under clock_mutex_
  mutable std::mutex thread_mutex_;
  std::shared_ptr<platform::named_thread> render_thread_;  // under thread_mutex_

  mutable platform::object_lock object_lock_;
  int64_t rendered_ = 0;  // under object_lock_
  int64_t dropped_ = 0;   // under object_lock_
};
