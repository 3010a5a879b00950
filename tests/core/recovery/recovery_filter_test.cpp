#include "core/recovery/recovery_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/common/payload_types.h"
#include "core/recovery/mmt_recovery_filter.h"
#include "core/recovery/pelk_recovery_filter.h"
#include "tests/core/recovery/recovery_filter_fixture.h"
#include "tests/support/loss_sim.h"

namespace {

using namespace recovery_filter_testing;

// A live queue holds at most 32768 slots (half the 16-bit numbers) and a
// gap waits at most as long as half the queue fills at the full rate; a
// download keeps its queue and latency.
TEST_F(RecoveryFilterTest, SizesCreditAndThresholds) {
  struct Case {
    unsigned latency, rate;
    bool progressive;
    int queue, max_credit, credit, late;
    unsigned max_delay;
  };
  const Case kCases[] = {
      {1000, 1000, false, 2048, 2000, 500, 400, 1000},
      {300, 1000, false, 2048, 1300, 325, 200, 300},
      {100, 1000, false, 2048, 1100, 275, 100, 100},
      {3000, 1000, true, 8192, 30, 7, 1200, 3000},
      {4000, 10000, false, 32768, 50000, 12500, 1600, 1638},  // 16383 packets
      {1000, 32768, false, 32768, 65536, 16384, 400, 499},
      {4000, 10000, true, 131072, 40, 10, 1600, 4000},
      // What one pull reply could ask for: a download's window stops at
      // 2^17 slots (it was 2^23: 128 MB of handles).
      {16000, 32768, true, 1 << 17, 160, 40, 6400, 16000},
      {1987969035u, 32768, true, 1 << 17, 19879690, 4969922, 795187614, 1987969035u},
      {1987969035u, 32768, false, 32768, 2147483647, 536870911, 795187614, 499},
  };
  for (const auto& c : kCases) {
    filter_options o;
    o.latency = c.latency;
    o.rate = c.rate;
    o.progressive = c.progressive;
    auto f = make_filter(&handler, o);
    EXPECT_EQ(f->queue_size(), c.queue) << c.latency;
    EXPECT_EQ(f->max_credit(), c.max_credit) << c.latency;
    EXPECT_EQ(f->credit(), c.credit) << c.latency;
    EXPECT_EQ(f->late_threshold(), c.late) << c.latency;
    EXPECT_EQ(f->get_max_recovery_delay(), c.max_delay) << c.latency;
  }
  EXPECT_EQ(recovery_filter::g_sources.load(), 0);
}

// The request packets as they go on the wire, after the packet header.
TEST_F(RecoveryFilterTest, GoldenRequestBytes) {
  {  // native live: 5 and 7 missing
    auto f = make_filter(&handler, {});
    for (uint32_t s : {4u, 6u, 8u}) f->put(live(s), 0, kNow);
    f->request_retransmissions(8 * 90, kNow);
    ASSERT_EQ(handler.sent.size(), 1u);
    EXPECT_EQ(handler.sent[0].payload_size(), 20u);
    EXPECT_EQ(bytes_of(handler.sent[0], 12),
              (std::vector<unsigned char>{0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x07, 0x00}));
  }
  handler.sent.clear();
  {  // native progressive: 0x01020304 missing, last good 0x01020303
    filter_options o;
    o.latency = 3000;
    o.progressive = true;
    auto f = make_filter(&handler, o);
    f->set_expected_put(0x01020303);
    sim_packet_format progressive;
    progressive.kind = sim_kind::progressive;
    for (uint32_t s : {0x01020303u, 0x01020305u}) f->put(make_sim_packet(progressive, s, s, 0, false), 0, kNow);
    f->request_retransmissions(0, kNow);
    ASSERT_EQ(handler.sent.size(), 1u);
    EXPECT_EQ(handler.sent[0].payload_size(), 24u);
    EXPECT_EQ(bytes_of(handler.sent[0], 12), (std::vector<unsigned char>{0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02,
                                                                         0x01, 0x03, 0x03, 0x02, 0x01}));
  }
  handler.sent.clear();
  {  // MMT: 1000 missing
    mmt_recovery_filter f(&handler, 1000, 1000, 10, 0, false, false, false, false, 0, false, nullptr, false, false);
    sim_packet_format mmtp;
    mmtp.kind = sim_kind::mmtp;
    for (uint32_t s : {999u, 1001u}) f.put(make_sim_packet(mmtp, s, s, s * 90, false), 0, kNow);
    f.request_retransmissions(1001 * 90, kNow);
    ASSERT_EQ(handler.sent.size(), 1u);
    EXPECT_EQ(handler.sent[0].payload_size(), 36u);
    EXPECT_EQ(bytes_of(handler.sent[0], 14),
              (std::vector<unsigned char>{'P', 'k', 0x00, 0x04, 0x00, 0x00, 0x03, 0xE7,  // extension: last good
                                          0x00, 0x00,                                    // signalling payload header
                                          0x02, 0x07, 0x00,                              // message 0x0207, version 0
                                          0x00, 0x06, 0x3F, 0x00, 0x00, 0x03, 0xE8, 0x01, 0x80}));
    arq_recv_stats arq;
    fec_recv_stats fec;
    f.get_stats(arq, fec);
    EXPECT_EQ(arq.requested, 1u);
  }
}

TEST_F(RecoveryFilterTest, ReleasedPacketsBecomePlainData) {
  struct Case {
    bool new_headers, progressive;
    unsigned char type;
  };
  const Case kCases[] = {{false, false, 86}, {true, false, 112}, {false, true, 97}};
  for (const auto& c : kCases) {
    filter_options o;
    o.new_headers = c.new_headers;
    o.progressive = c.progressive;
    auto f = make_filter(&handler, o);
    buffer_ptr p = live(0, 90, true);  // a retransmission, type 88
    p.data()[1] |= 0x80;              // with FEC block bit 8 (bit 24 of a progressive number)
    if (c.progressive) f->set_expected_put(0x1000000);
    f->put(p, 0, kNow);
    int nulls = 0;
    buffer_ptr out = f->get(0, kNow, nulls);
    ASSERT_TRUE(out);
    EXPECT_EQ(out.data()[1], 0x80 | c.type) << int(c.type);
    EXPECT_TRUE(out.first());
    EXPECT_TRUE(out.discontinuity());
  }
}

TEST_F(RecoveryFilterTest, LiveOverflowRestartsAtTheArrivingPacket) {
  struct Case {
    uint32_t ahead;
    bool overflow;
  };
  for (const Case c : {Case{1024, true}, Case{1023, false}}) {
    auto f = make_filter(&handler, {});  // 2048 slots
    f->put(live(0), 0, kNow);
    f->put(live(c.ahead), 0, kNow);
    arq_recv_stats arq;
    fec_recv_stats fec;
    f->get_stats(arq, fec);
    EXPECT_EQ(arq.dropped, c.overflow ? 1024u : 0u);
    EXPECT_EQ(arq.not_recovered, c.overflow ? 1024u : 0u);
    EXPECT_EQ(f->expected(), c.overflow ? c.ahead : 0u);
    EXPECT_EQ(f->pending_requests(), c.overflow ? 0u : c.ahead - 1);
  }
}

// A gap waits while the recovery delay grows by the interval up to the
// maximum, and is given up only then; the packet after it is marked.
TEST_F(RecoveryFilterTest, GapGivenUpAtTheMaximumDelay) {
  auto f = make_filter(&handler, {});  // latency 1000, interval 10, delay starts at 20
  f->put(live(100), 0, kNow);
  f->put(live(102), 0, kNow);
  int nulls = 0;
  buffer_ptr first = f->get(102 * 90, kNow, nulls);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.first());
  int released_at = -1;
  for (int ms = 0; ms <= 1100 && released_at < 0; ++ms) {
    buffer_ptr p = f->get(102 * 90 + ms * 90, kNow + ms * kMs, nulls);
    if (p) {
      released_at = ms;
      EXPECT_EQ(pelk_test::sim_packet_index(p), 102u);
      EXPECT_TRUE(p.discontinuity());
      EXPECT_FALSE(p.first());
    }
  }
  EXPECT_EQ(released_at, 1000);
  EXPECT_EQ(f->get_current_recovery_delay(), 1000u);
  arq_recv_stats arq;
  fec_recv_stats fec;
  f->get_stats(arq, fec);
  EXPECT_EQ(arq.not_recovered, 1u);
  EXPECT_EQ(f->pending_requests(), 0u);
  EXPECT_EQ(handler.removed, std::vector<unsigned>{101});
}

