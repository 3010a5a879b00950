/*
 * Reads and rewrites fields of native packets in place, at fixed byte offsets. Packets too short
 * for a field give -1, 0, false or the last timestamp rather than being read past their end.
 * last_ts_ is the only state: get_timestamp records the timestamp of timed packets in it and fills
 * zero timestamps from it.
 */
#include "core/flow/pelk_network_source_helpers.h"

#include "core/common/payload_types.h"

namespace {
constexpr unsigned kTimingOnly = 89;
constexpr unsigned kTimed = 97;
}  // namespace

bool pelk_network_source_helpers::is_data(unsigned char const* p, size_t size) {
  return size >= 2 && PAYLOAD_TYPES::is_data(p);
}

int pelk_network_source_helpers::get_flow(buffer_ptr const& packet, bool progressive, bool file_transfer) {
  const unsigned char* p = packet.data();
  const size_t size = packet.payload_size();
  // Anything shorter than the 12-byte packet header has no flow (-1).
  if (size < 12) return -1;
  // New payload types carry the flow in the low three bits of header byte 10. All others carry it
  // in the payload header.
  if (PAYLOAD_TYPES::is_new(PAYLOAD_TYPES::payload_type(p))) return p[10] & 7;
  // Progressive and file-transfer packets keep it in bits 3..5 of byte 13: 0x2D gives (0x2D >> 3)
  // & 7 = 5.
  if ((progressive || file_transfer) && size >= 15) return (p[13] >> 3) & 7;
  // Otherwise there is a flow only when the low two bits of byte 12 are not zero.
  if (size >= 14 && (p[12] & 3) != 0) return p[13] & 7;
  return -1;
}

bool pelk_network_source_helpers::is_ssrc_ok(buffer_ptr const& packet, unsigned ssrc) {
  if (packet.payload_size() < 10) return false;
  const unsigned char* p = packet.data();
  // Only the low 16 bits of ssrc are compared: 0x12345678 matches p[8] = 0x78 and p[9] = 0x56.
  return static_cast<uint16_t>(p[8] | p[9] << 8) == static_cast<uint16_t>(ssrc);
}

unsigned pelk_network_source_helpers::get_payload_size(unsigned char const* p, size_t size) {
  if (size < 13) return 0;
  const unsigned b = p[12];
  // The low two bits of byte 12 give the length. Value 3 adds the top two bits of byte 15, and bit
  // 4 adds 5. For example, b = 0x13 with p[15] = 0x80 gives 4 + 2 + 5 = 11.
  unsigned n = (b & 3) + 1;
  if ((b & 3) == 3) {
    if (size < 16) return 0;
    n += (p[15] >> 6) & 3;
  }
  if (b & 0x10) n += 5;
  return n;
}

unsigned pelk_network_source_helpers::get_timestamp(buffer_ptr const& packet, bool timed) {
  if (packet.payload_size() < 8) return last_ts_;
  unsigned char* p = packet.data();
  uint32_t t = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 | static_cast<uint32_t>(p[6]) << 16 |
               static_cast<uint32_t>(p[7] & 0x7F) << 24;
  // A zero timestamp is replaced by the last one and written back into bytes 4..7, keeping the top
  // bit of byte 7.
  if (t == 0) {
    t = last_ts_;
    p[4] = static_cast<unsigned char>(t);
    p[5] = static_cast<unsigned char>(t >> 8);
    p[6] = static_cast<unsigned char>(t >> 16);
    p[7] = static_cast<unsigned char>((p[7] & 0x80) | ((t >> 24) & 0x7F));
  }
  // Only timed packets move last_ts_, so untimed packets never change the value later zeros are
  // filled with.
  if (timed) last_ts_ = t;
  return t;
}

void pelk_network_source_helpers::set_recovery_request_header(buffer_ptr const& request, bool new_headers,
                                                              unsigned ssrc) {
  if (!request || request.payload_size() < 12) return;
  unsigned char* p = request.data();
  p[0] = 0;
  p[1] = new_headers ? 113 : 88;
  for (int i = 2; i < 8; ++i) p[i] = 0;
  p[8] = static_cast<unsigned char>(ssrc);
  p[9] = static_cast<unsigned char>(ssrc >> 8);
  // With new headers only 16 bits of ssrc are written, and bytes 10..11 keep whatever the buffer
  // held.
  if (!new_headers) {
    p[10] = static_cast<unsigned char>(ssrc >> 16);
    p[11] = static_cast<unsigned char>(ssrc >> 24);
  }
}

bool pelk_network_source_helpers::is_timed_packet(unsigned char const* p, size_t size, bool progressive) {
  if (size < 2) return false;
  const unsigned pt = PAYLOAD_TYPES::payload_type(p);
  if (pt == kTimed || pt == kTimingOnly) return true;
  // ARQ responses count as timed only in progressive mode.
  return progressive && PAYLOAD_TYPES::is_arq_respond(p);
}

bool pelk_network_source_helpers::is_eof(unsigned char const* p, size_t size) { return size >= 14 && (p[13] & 1); }
