#pragma once

// The checksum ffmpeg's framemd5 gives a decoded picture, for tests that hold
// decoded pictures against the committed references.

#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "platform/video_picture.h"

namespace platform_test {

inline std::string md5_hex(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, size, digest, &n, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The picture's planes packed without padding, hashed.
inline std::string picture_md5(const platform::video_picture& p) {
  const AVFrame* f = p.frame();
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  std::vector<uint8_t> packed(av_image_get_buffer_size(fmt, f->width, f->height, 1));
  av_image_copy_to_buffer(packed.data(), static_cast<int>(packed.size()), f->data, f->linesize, fmt, f->width,
                          f->height, 1);
  return md5_hex(packed.data(), packed.size());
}

}  // namespace platform_test
