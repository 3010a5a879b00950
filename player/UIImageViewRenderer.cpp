/*
 * Buffers decoded pictures as BGRA images keyed by presentation time and shows each one when a
 * control timebase reaches it. renderPixelBuffer converts and stores frames from any thread. A
 * named thread calls step about every millisecond; step drops frames more than kDropLateMs late,
 * waits while the first is over kWaitEarlyMs early, and otherwise posts it to the main queue for
 * show. Separate mutexes guard the frames, the thread and the timebase, and object_lock_ guards
 * the counters.
 */
#include "player/UIImageViewRenderer.h"

#include "platform/main_queue.h"

namespace {
constexpr int32_t kTicksPerSecond = 90000;
constexpr const char* kRenderThreadName = "pelk.video.renderer";
}  // namespace

std::shared_ptr<UIImageViewRenderer> UIImageViewRenderer::initWithFrame(const platform::view_rect& frame) {
  return std::make_shared<UIImageViewRenderer>(frame);
}

UIImageViewRenderer::UIImageViewRenderer(const platform::view_rect& frame) : platform::image_view(frame) {
  set_background_color(platform::view_color::black());
}

UIImageViewRenderer::~UIImageViewRenderer() { stopRendering(); }

void UIImageViewRenderer::startRendering() {
  // Frames are accepted again even when the running thread is kept.
  setCanAcceptFrames(true);
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (render_thread_ && !render_thread_->is_cancelled()) return;
  auto self = std::static_pointer_cast<UIImageViewRenderer>(shared_from_this());
  // thread_mutex_ is held until the thread is recorded, so its body, which
  // looks for itself in render_thread_ under that mutex, never misses it.
  auto started = platform::named_thread::start(
      kRenderThreadName, [self](platform::named_thread& t) { self->videoRendererThreadEntryPoint(t); });
  render_thread_ = started;
}

void UIImageViewRenderer::videoRendererThreadEntryPoint(platform::named_thread& self) {
  auto running = [&] {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // The loop also ends when the recorded thread is cleared, as setRenderThread(nullptr) does.
    return render_thread_ != nullptr && !self.is_cancelled();
  };
  while (running()) {
    step();
    platform::named_thread::sleep_for_seconds(0.001);
  }
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // A thread started after this one was cancelled stays recorded.
  if (render_thread_.get() == &self) render_thread_.reset();
}

void UIImageViewRenderer::pause() {
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // Without a thread, frames are neither cleared nor refused.
    if (!render_thread_) return;
    render_thread_->cancel();
  }
  std::lock_guard<std::mutex> lock(rawFramesMutex);
  setCanAcceptFrames(false);
  rawFrames.clear();
}

void UIImageViewRenderer::resume() {
  std::weak_ptr<platform::view> weak = weak_from_this();
  // Clears the picture left from before the pause, on the main queue, before rendering restarts.
  platform::main_queue::get().async([weak] {
    if (auto self = std::static_pointer_cast<UIImageViewRenderer>(weak.lock())) self->set_image(nullptr);
  });
  startRendering();
}

void UIImageViewRenderer::stopRendering() {
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (render_thread_) render_thread_->cancel();
  }
  {
    std::lock_guard<std::mutex> lock(rawFramesMutex);
    setCanAcceptFrames(false);
    rawFrames.clear();
  }
  // With no timebase, step returns at once.
  setControlTimebase(nullptr);
}

void UIImageViewRenderer::renderPixelBuffer(const platform::video_picture& pixelBuffer,
                                            const platform::media_time& time) {
  // Converted before locking so step is not blocked. The value is taken as 90 kHz ticks and is
  // also the key, so a frame with an equal value replaces the earlier one.
  auto image =
      platform::video_image::create_from_picture(pixelBuffer, platform::media_time::make(time.value, kTicksPerSecond));
  if (!image) return;
  std::lock_guard<std::mutex> lock(rawFramesMutex);
  if (!canAcceptFrames()) return;
  if (rawFrames.size() >= kMaxFrames) rawFrames.erase(rawFrames.begin());
  rawFrames[time.value] = std::move(image);
}

void UIImageViewRenderer::step() {
  const auto clock = controlTimebase();
  if (!clock) return;
  // In 90 kHz ticks, like the keys.
  const int64_t now = clock->time_with_scale(kTicksPerSecond, platform::time_rounding::half_away_from_zero).value;
  platform::video_image_ptr due;
  {
    std::lock_guard<std::mutex> lock(rawFramesMutex);
    if (rawFrames.empty()) return;
    auto delay_ms = [&] {
      return platform::rescale_rounded(rawFrames.begin()->first - now, 1000, kTicksPerSecond,
                                       platform::time_rounding::half_away_from_zero);
    };
    // A first key 9000 ticks ahead of now gives 100 ms; 9000 behind gives -100.
    int64_t d = delay_ms();
    while (d < -kDropLateMs) {
      {
        platform::object_lock::scope counters(object_lock_);
        ++dropped_;
      }
      rawFrames.erase(rawFrames.begin());
      if (rawFrames.empty()) return;
      d = delay_ms();
    }
    if (d > kWaitEarlyMs) return;
    due = std::move(rawFrames.begin()->second);
    rawFrames.erase(rawFrames.begin());
  }
  std::weak_ptr<platform::view> weak = weak_from_this();
  // The weak pointer lets a destroyed renderer drop the frame.
  platform::main_queue::get().async([weak, due = std::move(due)]() mutable {
    if (auto self = std::static_pointer_cast<UIImageViewRenderer>(weak.lock())) self->show(std::move(due));
  });
}

void UIImageViewRenderer::show(platform::video_image_ptr image) {
  // Only non-null images count as rendered.
  if (!image) return;
  set_image(std::move(image));
  platform::object_lock::scope counters(object_lock_);
  ++rendered_;
}

int64_t UIImageViewRenderer::getRenderedFrames() const {
  platform::object_lock::scope counters(object_lock_);
  return rendered_;
}

int64_t UIImageViewRenderer::getDroppedFrames() const {
  platform::object_lock::scope counters(object_lock_);
  return dropped_;
}

size_t UIImageViewRenderer::pendingFrames() const {
  std::lock_guard<std::mutex> lock(rawFramesMutex);
  return rawFrames.size();
}

std::shared_ptr<platform::timebase> UIImageViewRenderer::controlTimebase() const {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  return control_timebase_;
}

void UIImageViewRenderer::setControlTimebase(std::shared_ptr<platform::timebase> clock) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  control_timebase_ = std::move(clock);
}

std::shared_ptr<platform::named_thread> UIImageViewRenderer::renderThread() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return render_thread_;
}

void UIImageViewRenderer::setRenderThread(std::shared_ptr<platform::named_thread> thread) {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  render_thread_ = std::move(thread);
}