TEST_F(RecoveryFilterTest, NullStuffing) {
  filter_options o;
  o.nulls = true;
  // Packets every 10 ms (900 ticks); 101..110 lost.
  constexpr uint32_t kStep = 900;
  {  // Given up at once: four nulls.
    auto f = make_filter(&handler, o);
    f->set_current_recovery_delay(1000);
    f->put(live(100, kStep), 0, kNow);
    f->put(live(111, kStep), 0, kNow);
    int nulls = 0;
    ASSERT_TRUE(f->get(100 * kStep, kNow, nulls));
    buffer_ptr p = f->get(111 * kStep + 1000 * 90, kNow, nulls);
    ASSERT_TRUE(p);
    EXPECT_EQ(nulls, 4);
    EXPECT_TRUE(p.discontinuity());
  }
  // Announced one by one as each missing packet's time passes: ten in all;
  // also after a packet numbered 0xFFFFFFFF (an MMT stream's 32-bit numbers).
  for (const uint32_t first : {100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(first);
    o.mmt = first != 100;
    auto f = make_filter(&handler, o);
    f->set_current_recovery_delay(1000);
    f->put(packet_for(o, 100, first, 100 * kStep, false), 0, kNow);
    f->put(packet_for(o, 111, first + 11, 111 * kStep, false), 0, kNow);
    int nulls = 0;
    ASSERT_TRUE(f->get(100 * kStep, kNow, nulls));
    int total = 0;
    for (int call = 0; call < 5; ++call) {
      ASSERT_FALSE(f->get(111 * kStep + 1000 * 90 - 1, kNow, nulls));
      EXPECT_LE(nulls, 4);
      total += nulls;
    }
    EXPECT_EQ(total, 10);
    buffer_ptr p = f->get(111 * kStep + 1000 * 90, kNow, nulls);
    ASSERT_TRUE(p);
    EXPECT_EQ(nulls, 0);
    arq_recv_stats arq;
    fec_recv_stats fec;
    f->get_stats(arq, fec);
    EXPECT_EQ(arq.nulls_stuffed, 10u);
    EXPECT_EQ(arq.not_recovered, 10u);
  }
}

TEST_F(RecoveryFilterTest, LastGoodAndExpectedLast) {
  auto f = make_filter(&handler, {});
  EXPECT_EQ(f->get_last_good(), 0u);
  f->put(live(499), 0, kNow);
  for (uint32_t s = 501; s <= 509; ++s) f->put(live(s), 0, kNow);
  f->put(live(511), 0, kNow);
  EXPECT_EQ(f->get_last_good(), 499u);

  // The sender's last is 520: 512..520 requested, each removable.
  f->set_expected_last(520);
  EXPECT_EQ(f->pending_requests(), 11u);
  EXPECT_TRUE(f->remove_request(515));
  EXPECT_FALSE(f->remove_request(515));
  f->put(live(512), 0, kNow);  // arrives on its own: settles its request
  EXPECT_EQ(f->pending_requests(), 9u);
  f->request_retransmissions(520 * 90, kNow);
  ASSERT_EQ(handler.sent.size(), 1u);
  const std::vector<uint32_t> requested = pelk_test::parse_request(sim_kind::live, handler.sent[0]);
  EXPECT_EQ(requested, (std::vector<uint32_t>{500, 510, 513, 514, 516, 517, 518, 519, 520}));
}

TEST_F(RecoveryFilterTest, RequestPacing) {
  struct Case {
    unsigned latency;
    int sends_in_25ms;  // passes every ms
  };
  // Below 8 x interval the first request is repeated at the next pass.
  const Case kCases[] = {{50, 4}, {1000, 3}};
  for (const auto& c : kCases) {
    recording_handler h;
    filter_options o;
    o.latency = c.latency;
    auto f = make_filter(&h, o);
    f->put(live(0), 0, kNow);
    f->put(live(2), 0, kNow);
    for (int ms = 0; ms < 25; ++ms) f->request_retransmissions(2 * 90, kNow + ms * kMs);
    EXPECT_EQ(static_cast<int>(h.sent.size()), c.sends_in_25ms) << c.latency;
  }
  // no_requests: losses are detected but never asked for.
  recording_handler h;
  filter_options o;
  o.no_requests = true;
  auto f = make_filter(&h, o);
  f->put(live(0), 0, kNow);
  f->put(live(2), 0, kNow);
  for (int ms = 0; ms < 25; ++ms) f->request_retransmissions(2 * 90, kNow + ms * kMs);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(f->pending_requests(), 1u);
}

TEST_F(RecoveryFilterTest, LateRequestsDroppedInLiveStreamsOnly) {
  for (bool progressive : {false, true}) {
    recording_handler h;
    filter_options o;
    o.latency = 100;
    o.progressive = progressive;
    auto f = make_filter(&h, o);
    if (progressive) f->set_expected_put(0);
    sim_packet_format format;
    format.kind = progressive ? sim_kind::progressive : sim_kind::live;
    f->put(make_sim_packet(format, 0, 0, 0, false), 0, kNow);
    f->put(make_sim_packet(format, 2, 2, 180, false), 0, kNow);
    ASSERT_EQ(f->pending_requests(), 1u);
    // time left = 100 - age: -500 is kept, -501 dropped (live).
    f->request_retransmissions(180 + 600 * 90, kNow);
    EXPECT_EQ(f->pending_requests(), 1u);
    f->request_retransmissions(180 + 601 * 90, kNow + 10 * kMs);
    EXPECT_EQ(f->pending_requests(), progressive ? 1u : 0u);
  }
}

TEST_F(RecoveryFilterTest, RetransmissionIntervalAndFixedDelay) {
  struct Case {
    unsigned latency;
    bool fixed;
    unsigned iv, delay;
    unsigned interval, max_delay;
  };
  const Case kCases[] = {
      {1000, false, 3000, 0, 2000, 1000},   {6000, false, 3000, 0, 3000, 6000},
      {2000, true, 20, 300, 20, 1700},      {2000, true, 20, 5000, 20, 1000},
  };
  for (const auto& c : kCases) {
    filter_options o;
    o.latency = c.latency;
    o.fixed_delay = c.fixed;
    auto f = make_filter(&handler, o);
    f->set_retransmission_interval(c.iv, c.delay);
    EXPECT_EQ(f->interval(), c.interval) << c.latency << "/" << c.iv;
    EXPECT_EQ(f->get_max_recovery_delay(), c.max_delay) << c.latency << "/" << c.delay;
  }
}

// A packet built at credit 0 (one entry) is refused when sent, and the
// filter enters the out-of-credit state, which it leaves 5 s later.
TEST_F(RecoveryFilterTest, OutOfCredit) {
  filter_options o;
  o.latency = 100;
  o.rate = 10;  // max credit 11, starting at 2
  auto f = make_filter(&handler, o);
  f->put(live(0), 0, kNow);
  f->put(live(10), 0, kNow);  // 1..9 missing; credit 4
  f->request_retransmissions(900, kNow);
  // Refill to 5: five entries sent, the credit spent; the next entry's
  // packet is refused for want of credit and discarded.
  ASSERT_EQ(handler.sent.size(), 1u);
  EXPECT_EQ(pelk_test::parse_request(sim_kind::live, handler.sent[0]).size(), 5u);
  EXPECT_EQ(f->credit(), 0);
  EXPECT_TRUE(f->out_of_credit());
  EXPECT_EQ(recovery_filter::g_locked_sources.load(), 1);
  for (uint32_t s = 1; s <= 9; ++s) f->remove_request(s);
  f->request_retransmissions(900, kNow + 5000 * kMs);
  EXPECT_TRUE(f->out_of_credit());
  f->request_retransmissions(900, kNow + 5001 * kMs);
  EXPECT_FALSE(f->out_of_credit());
  EXPECT_EQ(recovery_filter::g_locked_sources.load(), 0);
  EXPECT_EQ(f->credit(), 2);  // a quarter of the maximum
  EXPECT_EQ(handler.sent.size(), 1u);
}

double load_60() { return 60.0; }
double load_50() { return 50.0; }

// With 32 filters in the process and the processor above 50 %, the 24th
// filter out of credit locks every live filter's requests for 15 s; the lock
// ends when the last filter leaves the out-of-credit state.
TEST_F(RecoveryFilterTest, GlobalCreditLock) {
  struct Case {
    recovery_filter::cpu_load_reader load;
    bool locks;
  };
  for (const Case c : {Case{&load_50, false}, Case{&load_60, true}}) {
    recovery_filter::reset_global_state();
    recovery_filter::g_cpu_load_reader = c.load;
    std::vector<std::unique_ptr<recovery_filter>> filters;
    for (int i = 0; i < 32; ++i) filters.push_back(make_filter(&handler, {}));
    for (int i = 0; i < 23; ++i) filters[static_cast<size_t>(i)]->on_out_of_credit(kNow);
    EXPECT_EQ(recovery_filter::g_last_credit_lock.load(), 0);
    filters[23]->on_out_of_credit(kNow + 1);
    EXPECT_EQ(recovery_filter::g_last_credit_lock.load(), c.locks ? kNow + 1 : 0);

    // Another filter's losses make no requests while the lock holds.
    recovery_filter& other = *filters[31];
    other.put(live(0), 0, kNow + 2);
    other.put(live(5), 0, kNow + 2);
    EXPECT_EQ(other.pending_requests(), c.locks ? 0u : 4u);
    // After 15 s it makes them again.
    other.put(live(10), 0, kNow + 1 + 1350000);
    EXPECT_EQ(other.pending_requests(), c.locks ? 4u : 8u);

    for (int i = 0; i < 24; ++i) filters[static_cast<size_t>(i)]->on_out_of_credit_done();
    EXPECT_EQ(recovery_filter::g_locked_sources.load(), 0);
    EXPECT_EQ(recovery_filter::g_last_credit_lock.load(), 0);
  }
}


// An interval of 0 (jitter x 2/3 + an RTT of 0 on a LAN) has a floor, so a
// gap still reaches the maximum delay and is given up there.
TEST_F(RecoveryFilterTest, ZeroIntervalStillEndsAGap) {
  auto f = make_filter(&handler, {});  // latency 1000
  f->set_retransmission_interval(0, 0);
  EXPECT_EQ(f->interval(), 2u);
  f->put(live(100), 0, kNow);
  f->put(live(102), 0, kNow);
  int nulls = 0;
  ASSERT_TRUE(f->get(102 * 90, kNow, nulls));
  int released_at = -1;
  for (int ms = 0; ms <= 3000 && released_at < 0; ++ms) {
    if (f->get(102 * 90 + ms * 90, kNow + ms * kMs, nulls)) released_at = ms;
  }
  EXPECT_GE(released_at, 1000);
  EXPECT_LE(released_at, 1010);
}

// One packet far ahead enters at most kMaxPendingRequests requests, live or
// progressive. A download gives no number up: the rest of its gap is asked
// for by the packets that follow, once requests are settled, and packets
// that arrived meanwhile are not asked for.
TEST_F(RecoveryFilterTest, PendingRequestsAreCapped) {
  constexpr int kCap = recovery_filter::kMaxPendingRequests;
  struct Case {
    const char* name;
    bool progressive;
    uint32_t ahead;       // the far packet's number (0 came first)
    size_t pending;       // after it
    size_t after_settle;  // after 100 requested ones arrived and one more packet
  };
  const Case kCases[] = {
      {"live, within the cap", false, 1000, 999, 899},
      {"progressive, within the cap", true, 1000, 999, 899},
      {"progressive, far ahead", true, 60000, kCap, kCap},
      {"progressive, just over", true, kCap + 2, kCap, kCap - 99},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    recording_handler h;
    filter_options o;
    o.progressive = c.progressive;
    o.latency = c.progressive ? 16000 : 1000;
    o.rate = c.progressive ? 32768 : 10000;
    auto f = make_filter(&h, o);
    sim_packet_format format;
    format.kind = c.progressive ? sim_kind::progressive : sim_kind::live;
    auto packet = [&](uint32_t s, bool again) { return make_sim_packet(format, s, s, s, again); };
    if (c.progressive) f->set_expected_put(0);
    f->put(packet(0, false), 0, kNow);
    f->put(packet(c.ahead, false), 0, kNow);
    EXPECT_EQ(f->pending_requests(), c.pending);
    for (uint32_t s = 1; s <= 100; ++s) f->put(packet(s, true), 0, kNow);
    f->put(packet(c.ahead + 1, false), 0, kNow);
    EXPECT_EQ(f->pending_requests(), c.after_settle);
  }
  // The numbers left out of a cut gap are asked for once there is room,
  // and packets already queued are skipped.
  recording_handler h;
  filter_options o;
  o.progressive = true;
  o.latency = 16000;
  o.rate = 32768;
  auto f = make_filter(&h, o);
  sim_packet_format format;
  format.kind = sim_kind::progressive;
  auto packet = [&](uint32_t s, bool again) { return make_sim_packet(format, s, s, s, again); };
  f->set_expected_put(0);
  f->put(packet(0, false), 0, kNow);
  f->put(packet(kCap + 50, false), 0, kNow);  // 1 .. kCap asked for; kCap + 1 .. kCap + 49 wait
  EXPECT_EQ(f->pending_requests(), static_cast<size_t>(kCap));
  f->put(packet(kCap + 10, false), 0, kNow);  // arrives in the part not yet asked for
  for (uint32_t s = 1; s <= 60; ++s) f->put(packet(s, true), 0, kNow);
  f->put(packet(kCap + 51, false), 0, kNow);  // room for 60: kCap + 1 .. + 49 less one
  EXPECT_EQ(f->pending_requests(), static_cast<size_t>(kCap - 60 + 48));
  for (uint32_t s = 61; s <= kCap; ++s) f->put(packet(s, true), 0, kNow);
  EXPECT_EQ(f->pending_requests(), 48u);
  for (uint32_t s = kCap + 1; s < kCap + 50; ++s) {
    if (s != kCap + 10) f->put(packet(s, true), 0, kNow);
  }
  EXPECT_EQ(f->pending_requests(), 0u);
  EXPECT_EQ(arq_of(*f).recovered, static_cast<uint64_t>(kCap + 48));
}

// After a reset announced by the server (a new first sequence number), a
// retransmission of the old numbering that was still on its way is dropped:
// it neither takes a place in the new stream nor restarts it.
TEST_F(RecoveryFilterTest, RetransmissionOfTheOldNumberingAfterAResetIsDropped) {
  struct Case {
    const char* name;
    uint32_t next;  // the new numbering's first sequence number
  };
  // 1005 is 505 ahead of 500 (within the queue), and 6541 ahead of 60000
  // (beyond half the queue: the live-overflow test).
  for (const Case c : {Case{"inside the queue", 500}, Case{"beyond half the queue", 60000}}) {
    SCOPED_TRACE(c.name);
    recording_handler h;
    auto f = make_filter(&h, {});  // 2048 slots
    auto old_packet = [](uint32_t s, bool again) {
      return make_sim_packet(sim_packet_format{}, 1000000 + s, s, s * 90, again);
    };
    int nulls = 0;
    for (uint32_t s = 1000; s <= 1010; ++s) {
      if (s != 1005) f->put(old_packet(s, false), 0, kNow);
    }
    f->request_retransmissions(1010 * 90, kNow);
    ASSERT_EQ(h.sent.size(), 1u);
    while (f->get(1010 * 90, kNow, nulls)) {
    }
    f->reset();
    f->set_expected_put(c.next);
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < 1200; ++i) {
      const uint32_t s = (c.next + i) & 0xFFFF;
      f->put(make_sim_packet(sim_packet_format{}, i, s, (1010 + i) * 90, false), 0, kNow + i * kMs);
      if (i == 3) f->put(old_packet(1005, true), 0, kNow + i * kMs);
      while (buffer_ptr p = f->get((1010 + i) * 90, kNow + i * kMs, nulls)) out.push_back(pelk_test::sim_packet_index(p));
    }
    ASSERT_EQ(out.size(), 1200u);
    for (uint32_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i);
    EXPECT_EQ(arq_of(*f).late_duplicates, 1u);
  }
}

