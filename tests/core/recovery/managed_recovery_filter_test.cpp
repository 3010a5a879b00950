#include "core/recovery/managed_recovery_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/recovery/qos_filter.h"
#include "tests/support/loss_sim.h"

namespace {

using pelk_test::sim_clock;

constexpr int64_t kStart = int64_t{1765700000} * 90000;
constexpr int64_t ms(int64_t n) { return kStart + n * 90; }

// Keeps a copy of every request packet it is handed; refuses the next
// `refuse` of them.
class request_sink : public recovery_filter_handler, public qos_filter_handler {
 public:
  bool send_recovery_request(buffer_ptr const& request) override {
    const unsigned char* p = request.data();
    offered.emplace_back(p, p + request.payload_size());
    if (refuse > 0) {
      --refuse;
      return false;
    }
    sent.push_back(offered.back());
    return true;
  }
  bool qos_packet_ready(buffer_ptr const&, unsigned sequence) override {
    delivered.push_back(sequence);
    return true;
  }
  void stuff_null_packet() override {}

  // The sequence numbers of sent packet i (u16 entries live, u32 progressive).
  std::vector<uint32_t> entries(size_t i, bool progressive = false) const {
    const std::vector<unsigned char>& b = sent.at(i);
    std::vector<uint32_t> out;
    const size_t count = b.at(12) | b.at(13) << 8;
    const size_t width = progressive ? 4 : 2;
    for (size_t e = 0; e < count; ++e) {
      uint32_t v = 0;
      for (size_t k = 0; k < width; ++k) v |= static_cast<uint32_t>(b.at(16 + e * width + k)) << (8 * k);
      out.push_back(v);
    }
    return out;
  }

  std::vector<std::vector<unsigned char>> offered;
  std::vector<std::vector<unsigned char>> sent;
  std::vector<unsigned> delivered;
  int refuse = 0;
};

using Bytes = std::vector<unsigned char>;

TEST(ManagedRecoveryFilterTest, RequestPacketLayout) {
  struct Case {
    const char* name;
    bool progressive;
    std::vector<unsigned> sequences;
    Bytes packet;
  };
  const Case kCases[] = {
      {"live", false, {5, 7}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0x05, 0x00, 0x07, 0x00}},
      {"progressive, last good 0",
       true,
       {0x01020304},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    request_sink sink;
    managed_recovery_filter filter(&sink, 100000, 1000, 20, false, c.progressive);
    for (unsigned s : c.sequences) EXPECT_TRUE(filter.add_recovery_request(s));
    filter.request_retransmissions(0, ms(0));
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0], c.packet);
    uint64_t requested = 0;
    filter.get_request_stats(requested);
    EXPECT_EQ(requested, c.sequences.size());
  }
}

// Requests repeat at the interval while pending (a short latency asks twice
// at once first); withdrawn ones stop, and a number added twice is asked for
// once.
TEST(ManagedRecoveryFilterTest, RequestsRepeatUntilWithdrawn) {
  struct Step {
    int64_t at_ms;
    int remove;  // withdrawn before the pass, -1 none
    std::vector<uint32_t> sent;
  };
  struct Case {
    const char* name;
    unsigned latency;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"latency below 8 intervals",
       100,
       {{0, -1, {5, 7}},
        {1, -1, {5, 7}},
        {2, -1, {}},
        {20, -1, {}},
        {21, -1, {5, 7}},
        {41, 5, {7}},
        {61, 7, {}},
        {200, -1, {}}}},
      {"long latency", 1000, {{0, -1, {5, 7}}, {1, -1, {}}, {19, -1, {}}, {20, -1, {5, 7}}, {40, 7, {5}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    request_sink sink;
    managed_recovery_filter filter(&sink, c.latency, 1000, 20, false, false);
    EXPECT_TRUE(filter.add_recovery_request(5));
    EXPECT_TRUE(filter.add_recovery_request(7));
    EXPECT_TRUE(filter.add_recovery_request(5));
    EXPECT_EQ(filter.pending_requests(), 2u);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at_ms);
      if (s.remove >= 0) {
        EXPECT_TRUE(filter.remove_recovery_request(static_cast<unsigned>(s.remove)));
        EXPECT_FALSE(filter.remove_recovery_request(static_cast<unsigned>(s.remove)));
      }
      const size_t before = sink.sent.size();
      filter.request_retransmissions(0, ms(s.at_ms));
      // A second call within the same millisecond is no pass.
      filter.request_retransmissions(0, ms(s.at_ms) + 89);
      if (s.sent.empty()) {
        EXPECT_EQ(sink.sent.size(), before);
      } else {
        ASSERT_EQ(sink.sent.size(), before + 1);
        EXPECT_EQ(sink.entries(before), s.sent);
      }
    }
  }
}

