// The receive chain under a seeded loss simulation (tests/support/loss_sim):
// one table of network conditions, each checked for order, uniqueness,
// gap handling and statistics that agree with what the link did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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
    c.format.ts_sizes = true;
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
    sim_config c = base("progressive 5% loss, reordering", sim_kind::progressive, 4000);
    c.format.payload = 1316;
    c.set_expected_put = true;
    c.first_sequence = 1000;
    c.loss.iid = 0.05;
    c.reorder = 0.05;
    c.reorder_depth = 5;
    c.latency_ms = 1000;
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
    ASSERT_EQ(o.sequence, pelk_test::sim_sequence_of(cfg, o.index)) << o.index;
    ASSERT_TRUE(o.intact) << o.index;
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
  EXPECT_EQ(r.damaged, 0u);
  // Losses before the first or after the last packet delivered go unseen
  // (no packet after them shows the gap).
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


// The first packet released at or after index `from`; null when none.
const pelk_test::sim_output* first_from(const sim_result& r, uint64_t from) {
  for (const auto& o : r.output) {
    if (!o.null_packet && o.index >= from) return &o;
  }
  return nullptr;
}

void expect_sound_output(const sim_config& c, const sim_result& r) {
  EXPECT_TRUE(pelk_test::output_in_order(r));
  EXPECT_EQ(r.damaged, 0u);
  for (const auto& o : r.output) {
    if (o.null_packet) continue;
    ASSERT_EQ(o.sequence, pelk_test::sim_sequence_of(c, o.index)) << o.index;
  }
}

// Outages at 10,000 packets/s with a 4 s latency: the window is capped below
// half the 16-bit numbers (16,383 packets), so an outage longer than the
// window restarts the stream as soon as packets come again, counts every
// packet it skipped, marks the packet after the hole and lets the reorder
// depth come down; a shorter one is waited on and given up within the
// window. Nothing is dropped as a late duplicate.
TEST(LossSimulationTest, OutagesLongerThanTheWindow) {
  struct Case {
    const char* name;
    int64_t outage_ms;
  };
  const Case kCases[] = {
      {"1 s, within the window", 1000},
      {"2 s, beyond the window", 2000},
      {"4 s, beyond half the numbers", 4000},
      {"6.554 s, 65,540 packets: the numbers wrap to 5 ahead", 6554},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // 2 s before the outage and 2 s after it.
    sim_config c = base(k.name, sim_kind::live, static_cast<uint64_t>(k.outage_ms + 4000) * 10);
    c.packet_rate = 10000;
    c.latency_ms = 4000;
    c.format.payload = 100;
    c.outage_start_ms = 2000;
    c.outage_ms = k.outage_ms;
    c.drain_ms = 2500;
    const sim_result r = pelk_test::run_loss_sim(c);
    expect_sound_output(c, r);
    const uint64_t lost = r.lost_on_link;
    ASSERT_NEAR(static_cast<double>(lost), k.outage_ms * 10.0, 10.0);
    const uint64_t resume = r.lost_indices.back() + 1;
    const pelk_test::sim_output* after = first_from(r, resume);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->index, resume);
    EXPECT_TRUE(after->discontinuity);
    // Released within the window (1638 ms) of being sent, not after the
    // whole latency again and again.
    EXPECT_LE(after->at_ms - r.sent_at_ms[resume], 1700);
    const uint64_t released = pelk_test::packets_out(r);
    // Within the window retransmissions bring some back; beyond it none.
    EXPECT_EQ(released + r.arq.not_recovered, c.packets);
    if (k.outage_ms > 1638) {
      EXPECT_EQ(r.arq.not_recovered, lost);
    }
    EXPECT_EQ(r.arq.late_duplicates, 0u);
    EXPECT_LE(r.reorder_depth, 20);
  }
}