// A live packet half the queue or more behind expected restarts the stream
// when it is newer in time than the newest packet (the numbers jumped
// back), and is a late duplicate when it is an old copy (a slower path).
TEST_F(RecoveryFilterTest, FarBehindRestartsOnlyWhenNewerInTime) {
  struct Case {
    const char* name;
    uint32_t ts;
    bool restart;
  };
  constexpr uint32_t kStep = 9;  // 10,000 packets/s
  for (const Case c : {Case{"old copy", 1000 * kStep, false}, Case{"new numbering", 3011 * kStep, true}}) {
    SCOPED_TRACE(c.name);
    auto f = make_filter(&handler, {});  // 2048 slots: half is 1024
    for (uint32_t s = 3000; s <= 3010; ++s) f->put(live(s, kStep), 0, kNow);
    int nulls = 0;
    while (f->get(3010 * kStep, kNow, nulls)) {
    }
    f->put(make_sim_packet(sim_packet_format{}, 1000, 1000, c.ts, false), 0, kNow);
    EXPECT_EQ(f->restarts(), c.restart ? 1u : 0u);
    EXPECT_EQ(arq_of(*f).late_duplicates, c.restart ? 0u : 1u);
    buffer_ptr p = f->get(3011 * kStep, kNow, nulls);
    EXPECT_EQ(static_cast<bool>(p), c.restart);
    if (p) {
      EXPECT_EQ(pelk_test::sim_packet_index(p), 1000u);
      EXPECT_TRUE(p.discontinuity());
    }
  }
}

