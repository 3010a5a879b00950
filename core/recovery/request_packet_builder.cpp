/*
 * Fills retransmission requests. The MMT builder writes 8-byte entries until its entry limit is
 * reached or another entry plus the 23-byte tail would overrun the room left in a 1450-byte
 * request. write_native_request_headers finishes a native request once its builder has written the
 * entries.
 */
#include "core/recovery/request_packet_builder.h"

#include <cstring>

namespace {
// 1450 less the header sizes listed with the MMT builder leaves 1418 bytes for entries.
constexpr int kRoomForEntries = 1450 - 18 - 8 - 2 - 3 - 1;
constexpr int kEntryTail = 23;
}  // namespace

void request_packet_builder_mmt::insert(unsigned sequence) {
  // Nothing is written before buffer() has set a start.
  if (full() || start_ == nullptr) return;
  unsigned char* e = start_ + bytes_;
  e[0] = 0x00;
  e[1] = 0x00;
  e[2] = static_cast<unsigned char>(sequence >> 24);
  e[3] = static_cast<unsigned char>(sequence >> 16);
  e[4] = static_cast<unsigned char>(sequence >> 8);
  e[5] = static_cast<unsigned char>(sequence);
  e[6] = 0x01;
  e[7] = 0x80;
  bytes_ += 8;
  packets_ += 1;
}

bool request_packet_builder_mmt::full() const {
  // With the default limit of 127, the count always stops first: 127 entries take 1016 bytes, well
  // under the 1395 bytes at which the room test trips.
  return packets_ >= limit_ || bytes_ + kEntryTail >= kRoomForEntries;
}

int write_native_request_headers(buffer_ptr const& request, const request_packet_builder& builder,
                                 bool progressive, unsigned last_good) {
  unsigned char* p = request.data();
  const int count = builder.packets();
  std::memset(p, 0, kNativeRequestEntriesOffset);
  // The count goes little-endian into bytes 12-13, the last of the cleared header.
  p[12] = static_cast<unsigned char>(count);
  p[13] = static_cast<unsigned char>(count >> 8);
  unsigned length = static_cast<unsigned>(kNativeRequestEntriesOffset + builder.bytes());
  if (progressive) {
    // last_good follows the entries directly, so the progressive tail needs the buffer's 4 extra
    // bytes.
    unsigned char* q = p + length;
    q[0] = static_cast<unsigned char>(last_good);
    q[1] = static_cast<unsigned char>(last_good >> 8);
    q[2] = static_cast<unsigned char>(last_good >> 16);
    q[3] = static_cast<unsigned char>(last_good >> 24);
    length += 4;
  }
  request.set_payload_size(length);
  return count;
}
