#include "core/flow/h265_parser.h"

// Finds the first HEVC slice segment that starts a picture and decodes its slice_type with
// h264_parser's reader.
bool h265_parser::frame_type(e_frame_type& type) {
  type = e_frame_type::unknown;
  seek(0, 7);
  if (length < 4) return false;
  for (int s = 0; s < length - 3; ++s) {
    if (data[s] != 0 || data[s + 1] != 0 || data[s + 2] != 1) continue;
    // t is twice the type: 0x2B is type 21, the last IRAP type, and 0x20 is type 16.
    const int t = data[s + 3] & 0x7E;  // nal_unit_type x 2
    if (t > 0x2B) continue;
    if (s + 5 >= length || !(data[s + 5] & 0x80)) continue;  // first_slice_segment_in_pic_flag
    const bool irap = t >= 0x20;                               // types 16 to 21
    // For IRAP types, no_output_of_prior_pics_flag takes bit 6, so the PPS id starts at bit 5.
    seek(static_cast<uint32_t>(s + 5), irap ? 5 : 6);
    exp_golomb_code();  // slice_pic_parameter_set_id
    if (extra_slice_header_bits > 0) read_bits(extra_slice_header_bits);
    switch (exp_golomb_code()) {
      // HEVC orders these as 0 B, 1 P, 2 I.
      case 0:
        type = e_frame_type::B;
        return true;
      case 1:
        type = e_frame_type::P;
        return true;
      case 2:
        type = irap ? e_frame_type::IDR : e_frame_type::I;
        return true;
      default:
        return false;
    }
  }
  return false;
}