// A gap of 2^30 numbers (32-bit MMTP numbers, after the stream's start was
// moved) is given up in a few steps: the work follows the pending requests.
TEST_F(RecoveryFilterTest, HugeGapGivenUpInFewSteps) {
  mmt_recovery_filter f(&handler, 100, 1000, 10, 0, false, false, false, false, 0, false, nullptr, false, false);
  sim_packet_format mmtp;
  mmtp.kind = sim_kind::mmtp;
  int nulls = 0;
  f.put(make_sim_packet(mmtp, 1000, 1000, 0, false), 0, kNow);
  ASSERT_TRUE(f.get(0, kNow, nulls));
  f.put(make_sim_packet(mmtp, 1005, 1005, 90, false), 0, kNow);
  constexpr uint32_t kGap = 1u << 30;
  f.set_expected_put(1005 - kGap);
  buffer_ptr p;
  for (int call = 0; call < 20 && !p; ++call) p = f.get(90 + 10000 * 90, kNow + call * kMs, nulls);
  ASSERT_TRUE(p);
  EXPECT_EQ(pelk_test::sim_packet_index(p), 1005u);
  EXPECT_TRUE(p.discontinuity());
  EXPECT_EQ(arq_of(f).not_recovered, kGap);
  EXPECT_EQ(f.expected(), 1006u);
}


