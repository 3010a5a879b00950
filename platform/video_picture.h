#pragma once

#include <cstdint>
#include <memory>

struct AVFrame;

namespace platform {

// One decoded picture as the decoder produced it (planar YUV in the codec's
// pixel format), with the output size that its session was asked for (0 when
// the decoded size stands). Immutable after the session made it; shared
// between threads freely.
class video_picture {
 public:
  // Takes the frame's references; the frame is freed with the picture.
  video_picture(AVFrame* frame, int output_width, int output_height);
  ~video_picture();
  video_picture(const video_picture&) = delete;
  video_picture& operator=(const video_picture&) = delete;

  int width() const;
  int height() const;
  // libavcodec's pixel format (an AVPixelFormat value).
  int pixel_format() const;
  int output_width() const { return output_width_ > 0 ? output_width_ : width(); }
  int output_height() const { return output_height_ > 0 ? output_height_ : height(); }
  const AVFrame* frame() const { return frame_; }

 private:
  AVFrame* frame_;
  int output_width_;
  int output_height_;
};

using video_picture_ptr = std::shared_ptr<const video_picture>;

}  // namespace platform