// The credit bounds what a pass asks for: it refills by one per pass, so a
// filter that has run dry asks for about one number per millisecond instead
// of everything pending.
TEST(ManagedRecoveryFilterTest, CreditExhaustionStopsTheWalk) {
  request_sink sink;
  // max credit ((1000 + 1000) x 2 + 500) / 1000 = 4, starting at 2.
  managed_recovery_filter filter(&sink, 1000, 2, 20, false, false);
  ASSERT_EQ(filter.max_credit(), 4);
  ASSERT_EQ(filter.credit(), 2);
  for (unsigned s = 1; s <= 5; ++s) filter.add_recovery_request(s);
  const std::vector<std::vector<uint32_t>> kExpect = {{1, 2, 3}, {4}, {5}, {}, {}};
  for (size_t pass = 0; pass < kExpect.size(); ++pass) {
    SCOPED_TRACE(pass);
    const size_t before = sink.sent.size();
    filter.request_retransmissions(0, ms(static_cast<int64_t>(pass)));
    if (kExpect[pass].empty()) {
      EXPECT_EQ(sink.sent.size(), before);
    } else {
      ASSERT_EQ(sink.sent.size(), before + 1);
      EXPECT_EQ(sink.entries(before), kExpect[pass]);
    }
  }
  // Many pending numbers over many passes: never more than the starting
  // credit plus one per pass.
  for (unsigned s = 100; s < 400; ++s) filter.add_recovery_request(s);
  uint64_t before = 0;
  filter.get_request_stats(before);
  for (int64_t pass = 10; pass < 110; ++pass) filter.request_retransmissions(0, ms(pass));
  uint64_t after = 0;
  filter.get_request_stats(after);
  EXPECT_LE(after - before, 4u + 100u);
  EXPECT_GE(after - before, 100u);
}

// A refused packet is kept, offered first on the next call (even within the
// same millisecond) and counted once; reset drops it with the list.
TEST(ManagedRecoveryFilterTest, RefusedPacketIsResentFirst) {
  request_sink sink;
  managed_recovery_filter filter(&sink, 1000, 1000, 20, false, false);
  filter.add_recovery_request(9);
  sink.refuse = 2;
  filter.request_retransmissions(0, ms(0));
  filter.request_retransmissions(0, ms(0) + 10);
  EXPECT_TRUE(sink.sent.empty());
  filter.request_retransmissions(0, ms(0) + 20);
  ASSERT_EQ(sink.offered.size(), 3u);
  EXPECT_EQ(sink.offered[0], sink.offered[2]);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.entries(0), (std::vector<uint32_t>{9}));
  uint64_t requested = 0;
  filter.get_request_stats(requested);
  EXPECT_EQ(requested, 1u);

  sink.refuse = 1;
  filter.request_retransmissions(0, ms(20));  // 9 due again: refused and kept
  EXPECT_EQ(sink.offered.size(), 4u);
  filter.reset();
  EXPECT_EQ(filter.pending_requests(), 0u);
  filter.request_retransmissions(0, ms(40));
  EXPECT_EQ(sink.offered.size(), 4u);
  filter.reset_request_stats();
  filter.get_request_stats(requested);
  EXPECT_EQ(requested, 0u);
}

