#include "core/recovery/request_packet_builder.h"

namespace {
constexpr int kRoomForEntries = 1450 - 18 - 8 - 2 - 3 - 1;
constexpr int kEntryTail = 23;
}  // namespace

void request_packet_builder_mmt::insert(unsigned sequence) {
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
  return packets_ >= limit_ || bytes_ + kEntryTail >= kRoomForEntries;
}
