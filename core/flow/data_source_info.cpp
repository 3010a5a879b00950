/*
 * Builds the stream description either from a decoded stream_info_run or from a packed byte record
 * read at fixed little-endian offsets. A record field that lies outside the given size keeps its
 * default.
 */
#include "core/flow/data_source_info.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

// Little-endian fields of the packed record; false when not within size.
bool read_le(unsigned char const* p, size_t size, size_t offset, size_t width, uint64_t& out) {
  // offset is compared first so that size - offset cannot wrap: with size 1239, the 1-byte field
  // at 1239 is refused.
  if (offset > size || width > size - offset) return false;
  out = 0;
  // Bytes 0x34 then 0x12 read as 0x1234.
  for (size_t i = 0; i < width; ++i) out |= static_cast<uint64_t>(p[offset + i]) << (8 * i);
  return true;
}

constexpr size_t kLiveValue = 84;
constexpr size_t kPacketRate = 740;
constexpr size_t kProgressiveSecond = 742;
constexpr size_t kFileSize = 746;
constexpr size_t kProgressiveFirst = 1235;
constexpr size_t kFlags = 1239;

}  // namespace

data_source_info::data_source_info() { stream_ex.value = 1; }

data_source_info::data_source_info(stream_info_run const& run, std::string const& remote) : data_source_info() {
  stream = run.info;
  live = run.live;
  progressive = run.progressive;
  file_download = run.file_download;
  if (run.has_extended) stream_ex = run.extended;
  remote_addr = remote;
}

data_source_info::data_source_info(unsigned char const* source_info, size_t size, std::string const& remote)
    : remote_addr(remote) {
  // Here stream_ex.value starts at 0, unlike the default constructor's 1.
  stream_ex.value = 0;
  uint64_t v = 0;
  stream.flags = 1;
  if (read_le(source_info, size, kFlags, 1, v)) {
    // Bit 0 is always set, and bits 1 and 2 copy record bits 2 and 3: 0x0C gives 0x07.
    stream.flags = static_cast<uint8_t>(1 | ((v >> 2) & 1) << 1 | ((v >> 3) & 1) << 2);
    stream.stream_type = static_cast<uint8_t>(v);
  }
  if (read_le(source_info, size, kPacketRate, 2, v)) {
    stream.packet_rate_16 = static_cast<uint16_t>(v);
    stream.max_packet_rate = static_cast<uint32_t>(v);
    stream.bitrate = v * kOldStyleBitsPerPacket;
  }
  if (read_le(source_info, size, kLiveValue, 2, v)) live.value = static_cast<uint16_t>(v);
  if (read_le(source_info, size, kProgressiveFirst, 4, v)) progressive.value = static_cast<uint32_t>(v);
  if (read_le(source_info, size, kProgressiveSecond, 4, v)) progressive.value2 = static_cast<uint32_t>(v);
  if (read_le(source_info, size, kFileSize, 8, v)) file_download.file_size = v;
  file_download.value = 0xFFFFFFFF;
}

// changed starts at the local wall-clock time, to the second.
source_info::source_info() : changed(boost::posix_time::second_clock::local_time()) {}