TEST(ManagedRecoveryFilterTest, FullPacketsSplit) {
  struct Case {
    bool progressive;
    unsigned latency;
    std::vector<size_t> sizes;  // entries per sent packet
  };
  const Case kCases[] = {{false, 1000, {670, 30}}, {true, 300000, {335, 335, 30}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.progressive);
    request_sink sink;
    managed_recovery_filter filter(&sink, c.latency, 1000, 20, false, c.progressive);
    for (unsigned s = 0; s < 700; ++s) filter.add_recovery_request(s);
    filter.request_retransmissions(0, ms(0));
    ASSERT_EQ(sink.sent.size(), c.sizes.size());
    uint32_t next = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::vector<uint32_t> e = sink.entries(i, c.progressive);
      ASSERT_EQ(e.size(), c.sizes[i]);
      for (uint32_t v : e) EXPECT_EQ(v, next++);
      EXPECT_EQ(sink.sent[i].size(), 16 + e.size() * (c.progressive ? 4 : 2) + (c.progressive ? 4 : 0));
    }
  }
}

TEST(ManagedRecoveryFilterTest, IntervalHasAFloor) {
  struct Case {
    unsigned set, interval;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{50, 50}}) {
    managed_recovery_filter filter(nullptr, 100, 1000, 20, false, false);
    filter.set_retransmission_interval(c.set);
    EXPECT_EQ(filter.interval(), c.interval) << c.set;
  }
}

// With managed set the chain delivers from its reorder stage, forwards
// requests to the managed filter, sends them from its ticks and reports
// their count as the ARQ record's requested.
TEST(ManagedRecoveryFilterTest, ManagedChain) {
  request_sink sink;
  sim_clock clock;
  qos_filter chain(&sink, &clock);
  EXPECT_FALSE(chain.add_recovery_request(2));
  chain.configure(&sink, 1000, false, false, false, 0, 0, 100, 20, false, true, nullptr, false, false, false, false,
                  100);
  ASSERT_NE(chain.managed(), nullptr);
  EXPECT_EQ(chain.recovery(), nullptr);
  auto live = [](uint32_t s) { return pelk_test::make_sim_packet(pelk_test::sim_packet_format{}, s, s, s * 90, false); };
  chain.put(live(1), 90, clock.now(), 0);
  chain.put(live(3), 270, clock.now(), 0);
  EXPECT_TRUE(chain.add_recovery_request(2));
  clock.advance_ms(2);
  chain.put(buffer_ptr(), 270, clock.now(), 0);  // tick: the pass asks for 2
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.entries(0), (std::vector<uint32_t>{2}));
  chain.put(live(2), 180, clock.now(), 0);
  EXPECT_EQ(sink.delivered, (std::vector<unsigned>{1, 2, 3}));
  EXPECT_TRUE(chain.remove_recovery_request(2));
  EXPECT_FALSE(chain.remove_recovery_request(2));

  chain.set_retransmission_interval(0, 0);
  EXPECT_EQ(chain.managed()->interval(), 2u);
  network_recv_stats network;
  arq_recv_stats arq;
  fec_recv_stats fec;
  chain.get_stats(network, arq, fec);
  EXPECT_EQ(arq.requested, 1u);
  chain.reset_stats();
  arq = arq_recv_stats{};
  chain.get_stats(network, arq, fec);
  EXPECT_EQ(arq.requested, 0u);

  // reset withdraws what is pending: later ticks ask for nothing.
  EXPECT_TRUE(chain.add_recovery_request(40));
  chain.reset();
  for (int i = 0; i < 50; ++i) {
    clock.advance_ms(1);
    chain.put(buffer_ptr(), 270, clock.now(), 0);
  }
  EXPECT_EQ(sink.sent.size(), 1u);
}

