#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media_time.h"
#include "platform/video_picture.h"

namespace platform {

// A displayable picture: 32-bit pixels in memory order B, G, R, A (what SDL
// calls ARGB8888 on a little-endian machine), rows of `stride` bytes.
// It may carry the presentation time of the picture it was made from, which image views record in their history.
// Immutable once made; shared between threads freely.
class video_image {
 public:
  video_image(int width, int height, media_time pts = media_time::invalid());

  // The picture scaled to its output size with libswscale; null when the
  // conversion fails (unknown pixel format, no memory). Any thread.
  static std::shared_ptr<const video_image> create_from_picture(const video_picture& picture,
                                                                media_time pts = media_time::invalid());

  const media_time& pts() const { return pts_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }
  const uint8_t* pixels() const { return pixels_.data(); }
  uint8_t* mutable_pixels() { return pixels_.data(); }
  // B, G, R, A of one pixel; 0 outside the image.
  uint32_t pixel(int x, int y) const;

 private:
  int width_;
  int height_;
  media_time pts_;
  std::vector<uint8_t> pixels_;
};

using video_image_ptr = std::shared_ptr<const video_image>;

}  // namespace platform
