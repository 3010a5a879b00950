#pragma once

#include <cstdint>

#include "core/flow/h264_parser.h"

// Finds the type of the first slice segment of an HEVC picture. The SEI is
// not read. Same reader and bounds as h264_parser.
class h265_parser : public h264_parser {
 public:
  h265_parser(const unsigned char* data, int length, PARSER_COMMON::H264Config* config, MPEG_time_stamp* time_stamp)
      : h264_parser(data, length, config, time_stamp) {}

  bool frame_type(e_frame_type& type) override;

  // num_extra_slice_header_bits of the PPS; set by the HEVC parser.
  int8_t extra_slice_header_bits = 0;
};
