#pragma once

#include <cstdint>
#include <vector>

// The records in which the elementary-stream parsers hand configuration and
// compressed frames to their consumer. Times are signed 64-bit 27 MHz ticks
// (90 kHz PES timestamps x 300) except in SCTE35_DATA, which keeps the 90 kHz
// values of the splice section; durations are milliseconds.

// SEI picture-timing clock timestamp; -1 in a field means absent.
struct MPEG_time_stamp {
  int hours = -1;
  int minutes = -1;
  int seconds = -1;
  int frames = -1;
};

// One splice_insert event of an SCTE 35 splice_info_section.
struct SCTE35_DATA {
  uint64_t duration = 0;  // break_duration, 90 kHz; 0 without one
  uint32_t event_id = 0;
  uint16_t program_id = 0;
  int64_t pts = 0;  // splice_time pts_time as carried, 90 kHz; 0 when immediate
  bool out_of_network = false;
};

namespace PARSER_COMMON {

// Configuration of one video elementary stream (H.264, HEVC, MPEG-1/2 video),
// kept by its parser and passed by reference with every video frame.
struct H264Config {
  explicit H264Config(int pid_ = 0) : pid(pid_) {}

  int codec = 0;  // 0 none, 1 H.264, 2 MPEG-1/2 video, 3 HEVC
  int64_t base_time = 0;
  double frame_duration = 0.0;
  uint8_t profile_idc = 0;
  int profile_flags = 0;
  uint8_t level_idc = 0;
  std::vector<uint8_t> sps;  // without start code
  std::vector<uint8_t> pps;  // without start code
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t sar_height = 0;
  uint16_t sar_width = 0;
  bool hrd_present = false;
  uint8_t cpb_removal_delay_length = 0;
  uint8_t dpb_output_delay_length = 0;
  bool pic_struct_present = false;
  uint8_t time_offset_length = 0;
  float fps = 0.0f;
  bool valid = false;
  bool interlaced = false;
  int stream_type = 0;
  int bit_rate = -1;
  int pid;
  std::vector<uint8_t> vps;  // HEVC, without start code
  uint8_t general_profile_space = 0;
  uint8_t general_tier_flag = 0;
  uint8_t constraint_flags[6] = {0, 0, 0, 0, 0, 0};
  uint8_t chroma_format_idc = 0;
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
};

// Configuration of one audio elementary stream, kept inside its audio parser
// and passed by reference with every audio frame.
struct AudioConfig {
  explicit AudioConfig(int pid_ = 0) : pid(pid_) {}

  // 0 AAC, 1 MPEG audio layer III, 2 AC-3/E-AC-3, 3 layer I, 4 layer II,
  // 5 Opus, 6 none.
  int codec = 6;
  double frame_duration = 0.0;
  int frames_per_second = 0;
  uint8_t object_type = 0;
  uint8_t sample_rate_index = 0;
  uint8_t channels = 0;
  uint8_t header_length = 0;
  int bit_rate = 0;
  int sample_rate = 0;
  uint8_t aac_profile = 0;
  bool initialised = false;
  int codec_detail = 0;
  int samples_per_frame = 0;
  int pid;
  int64_t last_dts = 0;
};

// One compressed access unit. `data` points into the parser's frame buffer
// and is valid only during the callback that carries it.
struct AVData {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  int frame_type = 0;  // video: 1 I, 2 P, 3 B, 5 IDR; audio: 0
  int nal_length_size = 4;
  int64_t dts = 0;
  int64_t pts = 0;
  int frame_index = 0;
  MPEG_time_stamp time_stamp;
};

}  // namespace PARSER_COMMON
