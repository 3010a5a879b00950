// Downloads through the receive chain under the seeded loss simulation
// (tests/support/loss_sim): outages against a server that answers nothing
// or answers, with what leaves the chain and what is asked for checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "tests/support/loss_sim.h"
#include "tests/support/test_seed.h"

namespace {

using pelk_test::sim_config;
using pelk_test::sim_kind;
using pelk_test::sim_result;

// How many times the most asked-for number was asked for.
uint64_t most_asks(const sim_result& r) {
  std::map<uint32_t, uint64_t> asks;
  uint64_t most = 0;
  for (uint32_t s : r.requested_sequences) most = std::max(most, ++asks[s]);
  return most;
}

sim_config download(const char* name, uint32_t rate, int latency_ms, uint64_t packets) {
  sim_config c;
  c.name = name;
  c.format.kind = sim_kind::progressive;
  c.packets = packets;
  c.packet_rate = rate;
  c.latency_ms = latency_ms;
  c.format.payload = 100;
  c.set_expected_put = true;
  c.out_of_order_delivery = true;  // as a file transfer's source asks
  return c;
}

// For a server that answers nothing, whose last loss is at last_loss_ms:
// when the asking must have ended (the numbers asked for last, owed and
// asked at their gap's deadline, are asked for twice the latency more),
// with the simulation run 5 s past it.
int64_t drain_past_asking(sim_config& c, int64_t last_loss_ms) {
  const int64_t send_ms = static_cast<int64_t>(c.packets * 1000 / c.packet_rate);
  const int64_t asking_ends_ms = last_loss_ms + 3 * c.latency_ms + 500 + 2 * c.retransmission_interval_ms;
  c.drain_ms = static_cast<int>(std::max<int64_t>(asking_ends_ms - send_ms, 0) + 5000);
  return asking_ends_ms;
}

// What the link loses: an outage, a run of originals, and steady loss.
void lose(sim_config& c, int64_t outage_start_ms, int64_t outage_ms, uint64_t lose_first, uint64_t lose_count,
          double iid) {
  c.outage_start_ms = outage_start_ms;
  c.outage_ms = outage_ms;
  c.lose_first = lose_first;
  c.lose_count = lose_count;
  c.loss.iid = iid;
}

// A download from a server that answers no request, through outages that
// make a gap wait past the point where the window fills (more than the
// pending limit lost: the gap waits up to twice the latency) or that are
// longer than the window itself, and under steady loss. The download goes
// on: every packet that arrived leaves once, in order, within twice the
// latency of being sent (each gap is given up by then); every lost number is
// counted as not recovered; and the numbers are asked for only for a while
// (as long again as a gap waits, past its deadline), not for ever.
TEST(LossSimulationTest, DownloadFromAServerThatAnswersNothingGoesOn) {
  const uint64_t seed = pelk_test::test_seed("LossSimulationTest.DownloadFromAServerThatAnswersNothingGoesOn");
  struct Case {
    const char* name;
    uint32_t rate;
    int latency_ms;
    uint64_t packets;
    int64_t outage_start_ms, outage_ms;
    uint64_t lose_first, lose_count;
    double iid;
    // Packets that arrived but may be dropped: those that come beyond the
    // window while the packets queued before them still leave.
    uint64_t arrivals_dropped_at_most;
  };
  const Case kCases[] = {
      {"10,000/s, 2 s latency, 1.5 s outage", 10000, 2000, 150000, 5000, 1500, 0, 0, 0.0, 0},
      {"10,000/s, 2 s latency, 5 s outage", 10000, 2000, 150000, 5000, 5000, 0, 0, 0.0, 0},
      {"1,000/s, 16 s latency, 10 s outage", 1000, 16000, 30000, 5000, 10000, 0, 0, 0.0, 0},
      // 9,000 lost wait (past the pending limit) with 1,000 packets behind
      // them when a 3.4 s outage begins: the first packet after it lies
      // beyond the window.
      {"9,000 lost, then a 3.4 s outage", 10000, 2000, 150000, 6000, 3400, 50000, 9000, 0.0, 1000},
      {"0.5 % loss", 10000, 2000, 100000, -1, 0, 0, 0, 0.005, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = download(k.name, k.rate, k.latency_ms, k.packets);
    c.seed = seed;
    c.lose_retransmissions = true;
    lose(c, k.outage_start_ms, k.outage_ms, k.lose_first, k.lose_count, k.iid);
    const int64_t send_ms = static_cast<int64_t>(k.packets * 1000 / k.rate);
    const int64_t asking_ends_ms =
        drain_past_asking(c, k.iid > 0 ? send_ms : std::max<int64_t>(k.outage_start_ms + k.outage_ms, 0));
    const sim_result r = pelk_test::run_loss_sim(c);
    const uint64_t arrived = c.packets - r.lost_on_link;
    uint64_t released = 0;
    int64_t longest_wait_ms = 0;
    uint64_t previous = 0;
    for (const auto& o : r.output) {
      if (o.null_packet) continue;
      // The packet after a gap given up is marked.
      if (released > 0) {
        EXPECT_EQ(o.discontinuity, o.index != previous + 1) << o.index;
      }
      previous = o.index;
      released += 1;
      longest_wait_ms = std::max(longest_wait_ms, o.at_ms - r.sent_at_ms[o.index]);
    }
    std::printf("%-40s lost=%llu arrived=%llu out=%llu longest wait=%lld ms requested=%llu most asks=%llu "
                "last request at %lld ms\n",
                k.name, (unsigned long long)r.lost_on_link, (unsigned long long)arrived,
                (unsigned long long)released, (long long)longest_wait_ms, (unsigned long long)r.requested_entries,
                (unsigned long long)most_asks(r), (long long)r.last_request_ms);
    EXPECT_TRUE(pelk_test::output_in_order(r));
    EXPECT_EQ(r.released_twice, 0u);
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_LE(released, arrived);
    EXPECT_GE(released + k.arrivals_dropped_at_most, arrived) << "packets that arrived did not leave";
    ASSERT_FALSE(r.output.empty());
    // Originals lost after the last one that arrived are never noticed: no
    // end is announced.
    EXPECT_EQ(r.output.back().index, c.packets - 1 - r.trailing_lost);
    EXPECT_EQ(r.arq.not_recovered, c.packets - r.trailing_lost - released);
    EXPECT_EQ(r.arq.recovered, 0u);
    EXPECT_LE(longest_wait_ms, 2 * k.latency_ms + c.rtt_ms + 10);
    // Asked for, but not for ever.
    EXPECT_GT(r.requested_entries, 0u);
    EXPECT_LE(r.last_request_ms, asking_ends_ms);
    EXPECT_LE(most_asks(r), static_cast<uint64_t>((2 * k.latency_ms + 500) / c.retransmission_interval_ms + 2));
  }
}

// The same outages from a server that answers: an outage within the window
// is asked for once and arrives whole, in order; one longer than the window
// moves the window to the first packet after it, its numbers asked for once
// as far as the window reaches, and their late copies still go to the owner
// (a file transfer takes them out of order).
TEST(LossSimulationTest, DownloadOutagesFromAServerThatAnswers) {
  struct Case {
    const char* name;
    int64_t outage_ms;
  };
  for (const Case& k : {Case{"1.5 s outage", 1500}, Case{"3.5 s outage, beyond the window", 3500},
                        Case{"5 s outage, beyond the window", 5000}}) {
    SCOPED_TRACE(k.name);
    sim_config c = download(k.name, 10000, 2000, 150000);
    c.outage_start_ms = 5000;
    c.outage_ms = k.outage_ms;
    c.drain_ms = 10000;
    const sim_result r = pelk_test::run_loss_sim(c);
    const uint64_t released = pelk_test::packets_out(r);
    std::printf("%-40s lost=%llu requested=%llu given up=%llu out=%llu\n", k.name,
                (unsigned long long)r.lost_on_link, (unsigned long long)r.requested_entries,
                (unsigned long long)r.arq.not_recovered, (unsigned long long)released);
    EXPECT_EQ(r.released_twice, 0u);
    EXPECT_EQ(r.requested_released, 0u) << "asked for after its packet left";
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_EQ(most_asks(r), 1u);
    EXPECT_GT(r.requested_entries, 0u);
    // Each lost number asked for once and delivered, or given up unasked.
    EXPECT_EQ(r.requested_entries + r.arq.not_recovered, r.lost_on_link);
    EXPECT_EQ(released + r.arq.not_recovered, c.packets);
    if (k.outage_ms * 10 < 32768) {
      EXPECT_TRUE(pelk_test::output_in_order(r));
      EXPECT_EQ(r.arq.not_recovered, 0u);
    }
  }
}

// A download (out-of-order delivery, as the client configures every one)
// from a server that answers every request, through outages longer than
// its window reaches (the first packet after it lies more than half the
// window ahead), alone or after steady loss, and once through a download
// that drops late packets. Every packet comes out, once and intact; each
// lost number is asked for once (with steady loss, near once: requests and
// answers are lost too); and once the link is back every number is asked
// for as fast as one request packet a pass (a millisecond) of at least 20
// entries allows: within lost / 20 ms and the answers' round trip.
TEST(LossSimulationTest, DownloadOutagesLongerThanTheWindowFromAServerThatAnswersComeOutWhole) {
  const uint64_t seed =
      pelk_test::test_seed("LossSimulationTest.DownloadOutagesLongerThanTheWindowFromAServerThatAnswersComeOutWhole");
  struct Case {
    const char* name;
    uint32_t rate;
    int latency_ms;
    uint64_t packets;
    int64_t outage_start_ms, outage_ms;
    double iid;
    uint64_t lose_first, lose_count;  // originals lost besides the outage
    bool mmt = false;
    bool out_of_order = true;
    int tick_ms = 1;
    bool anchored = true;  // the first number is given (a pull reply's seek); else the first packet sets it
  };
  const Case kCases[] = {
      {"1,000/s, 1 s latency, 3 s outage", 1000, 1000, 20000, 5000, 3000, 0.0, 0, 0},
      {"1,000/s, 2 s latency, 3 s outage", 1000, 2000, 20000, 5000, 3000, 0.0, 0, 0},
      {"5,000/s, 1 s latency, 4 s outage", 5000, 1000, 50000, 5000, 4000, 0.0, 0, 0},
      {"10,000/s, 2 s latency, 30 s, 3.5 s outage", 10000, 2000, 300000, 5000, 3500, 0.0, 0, 0},
      {"10,000/s, 2 s latency, 30 s, 5 s outage", 10000, 2000, 300000, 5000, 5000, 0.0, 0, 0},
      {"MMT, 10,000/s, 2 s latency, 5 s outage", 10000, 2000, 150000, 5000, 5000, 0.0, 0, 0, true},
      {"1,000/s, 1 s latency, 3 s outage, ticked every 100 ms", 1000, 1000, 20000, 5000, 3000, 0.0, 0, 0, false,
       true, 100},
      // The outage at the start of a download that is not given its first
      // number: its first packet, far beyond the window, is queued at once.
      {"5,000/s, 1 s latency, 4 s outage at the start, first number not given", 5000, 1000, 50000, 0, 4000, 0.0, 0, 0,
       false, true, 1, false},
      // A second outage that only the originals cross (requests and answers
      // pass): 5 s of them lost 5 s after the first outage.
      {"10,000/s, 2 s latency, 3.5 s outage, then 5 s of originals lost", 10000, 2000, 250000, 5000, 3500, 0.0,
       135000, 50000},
      // Numbers lost just before the outage are asked for into it: their
      // asking runs out while the link is down.
      {"1,000/s, 1 s latency, 1 % loss and a 3 s outage", 1000, 1000, 20000, 5000, 3000, 0.01, 0, 0},
      {"10,000/s, 2 s latency, 1 % loss and a 5 s outage", 10000, 2000, 150000, 5000, 5000, 0.01, 0, 0},
      // Without out-of-order delivery a late packet is dropped: a gap waits
      // for its deadline, not only until half the window has filled.
      {"no out-of-order delivery, 1,000/s, 1 s latency, 1 s outage", 1000, 1000, 20000, 5000, 1000, 0.0, 0, 0, false,
       false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = download(k.name, k.rate, k.latency_ms, k.packets);
    c.seed = seed;
    if (k.mmt) {
      c.format.kind = sim_kind::mmtp;
      c.mmt_download = true;
    }
    c.out_of_order_delivery = k.out_of_order;
    c.tick_ms = k.tick_ms;
    c.set_expected_put = k.anchored;
    lose(c, k.outage_start_ms, k.outage_ms, k.lose_first, k.lose_count, k.iid);
    c.announce_last = true;  // as a download's server does: a lost tail is asked for too
    c.drain_ms = 10000;
    const sim_result r = pelk_test::run_loss_sim(c);
    std::set<uint64_t> out;
    for (const auto& o : r.output) {
      if (!o.null_packet) out.insert(o.index);
    }
    std::printf("%-62s lost=%llu out=%zu requested=%llu most asks=%llu last request at %lld ms\n", k.name,
                (unsigned long long)r.lost_on_link, out.size(), (unsigned long long)r.requested_entries,
                (unsigned long long)most_asks(r), (long long)r.last_request_ms);
    EXPECT_EQ(out.size(), c.packets) << "packets lost for good";
    EXPECT_EQ(r.released_twice, 0u);
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_EQ(r.requested_released, 0u) << "asked for after its packet left";
    EXPECT_EQ(r.arq.not_recovered, 0u);
    if (k.iid == 0.0 && k.out_of_order) {
      EXPECT_EQ(r.requested_entries, r.lost_on_link);
      EXPECT_EQ(most_asks(r), 1u);
      const int64_t lost_until_ms =
          std::max<int64_t>(k.outage_start_ms + k.outage_ms,
                            static_cast<int64_t>((k.lose_first + k.lose_count) * 1000 / k.rate));
      EXPECT_LE(r.last_request_ms,
                lost_until_ms + static_cast<int64_t>(r.lost_on_link / 20) + 2 * c.rtt_ms + 500);
    } else {
      EXPECT_LE(r.requested_entries, r.lost_on_link + r.lost_on_link / 10);
    }
  }
}

// A download from a server that answers nothing, with steady loss before an
// outage: the numbers whose asking runs out while the link is down are held
// and asked for one more while (as long again as a gap waits) once it is
// back, then no more. Everything that arrived leaves once, in order (but
// for a few that come beyond the window while a gap before them still waits
// for its owed numbers: dropped, counted), and the asking ends within the
// same bound as without the outage.
TEST(LossSimulationTest, DownloadFromAServerThatAnswersNothingThroughAnOutage) {
  const uint64_t seed = pelk_test::test_seed("LossSimulationTest.DownloadFromAServerThatAnswersNothingThroughAnOutage");
  struct Case {
    const char* name;
    uint32_t rate;
    int latency_ms;
    uint64_t packets;
    int64_t outage_ms;
  };
  const Case kCases[] = {
      {"1,000/s, 1 s latency, 1 % loss and a 3 s outage", 1000, 1000, 20000, 3000},
      {"10,000/s, 2 s latency, 1 % loss and a 5 s outage", 10000, 2000, 150000, 5000},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = download(k.name, k.rate, k.latency_ms, k.packets);
    c.seed = seed;
    c.lose_retransmissions = true;
    lose(c, 5000, k.outage_ms, 0, 0, 0.01);
    const int64_t asking_ends_ms = drain_past_asking(c, static_cast<int64_t>(k.packets * 1000 / k.rate));
    const sim_result r = pelk_test::run_loss_sim(c);
    const uint64_t released = pelk_test::packets_out(r);
    std::printf("%-50s lost=%llu out=%llu requested=%llu most asks=%llu last request at %lld ms\n", k.name,
                (unsigned long long)r.lost_on_link, (unsigned long long)released,
                (unsigned long long)r.requested_entries, (unsigned long long)most_asks(r),
                (long long)r.last_request_ms);
    EXPECT_TRUE(pelk_test::output_in_order(r));
    EXPECT_EQ(r.released_twice, 0u);
    const uint64_t arrived = c.packets - r.lost_on_link;
    EXPECT_LE(released, arrived);
    EXPECT_GE(released + 100, arrived) << "packets that arrived did not leave";
    // Every number left or was counted (but for the lost tail: no packet
    // after it shows it missing).
    EXPECT_EQ(r.arq.not_recovered + r.trailing_lost, c.packets - released);
    EXPECT_LE(r.last_request_ms, asking_ends_ms);
    // Asked for until one more longest delay and 500 ms past the deadline,
    // then, if that ran out in the outage, as long again once it is over.
    const int span_ms = 2 * k.latency_ms + 500;
    const int again_ms = k.latency_ms + 500;
    EXPECT_LE(most_asks(r), static_cast<uint64_t>(span_ms / c.retransmission_interval_ms + 1 +
                                                  again_ms / c.retransmission_interval_ms + 1));
    // The numbers lost in the last second before the outage ran out of
    // asking in it (their span is longer than a second, shorter than the
    // outage and a second): held, they are asked for again once it is over.
    const int64_t back_ms = 5000 + k.outage_ms;
    std::set<uint32_t> asked_after;
    for (size_t i = 0; i < r.requested_sequences.size(); ++i) {
      if (r.requested_at_ms[i] >= back_ms) asked_after.insert(r.requested_sequences[i]);
    }
    uint64_t lost_before = 0;
    for (uint64_t index : r.lost_indices) {
      if (r.sent_at_ms[index] < 4000 || r.sent_at_ms[index] >= 5000) continue;
      lost_before += 1;
      EXPECT_TRUE(asked_after.count(pelk_test::sim_sequence_of(c, index))) << index << " not asked for again";
    }
    EXPECT_GT(lost_before, 0u);
  }
}

// A download that drops late packets (no out-of-order delivery) waits for
// a gap's deadline past half the window while its server answers, and
// gives the gap up at half the window once the server has had its fair
// chance and answered nothing: from a server that answers, an outage comes
// out whole; from one that answers nothing (steady loss shows it before the
// outage), only what the link lost is missing.
TEST(LossSimulationTest, InOrderDownloadWaitsPastHalfTheWindowOnlyWhileItsServerAnswers) {
  const uint64_t seed =
      pelk_test::test_seed("LossSimulationTest.InOrderDownloadWaitsPastHalfTheWindowOnlyWhileItsServerAnswers");
  struct Case {
    const char* name;
    bool answers;
    uint32_t rate;
    int latency_ms;
    uint64_t packets;
    int64_t outage_ms;
    double iid;
  };
  const Case kCases[] = {
      {"answered, 1,000/s, 1 s latency, 1 s outage", true, 1000, 1000, 20000, 1000, 0.0},
      {"answered, 10,000/s, 2 s latency, 1.5 s outage", true, 10000, 2000, 150000, 1500, 0.0},
      {"silent, 10,000/s, 2 s latency, 30 s, 0.5 % loss and a 1.5 s outage", false, 10000, 2000, 300000, 1500, 0.005},
      {"silent, 1,000/s, 1 s latency, 1 % loss and a 1 s outage", false, 1000, 1000, 20000, 1000, 0.01},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = download(k.name, k.rate, k.latency_ms, k.packets);
    c.seed = seed;
    c.out_of_order_delivery = false;
    c.lose_retransmissions = !k.answers;
    c.announce_last = k.answers;
    lose(c, 5000, k.outage_ms, 0, 0, k.iid);
    c.drain_ms = 10000;
    const sim_result r = pelk_test::run_loss_sim(c);
    const uint64_t released = pelk_test::packets_out(r);
    std::printf("%-70s lost=%llu out=%llu not recovered=%llu\n", k.name, (unsigned long long)r.lost_on_link,
                (unsigned long long)released, (unsigned long long)r.arq.not_recovered);
    EXPECT_TRUE(pelk_test::output_in_order(r));
    EXPECT_EQ(r.released_twice, 0u);
    EXPECT_EQ(r.damaged, 0u);
    if (k.answers) {
      EXPECT_EQ(released, c.packets) << "packets lost for good";
      EXPECT_EQ(r.arq.not_recovered, 0u);
    } else {
      // But for a millisecond's packets at most: a batch the reorder stage
      // lets go at once can carry a packet past half the window before the
      // gap in front is given up (1 packet in 1 of 200 seeds).
      EXPECT_LE(released, c.packets - r.lost_on_link);
      EXPECT_GE(released + k.rate / 1000, c.packets - r.lost_on_link) << "packets that arrived did not leave";
    }
  }
}

// Downloads whose link or server drops out twice, from a server that
// answers: a second outage, or a stall of the server (it sends and answers
// nothing, then answers what was asked meanwhile), soon after the link is
// back from an outage longer than the window; and a link back for only
// 40 ms between two outages, after the numbers just before the first were
// lost. The numbers kept beyond the window and those whose asking a
// silence cut short are asked for until answered: every packet comes out,
// once and intact.
TEST(LossSimulationTest, DownloadsThroughTwoDropOutsComeOutWhole) {
  struct Case {
    const char* name;
    uint32_t rate;
    int latency_ms;
    uint64_t packets;
    int64_t outage_ms;
    int64_t second_after_ms, second_ms;
    bool server_stall;  // the second drop-out is the server's, not the link's
    uint64_t lose_first, lose_count;
  };
  const Case kCases[] = {
      {"10,000/s, 2 s: 5 s outage, 2.6 s server stall 200 ms after", 10000, 2000, 300000, 5000, 200, 2600, true, 0, 0},
      {"10,000/s, 2 s: 5 s outage, 3 s server stall 1 s after", 10000, 2000, 300000, 5000, 1000, 3000, true, 0, 0},
      {"10,000/s, 2 s: 5 s outage, 3 s outage 300 ms after", 10000, 2000, 300000, 5000, 300, 3000, false, 0, 0},
      {"5,000/s, 1 s: 4 s outage, 2 s server stall 300 ms after", 5000, 1000, 50000, 4000, 300, 2000, true, 0, 0},
      {"1,000/s, 1 s: 30 lost, then two 3 s outages 40 ms apart", 1000, 1000, 20000, 3000, 40, 3000, false, 4960,
       30},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = download(k.name, k.rate, k.latency_ms, k.packets);
    lose(c, 5000, k.outage_ms, k.lose_first, k.lose_count, 0.0);
    const int64_t second_start_ms = 5000 + k.outage_ms + k.second_after_ms;
    if (k.server_stall) {
      c.stall_start_ms = second_start_ms;
      c.stall_ms = k.second_ms;
      c.stall_holds_answers = true;
    } else {
      c.outage2_start_ms = second_start_ms;
      c.outage2_ms = k.second_ms;
    }
    c.announce_last = true;
    c.drain_ms = 15000;
    const sim_result r = pelk_test::run_loss_sim(c);
    std::set<uint64_t> out;
    for (const auto& o : r.output) {
      if (!o.null_packet) out.insert(o.index);
    }
    std::printf("%-62s lost=%llu out=%zu requested=%llu\n", k.name, (unsigned long long)r.lost_on_link, out.size(),
                (unsigned long long)r.requested_entries);
    EXPECT_EQ(out.size(), c.packets) << "packets lost for good";
    EXPECT_EQ(r.released_twice, 0u);
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_EQ(r.arq.not_recovered, 0u);
  }
}

// The numbers a download keeps beyond its window hold the last good number
// back only while the server may still send them: once it has had its fair
// chance with the link up and answered nothing, or once it has been silent
// for 20 s (gone for good), they are forgotten and the last good number is
// the last packet that arrived.
TEST(LossSimulationTest, KeptNumbersDoNotHoldTheLastGoodNumberBackForEver) {
  struct Case {
    const char* name;
    bool answers;
    int64_t gone_at_ms;  // the link is down for good from then on; -1: never
    int drain_ms;
  };
  const Case kCases[] = {
      {"a server that answers nothing, 5 s outage", false, -1, 5000},
      {"a server that answers, gone 300 ms after a 5 s outage, 40 s on", true, 10300, 20000},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    sim_config c = download(k.name, 10000, 2000, 300000);
    c.lose_retransmissions = !k.answers;
    lose(c, 5000, 5000, 0, 0, 0.0);
    c.outage2_start_ms = k.gone_at_ms;
    c.outage2_ms = 1000000;
    c.drain_ms = k.drain_ms;
    const sim_result r = pelk_test::run_loss_sim(c);
    const uint64_t last_arrived = c.packets - 1 - r.trailing_lost;
    std::printf("%-66s last arrived=%llu last good=%u\n", k.name, (unsigned long long)last_arrived, r.last_good);
    EXPECT_EQ(r.last_good, pelk_test::sim_sequence_of(c, last_arrived));
  }
}

}  // namespace
