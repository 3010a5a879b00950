#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/exp_golomb_parser.h"
#include "core/flow/Common.h"
#include "core/flow/Parser.h"
#include "core/flow/ParserHandler.h"
#include "core/flow/h264_parser.h"

// Elementary-stream parser of H.264 video (stream type 27), base of the HEVC
// parser. Keeps the stream's H264Config current from the SPS and PPS of key
// frames, classifies each access unit, attaches the SEI timecode, optionally
// rewrites start codes into 4-byte big-endian NAL lengths, and hands each
// access unit to its ParserHandler. Delivers nothing before the first SPS and
// PPS. Runs on the parser base's thread; no lock of its own.
class H264Parser : public Parser {
 public:
  // length_prefixed: widen 3-byte start codes and deliver NAL units behind
  // 4-byte lengths. Constructing resets the handler (Reset()).
  H264Parser(const std::shared_ptr<ParserHandler>& handler, int stream_type, bool length_prefixed, int pid);
  ~H264Parser() override;

  bool is_audio() override { return false; }
  int decoding_delay() override { return 0; }
  void on_pre_frame_ready(buffer_ptr& frame) override;
  void on_frame_ready(unsigned char* data, unsigned size, long long pts, long long dts) override;
  using Parser::on_frame_ready;
  void reset_parser() override;
  // First 4-byte start code at an offset below len - 4; -1 when none.
  int get_next_start_code_pos(const uint8_t* data, unsigned len) override;

  // Reads the SPS whose 4-byte start code is at `start` of the access unit.
  virtual void parse_sps(unsigned start);
  // Updates the configuration from the SPS and PPS of the access unit; false
  // only when a parameter set would run past it.
  virtual bool generate_video_mt();
  virtual std::shared_ptr<h264_parser> create_frame_parser();

  const PARSER_COMMON::H264Config& config() const { return m_config; }

 protected:
  // Finds the SPS and the PPS spans ([start, end) each, start codes
  // included); false when the access unit does not carry both.
  bool parse_h264_keyframe_into(unsigned& sps_start, unsigned& sps_end, unsigned& pps_start, unsigned& pps_end);
  // hrd_parameters(): the lengths and the last entry's bit rate.
  void parse_hrd_parameters(uint8_t& cpb_removal_delay_length_minus1, uint8_t& dpb_output_delay_length_minus1,
                            uint8_t& time_offset_length, unsigned& bit_rate);
  // The VUI fields that H.264 and HEVC share, from aspect_ratio_info_present_flag
  // to the chroma location: fills the sample aspect ratio, skips the rest.
  void parse_vui_aspect_and_signal(uint16_t& sar_width, uint16_t& sar_height);
  unsigned read_bits(int n);
  unsigned exp_golomb_code();
  int signed_exp_golomb_code();
  // Rewrites the start codes of the access unit into lengths; false when it
  // holds no 4-byte start code (nothing is then changed).
  bool rewrite_length_prefixed(unsigned char* data, unsigned& size, unsigned& first);
  // Fills m_start_codes with the positions of every 00 00 00 01 of the
  // access unit, unless the widening walk already did.
  void find_start_codes(const unsigned char* data, unsigned size);

  std::unique_ptr<exp_golomb_parser> m_reader;  // SPS reader
  int m_stream_type;
  PARSER_COMMON::H264Config m_config;
  unsigned char* m_pes_data = nullptr;
  unsigned m_pes_size = 0;
  std::shared_ptr<h264_parser> m_frame_parser;
  MPEG_time_stamp m_time_stamp;
  std::shared_ptr<ParserHandler> m_handler;
  bool m_length_prefixed;
  bool m_need_base = true;
  uint32_t m_frame_count = 0;
  // Positions of the 4-byte start codes of the access unit being handled,
  // in increasing order; found once and used by the parameter-set search
  // and the length-prefix rewrite.
  std::vector<unsigned> m_start_codes;
  bool m_start_codes_found = false;
  const unsigned char* m_start_codes_data = nullptr;
  unsigned m_start_codes_size = 0;

 private:
  // The steps of on_frame_ready. update_config: false when the access unit
  // is dropped for want of a valid configuration.
  bool update_config(long long pts, long long dts);
  // The frame index: the running count modulo the whole frame rate.
  void number_frame(PARSER_COMMON::AVData& frame);
  // The frame type, and the SEI timecode when the access unit brings a new one.
  void read_frame_type_and_timecode(PARSER_COMMON::AVData& frame);
  // Rewrites the access unit behind NAL lengths and points the frame at it;
  // false when it was dropped for want of a start code.
  bool write_nal_lengths(PARSER_COMMON::AVData& frame, unsigned char* data, unsigned size);
};
