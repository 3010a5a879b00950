// The receive chain under a seeded loss simulation (tests/support/loss_sim):
// one table of network conditions, each checked for order, uniqueness,
// gap handling and statistics that agree with what the link did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/recovery/recovery_filter.h"
#include "tests/support/loss_sim.h"
#include "tests/support/test_seed.h"

namespace {

using pelk_test::loss_model;
using pelk_test::sim_config;
using pelk_test::sim_kind;
using pelk_test::sim_result;

enum expectation : unsigned {
  kComplete = 1,          // every packet delivered, none given up
  kNoRecovery = 2,        // nothing came back by retransmission
  kDuplicatesSeen = 4,    // the chain counted duplicates
  kCreditBound = 8,       // requests stay within what the credit allows
};

struct SimCase {
  sim_config config;
  unsigned expect;
};

sim_config base(const char* name, sim_kind kind, uint64_t packets) {
  sim_config c;
  c.name = name;
  c.format.kind = kind;
  c.packets = packets;
  return c;
}

std::vector<SimCase> cases() {
  std::vector<SimCase> out;
  {
    sim_config c = base("iid 5%, rtt 40, latency 500", sim_kind::live, 20000);
    c.loss.iid = 0.05;
    c.jitter_ms = 5;
    out.push_back({c, kComplete});
  }
  {
    sim_config c = base("every retransmission lost", sim_kind::live, 4000);
    c.loss.iid = 0.02;
    c.lose_retransmissions = true;
    c.latency_ms = 200;
    c.nulls = true;
    out.push_back({c, kNoRecovery});
  }
  {
    sim_config c = base("100 ms bursts, reordering 50, 5% duplicates", sim_kind::live, 10000);
    c.latency_ms = 1000;
    c.loss.burst_enter = 0.002;
    c.loss.burst_leave = 0.01;
    c.reorder = 0.1;
    c.reorder_depth = 50;
    c.duplicate = 0.05;
    c.nulls = true;
    out.push_back({c, kDuplicatesSeen});
  }
  {
    sim_config c = base("live 16-bit wrap", sim_kind::live, 2000);
    c.first_sequence = 65535 - 300;
    c.loss.iid = 0.03;
    out.push_back({c, kComplete});
  }
  {
    sim_config c = base("MMTP 32-bit wrap", sim_kind::mmtp, 2000);
    c.first_sequence = 0xFFFFFFFF - 300;
    c.loss.iid = 0.03;
    c.reorder = 0.05;
    c.reorder_depth = 5;
    out.push_back({c, kComplete});
  }
  {
    sim_config c = base("progressive 25-bit wrap", sim_kind::progressive, 2000);
    c.first_sequence = 0x1FFFFFF - 300;
    c.set_expected_put = true;
    c.reorder = 0.05;
    c.reorder_depth = 5;
    out.push_back({c, kComplete});
  }
  {
    sim_config c = base("progressive 32-bit wrap, reorder only", sim_kind::progressive, 2000);
    c.first_sequence = 0xFFFFFFFF - 300;
    c.recovery = false;
    c.reorder = 0.05;
    c.reorder_depth = 5;
    out.push_back({c, kComplete});
  }
  {
    sim_config c = base("60% loss exhausts the credit", sim_kind::live, 6000);
    c.loss.iid = 0.6;
    c.retransmission_interval_ms = 20;
    out.push_back({c, kCreditBound});
  }
  return out;
}

void check(const SimCase& c, const sim_result& r) {
  const sim_config& cfg = c.config;
  SCOPED_TRACE(cfg.name);
  const uint32_t mask = cfg.format.kind == sim_kind::live ? 0xFFFFu : 0xFFFFFFFFu;

  // Order, uniqueness, sequence numbers, flags and nulls at the output.
  uint64_t delivered = 0, missing = 0, nulls_in_gap = 0, first_index = 0;
  bool have_previous = false;
  uint64_t previous = 0;
  for (const auto& o : r.output) {
    if (o.null_packet) {
      ++nulls_in_gap;
      continue;
    }
    ++delivered;
    ASSERT_EQ(o.sequence, static_cast<uint32_t>((cfg.first_sequence + o.index) & mask)) << o.index;
    if (!have_previous) {
      first_index = o.index;
      if (cfg.recovery) {
        EXPECT_TRUE(o.first);
      }
      EXPECT_EQ(nulls_in_gap, 0u);
    } else {
      ASSERT_GT(o.index, previous) << "out of order or twice";
      const uint64_t gap = o.index - previous - 1;
      missing += gap;
      if (cfg.recovery) {
        EXPECT_EQ(o.discontinuity, gap > 0) << o.index;
      }
      if (cfg.nulls) {
        EXPECT_GE(nulls_in_gap, std::min<uint64_t>(gap, 4)) << o.index;
        EXPECT_LE(nulls_in_gap, gap) << o.index;
      } else {
        EXPECT_EQ(nulls_in_gap, 0u);
      }
    }
    nulls_in_gap = 0;
    previous = o.index;
    have_previous = true;
  }
  ASSERT_GT(delivered, cfg.packets / 5);
  // Losses before the first or after the last packet delivered go unseen
  // (packets after a final gap stay in the reorder stage, which waits for
  // more packets).
  uint64_t lost_within = 0;
  for (uint64_t i : r.lost_indices) lost_within += (i >= first_index && i <= previous) ? 1 : 0;

  // Statistics against what the link and the sender did.
  const uint64_t retransmissions_received = r.retransmissions_sent - r.retransmissions_lost;
  EXPECT_EQ(r.network.packets, cfg.packets - r.lost_on_link + r.duplicates_sent + retransmissions_received);
  if (cfg.recovery) {
    EXPECT_EQ(r.arq.not_recovered, missing);
    EXPECT_EQ(r.arq.nulls_stuffed, r.nulls);
    EXPECT_EQ(r.arq.requested, r.requested_entries);
    EXPECT_EQ(r.retransmissions_sent, r.requested_entries);
    EXPECT_EQ(r.arq.retransmitted, retransmissions_received);
  }
  if (c.expect & kComplete) {
    EXPECT_EQ(missing, 0u);
    EXPECT_GE(delivered + 20, cfg.packets);
    if (cfg.recovery) {
      EXPECT_EQ(r.arq.recovered, lost_within);
    }
  }
  if (c.expect & kNoRecovery) {
    EXPECT_EQ(r.arq.recovered, 0u);
    EXPECT_GT(missing, 0u);
  }
  if (c.expect & kDuplicatesSeen) {
    EXPECT_GT(r.duplicates_sent, 0u);
    EXPECT_GT(r.network.duplicates + r.arq.late_duplicates, 0u);
    EXPECT_GT(r.network.reorder_total, 0u);
  }
  if (c.expect & kCreditBound) {
    // The credit: a quarter of the maximum to start, one per packet received,
    // one per 20 ms, a quarter of the maximum per 5 s out of credit; a packet
    // may carry one entry more than the credit it spends.
    const uint64_t max_credit = ((cfg.latency_ms + 1000) * uint64_t{cfg.packet_rate} + 500) / 1000;
    const uint64_t duration_ms = cfg.packets * 1000 / cfg.packet_rate + 3 * cfg.latency_ms + cfg.rtt_ms + 2;
    const uint64_t budget = max_credit / 4 + (cfg.packets - r.lost_on_link + r.duplicates_sent) +
                            duration_ms / 20 + 1 + (duration_ms / 5000 + 1) * (max_credit / 4) + r.request_packets;
    EXPECT_LE(r.requested_entries, budget);
    EXPECT_GT(missing, 0u);  // the credit ran out: some gaps were given up
  }
}

TEST(LossSimulationTest, ChainUnderNetworkConditions) {
  const uint64_t seed = pelk_test::test_seed("LossSimulationTest.ChainUnderNetworkConditions");
  recovery_filter::reset_global_state();
  for (SimCase c : cases()) {
    c.config.seed = seed;
    const sim_result r = pelk_test::run_loss_sim(c.config);
    std::printf("%-48s lost=%llu retransmitted=%llu recovered=%llu given_up=%llu nulls=%llu requests=%llu/%llu "
                "duplicates=%llu+%llu\n",
                c.config.name.c_str(), (unsigned long long)r.lost_on_link, (unsigned long long)r.arq.retransmitted,
                (unsigned long long)r.arq.recovered, (unsigned long long)r.arq.not_recovered,
                (unsigned long long)r.nulls, (unsigned long long)r.request_packets,
                (unsigned long long)r.requested_entries, (unsigned long long)r.network.duplicates,
                (unsigned long long)r.arq.late_duplicates);
    check(c, r);
  }
  EXPECT_EQ(recovery_filter::g_sources.load(), 0);
  EXPECT_EQ(recovery_filter::g_locked_sources.load(), 0);
}

}  // namespace
