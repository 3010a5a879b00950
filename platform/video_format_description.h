#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform {

enum class video_codec_type { h264, hevc };

// The format of a compressed video stream as a decoder needs it: the codec,
// the size of the length prefix before each NAL unit, and the parameter sets
// packed as the codec's configuration record (avcC for H.264, hvcC for HEVC).
// Immutable once made; shared between threads freely.
class video_format_description {
 public:
  using parameter_sets = std::span<const std::span<const uint8_t>>;

  // Sets are recognised by their NAL unit type (SPS 7, PPS 8); at least one of
  // each is needed and the header length must be 1, 2 or 4. Answers
  // video_status::ok and the description, or format_invalid_parameter.
  static int32_t create_from_h264_parameter_sets(parameter_sets sets, int nal_unit_header_length,
                                                 std::shared_ptr<const video_format_description>& out);
  // As above with VPS 32, SPS 33 and PPS 34, one of each at least.
  static int32_t create_from_hevc_parameter_sets(parameter_sets sets, int nal_unit_header_length,
                                                 std::shared_ptr<const video_format_description>& out);

  video_codec_type codec() const { return codec_; }
  int nal_unit_header_length() const { return nal_unit_header_length_; }
  // The configuration record, as libavcodec takes it for extradata.
  const std::vector<uint8_t>& configuration_record() const { return record_; }

 private:
  video_format_description(video_codec_type codec, int nal_length, std::vector<uint8_t> record)
      : codec_(codec), nal_unit_header_length_(nal_length), record_(std::move(record)) {}

  video_codec_type codec_;
  int nal_unit_header_length_;
  std::vector<uint8_t> record_;
};

}  // namespace platform
