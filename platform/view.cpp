/*
 * Places content inside a view's bounds and maintains the view tree. Each view's fields sit behind
 * its own mutex; parents hold subviews strongly and children hold their parent weakly. Reparenting
 * locks one view at a time, and set_needs_display walks to the root and calls its handler outside
 * any lock.
 */
#include "platform/view.h"

#include <algorithm>

namespace platform {

view_rect content_rect(double content_width, double content_height, const view_rect& bounds,
                       view_content_mode mode) {
  // Scale to fill, or content with no area, takes the whole bounds.
  if (mode == view_content_mode::scale_to_fill || content_width <= 0 || content_height <= 0) return bounds;
  const double sx = bounds.width / content_width;
  const double sy = bounds.height / content_height;
  // Fit takes the smaller scale and fill takes the larger, both centred. For 1920x1080 content in
  // 1000x1000 bounds, fit gives 1000x562.5 at y 218.75, and fill gives about 1777.8x1000 at x
  // -388.9.
  const double s = mode == view_content_mode::scale_aspect_fit ? std::min(sx, sy) : std::max(sx, sy);
  const double w = content_width * s;
  const double h = content_height * s;
  return {bounds.x + (bounds.width - w) / 2, bounds.y + (bounds.height - h) / 2, w, h};
}

view::view(const view_rect& frame) : frame_(frame) {}

view_rect view::frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

void view::set_frame(const view_rect& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frame.width != frame_.width || frame.height != frame_.height) needs_layout_ = true;
  frame_ = frame;
}

view_rect view::bounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {0, 0, frame_.width, frame_.height};
}

view_color view::background_color() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return background_;
}

void view::set_background_color(const view_color& c) {
  std::lock_guard<std::mutex> lock(mutex_);
  background_ = c;
}

view_content_mode view::content_mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_mode_;
}

void view::set_content_mode(view_content_mode m) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_mode_ = m;
}

bool view::hidden() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hidden_;
}

void view::set_hidden(bool h) {
  std::lock_guard<std::mutex> lock(mutex_);
  hidden_ = h;
}

void view::add_subview(const std::shared_ptr<view>& child) {
  if (!child || child.get() == this) return;
  // Detaching first, even from this view, means re-adding moves the child to the top without a
  // duplicate entry.
  child->remove_from_superview();
  {
    std::lock_guard<std::mutex> lock(child->mutex_);
    child->superview_ = weak_from_this();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  subviews_.push_back(child);
  needs_layout_ = true;
}

void view::remove_from_superview() {
  std::shared_ptr<view> parent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parent = superview_.lock();
    superview_.reset();
  }
  if (!parent) return;
  std::lock_guard<std::mutex> lock(parent->mutex_);
  auto& s = parent->subviews_;
  s.erase(std::remove_if(s.begin(), s.end(), [this](const auto& v) { return v.get() == this; }), s.end());
  parent->needs_layout_ = true;
}

std::vector<std::shared_ptr<view>> view::subviews() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subviews_;
}

std::shared_ptr<view> view::superview() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return superview_.lock();
}

void view::set_needs_layout() {
  std::lock_guard<std::mutex> lock(mutex_);
  needs_layout_ = true;
}

void view::set_display_handler(display_handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  display_ = std::move(handler);
}

void view::set_needs_display() {
  // Needs shared ownership for shared_from_this. The handler is copied under the root's lock and
  // called after release, so it may call back into views.
  std::shared_ptr<view> root = shared_from_this();
  while (auto parent = root->superview()) root = std::move(parent);
  display_handler handler;
  {
    std::lock_guard<std::mutex> lock(root->mutex_);
    handler = root->display_;
  }
  if (handler) handler();
}

void view::layout_if_needed() {
  bool due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due = needs_layout_;
    // Clearing the flag before layout_subviews lets a layout that marks the view again be honoured
    // next call. Children are copied after the parent's layout, which may change them.
    needs_layout_ = false;
  }
  if (due) layout_subviews();
  for (const auto& child : subviews()) child->layout_if_needed();
}

}  // namespace platform
