#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/video_picture.h"

// A displayable picture: 32-bit pixels in memory order B, G, R, A (what SDL
// calls ARGB8888 on a little-endian machine), rows of `stride` bytes.
// It may carry the presentation time of the picture it was made from (in
// the caller's timescale), which image views record in their history.
// Immutable once made; shared between threads freely.
class video_image {
 public:
  video_image(int width, int height, std::optional<int64_t> pts = {});

  // The picture scaled to its output size with libswscale; null when the
  // conversion fails (unknown pixel format, no memory). Any thread.
  static std::shared_ptr<const video_image> create_from_picture(const video_picture& picture,
                                                                std::optional<int64_t> pts = {});

  std::optional<int64_t> pts() const { return pts_; }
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
  std::optional<int64_t> pts_;
  std::vector<uint8_t> pixels_;
};

using video_image_ptr = std::shared_ptr<const video_image>;
