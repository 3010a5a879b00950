/*
 * Adapts MMTP packets to the network source interface. Most queries forward to MMTP_v1, with
 * negative sizes clamped to 0. get_timestamp turns the 32-bit 1/65536 s timestamp into a rising 90
 * kHz value through a wrap count. Only timed packets advance the wrap count and the last
 * timestamps; other packets are stamped from the current state.
 */
#include "core/flow/mmt_network_source_helpers.h"

#include "core/common/payload_types.h"
#include "core/common/time_utils.h"
#include "core/network/MMTP_v1.h"

namespace {
constexpr int kGenericObject = 1;
constexpr int kSignalling = 2;
constexpr uint32_t kWrapDrop = 0x8000000;
}  // namespace

int64_t mmt_network_source_helpers::to_90khz(uint32_t wraps, uint32_t t) {
  // Computes (wraps·2^32 + t)·90000/65536, rounded by adding half of 65536; 128 bits keep the
  // product from overflowing. Example: wraps 0 and t 65536 give 90000.
  const unsigned __int128 v = ((static_cast<unsigned __int128>(wraps) << 32) + t) * 90000u + 32768u;
  return static_cast<int64_t>(static_cast<uint64_t>(v >> 16));
}

bool mmt_network_source_helpers::is_data(unsigned char const* p, size_t size) {
  return size >= 2 && PAYLOAD_TYPES::is_mmt_data(p);
}

int mmt_network_source_helpers::get_flow(buffer_ptr const& packet, bool, bool) {
  return MMTP_v1::get_flow_label(packet.data(), packet.payload_size());
}

bool mmt_network_source_helpers::is_ssrc_ok(buffer_ptr const& packet, unsigned ssrc) {
  return MMTP_v1::compare_packet_id(packet.data(), packet.payload_size(), static_cast<unsigned short>(ssrc));
}

unsigned mmt_network_source_helpers::get_payload_size(unsigned char const* p, size_t size) {
  const int n = MMTP_v1::get_payload_size(p, size);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

unsigned mmt_network_source_helpers::get_header_size(unsigned char const* p, size_t size) {
  const int n = MMTP_v1::get_size(p, size);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

unsigned mmt_network_source_helpers::get_timestamp(buffer_ptr const& packet, bool timed) {
  uint32_t t = MMTP_v1::get_timestamp(packet.data(), packet.payload_size());
  // A zero timestamp is taken as absent and replaced by the last one.
  if (t == 0) t = last_ts_;
  uint32_t wraps = wraps_;
  if (timed) {
    // Only a drop of more than 0x8000000 ticks (2048 s at 65536 per second) counts as a wrap;
    // smaller drops are taken as out of order.
    if (t < last_ts_ && last_ts_ - t > kWrapDrop) ++wraps;
  }
  const int64_t value = to_90khz(wraps, t);
  if (timed) {
    wraps_ = wraps;
    last_ts_ = t;
    last_ts90_ = value;
  }
  // The reported value keeps 31 bits; the full value stays in last_ts90_.
  const unsigned ts = static_cast<unsigned>(value & 0x7FFFFFFF);
  packet.set_timestamp_90Khz(ts);
  return ts;
}

void mmt_network_source_helpers::set_recovery_request_header(buffer_ptr const& request, bool, unsigned ssrc) {
  if (!request) return;
  const uint32_t now = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance64Khz());
  MMTP_v1 header(false, FEC_type_none, true, false, kSignalling, static_cast<unsigned short>(ssrc), now, 0, 0, 0, 0,
                 0, 255, 255);
  unsigned char* out = request.data();
  int room = static_cast<int>(request.payload_size());
  // The header is written at the start of the request, bounded by its payload size.
  header.serialize(&out, room);
}

bool mmt_network_source_helpers::is_timed_packet(unsigned char const* p, size_t size, bool progressive) {
  if (size < 2) return false;
  if (MMTP_v1::get_type(p, size) == kGenericObject) return true;
  // In progressive mode, ARQ responses also count as timed.
  return progressive && PAYLOAD_TYPES::is_arq_respond(p);
}

bool mmt_network_source_helpers::is_eof(unsigned char const* p, size_t size) {
  const int header = MMTP_v1::get_size(p, size);
  if (header <= 0) return false;
  // End of file is the B flag of the GFD payload behind the MMTP header.
  return MMTP_payload_GFD::get_B(p + header, size - static_cast<size_t>(header));
}
