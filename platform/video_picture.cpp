/*
 * Owns one decoded AVFrame and reads its size and pixel format; the destructor releases the
 * frame's buffer references through av_frame_free.
 */
#include "platform/video_picture.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace platform {

video_picture::video_picture(AVFrame* frame, int output_width, int output_height)
    : frame_(frame), output_width_(output_width), output_height_(output_height) {}

video_picture::~video_picture() { av_frame_free(&frame_); }

int video_picture::width() const { return frame_->width; }
int video_picture::height() const { return frame_->height; }
int video_picture::pixel_format() const { return frame_->format; }

}  // namespace platform
