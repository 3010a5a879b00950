#include "core/recovery/qos_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/loss_sim.h"

namespace {

using pelk_test::make_sim_packet;
using pelk_test::sim_clock;
using pelk_test::sim_packet_format;

buffer_ptr live(uint32_t s, uint32_t step = 90) {
  return make_sim_packet(sim_packet_format{}, s, s & 0xFFFF, s * step, false);
}

// Records the chain's output as text: "n" for a null, the index otherwise.
class recording_source : public qos_filter_handler, public recovery_filter_handler {
 public:
  bool qos_packet_ready(buffer_ptr const& packet, unsigned sequence) override {
    offers.push_back(pelk_test::sim_packet_index(packet));
    if (refuse > 0) {
      --refuse;
      return false;
    }
    out.push_back(std::to_string(sequence));
    if (packet.discontinuity()) marked.push_back(sequence);
    return true;
  }
  void stuff_null_packet() override { out.push_back("n"); }
  bool send_recovery_request(buffer_ptr const&) override { return true; }

  std::vector<std::string> out;
  std::vector<uint64_t> offers;
  int refuse = 0;
  std::vector<unsigned> marked;  // released with the discontinuity flag
};

arq_recv_stats arq_of(qos_filter& chain) {
  network_recv_stats network;
  arq_recv_stats arq;
  fec_recv_stats fec;
  chain.get_stats(network, arq, fec);
  return arq;
}

void configure(qos_filter& chain, recording_source& source, unsigned rate, int latency, bool nulls = false) {
  chain.configure(&source, rate, false, false, false, 0, 0, latency, 20, false, false, nullptr, false, nulls, false,
                  false, latency);
}

TEST(QosFilterTest, PacketRateLimits) {
  struct Case {
    int rate;
    unsigned live;
    int download;
  };
  const Case kCases[] = {{0, 2048, 2048},         {1, 1, 1},       {32768, 32768, 32768},
                         {32769, 32768, 32769},   {1048577, 32768, 1048576}, {-5, 2048, 2048}};
  for (const auto& c : kCases) {
    EXPECT_EQ(get_max_packet_rate(c.rate), c.live) << c.rate;
    EXPECT_EQ(get_max_download_packet_rate(c.rate), c.download) << c.rate;
  }
}

TEST(QosFilterTest, DrainLimitAndFilters) {
  struct Case {
    unsigned rate;
    int drain;
  };
  for (const Case c : {Case{30, 4}, Case{1000, 100}, Case{50000, 4096}}) {
    recording_source source;
    sim_clock clock;
    qos_filter chain(&source, &clock);
    configure(chain, source, c.rate, 500);
    EXPECT_EQ(chain.drain_limit(), c.drain) << c.rate;
    EXPECT_NE(chain.recovery(), nullptr);
  }
  // No FEC and no latency: reorder only, packets leave in sequence order.
  recording_source source;
  sim_clock clock;
  qos_filter chain(&source, &clock);
  configure(chain, source, 1000, 0);
  EXPECT_EQ(chain.recovery(), nullptr);
  for (uint32_t s : {1u, 3u, 2u}) chain.put(live(s), 0, clock.now(), 0);
  EXPECT_EQ(source.out, (std::vector<std::string>{"1", "2", "3"}));
}

// A reorder-only chain releases its first packet at once and gives gaps up
// after the reorder depth: whatever then arrives behind its output is
// dropped, never delivered out of order or twice (unless a progressive
// stream asked for out-of-order delivery).
TEST(QosFilterTest, ReorderOnlyChainNeverDeliversBehindItsOutput) {
  struct Case {
    const char* name;
    bool progressive;
    bool out_of_order_delivery;
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  };
  std::vector<uint32_t> given_up_in = {1};
  std::vector<uint32_t> given_up_out = {1};
  for (uint32_t s = 3; s <= 14; ++s) {  // 2 lost: given up on at 14 (depth 10)
    given_up_in.push_back(s);
    given_up_out.push_back(s);
  }
  given_up_in.push_back(2);
  const Case kCases[] = {
      {"older than the first", false, false, {2, 1, 3}, {2, 3}},
      {"copy after release", false, false, {5, 6, 5, 7}, {5, 6, 7}},
      {"arrives after its gap was given up", false, false, given_up_in, given_up_out},
      {"progressive, older than the first", true, false, {2, 1, 3}, {2, 3}},
      {"progressive, out-of-order delivery", true, true, {2, 1, 3}, {2, 1, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    recording_source source;
    sim_clock clock;
    qos_filter chain(&source, &clock);
    chain.configure(&source, 1000, c.progressive, c.out_of_order_delivery, false, 0, 0, 0, 20, false, false,
                    nullptr, false, false, false, false, 0);
    ASSERT_EQ(chain.recovery(), nullptr);
    sim_packet_format format;
    format.kind = c.progressive ? pelk_test::sim_kind::progressive : pelk_test::sim_kind::live;
    for (uint32_t s : c.in) chain.put(make_sim_packet(format, s, s, s * 90, false), 0, clock.now(), 0);
    for (int ms = 0; ms < 3; ++ms) {  // quiet ticks drain what is left
      clock.advance_ms(1);
      chain.put(buffer_ptr(), 0, clock.now(), 0);
    }
    std::vector<std::string> expect;
    for (uint32_t s : c.out) expect.push_back(std::to_string(s));
    EXPECT_EQ(source.out, expect);
  }
}

TEST(QosFilterTest, TickReleasesOnlyAfterAQuietMillisecond) {
  recording_source source;
  sim_clock clock;
  qos_filter chain(&source, &clock);
  configure(chain, source, 1000, 0);
  chain.put(live(1), 0, clock.now(), 0);
  chain.put(live(3), 0, clock.now(), 0);  // waits for 2 (reorder depth 10)
  ASSERT_EQ(source.out.size(), 1u);
  // Flush so that a release would let 3 go; a tick 90 ticks on does not release.
  chain.flush();
  chain.put(buffer_ptr(), 0, clock.now() + 90, 0);
  EXPECT_EQ(source.out.size(), 1u);
  chain.put(buffer_ptr(), 0, clock.now() + 91, 0);
  EXPECT_EQ(source.out, (std::vector<std::string>{"1", "3"}));
}

TEST(QosFilterTest, RefusedPacketIsOfferedFirstAgain) {
  recording_source source;
  sim_clock clock;
  qos_filter chain(&source, &clock);
  configure(chain, source, 1000, 500);
  source.refuse = 1;
  chain.put(live(1), 90, clock.now(), 0);
  EXPECT_TRUE(source.out.empty());
  EXPECT_TRUE(chain.held());
  chain.put(live(2), 180, clock.now(), 0);
  EXPECT_EQ(source.offers, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(source.out, (std::vector<std::string>{"1", "2"}));
}

TEST(QosFilterTest, NullsBeforeThePacketAfterAGap) {
  recording_source source;
  sim_clock clock;
  qos_filter chain(&source, &clock);
  configure(chain, source, 1000, 100, true);
  // 2 and 3 lost; twelve packets after them let the reorder stage give up.
  chain.put(live(1, 900), 900, clock.now(), 0);
  for (uint32_t s = 4; s <= 15; ++s) chain.put(live(s, 900), 3600, clock.now(), 0);
  for (int ms = 0; ms < 300; ++ms) {
    clock.advance_ms(1);
    chain.put(buffer_ptr(), 3600 + ms * 90, clock.now(), 0);
  }
  std::vector<std::string> expect = {"1", "n", "n"};
  for (int s = 4; s <= 15; ++s) expect.push_back(std::to_string(s));
  EXPECT_EQ(source.out, expect);
  network_recv_stats network;
  arq_recv_stats arq;
  fec_recv_stats fec;
  chain.get_stats(network, arq, fec);
  EXPECT_EQ(arq.not_recovered, 2u);
  EXPECT_EQ(arq.nulls_stuffed, 2u);
  EXPECT_EQ(network.packets, 13u);
}

// A packet whose place a null has taken (its time had passed while later
// ones waited) is dropped when it turns up: the owner never gets both.
TEST(QosFilterTest, PacketArrivingAfterItsNullIsDropped) {
  recording_source source;
  sim_clock clock;
  qos_filter chain(&source, &clock);
  configure(chain, source, 1000, 100, true);
  chain.put(live(1, 900), 900, clock.now(), 0);
  for (uint32_t s = 4; s <= 15; ++s) chain.put(live(s, 900), 3600, clock.now(), 0);
  for (int ms = 0; ms < 300; ++ms) {
    clock.advance_ms(1);
    // By 85 ms 2's time (estimated at 1800) is 100 ms past: its null is out.
    if (ms == 85) {
      ASSERT_EQ(source.out, (std::vector<std::string>{"1", "n"}));
      chain.put(make_sim_packet(sim_packet_format{}, 2, 2, 2 * 900, true), 3600 + ms * 90, clock.now(), 0);
    }
    chain.put(buffer_ptr(), 3600 + ms * 90, clock.now(), 0);
  }
  std::vector<std::string> expect = {"1", "n", "n"};
  for (int s = 4; s <= 15; ++s) expect.push_back(std::to_string(s));
  EXPECT_EQ(source.out, expect);
  EXPECT_EQ(source.marked, (std::vector<unsigned>{1, 4}));
  network_recv_stats network;
  arq_recv_stats arq;
  fec_recv_stats fec;
  chain.get_stats(network, arq, fec);
  EXPECT_EQ(arq.not_recovered, 2u);
  EXPECT_EQ(arq.nulls_stuffed, 2u);
  EXPECT_EQ(arq.late_duplicates, 1u);
}

// A live jump of half the recovery queue or more empties it and gives the
// gap up at once: the next packet is marked and, with null stuffing, follows
// up to four nulls, as after a gap given up in time.
TEST(QosFilterTest, LiveOverflowMarksTheGap) {
  for (const bool nulls : {false, true}) {
    SCOPED_TRACE(nulls ? "nulls" : "no nulls");
    recording_source source;
    sim_clock clock;
    qos_filter chain(&source, &clock);
    configure(chain, source, 1000, 100, nulls);  // 2048 slots: 1024 ahead overflows
    chain.put(live(1), 90, clock.now(), 0);
    for (uint32_t s = 1101; s <= 1112; ++s) chain.put(live(s), s * 90, clock.now(), 0);
    std::vector<std::string> expect = {"1"};
    if (nulls) expect.insert(expect.end(), 4, "n");
    for (int s = 1101; s <= 1112; ++s) expect.push_back(std::to_string(s));
    for (int ms = 0; ms < 3; ++ms) {
      clock.advance_ms(1);
      chain.put(buffer_ptr(), 1112 * 90, clock.now(), 0);
    }
    EXPECT_EQ(source.out, expect);
    EXPECT_EQ(source.marked, (std::vector<unsigned>{1, 1101}));
    network_recv_stats network;
    arq_recv_stats arq;
    fec_recv_stats fec;
    chain.get_stats(network, arq, fec);
    EXPECT_EQ(arq.not_recovered, 1099u);
    EXPECT_EQ(arq.nulls_stuffed, nulls ? 4u : 0u);
  }
}

TEST(QosFilterTest, ShortPacketsAreNotAdmitted) {
  recording_source source;
  sim_clock clock;
  qos_filter chain(&source, &clock);
  configure(chain, source, 1000, 500);
  buffer_ptr p = live(1);
  p.set_payload_size(11);
  chain.put(p, 0, clock.now(), 0);
  network_recv_stats network;
  arq_recv_stats arq;
  fec_recv_stats fec;
  chain.get_stats(network, arq, fec);
  EXPECT_EQ(network.packets, 0u);
  EXPECT_TRUE(source.offers.empty());
}


// A packet refused before a reset belongs to the stream before it: the
// reset drops it, and the new stream's first packet leaves first.
TEST(QosFilterTest, ResetDropsTheHeldPacket) {
  recording_source source;
  sim_clock clock;
  qos_filter chain(&source, &clock);
  configure(chain, source, 1000, 100);
  source.refuse = 1;
  chain.put(live(10), 10 * 90, clock.now(), 0);
  ASSERT_TRUE(chain.held());
  chain.reset();
  EXPECT_FALSE(chain.held());
  chain.put(live(500), 500 * 90, clock.now(), 0);
  EXPECT_EQ(source.out, (std::vector<std::string>{"500"}));
}

// While the handler refuses a packet, retransmissions that arrive go on to
// the recovery filter (counted and queued) instead of being thrown away.
TEST(QosFilterTest, RetransmissionsWhileAPacketIsHeldAreKept) {
  recording_source source;
  sim_clock clock;
  qos_filter chain(&source, &clock);
  configure(chain, source, 1000, 500);
  // 1 and 3 lost, both requested once the reorder stage gives up on them.
  for (uint32_t s = 0; s <= 20; ++s) {
    if (s != 1 && s != 3) chain.put(live(s), s * 90, clock.now(), 0);
  }
  source.refuse = 1000;
  chain.put(make_sim_packet(sim_packet_format{}, 1, 1, 90, true), 360, clock.now(), 0);
  ASSERT_TRUE(chain.held());  // 1, refused
  chain.put(make_sim_packet(sim_packet_format{}, 3, 3, 270, true), 360, clock.now(), 0);
  source.refuse = 0;
  for (int ms = 0; ms < 5; ++ms) {
    clock.advance_ms(1);
    chain.put(buffer_ptr(), 360 + ms * 90, clock.now(), 0);
  }
  std::vector<std::string> want;
  for (int s = 0; s <= 20; ++s) want.push_back(std::to_string(s));
  EXPECT_EQ(source.out, want);
  const arq_recv_stats arq = arq_of(chain);
  EXPECT_EQ(arq.retransmitted, 2u);
  EXPECT_EQ(arq.not_recovered, 0u);
}

}  // namespace