// A request the filter withdraws because FEC can rebuild its packet may
// already have been answered: the retransmission still fills the gap (and
// counts as recovered), it is not dropped as belonging to another numbering.
TEST_F(RecoveryFilterTest, RetransmissionAfterItsRequestWentToFecStillFillsTheGap) {
  recording_handler h;
  auto f = std::make_unique<pelk_recovery_filter>(&h, 1000, 1000, 10, 'T', false, false, false, false, 100, false,
                                                  nullptr, false, false);
  auto packet = [](uint32_t s, bool again) {
    buffer_ptr p = make_sim_packet(sim_packet_format{}, s, s, s * 90, again);
    pelk_test::set_native_fec_block(p, 0);
    return p;
  };
  std::vector<buffer_ptr> block;
  for (uint32_t s = 100; s < 104; ++s) block.push_back(packet(s, false));
  const std::vector<buffer_ptr> fec = pelk_test::make_native_fec_packets('T', 0, block, 1);
  for (uint32_t s = 100; s < 104; ++s) {
    if (s == 101) continue;
    f->put_in_fec(block[s - 100], 0);
    f->put(block[s - 100], 0, kNow);
  }
  ASSERT_EQ(f->pending_requests(), 1u);
  // The request leaves once the wait for FEC is over...
  for (int ms = 0; ms <= 60 && h.sent.empty(); ++ms) f->request_retransmissions(103 * 90 + ms * 90, kNow + ms * kMs);
  ASSERT_EQ(h.sent.size(), 1u);
  // ...then the FEC packet makes the block whole and the request is withdrawn.
  f->put(fec[0], 0, kNow + 61 * kMs);
  buffer_ptr next = packet(104, false);
  pelk_test::set_native_fec_block(next, 1);
  f->put_in_fec(next, 0);
  f->put(next, 0, kNow + 61 * kMs);
  for (int ms = 61; ms <= 200 && f->pending_requests() > 0; ++ms) {
    f->request_retransmissions(103 * 90 + ms * 90, kNow + ms * kMs);
  }
  ASSERT_EQ(f->pending_requests(), 0u);
  f->put(packet(101, true), 0, kNow + 201 * kMs);
  EXPECT_EQ(arq_of(*f).recovered, 1u);
  EXPECT_EQ(arq_of(*f).late_duplicates, 0u);
  std::vector<uint64_t> out;
  int nulls = 0;
  while (buffer_ptr p = f->get(103 * 90 + 201 * 90, kNow + 201 * kMs, nulls)) {
    out.push_back(pelk_test::sim_packet_index(p));
    EXPECT_FALSE(PAYLOAD_TYPES::is_recovered(p.data()));
  }
  EXPECT_EQ(out, (std::vector<uint64_t>{100, 101, 102, 103, 104}));
}

