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
    return true;
  }
  void stuff_null_packet() override { out.push_back("n"); }
  bool send_recovery_request(buffer_ptr const&) override { return true; }

  std::vector<std::string> out;
  std::vector<uint64_t> offers;
  int refuse = 0;
};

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

}  // namespace
