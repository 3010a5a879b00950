/*
 * Sets an image_view's image on the main thread and records each change in a bounded history
 * stamped by the history clock.
 */
#include "platform/view_image_view.h"

#include "platform/main_queue.h"

namespace platform {

image_view::image_view(const view_rect& frame) : view(frame), clock_(host_clock::shared()) {}

void image_view::set_image(video_image_ptr image) {
  if (main_queue::is_main_thread()) {
    set_image_on_main(std::move(image));
    return;
  }
  // Posted through a weak pointer; if the view is gone first, the image is dropped.
  std::weak_ptr<view> weak = weak_from_this();
  main_queue::get().async([weak, image = std::move(image)]() mutable {
    if (auto v = std::static_pointer_cast<image_view>(weak.lock())) v->set_image_on_main(std::move(image));
  });
}

void image_view::set_image_on_main(video_image_ptr image) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const media_time pts = image ? image->pts() : media_time::invalid();
    history_.push_back({image, pts, clock_->time()});
    // After 601 images the deque holds the last 600 while shown_count_ reports 601; a null image
    // is recorded with an invalid pts.
    if (history_.size() > kHistoryLimit) history_.pop_front();
    ++shown_count_;
    image_ = std::move(image);
  }
  // Called after unlocking, since it locks views up to the root.
  set_needs_display();
}

video_image_ptr image_view::image() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return image_;
}

std::vector<image_view::shown> image_view::history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {history_.begin(), history_.end()};
}

uint64_t image_view::shown_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_count_;
}

void image_view::set_history_clock(std::shared_ptr<const media_clock> clock) {
  // Null is ignored, so the current clock stays.
  if (!clock) return;
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

}  // namespace platform
