#pragma once

#include <cstdint>

#include "core/flow/Common.h"

// What a frame scanner found: 0 unknown, 1 I, 2 P, 3 B, 4 IDR (an H.264 IDR
// slice or an HEVC IRAP picture).
enum class e_frame_type { unknown = 0, I = 1, P = 2, B = 3, IDR = 4 };

// Finds the type of the first slice of an H.264 access unit (or TS packet)
// and reads the picture-timing SEI that precedes it. Reads the bytes in
// place, never at or past `length`: a read there gives all ones. One thread
// at a time; retargeted with init() for each access unit.
class h264_parser {
 public:
  h264_parser(const unsigned char* data, int length, PARSER_COMMON::H264Config* config, MPEG_time_stamp* time_stamp);
  virtual ~h264_parser() = default;

  void init(const unsigned char* data, int length, PARSER_COMMON::H264Config* config, MPEG_time_stamp* time_stamp);
  // True when the type was determined.
  virtual bool frame_type(e_frame_type& type);

  // Reads the SEI messages from the reader position (after the NAL header);
  // needs both `config` and `time_stamp`.
  void parse_sei();
  // ue(v); 0xFFFFFFFF when the data ends first.
  uint32_t exp_golomb_code();
  // n bits (0 to 32) MSB first; all ones when the data ends first.
  uint32_t read_bits(int n);

  uint32_t byte_pos = 0;
  int32_t bit_pos = 7;
  const uint8_t* data = nullptr;
  int32_t length = 0;
  PARSER_COMMON::H264Config* config = nullptr;
  MPEG_time_stamp* time_stamp = nullptr;

 protected:
  void seek(uint32_t byte, int bit) {
    byte_pos = byte;
    bit_pos = bit;
  }
  // One bit, or -1 at the end of the data.
  int read_bit();
  // What read_bits(8) does to the reader, without assembling the bits: one
  // byte boundary crossed (with its emulation-prevention skip).
  void skip_byte();

  bool overrun_ = false;  // a read_bits ran out of data
};
