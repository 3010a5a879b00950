#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/media_clock.h"
#include "platform/video_image.h"
#include "platform/view.h"

namespace platform {

// A view that shows one image at a time, placed by its content mode. It
// keeps the image shown and, for headless runs and tests, a history of the
// last images shown with their presentation times and the time they were
// shown (on the history clock: the host clock unless another is set).
// set_image belongs to the main queue; a call from elsewhere is moved there.
// The view's own mutex guards the image and the history.
class image_view : public view {
 public:
  struct shown {
    video_image_ptr image;  // null: the image was cleared
    media_time pts;         // the image's presentation time (invalid when it had none)
    media_time shown_at;    // on the history clock
  };
  static constexpr size_t kHistoryLimit = 600;

  explicit image_view(const view_rect& frame = {});

  void set_image(video_image_ptr image);
  video_image_ptr image() const;

  // The last kHistoryLimit images shown, oldest first, and how many were
  // shown in all.
  std::vector<shown> history() const;
  uint64_t shown_count() const;
  void set_history_clock(std::shared_ptr<const media_clock> clock);

 private:
  void set_image_on_main(video_image_ptr image);

  mutable std::mutex mutex_;
  video_image_ptr image_;
  std::deque<shown> history_;
  uint64_t shown_count_ = 0;
  std::shared_ptr<const media_clock> clock_;
};

}  // namespace platform
