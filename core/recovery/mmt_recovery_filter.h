#pragma once

#include "core/recovery/recovery_filter.h"

// The recovery filter of the MMT flavour: 32-bit MMTP sequence numbers, FEC
// source-symbol ids, and ARQ request messages (0x0207) built in place and
// sent without charging the credit.
class mmt_recovery_filter final : public recovery_filter {
 public:
  mmt_recovery_filter(recovery_filter_handler* handler, unsigned max_latency, unsigned max_packet_rate,
                      unsigned interval, unsigned char fec_type, bool aggressive, bool progressive,
                      bool out_of_order_delivery, bool no_requests, unsigned fec_wait, bool new_headers,
                      std::shared_ptr<chunked_buffer_pool> pool, bool nulls, bool fixed_delay);

 protected:
  unsigned get_FEC_SS_ID(const buffer_ptr& packet) override;
  bool is_data(const unsigned char* packet) override;
  unsigned requested_seq_impl() override;
  void mark_and_remove_tail(buffer_ptr packet) override;
  void set_packet_builder() override;
  bool send_recovery_request_call(int64_t now) override;
  void write_request_headers() override;
  void set_sequencer() override;
  void set_packet_builder_buffer() override;
};
