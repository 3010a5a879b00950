/*
 * Packs H.264 or HEVC parameter sets into the codec's decoder configuration record and wraps it,
 * with the codec and the NAL length-prefix size, in a shared immutable description. Each factory
 * sorts the sets by NAL unit type and rejects any other type. It then checks counts and sizes
 * against the record's field widths and appends the header bytes, then each set behind a 16-bit
 * big-endian length. On any failure `out` stays null and format_invalid_parameter is returned.
 */
#include "platform/video_format_description.h"

#include <array>

#include "core/common/logging.h"
#include "platform/video_status.h"

namespace platform {

namespace {

// The record keeps the prefix size minus one, so the accepted sizes 1, 2 and 4 are stored as 0, 1
// and 3.
bool valid_header_length(int n) { return n == 1 || n == 2 || n == 4; }

// The first `limit` bytes of a NAL unit's payload with the emulation
// prevention bytes (00 00 03) taken out.
std::vector<uint8_t> unescaped_prefix(std::span<const uint8_t> nal, size_t limit) {
  std::vector<uint8_t> out;
  int zeros = 0;
  // A 03 after two or more zeros is dropped and the zero run restarts, so 00 00 03 01 yields 00 00
  // 01; reading stops once `limit` bytes are collected.
  for (size_t i = 0; i < nal.size() && out.size() < limit; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

// Appends the low 16 bits of v big-endian: 300 gives 01 2C. Callers keep v at most 0xFFFF so
// nothing is cut off.
void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

int32_t video_format_description::create_from_h264_parameter_sets(
    parameter_sets sets, int nal_unit_header_length, std::shared_ptr<const video_format_description>& out) {
  out.reset();
  std::vector<std::span<const uint8_t>> sps, pps;
  for (const auto& s : sets) {
    if (s.empty()) return video_status::format_invalid_parameter;
    // nal_unit_type is the low five bits; an SPS needs four bytes because bytes 1 to 3 are copied
    // into the record header.
    const int type = s[0] & 0x1F;
    if (type == 7 && s.size() >= 4 && s.size() <= 0xFFFF) {
      sps.push_back(s);
    } else if (type == 8 && s.size() >= 2 && s.size() <= 0xFFFF) {
      pps.push_back(s);
    } else {
      return video_status::format_invalid_parameter;
    }
  }
  // Five bits of the record hold the SPS count, hence 31, and one byte holds the PPS count, hence
  // 255.
  if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255 ||
      !valid_header_length(nal_unit_header_length)) {
    PELK_LOG(3, 0) << "video_format_description: H.264 parameter sets rejected. sps=" << sps.size()
                   << " pps=" << pps.size() << " nal_unit_header_length=" << nal_unit_header_length;
    return video_status::format_invalid_parameter;
  }
  // AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1).
  std::vector<uint8_t> r{1, sps[0][1], sps[0][2], sps[0][3],
                         static_cast<uint8_t>(0xFC | (nal_unit_header_length - 1)),
                         static_cast<uint8_t>(0xE0 | sps.size())};
  // The header ends with the prefix size (4 gives 0xFC | 3 = 0xFF) and the SPS count (one SPS
  // gives 0xE1).
  for (const auto& s : sps) {
    put16(r, s.size());
    r.insert(r.end(), s.begin(), s.end());
  }
  r.push_back(static_cast<uint8_t>(pps.size()));
  for (const auto& s : pps) {
    put16(r, s.size());
    r.insert(r.end(), s.begin(), s.end());
  }
  out.reset(new video_format_description(video_codec_type::h264, nal_unit_header_length, std::move(r)));
  return video_status::ok;
}

int32_t video_format_description::create_from_hevc_parameter_sets(
    parameter_sets sets, int nal_unit_header_length, std::shared_ptr<const video_format_description>& out) {
  out.reset();
  // Arrays in the record's order: VPS, SPS, PPS.
  std::array<std::vector<std::span<const uint8_t>>, 3> arrays;
  for (const auto& s : sets) {
    if (s.size() < 3 || s.size() > 0xFFFF) return video_status::format_invalid_parameter;
    // HEVC's type is six bits after the first bit of byte 0; types 32, 33 and 34 map to arrays 0,
    // 1 and 2.
    const int type = (s[0] >> 1) & 0x3F;
    if (type < 32 || type > 34) return video_status::format_invalid_parameter;
    arrays[type - 32].push_back(s);
  }
  for (const auto& a : arrays) {
    if (a.empty() || a.size() > 0xFFFF) return video_status::format_invalid_parameter;
  }
  // Only the first SPS supplies the profile bytes. It is unescaped so that emulation prevention
  // bytes inside those fields are not copied, and 15 bytes are needed to reach offset 14.
  const std::vector<uint8_t> sps = unescaped_prefix(arrays[1][0], 15);
  if (sps.size() < 15 || !valid_header_length(nal_unit_header_length)) {
    PELK_LOG(3, 0) << "video_format_description: HEVC parameter sets rejected. sps_size=" << sps.size()
                   << " nal_unit_header_length=" << nal_unit_header_length;
    return video_status::format_invalid_parameter;
  }
  // HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1). The profile,
  // compatibility, constraint and level bytes are the SPS's
  // profile_tier_level, which starts right after its first byte of fields.
  std::vector<uint8_t> r{1};
  r.insert(r.end(), sps.begin() + 3, sps.begin() + 15);
  r.insert(r.end(), {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00});
  // 4 gives 0x0C | 3 = 0x0F; the next byte is the array count, always 3.
  r.push_back(static_cast<uint8_t>(0x0C | (nal_unit_header_length - 1)));
  r.push_back(3);
  for (size_t i = 0; i < arrays.size(); ++i) {
    // 0xA0 for the VPS array, then 0xA1 and 0xA2, each followed by its 16-bit entry count.
    r.push_back(static_cast<uint8_t>(0x80 | (32 + i)));
    put16(r, arrays[i].size());
    for (const auto& s : arrays[i]) {
      put16(r, s.size());
      r.insert(r.end(), s.begin(), s.end());
    }
  }
  out.reset(new video_format_description(video_codec_type::hevc, nal_unit_header_length, std::move(r)));
  return video_status::ok;
}

}  // namespace platform
