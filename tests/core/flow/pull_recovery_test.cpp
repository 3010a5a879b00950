// The pull client's recovery end to end against the test broadcaster on
// loopback, under seeded loss: with ARQ and FEC the transport stream that
// comes out is compared byte for byte with what the broadcaster sent and the
// statistics with its drop log; under heavy loss every given-up gap is
// counted and stuffed.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "tests/support/loopback_broadcaster.h"
#include "tests/support/pull_test_client.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using pelk_test::client_options;
using pelk_test::loopback_broadcaster;
using pelk_test::pull_client;

struct recovery_case {
  const char* name;
  double loss;
  double burst_enter;
  double burst_leave;
  unsigned char fec;
  bool encrypt;
  // First sends lost whatever the draw, so that every seed tests recovery.
  // Each closes an FEC block of 20: its FEC packets follow it at once, so
  // the client knows the block when it finds the gap and leaves the packet
  // to FEC instead of asking for it (unless the draw lost more of the block
  // than FEC can rebuild, which three blocks at once will not all do).
  std::vector<uint64_t> drop;
};

// The stream that comes out is the stream that went in, whole and in order,
// and the client's counts agree with the broadcaster's.
//
// The broadcaster names its last packet. On a loaded machine the client can
// fall so far behind that its socket overflows; the packets it drops then
// are the newest, often the stream's last ones: with no later packet to show
// the loss and no end named, the client would wait for them for ever.
TEST(pull_source_2, recovers_loss_with_arq_and_fec) {
  const recovery_case cases[] = {
      {"clean", 0.0, 0.0, 1.0, 0, false, {}},
      {"5% i.i.d. ARQ", 0.05, 0.0, 1.0, 0, true, {39, 99, 159}},
      {"5% i.i.d. FEC T", 0.05, 0.0, 1.0, 'T', false, {39, 99, 159}},
      {"5% bursts FEC U", 0.0, 0.0125, 0.25, 'U', true, {39, 99, 159}},
      {"5% bursts FEC T", 0.0, 0.0125, 0.25, 'T', false, {39, 99, 159}},
  };
  // Room for recovery on a loaded machine, where a request or its answer
  // can wait for long: a gap given up would end the stream short.
  const int latency_ms = 4000;
  const uint64_t seed = pelk_test::test_seed("pull_source_2 recovery");
  for (const recovery_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = loopback_broadcaster(7 * 1500, seed);
    config.first.loss = c.loss;
    config.first.burst_enter = c.burst_enter;
    config.first.burst_leave = c.burst_leave;
    config.first.drop = c.drop;
    config.latency_ms = latency_ms;
    config.first.delay_ms = 5;
    config.retransmission.delay_ms = 5;
    config.fec.delay_ms = 5;
    config.unimpaired_head = 5;
    config.unimpaired_tail = 50;
    config.announce_last_sequence = true;
    config.fec_type = c.fec;
    config.fec_overhead = 20;
    config.fec_block = 20;
    config.encrypt = c.encrypt;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    client_options o;
    o.latency_ms = latency_ms;
    o.fec.enabled = c.fec != 0;
    o.fec.mode2 = c.fec != 0;
    o.fec.fec_type = c.fec == 'U' ? 'U' : 'T';
    pull_client client(o);
    client.connect("127.0.0.1", server.port());
    ASSERT_TRUE(client.wait([&] { return client.ts.size() >= config.ts.size() || client.fatal; }, 30000))
        << client.ts.size() << " of " << config.ts.size() << ", " << client.nulls << " given up";
    network_recv_stats net;
    arq_recv_stats arq;
    fec_recv_stats fec;
    broadcaster_stats s;
    // Packets lost on the way besides the broadcaster's drop log: let
    // through, never received (a socket that overflowed on a loaded
    // machine). None on a quiet machine, where the counts agree exactly.
    auto lost_on_the_way = [&]() -> uint64_t {
      const uint64_t through = s.first_sent - s.first_dropped + s.retransmitted - s.retransmit_dropped +
                               s.fec_sent - s.fec_dropped + s.duplicates;
      return through > net.packets ? through - net.packets : 0;
    };
    // Every packet the broadcaster dropped comes back once, as a
    // retransmission or rebuilt by FEC. On a loaded machine an original may
    // also reach the client after its reorder stage gave up waiting for it,
    // and a copy asked for (or rebuilt) meanwhile may come first: that copy
    // counts too, so the copies counted lie between the packets dropped and
    // the numbers the client found missing (the numbers its reorder stage
    // skipped, and those lost on the way after the last packet it received,
    // which the end names). When it found no more missing than were
    // dropped, as on a quiet machine, they are exactly the packets dropped.
    auto copies_in_bounds = [&] {
      const uint64_t copies = arq.recovered + fec.fec_rebuilt;
      return copies >= s.first_dropped &&
             copies <= std::max<uint64_t>(net.gaps, s.first_dropped) + lost_on_the_way();
    };
    // Each retransmission the broadcaster let through arrived, but for those
    // lost on the way.
    auto retransmissions_counted = [&] {
      const uint64_t answered = s.retransmitted - s.retransmit_dropped;
      return arq.retransmitted <= answered && arq.retransmitted + lost_on_the_way() >= answered;
    };
    client.settle_stats([&] {
      client.recv_stats(&net, &arq, &fec);
      s = server.stats();
      return copies_in_bounds() && arq.requested == s.requested && retransmissions_counted();
    });
    std::lock_guard<std::mutex> lock(client.mutex_);
    EXPECT_FALSE(client.fatal);
    EXPECT_EQ(client.ts, config.ts) << "byte for byte";
    EXPECT_EQ(client.out_of_order, 0u);
    EXPECT_EQ(client.nulls, 0u);
    EXPECT_EQ(arq.not_recovered, 0u);
    EXPECT_TRUE(copies_in_bounds()) << "every dropped packet came back once: " << arq.recovered << " recovered + "
                                    << fec.fec_rebuilt << " rebuilt, " << s.first_dropped << " dropped, "
                                    << net.gaps << " found missing, " << lost_on_the_way() << " lost on the way";
    EXPECT_GE(net.gaps + lost_on_the_way(), s.first_dropped) << "every dropped packet was found missing";
    EXPECT_EQ(arq.requested, s.requested);
    EXPECT_TRUE(retransmissions_counted()) << arq.retransmitted << " retransmissions received, "
                                           << s.retransmitted - s.retransmit_dropped << " let through, "
                                           << lost_on_the_way() << " packets lost on the way";
    if (c.fec != 0) {
      EXPECT_GT(fec.fec_rebuilt, 0u);
    }
  }
}