// A live stream that ends (a broadcaster not looping) with a hole nothing
// can fill, on a client connection whose worker runs the chain's tick only
// every 100 ms. Once the stream has ended only the tick asks for the
// hole, and the recovery delay grows by one retransmission interval a
// call: the hole must still be given up at the latency, counted, and the
// packets after it delivered, not held for (latency / interval) ticks.
TEST(LossSimulationTest, HoleOfAnEndedLiveStreamIsGivenUpAtTheLatencyUnderASlowTick) {
  struct Case {
    const char* name;
    int interval_ms;  // the retransmission interval (2: a loopback round trip)
    bool nulls;
  };
  const Case kCases[] = {
      {"interval 2 ms", 2, false},
      {"interval 60 ms", 60, false},
      {"interval 2 ms, null stuffing", 2, true},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = base(k.name, sim_kind::live, 400);  // 400 ms of stream
    c.latency_ms = 1000;
    c.rtt_ms = 2;
    c.retransmission_interval_ms = k.interval_ms;
    c.lose_first = 100;
    c.lose_count = 50;
    c.lose_retransmissions = true;
    c.nulls = k.nulls;
    c.tick_ms = 100;
    c.recovery_delay_ms = 50;  // as the C API's default latency mode
    c.drain_ms = 5000;
    const sim_result r = pelk_test::run_loss_sim(c);
    expect_sound_output(c, r);
    ASSERT_EQ(r.lost_on_link, 50u);
    const pelk_test::sim_output* after = first_from(r, 150);
    ASSERT_NE(after, nullptr) << "the packets after the hole never left the chain";
    EXPECT_EQ(after->index, 150u);
    EXPECT_TRUE(after->discontinuity);
    // Given up at the first tick after the hole's first packet is a latency
    // old: the packet after it was sent 50 ms after that one.
    EXPECT_LE(after->at_ms - r.sent_at_ms[100], c.latency_ms + c.tick_ms);
    size_t released = 0, nulls = 0;
    for (const auto& o : r.output) (o.null_packet ? nulls : released) += 1;
    EXPECT_EQ(released, c.packets - 50);
    EXPECT_EQ(r.arq.not_recovered, 50u);
    EXPECT_EQ(nulls, k.nulls ? 4u : 0u);
  }
}

// An unannounced jump of the numbers (a server restart) restarts the stream
// at once, backward or forward beyond the window; nothing of the new
// numbering is dropped.
TEST(LossSimulationTest, UnannouncedJumps) {
  for (uint32_t to : {uint32_t{100}, uint32_t{60000}}) {
    SCOPED_TRACE(to);
    sim_config c = base("jump", sim_kind::live, 8000);
    c.format.payload = 100;
    c.first_sequence = 40000;
    c.reset_index = 3000;
    c.reset_sequence = to;
    c.reset_announced = false;
    const sim_result r = pelk_test::run_loss_sim(c);
    expect_sound_output(c, r);
    const uint64_t released = pelk_test::packets_out(r);
    EXPECT_EQ(released, c.packets);
    const pelk_test::sim_output* after = first_from(r, c.reset_index);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after->discontinuity);
    EXPECT_LE(after->at_ms - r.sent_at_ms[c.reset_index], 100);
    EXPECT_EQ(r.arq.late_duplicates, 0u);
    EXPECT_LE(r.reorder_depth, 20);
  }
}

// A reset announced by the server while retransmissions of the old
// numbering are on their way: they are dropped, never released into the new
// numbering or restarting it, and the new numbering comes out whole.
TEST(LossSimulationTest, ResetWithOldRetransmissionsInFlight) {
  const uint64_t seed = pelk_test::test_seed("LossSimulationTest.ResetWithOldRetransmissionsInFlight");
  struct Case {
    const char* name;
    uint32_t reset_sequence;
  };
  // The old numbering is at about 3000 when the reset comes.
  for (const Case k : {Case{"back 300", 2700}, Case{"back 20000", 48536}, Case{"forward 30000", 33000}}) {
    SCOPED_TRACE(k.name);
    sim_config c = base(k.name, sim_kind::live, 8000);
    c.format.ts_sizes = true;
    c.loss.iid = 0.05;
    c.rtt_ms = 80;
    c.reset_index = 3000;
    c.reset_sequence = k.reset_sequence;
    c.seed = seed;
    const sim_result r = pelk_test::run_loss_sim(c);
    expect_sound_output(c, r);
    // From the reset on, every packet up to the last that arrived.
    uint64_t expect_index = c.reset_index;
    uint64_t last_arrived = c.packets - 1;
    while (std::binary_search(r.lost_indices.begin(), r.lost_indices.end(), last_arrived)) --last_arrived;
    for (const auto& o : r.output) {
      if (o.null_packet || o.index < c.reset_index) continue;
      ASSERT_EQ(o.index, expect_index);
      ++expect_index;
    }
    EXPECT_EQ(expect_index, last_arrived + 1);
  }
}

}  // namespace

