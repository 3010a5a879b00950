/*
 * Converts a decoded picture into a BGRA video_image at its output size with libswscale, and reads
 * single pixels back. Each thread keeps one scaler in a thread_local cache; sws_getCachedContext
 * reuses it while sizes and formats match and replaces it otherwise.
 */
#include "platform/video_image.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace platform {

namespace {

// One scaler per thread, reused while the sizes and formats stay the same.
struct scaler_cache {
  SwsContext* context = nullptr;
  ~scaler_cache() { sws_freeContext(context); }
};

}  // namespace

video_image::video_image(int width, int height, media_time pts)
    : width_(width), height_(height), pts_(pts), pixels_(static_cast<size_t>(width) * height * 4) {}

uint32_t video_image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* p = pixels_.data() + static_cast<size_t>(y) * stride() + x * 4;
  // Byte 0 goes to the low bits: B 0x10, G 0x20, R 0x30, A 0xFF read back as 0xFF302010.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::shared_ptr<const video_image> video_image::create_from_picture(const video_picture& picture,
                                                                    media_time pts) {
  const AVFrame* f = picture.frame();
  const int w = picture.output_width();
  const int h = picture.output_height();
  if (w <= 0 || h <= 0 || f->width <= 0 || f->height <= 0) return nullptr;
  thread_local scaler_cache cache;
  cache.context = sws_getCachedContext(cache.context, f->width, f->height, static_cast<AVPixelFormat>(f->format), w,
                                       h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!cache.context) return nullptr;
  auto image = std::make_shared<video_image>(w, h, pts);
  uint8_t* dst[4] = {image->mutable_pixels(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {image->stride(), 0, 0, 0};
  // sws_scale answers the rows written; any count other than h discards the image.
  if (sws_scale(cache.context, f->data, f->linesize, 0, f->height, dst, dst_stride) != h) return nullptr;
  return image;
}

}  // namespace platform
