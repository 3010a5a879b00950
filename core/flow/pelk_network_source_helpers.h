#pragma once

#include "core/flow/network_source_helpers.h"

// The native flavour: 12-byte packet header (payload type in byte 1, 31-bit
// little-endian timestamp in bytes 4..7, ssrc in bytes 8..11), then the
// payload header whose first byte gives its length. One source's worker
// thread; no locks.
class pelk_network_source_helpers final : public network_source_helpers {
 public:
  bool is_data(unsigned char const* packet, size_t size) override;
  int get_flow(buffer_ptr const& packet, bool progressive, bool file_transfer) override;
  bool is_ssrc_ok(buffer_ptr const& packet, unsigned ssrc) override;
  unsigned get_payload_size(unsigned char const* packet, size_t size) override;
  unsigned get_timestamp(buffer_ptr const& packet, bool timed) override;
  void set_recovery_request_header(buffer_ptr const& request, bool new_headers, unsigned ssrc) override;
  bool is_timed_packet(unsigned char const* packet, size_t size, bool progressive) override;
  bool is_eof(unsigned char const* packet, size_t size) override;
  unsigned get_header_size(unsigned char const*, size_t size) override { return size >= 12 ? 12 : 0; }
  int64_t last_timestamp_90khz() const override { return last_ts_; }

 private:
  uint32_t last_ts_ = 0;
};