namespace {

// A download arrives whole: every packet once and in order, none given up,
// none asked for after its packet left the chain.
void expect_whole_download(const sim_config& c, const sim_result& r) {
  std::printf("%-40s lost=%llu requested=%llu recovered=%llu given_up=%llu out=%zu\n", c.name.c_str(),
              (unsigned long long)r.lost_on_link, (unsigned long long)r.requested_entries,
              (unsigned long long)r.arq.recovered, (unsigned long long)r.arq.not_recovered, r.output.size());
  EXPECT_EQ(r.output.size(), c.packets) << "every packet once";
  EXPECT_EQ(r.released_twice, 0u);
  EXPECT_EQ(r.requested_released, 0u) << "asked for after its packet left";
  EXPECT_TRUE(pelk_test::output_in_order(r));
  EXPECT_EQ(r.arq.not_recovered, 0u);
  EXPECT_EQ(r.damaged, 0u);
}

// A download (10,000 packets/s) whose losses go past the 8,192 requests that
// may wait at once: every missing number is asked for, in time and only
// while its packet has not left the chain, and every packet leaves once, in
// order. The owed numbers are asked for as requests settle, whether or not
// a packet comes.
TEST(LossSimulationTest, DownloadsAskForEveryNumberPastThePendingLimit) {
  const uint64_t seed = pelk_test::test_seed("LossSimulationTest.DownloadsAskForEveryNumberPastThePendingLimit");
  struct Case {
    const char* name;
    int latency_ms;
    uint64_t packets;
    uint64_t lose_first, lose_count;
    double iid;
    int64_t answer_late_ms, answer_late_until_ms;
  };
  const Case kCases[] = {
      // The end is announced; no packet follows the loss.
      {"last 20,000 lost, end announced", 2000, 30000, 10000, 20000, 0.0, 0, 0},
      // Answered later than the window fills: the stream goes on (and loses
      // 1 %) meanwhile.
      {"9,999 lost, answered 3 s late", 2000, 60000, 1000, 9999, 0.01, 3000, 1500},
      // Answered after the gap's deadline: the numbers held back by the
      // limit must not be given up with it, nor released ones asked again.
      {"9,999 lost, answered past the latency", 1000, 30000, 1000, 9999, 0.0, 1500, 1200},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = base(k.name, sim_kind::progressive, k.packets);
    c.seed = seed;
    c.packet_rate = 10000;
    c.latency_ms = k.latency_ms;
    c.set_expected_put = true;
    c.lose_first = k.lose_first;
    c.lose_count = k.lose_count;
    c.loss.iid = k.iid;
    c.announce_last = true;
    c.answer_late_ms = k.answer_late_ms;
    c.answer_late_until_ms = k.answer_late_until_ms;
    c.out_of_order_delivery = true;
    c.drain_ms = 12000;
    expect_whole_download(c, pelk_test::run_loss_sim(c));
  }
}

// A download shorter than the reorder depth whose first packet is lost: the
// packets after it wait in the reorder stage (no later packet moves it on),
// so none reaches the recovery stage. The end announced by the sender is
// all the chain learns: it asks for every number up to it, and the
// transfer arrives whole, each packet once, in order.
TEST(LossSimulationTest, ShortDownloadWithItsFirstPacketLostAsksOnceTheEndIsAnnounced) {
  const uint64_t seed =
      pelk_test::test_seed("LossSimulationTest.ShortDownloadWithItsFirstPacketLostAsksOnceTheEndIsAnnounced");
  struct Case {
    const char* name;
    uint64_t packets;
    uint64_t lose_count;  // from the first packet on
  };
  const Case kCases[] = {
      {"one packet, lost", 1, 1},
      {"8 packets, the first lost", 8, 1},
      {"6 packets, the first 3 lost", 6, 3},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = base(k.name, sim_kind::progressive, k.packets);
    c.seed = seed;
    c.format.payload = 1316;
    c.latency_ms = 1000;
    c.set_expected_put = true;
    c.lose_first = 0;
    c.lose_count = k.lose_count;
    c.announce_last = true;
    c.drain_ms = 3000;
    expect_whole_download(c, pelk_test::run_loss_sim(c));
  }
}

// A download whose numbers wrap at 2^32 inside a run of losses: a native
// transfer's composite number, and an MMT download's MMTP number (which
// starts wherever the server's numbering stands). The packets past the wrap
// are neither dropped as late copies nor asked for again, with or without
// the end announced: the download arrives whole.
TEST(LossSimulationTest, DownloadGapAcrossTheWrapArrivesWhole) {
  const uint64_t seed = pelk_test::test_seed("LossSimulationTest.DownloadGapAcrossTheWrapArrivesWhole");
  struct Case {
    const char* name;
    bool mmt;
    bool announce_last;
  };
  const Case kCases[] = {
      {"native, end announced", false, true},
      {"native, end not announced", false, false},
      {"MMT, end announced", true, true},
      {"MMT, end not announced", true, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = base(k.name, k.mmt ? sim_kind::mmtp : sim_kind::progressive, 6000);
    c.mmt_download = k.mmt;
    c.seed = seed;
    c.latency_ms = 1000;
    c.set_expected_put = true;
    c.first_sequence = 0xFFFFFFFF - 1999;  // index 2000 carries number 0
    c.lose_first = 1950;
    c.lose_count = 100;
    // Random loss only where the end is announced: a lost last packet is
    // noticed only then.
    c.loss.iid = k.announce_last ? 0.01 : 0.0;
    c.reorder = 0.05;
    c.reorder_depth = 5;
    c.announce_last = k.announce_last;
    c.drain_ms = 4000;
    expect_whole_download(c, pelk_test::run_loss_sim(c));
  }
}

// The indices of the packets released, nulls left out.
std::vector<uint64_t> indices_out(const sim_result& r) {
  std::vector<uint64_t> out;
  for (const auto& o : r.output) {
    if (!o.null_packet) out.push_back(o.index);
  }
  return out;
}

// A live stream that ends with a gap among its last packets, nearer the end
// than the reorder depth: no later packet comes to push the packets behind
// the gap out of the reorder stage. Once the end is announced the stage
// holds nothing back: every packet that came is delivered, in order, whether
// or not the gap is repaired.
TEST(LossSimulationTest, EndedLiveStreamDeliversThePacketsAfterItsLastGap) {
  const uint64_t seed = pelk_test::test_seed("LossSimulationTest.EndedLiveStreamDeliversThePacketsAfterItsLastGap");
  struct Case {
    const char* name;
    uint64_t packets;
    uint64_t lost;  // the index of the last gap's packet
    bool lose_retransmissions;
    double reorder;
  };
  const Case kCases[] = {
      // Shorter than the first measuring period: the depth is its first 10.
      {"40 packets, the 36th lost for good", 40, 35, true, 0.0},
      {"40 packets, the 36th repaired", 40, 35, false, 0.0},
      {"3,000 packets reordered up to 20 places, the 2,992nd lost for good", 3000, 2991, true, 0.05},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = base(k.name, sim_kind::live, k.packets);
    c.seed = seed;
    c.lose_first = k.lost;
    c.lose_count = 1;
    c.lose_retransmissions = k.lose_retransmissions;
    c.reorder = k.reorder;
    c.reorder_depth = 20;
    c.announce_last = true;
    const sim_result r = pelk_test::run_loss_sim(c);
    // The live chain starts at the first packet that arrives: when the
    // reordering held packet 0 back behind packet 1, it starts at 1 and
    // packet 0 comes too late.
    std::vector<uint64_t> sent;
    for (uint64_t i = r.first_arrived; i < k.packets; ++i) {
      if (i != k.lost || !k.lose_retransmissions) sent.push_back(i);
    }
    EXPECT_EQ(indices_out(r), sent) << "the chain started at " << r.first_arrived;
    EXPECT_EQ(r.arq.not_recovered, k.lose_retransmissions ? 1u : 0u);
  }
}

// A live stream that ends without announcing its end, its last loss nearer
// the end than the reorder depth: no later packet comes to push the packets
// after the gap out of the reorder stage. They leave once they have waited
// their time, so the gap is rebuilt by FEC, asked for, or given up (counted,
// and stuffed) like any other; a reorder-only chain gives it up itself.
TEST(LossSimulationTest, TailOfAStreamEndingWithoutAWordLeavesTheReorderStage) {
  struct Case {
    const char* name;
    sim_kind kind;
    bool recovery;
    unsigned char fec;
    bool answered;  // the sender answers requests
    bool repaired;
    uint64_t lost;  // of 400 packets
  };
  // The depth is still its first 10 (nothing was reordered, but it takes
  // 2.5 s of measuring periods to come down), or 3 at most in a reorder-only
  // chain (no latency).
  const Case kCases[] = {
      {"ARQ answers", sim_kind::live, true, 0, true, true, 392},
      {"ARQ unanswered: given up, stuffed", sim_kind::live, true, 0, false, false, 392},
      {"FEC T rebuilds, ARQ unanswered", sim_kind::live, true, 'T', false, true, 392},
      {"FEC U rebuilds, ARQ unanswered", sim_kind::live, true, 'U', false, true, 392},
      {"MMT FEC rebuilds, ARQ unanswered", sim_kind::mmtp, true, 'T', false, true, 392},
      {"reorder only: given up there", sim_kind::live, false, 0, false, false, 397},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = base(k.name, k.kind, 400);
    c.recovery = k.recovery;
    c.fec_type = k.fec;
    c.lose_first = k.lost;
    c.lose_count = 1;
    c.lose_retransmissions = !k.answered;
    c.nulls = k.recovery;
    const sim_result r = pelk_test::run_loss_sim(c);
    std::vector<uint64_t> sent;
    for (uint64_t i = 0; i < c.packets; ++i) {
      if (i != k.lost || k.repaired) sent.push_back(i);
    }
    EXPECT_EQ(indices_out(r), sent) << indices_out(r).size() << " of " << sent.size() << " out";
    EXPECT_EQ(r.nulls, k.repaired || !k.recovery ? 0u : 1u);
    if (k.recovery) {
      EXPECT_EQ(r.arq.not_recovered, k.repaired ? 0u : 1u);
      EXPECT_EQ(r.arq.recovered, k.fec == 0 && k.repaired ? 1u : 0u);
      EXPECT_EQ(r.fec.fec_rebuilt, k.fec != 0 ? 1u : 0u);
      // FEC is left its wait; without it the gap is asked for, once when
      // answered, again at the retransmission interval while no answer comes.
      if (k.fec == 0) {
        EXPECT_GE(r.requested_entries, 1u);
        EXPECT_EQ(r.requested_entries == 1, k.answered);
      } else {
        EXPECT_EQ(r.requested_entries, 0u);
      }
    } else {
      EXPECT_EQ(r.network.gaps, 1u);
    }
    // Within the latency (the reorder stage's wait and the repair).
    ASSERT_FALSE(r.output.empty());
    EXPECT_LE(r.output.back().at_ms - r.sent_at_ms[c.packets - 1], c.latency_ms);
  }
}

// A stream of 2 s at 100 packets/s (the depth is still its first 10, at most
// 3 in a reorder-only chain) whose last 40 packets arrive in swapped pairs,
// its end announced as the last one is sent: every packet comes out once, in
// order, whether a recovery filter follows the reorder stage (the announced
// end lets the tail leave at once, and the filter takes the late packets into
// their gaps) or not (the reorder stage waits for them as for any: released
// at the announcement, the last pair's first packet would be dropped as
// late).
TEST(LossSimulationTest, SwappedPairsAtTheAnnouncedEndAllComeOut) {
  for (const bool recovery : {false, true}) {
    SCOPED_TRACE(recovery ? "recovery filter" : "reorder only");
    sim_config c = base("swapped pairs at the end", sim_kind::live, 200);
    c.packet_rate = 100;
    c.recovery = recovery;
    c.swap_first = 160;
    c.swap_pairs = 20;
    c.announce_last = true;
    const sim_result r = pelk_test::run_loss_sim(c);
    std::vector<uint64_t> sent;
    for (uint64_t i = 0; i < c.packets; ++i) sent.push_back(i);
    EXPECT_EQ(indices_out(r), sent) << indices_out(r).size() << " of " << sent.size() << " out";
    EXPECT_EQ(r.nulls, 0u);
  }
}

}  // namespace
