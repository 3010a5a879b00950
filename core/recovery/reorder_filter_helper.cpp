/*
 * Decides, per protocol flavour, which packets the reorder filter queues. Native data comes from
 * the payload-type tables, and progressive means type 97 in the low seven bits of byte 1. MMT
 * packets are judged from their MMTP header.
 */
#include "core/recovery/reorder_filter_helper.h"

#include "core/common/payload_types.h"
#include "core/network/MMTP_v1.h"

namespace {
constexpr unsigned kProgressiveType = 97;
constexpr size_t kHeaderAtHand = 12;
}  // namespace

bool pelk_reorder_filter_helper::is_data(const unsigned char* packet) const {
  return PAYLOAD_TYPES::is_data(packet);
}

bool pelk_reorder_filter_helper::is_progressive(const unsigned char* packet) const {
  return (packet[1] & 0x7F) == kProgressiveType;
}

bool mmt_reorder_filter_helper::is_data(const unsigned char* packet) const {
  return PAYLOAD_TYPES::is_mmt_data(packet);
}

bool mmt_reorder_filter_helper::is_progressive(const unsigned char* packet) const {
  // The MMTP type is read within the 12 header bytes the caller guarantees.
  return MMTP_v1::get_type(packet, kHeaderAtHand) == 1;
}
