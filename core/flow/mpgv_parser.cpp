#include "core/flow/mpgv_parser.h"

// Finds the first 00 00 01 00 picture start code and takes picture_coding_type from bits 5 to 3 of
// the byte two after it.
bool mpgv_parser::frame_type(e_frame_type& type) {
  type = e_frame_type::unknown;
  if (length < 8) return false;
  int s = 0;
  for (; s < length - 4; ++s) {
    if (data[s] == 0 && data[s + 1] == 0 && data[s + 2] == 1 && data[s + 3] == 0) break;
  }
  // A code within 8 bytes of the end counts as not found.
  if (s >= length - 8) return false;
  switch ((data[s + 5] >> 3) & 7) {
    case 1:
      type = e_frame_type::I;
      break;
    case 2:
      type = e_frame_type::P;
      break;
    case 3:
      type = e_frame_type::B;
      break;
    default:
      break;
  }
  return true;
}
