#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

struct view_rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const view_rect&) const = default;
};

struct view_color {
  float red = 0, green = 0, blue = 0, alpha = 0;
  static view_color clear() { return {0, 0, 0, 0}; }
  static view_color black() { return {0, 0, 0, 1}; }
  bool operator==(const view_color&) const = default;
};

// How a view's content (an image) fills its bounds; the values are UIKit's.
enum class view_content_mode {
  scale_to_fill = 0,
  scale_aspect_fit = 1,   // whole content, letterboxed
  scale_aspect_fill = 2,  // bounds filled, content cropped
};

// Where content of the given size lies inside `bounds` under `mode` (it
// can reach outside the bounds for aspect fill; drawing clips it).
view_rect content_rect(double content_width, double content_height, const view_rect& bounds,
                       view_content_mode mode);

// A rectangle in a tree of views: frame in its superview's coordinates,
// bounds in its own (origin 0, 0), background colour, content mode and
// subviews, laid out by layout_subviews when marked. Meant for the main
// thread as the application's views are; a mutex per view keeps a stray
// call from another thread safe, and no view's lock is held while another
// view is called.
class view : public std::enable_shared_from_this<view> {
 public:
  explicit view(const view_rect& frame = {});
  virtual ~view() = default;
  view(const view&) = delete;
  view& operator=(const view&) = delete;

  view_rect frame() const;
  // Sets the frame (bounds follow) and marks the view for layout when its size changed.
  void set_frame(const view_rect& frame);
  view_rect bounds() const;

  view_color background_color() const;
  void set_background_color(const view_color& c);
  view_content_mode content_mode() const;
  void set_content_mode(view_content_mode m);
  bool hidden() const;
  void set_hidden(bool h);

  // Adds `child` on top of the others, taking it from its former superview.
  void add_subview(const std::shared_ptr<view>& child);
  void remove_from_superview();
  std::vector<std::shared_ptr<view>> subviews() const;
  std::shared_ptr<view> superview() const;

  void set_needs_layout();
  // Runs layout_subviews when marked, then does the same down the tree.
  void layout_if_needed();

  // What shows the tree on screen (a window, on the root view): called on
  // the main thread whenever a view of the tree changes what it shows, so
  // the change reaches the screen at once rather than at the next redraw.
  using display_handler = std::function<void()>;
  void set_display_handler(display_handler handler);
  // Tells the root's display handler, if any, that this view's content changed.
  void set_needs_display();

 protected:
  // Lays out the subviews; nothing by default. Subclasses override.
  virtual void layout_subviews() {}

 private:
  mutable std::mutex mutex_;
  view_rect frame_;
  view_color background_;
  view_content_mode content_mode_ = view_content_mode::scale_to_fill;
  bool hidden_ = false;
  bool needs_layout_ = true;
  std::vector<std::shared_ptr<view>> subviews_;
  std::weak_ptr<view> superview_;
  display_handler display_;
};

}  // namespace platform
