#pragma once

#include "core/flow/network_source_helpers.h"

// The MMTP flavour: timestamps in 1/65536 s, converted to 90 kHz with a wrap
// count so the 90 kHz value keeps rising across the 32-bit wrap; the packet
// id stands for the ssrc. One source's worker thread; no locks.
class mmt_network_source_helpers final : public network_source_helpers {
 public:
  bool is_data(unsigned char const* packet, size_t size) override;
  int get_flow(buffer_ptr const& packet, bool progressive, bool file_transfer) override;
  bool is_ssrc_ok(buffer_ptr const& packet, unsigned ssrc) override;
  unsigned get_payload_size(unsigned char const* packet, size_t size) override;
  unsigned get_timestamp(buffer_ptr const& packet, bool timed) override;
  void set_recovery_request_header(buffer_ptr const& request, bool new_headers, unsigned ssrc) override;
  bool is_timed_packet(unsigned char const* packet, size_t size, bool progressive) override;
  bool is_eof(unsigned char const* packet, size_t size) override;
  unsigned get_header_size(unsigned char const* packet, size_t size) override;
  unsigned wrap_count() const override { return wraps_; }
  int64_t last_timestamp_90khz() const override { return last_ts90_; }

  // The 90 kHz value of a 1/65536 s timestamp after wraps 32-bit wraps.
  static int64_t to_90khz(uint32_t wraps, uint32_t t);

 private:
  uint32_t last_ts_ = 0;
  uint32_t wraps_ = 0;
  int64_t last_ts90_ = 0;
};
