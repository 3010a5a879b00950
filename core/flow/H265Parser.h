#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/flow/H264Parser.h"
#include "core/flow/h265_parser.h"

// Elementary-stream parser of HEVC video (stream type 36, or 6 registered as
// "HEVC"). The H.264 parser's access-unit handling with HEVC parameter sets:
// every VPS, SPS and PPS of a key frame goes into the configuration's byte
// vectors, the first SPS is parsed into the configuration and the first PPS
// gives the slice scanner its extra slice-header bits. Runs on the parser
// base's thread; no lock of its own.
class H265Parser : public H264Parser {
 public:
  // One NAL unit of the access unit: `pos` indexes its 2-byte header (just
  // after the start code), `length` runs up to the next start code (-1 while
  // none has been found).
  struct pos_and_length {
    int32_t pos;
    int32_t length;
  };

  H265Parser(const std::shared_ptr<ParserHandler>& handler, int stream_type, bool length_prefixed, int pid);
  ~H265Parser() override = default;

  // Reads the SPS whose NAL unit header is at `pos` of the access unit.
  void parse_sps(unsigned pos) override;
  // Captures the parameter sets and updates the configuration; true only when
  // a VPS, an SPS and a PPS were all found and copied.
  bool generate_video_mt() override;
  std::shared_ptr<h264_parser> create_frame_parser() override;

  int8_t extra_slice_header_bits() const { return m_extra_slice_header_bits; }

 protected:
  // Appends every NAL unit of `type` to `list`; true when the list is not
  // empty and its last entry is closed by a following start code.
  bool find_all_entries_of_nalu(int type, std::vector<pos_and_length>& list);
  bool parse_h265_keyframe_into(std::vector<pos_and_length>& vps, std::vector<pos_and_length>& sps,
                                std::vector<pos_and_length>& pps);
  // The NAL units of `entries` into `destination`: the first without its
  // start code, the others each behind their own start code.
  bool copy_to_config_vector(int type, const std::vector<pos_and_length>& entries,
                             std::vector<unsigned char>& destination, int start_code_length);

 private:
  // Points the bit reader at the NAL unit payload whose header is at `pos`,
  // ending at the next start code (or at the end of the access unit).
  void start_reader(unsigned pos);
  // st_ref_pic_set() of the SPS; false when a count passes its limit.
  struct rps;
  bool parse_st_ref_pic_set(unsigned index, std::vector<rps>& sets);

  int8_t m_extra_slice_header_bits = 0;
};
