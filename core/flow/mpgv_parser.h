#pragma once

#include <cstdint>

#include "core/flow/h264_parser.h"

// Finds the picture_coding_type of the first MPEG-1/2 picture header in the
// bytes; never reads at or past `length`.
class mpgv_parser {
 public:
  mpgv_parser(const unsigned char* data, int length) : data(data), length(data ? length : 0) {}
  virtual ~mpgv_parser() = default;

  // True when a picture header was found; a coding type other than I, P or
  // B leaves the type unknown.
  virtual bool frame_type(e_frame_type& type);

  uint32_t byte_pos = 0;
  int32_t bit_pos = 7;
  const uint8_t* data;
  int32_t length;
};
