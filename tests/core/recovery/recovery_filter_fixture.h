#pragma once

// Shared by the recovery filter tests: a handler that records requests, the
// filter made with a few options, and packet and statistics helpers.
// One test thread uses them.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/recovery/mmt_recovery_filter.h"
#include "core/recovery/pelk_recovery_filter.h"
#include "core/recovery/recovery_filter.h"
#include "tests/support/loss_sim.h"

namespace recovery_filter_testing {

using pelk_test::make_sim_packet;
using pelk_test::sim_kind;
using pelk_test::sim_packet_format;

constexpr int64_t kNow = int64_t{1765700000} * 90000;
constexpr int64_t kMs = 90;

class recording_handler : public recovery_filter_handler {
 public:
  bool send_recovery_request(buffer_ptr const& request) override {
    if (refuse) return false;
    sent.push_back(request.clone());
    return true;
  }
  bool remove_recovery_request(unsigned sequence) override {
    removed.push_back(sequence);
    return false;
  }
  std::vector<buffer_ptr> sent;
  std::vector<unsigned> removed;
  bool refuse = false;
};

struct filter_options {
  unsigned latency = 1000;
  unsigned rate = 1000;
  bool progressive = false;
  bool nulls = false;
  bool fixed_delay = false;
  bool new_headers = false;
  bool no_requests = false;
  bool mmt = false;  // an MMTP stream (32-bit numbers)
  bool out_of_order = false;  // a download's late packets go to the owner
};

inline std::unique_ptr<recovery_filter> make_filter(recovery_filter_handler* h, const filter_options& o) {
  if (o.mmt) {
    return std::make_unique<mmt_recovery_filter>(h, o.latency, o.rate, 10, 0, false, o.progressive,
                                                 o.out_of_order, o.no_requests, 0, o.new_headers, nullptr, o.nulls, o.fixed_delay);
  }
  return std::make_unique<pelk_recovery_filter>(h, o.latency, o.rate, 10, 0, false, o.progressive,
                                                o.out_of_order, o.no_requests, 0, o.new_headers, nullptr, o.nulls, o.fixed_delay);
}

// A packet of the filter's kind (native live or download, or MMTP) with
// index `index` in its payload, number s and timestamp ts; again marks a
// retransmission.
inline buffer_ptr packet_for(const filter_options& o, uint64_t index, uint32_t s, uint32_t ts, bool again) {
  sim_packet_format format;
  format.kind = o.mmt ? sim_kind::mmtp : o.progressive ? sim_kind::progressive : sim_kind::live;
  return make_sim_packet(format, index, s, ts, again);
}

// Live packet with sequence s stamped s x step ticks.
inline buffer_ptr live(uint32_t s, uint32_t step = 90, bool retransmission = false) {
  return make_sim_packet(sim_packet_format{}, s, s & 0xFFFF, s * step, retransmission);
}

inline arq_recv_stats arq_of(recovery_filter& f) {
  arq_recv_stats arq;
  fec_recv_stats fec;
  f.get_stats(arq, fec);
  return arq;
}

inline std::vector<unsigned char> bytes_of(const buffer_ptr& b, size_t from) {
  return std::vector<unsigned char>(b.data() + from, b.data() + b.payload_size());
}

class RecoveryFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { recovery_filter::reset_global_state(); }
  void TearDown() override { recovery_filter::reset_global_state(); }
  recording_handler handler;
};

// A download's packet with number s stamped s x tick ticks; again marks a
// retransmission.
inline buffer_ptr progressive(uint32_t s, bool again, uint32_t tick = 90) {
  sim_packet_format format;
  format.kind = sim_kind::progressive;
  return make_sim_packet(format, s, s, s * tick, again);
}

}  // namespace recovery_filter_testing