// At 25 % loss with a short latency some gaps are given up: each is counted
// and stuffed with a null packet, and nothing comes twice or out of order.
TEST(pull_source_2, heavy_loss_stuffs_every_given_up_gap) {
  const uint64_t seed = pelk_test::test_seed("pull_source_2 heavy loss");
  broadcaster_config config = loopback_broadcaster(7 * 1000, seed);
  config.first.loss = 0.25;
  config.retransmission.loss = 0.5;
  config.first.delay_ms = 20;
  config.retransmission.delay_ms = 20;
  config.unimpaired_head = 5;
  config.unimpaired_tail = 50;
  config.latency_ms = 120;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  pull_client client(client_options{.latency_ms = 120});
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.stream_done; }, 30000));
  ASSERT_TRUE(client.wait([&] { return client.packets + client.nulls >= 1000 - 5; }, 30000));
  arq_recv_stats arq;
  client.settle_stats([&] {
    client.recv_stats(nullptr, &arq, nullptr);
    std::lock_guard<std::mutex> lock(client.mutex_);
    return client.nulls == arq.not_recovered && client.packets + arq.not_recovered == 1000u;
  });
  std::lock_guard<std::mutex> lock(client.mutex_);
  EXPECT_EQ(client.out_of_order, 0u);
  EXPECT_GT(arq.not_recovered, 0u);
  EXPECT_EQ(client.nulls, arq.not_recovered);
  EXPECT_EQ(client.packets + arq.not_recovered, 1000u);
}

}  // namespace
