// The reorder stage through the whole receive chain under the seeded loss
// simulation (tests/support/loss_sim), while packets keep arriving: senders
// that stamp packets before they send them and streams below the packet
// rate their server declares. Only the count of queued packets may release
// a gap then; time ends a wait only once the stream has gone quiet.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/loss_sim.h"
#include "tests/support/test_seed.h"

namespace {

using pelk_test::sim_config;
using pelk_test::sim_kind;
using pelk_test::sim_result;

// The packets sent from the first one that arrived on (the live chain
// starts there: one held back behind it comes too late) that never left the
// chain.
uint64_t missing(const sim_config& c, const sim_result& r) {
  uint64_t out = 0;
  for (const auto& o : r.output) out += !o.null_packet && o.index >= r.first_arrived ? 1 : 0;
  return c.packets - r.first_arrived - out;
}

struct StampCase {
  sim_config config;
  uint64_t most_missing;   // packets that never left the chain
  uint64_t most_requests;  // requested entries
};

sim_config live(const std::string& name, uint32_t rate, uint64_t packets) {
  sim_config c;
  c.name = name;
  c.format.kind = sim_kind::live;
  c.packet_rate = rate;
  c.packets = packets;
  return c;
}

std::vector<StampCase> stamp_cases() {
  std::vector<StampCase> out;
  // After a 2 s stall the sender sends its backlog at twice the rate,
  // stamped as it would have been: packets arrive 2 s after their stamps.
  // One packet of the backlog is overtaken by the next one.
  for (const uint32_t rate : {100u, 1000u}) {
    for (const bool recovery : {true, false}) {
      sim_config c = live("2 s stall, one pair swapped in the backlog, " + std::to_string(rate) + "/s" +
                              (recovery ? "" : ", reorder only"),
                          rate, rate * 6);
      c.recovery = recovery;
      c.stall_start_ms = 2000;
      c.stall_ms = 2000;
      c.swap_first = rate * 2 + rate / 2;
      c.swap_pairs = 1;
      out.push_back({c, 0, 0});
    }
  }
  {
    // The backlog comes with 20 ms of jitter at 10,000 packets/s: the
    // recovery filter gives up what is past the latency already, about 1 %
    // (the reorder stage alone giving up its gaps by time lost a third).
    sim_config c = live("2 s stall, 20 ms jitter, 10,000/s, latency 500", 10000, 80000);
    c.stall_start_ms = 3000;
    c.stall_ms = 2000;
    c.jitter_ms = 20;
    c.nulls = true;
    out.push_back({c, 2000, 2000});
  }
  // Frames of 100 ms, every packet stamped with its frame's time and the
  // frame paced out at the packet rate; 5 % of the packets reordered, in a
  // reorder-only chain (no latency) or before a recovery filter.
  for (const auto& [latency, depth] : {std::pair{0, 3}, std::pair{200, 5}}) {
    sim_config c = live("100 ms frames, 5% reordered by up to " + std::to_string(depth) +
                            (latency == 0 ? ", reorder only" : ", latency " + std::to_string(latency)),
                        1000, 10000);
    c.recovery = latency > 0;  // without, the chain has no latency
    if (latency > 0) c.latency_ms = latency;
    c.nulls = latency > 0;
    c.frame_ms = 100;
    c.reorder = 0.05;
    c.reorder_depth = depth;
    out.push_back({c, 0, 0});
  }
  // 1,000 packets/s where the server declares 2,048: 2 % of the packets
  // come late but within the latency. Only the few the reorder stage's
  // measured depth does not cover are asked for.
  for (const auto& [delay, latency] : {std::pair{150, 200}, std::pair{300, 500}}) {
    sim_config c = live("2% delayed " + std::to_string(delay) + " ms, latency " + std::to_string(latency) +
                            ", 2,048/s declared",
                        1000, 10000);
    c.declared_rate = 2048;
    c.latency_ms = latency;
    c.delay_share = 0.02;
    c.delay_ms = delay;
    c.nulls = true;
    out.push_back({c, 0, 60});
  }
  return out;
}

TEST(LossSimulationReorderTest, PacketsStampedBeforeTheyAreSentOrBelowTheDeclaredRateAreWaitedFor) {
  const uint64_t seed = pelk_test::test_seed("LossSimulationReorderTest.PacketsStamped");
  for (StampCase k : stamp_cases()) {
    SCOPED_TRACE(k.config.name);
    k.config.seed = seed;
    const sim_result r = pelk_test::run_loss_sim(k.config);
    EXPECT_TRUE(pelk_test::output_in_order(r));
    EXPECT_EQ(r.lost_on_link, 0u);
    EXPECT_LE(missing(k.config, r), k.most_missing) << "the chain started at " << r.first_arrived;
    EXPECT_LE(r.requested_entries, k.most_requests);
    if (k.most_missing == 0 && k.most_requests == 0) {
      EXPECT_EQ(r.network.gaps, 0u);
    }
  }
}

}  // namespace