// The packets an outage cost are counted from the packet rate and the time
// the outage took; a timestamp that jumps ahead while packets keep arriving
// (the sender's clock moved) is no outage: a packet lost there is an
// ordinary gap, requested and recovered.
TEST_F(RecoveryFilterTest, TimestampJumpWithoutAnOutageIsAnOrdinaryGap) {
  auto f = make_filter(&handler, {});  // 1000 packets/s
  int nulls = 0;
  std::vector<uint64_t> out;
  constexpr uint32_t kJump = 40 * 90000;  // 40 s
  auto ts_of = [](uint32_t s) { return s * 90 + (s > 1000 ? kJump : 0); };
  for (uint32_t s = 0; s <= 1010; ++s) {
    const int64_t now = kNow + s * kMs;
    if (s != 1001) f->put(make_sim_packet(sim_packet_format{}, s, s, ts_of(s), false), 0, now);
    if (s == 1005) f->put(make_sim_packet(sim_packet_format{}, 1001, 1001, ts_of(1001), true), 0, now);
    while (buffer_ptr p = f->get(ts_of(s), now, nulls)) out.push_back(pelk_test::sim_packet_index(p));
  }
  EXPECT_EQ(f->restarts(), 0u);
  EXPECT_EQ(arq_of(*f).not_recovered, 0u);
  EXPECT_EQ(arq_of(*f).recovered, 1u);
  ASSERT_EQ(out.size(), 1011u);
  for (uint32_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i);
}

}  // namespace