// The bonded source adds, withdraws and resets from its own thread while
// the link's worker runs passes (some refused, so a packet is kept): every
// sent packet stays well formed.
TEST(ManagedRecoveryFilterTest, OwnerThreadMeetsThePass) {
  request_sink sink;
  managed_recovery_filter filter(&sink, 100, 100000, 2, false, false);
  std::thread owner([&filter] {
    for (unsigned i = 0; i < 3000; ++i) {
      filter.add_recovery_request(i % 500);
      if (i % 3 == 0) filter.remove_recovery_request((i + 250) % 500);
      if (i % 997 == 0) filter.reset();
    }
  });
  for (int64_t pass = 0; pass < 3000; ++pass) {
    if (pass % 7 == 0) sink.refuse = 1;
    filter.request_retransmissions(0, ms(pass));
  }
  owner.join();
  for (const Bytes& b : sink.sent) {
    ASSERT_GE(b.size(), 16u);
    EXPECT_EQ(b.size(), 16u + 2u * (b[12] | b[13] << 8));
  }
}

}  // namespace

namespace {

// Requests that are never withdrawn do not starve later ones: the walk goes
// on where the previous pass ran out of credit, so a fresh request is sent
// soon, and a request older than the latency plus 500 ms is given up.
TEST(ManagedRecoveryFilterTest, StaleRequestsNeitherStarveNewOnesNorLiveForever) {
  request_sink sink;
  managed_recovery_filter filter(&sink, 1000, 1000, 20, false, false);
  for (unsigned s = 1000; s < 1300; ++s) filter.add_recovery_request(s);
  auto sent_count = [&sink](uint32_t s) {
    size_t n = 0;
    for (size_t i = 0; i < sink.sent.size(); ++i) {
      for (uint32_t e : sink.entries(i)) n += e == s ? 1 : 0;
    }
    return n;
  };
  int64_t t = 0;
  for (; t < 500; ++t) filter.request_retransmissions(0, ms(t));
  ASSERT_LT(filter.credit(), 2);  // 300 numbers every 20 ms: the credit ran dry
  filter.add_recovery_request(5);
  // One credit a millisecond serves the 301 numbers in turn.
  for (; t < 900; ++t) filter.request_retransmissions(0, ms(t));
  EXPECT_GE(sent_count(5), 1u) << "a fresh request was starved";
  EXPECT_EQ(filter.pending_requests(), 301u);
  // 1000 + 500 ms after their first pass the old ones are given up; the
  // fresh one only 500 ms later.
  for (; t < 1502; ++t) filter.request_retransmissions(0, ms(t));
  EXPECT_EQ(filter.pending_requests(), 1u);
  const size_t sent_before = sink.sent.size();
  for (; t < 2100; ++t) filter.request_retransmissions(0, ms(t));
  EXPECT_EQ(filter.pending_requests(), 0u);
  for (size_t i = sent_before; i < sink.sent.size(); ++i) {
    for (uint32_t e : sink.entries(i)) EXPECT_EQ(e, 5u);
  }
}

// The handler may call back into the filter from send_recovery_request
// (the bonded source settles and adds requests there): the pass hands its
// packets over after releasing its lock. A watchdog turns a deadlock into a
// failure.
class reentrant_sink : public request_sink {
 public:
  bool send_recovery_request(buffer_ptr const& request) override {
    if (filter != nullptr) {
      filter->remove_recovery_request(7);
      filter->add_recovery_request(8);
      (void)filter->pending_requests();
    }
    return request_sink::send_recovery_request(request);
  }
  managed_recovery_filter* filter = nullptr;
};

TEST(ManagedRecoveryFilterTest, HandlerMayCallBackIntoTheFilter) {
  reentrant_sink sink;
  managed_recovery_filter filter(&sink, 1000, 1000, 20, false, false);
  sink.filter = &filter;
  std::atomic<bool> done{false};
  std::thread watchdog([&done] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
      std::fprintf(stderr, "HandlerMayCallBackIntoTheFilter: the pass deadlocked\n");
      std::abort();
    }
  });
  filter.add_recovery_request(7);
  filter.request_retransmissions(0, ms(0));
  sink.refuse = 1;
  filter.request_retransmissions(0, ms(25));  // 8 due: refused and kept
  filter.request_retransmissions(0, ms(26));  // the kept packet, resent
  done = true;
  watchdog.join();
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.entries(0), (std::vector<uint32_t>{7}));
  EXPECT_EQ(sink.entries(1), (std::vector<uint32_t>{8}));
  EXPECT_EQ(filter.pending_requests(), 1u);
}

}  // namespace
