#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "tests/core/recovery/recovery_filter_fixture.h"

// Downloads: a gap kept until its own deadline, late copies after a gap was
// given up, and the numbers owed past the pending-request cap.
namespace {

using namespace recovery_filter_testing;

// A download gives a gap up only at its own deadline: when the
// retransmission of the packet after the gap comes first, the missing one
// still has its time, and both leave in order.
TEST_F(RecoveryFilterTest, ProgressiveGapWaitsForItsOwnDeadline) {
  filter_options o;
  o.progressive = true;
  auto f = make_filter(&handler, o);
  f->set_expected_put(0);
  auto packet = [](uint32_t s, bool again) { return progressive(s, again); };
  std::vector<uint64_t> out;
  int nulls = 0;
  auto drain = [&](uint32_t stream_time) {
    while (buffer_ptr p = f->get(stream_time, kNow, nulls)) out.push_back(pelk_test::sim_packet_index(p));
  };
  for (uint32_t s = 0; s < 10; ++s) {
    if (s != 5 && s != 6) f->put(packet(s, false), 0, kNow);
  }
  drain(10 * 90);
  f->put(packet(6, true), 0, kNow);  // the later one's copy first
  drain(20 * 90);
  f->put(packet(5, true), 0, kNow);
  drain(30 * 90);
  EXPECT_EQ(out, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(arq_of(*f).not_recovered, 0u);
  EXPECT_EQ(arq_of(*f).recovered, 2u);
}

// A download's gap given up at its deadline and filled afterwards by a late
// retransmission (the progressive store takes it in its place) was
// recovered after all: not_recovered no longer counts it, so a download
// that arrived whole reports nothing lost.
TEST_F(RecoveryFilterTest, ProgressiveGapFilledAfterGivingUpIsNotLost) {
  filter_options o;
  o.progressive = true;
  auto f = make_filter(&handler, o);
  f->set_expected_put(0);
  auto packet = [](uint32_t s, bool again) { return progressive(s, again); };
  size_t released = 0;
  int nulls = 0;
  for (uint32_t s = 0; s < 10; ++s) {
    if (s != 5 && s != 7) f->put(packet(s, false), 0, kNow);
  }
  for (uint32_t ms = 10; ms < 60000 && released < 8; ms += 10) {
    while (f->get(ms * 90, kNow + ms * kMs, nulls)) ++released;
  }
  ASSERT_EQ(released, 8u) << "the gaps were given up";
  EXPECT_EQ(arq_of(*f).not_recovered, 2u);
  f->put(packet(5, true), 0, kNow);
  EXPECT_EQ(arq_of(*f).not_recovered, 1u);
  f->put(packet(5, true), 0, kNow);  // a second copy recovers nothing more
  f->put(packet(3, true), 0, kNow);  // nor does a copy of one never lost
  EXPECT_EQ(arq_of(*f).not_recovered, 1u);
  f->put(packet(7, true), 0, kNow);
  EXPECT_EQ(arq_of(*f).not_recovered, 0u);
}

// A download at 10,000 packets/s that loses more than the requests that may
// wait at once. The numbers held back are owed: asked for as requests
// settle, with no packet coming (the lost end of a transfer); a gap that
// still holds one waits for it rather than being given up at its deadline;
// and no number whose packet has left is asked for again.
TEST_F(RecoveryFilterTest, DownloadAsksForOwedNumbersAsRequestsSettle) {
  constexpr int kCap = recovery_filter::kMaxPendingRequests;
  constexpr uint32_t kTick = 9;  // 90 kHz ticks between packets
  auto packet = [](uint32_t s, bool again) { return progressive(s, again, kTick); };
  // Sends the retransmissions of from .. to - 1; how many filled a gap.
  auto answer = [&](recovery_filter& f, uint32_t from, uint32_t to) {
    const uint64_t before = arq_of(f).recovered;
    for (uint32_t s = from; s < to; ++s) f.put(packet(s, true), 0, kNow);
    return arq_of(f).recovered - before;
  };
  std::vector<uint64_t> out;
  auto drain = [&](recovery_filter& f, uint32_t stream_time) {
    int nulls = 0;
    while (buffer_ptr p = f.get(stream_time, kNow, nulls)) out.push_back(pelk_test::sim_packet_index(p));
  };
  auto in_order = [](uint32_t n) {
    std::vector<uint64_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = i;
    return v;
  };
  // A download filter that has received 0 .. received - 1.
  auto download = [&](recovery_filter_handler* h, unsigned latency, uint32_t received) {
    filter_options o;
    o.progressive = true;
    o.latency = latency;
    o.rate = 10000;
    auto f = make_filter(h, o);
    f->set_expected_put(0);
    for (uint32_t s = 0; s < received; ++s) f->put(packet(s, false), 0, kNow);
    return f;
  };
  {
    SCOPED_TRACE("the last 20,000 lost, the end announced");
    auto f = download(&handler, 2000, 10000);
    f->set_expected_last(29999);
    // Each answer makes room for one more: the requests that wait are
    // always the next 8,192 numbers.
    std::vector<size_t> pending{f->pending_requests()};
    for (uint32_t from = 10000; from < 30000; from += kCap) {
      EXPECT_EQ(answer(*f, from, std::min<uint32_t>(from + kCap, 30000)), std::min<uint32_t>(kCap, 30000 - from));
      pending.push_back(f->pending_requests());
    }
    EXPECT_EQ(pending, (std::vector<size_t>{kCap, kCap, 20000 - 2 * kCap, 0}));
    drain(*f, 30000 * kTick);
    EXPECT_EQ(out, in_order(30000));
    EXPECT_EQ(arq_of(*f).recovered, 20000u);
  }
  {
    SCOPED_TRACE("a 9,999 gap answered past its deadline");
    out.clear();
    recording_handler h;
    auto f = download(&h, 1000, 1000);
    // Up to 16000: within half the window (16384) of the first number
    // still to leave.
    for (uint32_t s = 10999; s < 16000; ++s) f->put(packet(s, false), 0, kNow);
    EXPECT_EQ(f->pending_requests(), static_cast<size_t>(kCap));  // 1000 .. 9191; 1807 owed
    // Seconds past the deadline (each look raises the delay by the interval
    // up to the latency): the gap still holds owed numbers, and waits.
    constexpr uint32_t kLate = 50000 * kTick;
    for (int look = 0; look < 200; ++look) drain(*f, kLate);
    EXPECT_EQ(out, in_order(1000));
    EXPECT_EQ(answer(*f, 1000, 9192), static_cast<uint64_t>(kCap));
    f->put(packet(16000, false), 0, kNow);
    f->request_retransmissions(kLate, kNow + 10 * kMs);
    EXPECT_EQ(f->pending_requests(), 1807u) << "only the owed numbers, no packet that came";
    EXPECT_EQ(answer(*f, 9192, 10999), 1807u);
    drain(*f, kLate);
    EXPECT_EQ(out, in_order(16001));
    EXPECT_EQ(arq_of(*f).not_recovered, 0u);
  }
}

// A download whose numbers wrap at 2^32 inside a gap (an MMT download numbers
// from wherever the server's numbering stands): the packets past the wrap
// lie ahead of the next number to release, however small their numbers; the
// gap's retransmissions fill it and the download leaves whole, in order.
TEST_F(RecoveryFilterTest, DownloadGapAcrossTheWrapIsFilled) {
  constexpr uint32_t kFirst = 0xFFFFFFFF - 99;  // index 100 carries number 0
  for (const bool mmt : {false, true}) {
    SCOPED_TRACE(mmt ? "MMT" : "native");
    filter_options o;
    o.progressive = true;
    o.mmt = mmt;
    recording_handler h;
    auto f = make_filter(&h, o);
    f->set_expected_put(kFirst);
    auto packet = [&](uint64_t i, bool again) {
      return packet_for(o, i, static_cast<uint32_t>(kFirst + i), static_cast<uint32_t>(i * 90), again);
    };
    std::vector<uint64_t> out;
    auto drain = [&] {
      int nulls = 0;
      while (buffer_ptr p = f->get(200 * 90, kNow, nulls)) out.push_back(pelk_test::sim_packet_index(p));
    };
    for (uint64_t i = 0; i < 200; ++i) {
      if (i < 90 || i >= 110) f->put(packet(i, false), 0, kNow);
    }
    drain();
    EXPECT_EQ(out.size(), 90u);
    EXPECT_EQ(f->pending_requests(), 20u) << "the numbers 90 .. 109 of the gap";
    for (uint64_t i = 90; i < 110; ++i) f->put(packet(i, true), 0, kNow);
    drain();
    std::vector<uint64_t> all(200);
    for (uint64_t i = 0; i < 200; ++i) all[i] = i;
    EXPECT_EQ(out, all);
    EXPECT_EQ(arq_of(*f).recovered, 20u);
    EXPECT_EQ(arq_of(*f).late_duplicates, 0u);
    EXPECT_EQ(f->pending_requests(), 0u);
  }
}

// A download whose server answers none of more than 8,192 requests: its gap
// holds numbers the pending limit kept back, and waits for them only until
// they have been asked for and their own deadline (the latency, from then)
// has passed. Then it is given up and the download goes on; its numbers stay
// asked for as long again as a gap waits (a late copy still goes to the
// store), then no more, and no number whose packet has left is asked for.
TEST_F(RecoveryFilterTest, DownloadGivesUpAGapItsServerNeverAnswers) {
  constexpr int kCap = recovery_filter::kMaxPendingRequests;
  constexpr uint32_t kTick = 9;  // 10,000 packets/s
  constexpr unsigned kLatency = 1000;
  filter_options o;
  o.progressive = true;
  o.latency = kLatency;
  o.rate = 10000;
  auto f = make_filter(&handler, o);
  f->set_expected_put(0);
  auto packet = [](uint32_t s) { return progressive(s, false, kTick); };
  std::vector<uint32_t> expected;
  for (uint32_t s = 0; s < 16000; ++s) {
    if (s >= 1000 && s < 10999) continue;
    f->put(packet(s), 0, kNow);
    expected.push_back(s);
  }
  ASSERT_EQ(f->pending_requests(), static_cast<size_t>(kCap));  // 1000 .. 9191; 1807 owed
  // No answer comes; the filter runs every 10 ms, from when packet 15999 is
  // new: packet 10999, which showed the gap, was sent 500 ms before.
  constexpr int64_t kShownMs = -static_cast<int64_t>((16000 - 10999) * kTick / 90);
  std::vector<uint32_t> out;
  int64_t owed_asked_ms = -1, given_up_ms = -1, first_dropped_ms = -1, all_dropped_ms = -1, last_asked_ms = -1;
  size_t pending_at_give_up = 0;
  for (int64_t ms = 0; ms < 10000; ms += 10) {
    const uint32_t stream_time = 16000 * kTick + static_cast<uint32_t>(ms) * 90;
    int nulls = 0;
    while (buffer_ptr p = f->get(stream_time, kNow + ms * kMs, nulls)) {
      if (pelk_test::sim_packet_index(p) == 10999) {
        given_up_ms = ms;
        pending_at_give_up = f->pending_requests();
      }
      out.push_back(static_cast<uint32_t>(pelk_test::sim_packet_index(p)));
    }
    if (owed_asked_ms < 0 && f->pending_requests() > static_cast<size_t>(kCap)) owed_asked_ms = ms;
    const size_t sent_before = handler.sent.size();
    f->request_retransmissions(stream_time, kNow + ms * kMs);
    if (handler.sent.size() > sent_before) last_asked_ms = ms;
    if (given_up_ms >= 0 && first_dropped_ms < 0 && f->pending_requests() < 9999u) first_dropped_ms = ms;
    if (given_up_ms >= 0 && all_dropped_ms < 0 && f->pending_requests() == 0) all_dropped_ms = ms;
  }
  std::set<uint32_t> asked;
  for (const buffer_ptr& r : handler.sent) {
    for (uint32_t s : pelk_test::parse_request(sim_kind::progressive, r)) asked.insert(s);
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(out, expected) << "the gap given up, the download went on";
  ASSERT_GE(owed_asked_ms, 0);
  EXPECT_GE(given_up_ms - owed_asked_ms, static_cast<int64_t>(kLatency)) << "the owed numbers had their time";
  EXPECT_EQ(pending_at_give_up, 9999u) << "the whole gap stays asked for, nothing else";
  EXPECT_EQ(arq_of(*f).not_recovered, 9999u);
  EXPECT_GE(*asked.begin(), 1000u) << "asked for after its packet left";
  EXPECT_LT(*asked.rbegin(), 10999u) << "asked for after its packet left";
  // The first numbers' deadline came a latency after the packet that showed
  // the gap; they are asked for a latency and 500 ms more. The owed ones,
  // whose deadline counts from their first request, likewise.
  EXPECT_GE(first_dropped_ms, kShownMs + 2 * static_cast<int64_t>(kLatency) + 500);
  ASSERT_GE(all_dropped_ms, 0) << "asked for ever";
  EXPECT_LE(all_dropped_ms, owed_asked_ms + 2 * static_cast<int64_t>(kLatency) + 500 + 20);
  EXPECT_LT(last_asked_ms, all_dropped_ms);
}

// A download from a server that answers nothing: one number a millisecond,
// stamped with its time, number 5 lost, and the numbers sent while
// silent_at(ms) lost too (a silent link). Every 10 ms what arrived is put,
// released, and the request pass runs; until number 5's request is
// dropped, or 25 s. When number 5 was asked for, and when it was dropped.
struct lost_five_run {
  std::vector<int64_t> asked_ms;
  int64_t dropped_ms = -1;
};
template <typename SilentAt>
lost_five_run run_lost_five(recovery_filter& f, recording_handler& h, SilentAt silent_at) {
  lost_five_run run;
  uint32_t next = 0;
  for (int64_t ms = 0; ms <= 25000 && run.dropped_ms < 0; ms += 10) {
    if (!silent_at(ms)) {
      for (; next <= ms; ++next) {
        const int64_t put_at = (static_cast<int64_t>(next) + 9) / 10 * 10;
        if (next != 5 && !silent_at(put_at)) f.put(progressive(next, false), 0, kNow + ms * kMs);
      }
    }
    const uint32_t stream_time = static_cast<uint32_t>(ms) * 90;
    int nulls = 0;
    while (f.get(stream_time, kNow + ms * kMs, nulls)) {
    }
    const size_t sent_before = h.sent.size();
    f.request_retransmissions(stream_time, kNow + ms * kMs);
    for (size_t i = sent_before; i < h.sent.size(); ++i) {
      for (uint32_t s : pelk_test::parse_request(sim_kind::progressive, h.sent[i])) {
        if (s == 5) run.asked_ms.push_back(ms);
      }
    }
    for (unsigned s : h.removed) {
      if (s == 5) run.dropped_ms = ms;
    }
  }
  return run;
}

// A download whose server answers nothing, where the link falls silent
// after a gap was given up and before its number's asking ran out (one
// more longest delay and 500 ms past its deadline). Where the store takes
// late packets, the number is held through the silence, unasked; once
// packets arrive again it is asked for that span once more, then dropped;
// a silence that never ends drops it after 20 s. Without out-of-order
// delivery it is dropped when its asking runs out, as before.
TEST_F(RecoveryFilterTest, DownloadHoldsAGivenUpNumberThroughASilence) {
  struct Case {
    const char* name;
    bool out_of_order;
    int64_t silence_ends_ms;  // -1: never
    int64_t dropped_ms;       // when the request for the lost number goes
  };
  // Number 5 is shown missing by packet 6 (6 ms): deadline 1,006 ms, asked
  // until 2,506 ms; the silence starts at 2,000 ms.
  const Case kCases[] = {
      {"link back after 3 s", true, 5000, 5000 + 1500},
      {"silent for good", true, -1, 2000 + 20000},
      {"no out-of-order delivery", false, 5000, 2506},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    recording_handler h;
    filter_options o;
    o.progressive = true;
    o.out_of_order = k.out_of_order;
    auto f = make_filter(&h, o);
    f->set_expected_put(0);
    const lost_five_run run = run_lost_five(*f, h, [&](int64_t ms) {
      return ms >= 2000 && (k.silence_ends_ms < 0 || ms < k.silence_ends_ms);
    });
    const int64_t dropped_ms = run.dropped_ms;
    int64_t last_asked_ms = -1, asked_after_silence_ms = -1;
    for (int64_t ms : run.asked_ms) {
      last_asked_ms = ms;
      if (k.silence_ends_ms >= 0 && ms >= k.silence_ends_ms && asked_after_silence_ms < 0) asked_after_silence_ms = ms;
    }
    ASSERT_GE(dropped_ms, 0) << "asked for ever";
    EXPECT_NEAR(dropped_ms, k.dropped_ms, 20);
    EXPECT_LT(last_asked_ms, dropped_ms);
    if (k.out_of_order && k.silence_ends_ms >= 0) {
      EXPECT_NEAR(asked_after_silence_ms, k.silence_ends_ms, 20) << "asked for again once the link is back";
    } else {
      EXPECT_LE(last_asked_ms, 2506) << "asked for past its span";
    }
  }
}

// A download whose store takes late packets, with a window of four slots,
// jumps 1,025 times to a packet nine numbers on: each jump asks for the two
// numbers the window reaches (answered at once) and keeps the other seven
// as a run. At most 1,024 runs are kept: the oldest is forgotten, and the
// last good number is the one before the oldest run kept.
TEST_F(RecoveryFilterTest, DownloadKeepsAtMostTheNewestRunsOfNumbersBeyondItsWindow) {
  filter_options o;
  o.progressive = true;
  o.out_of_order = true;
  o.rate = 1;  // a window of 4 slots: the numbers up to 2 ahead
  auto f = make_filter(&handler, o);
  f->set_expected_put(0);
  int nulls = 0;
  int64_t now = kNow;
  f->put(progressive(0, false), 0, now);
  while (f->get(0, now, nulls)) {
  }
  constexpr uint32_t kJumps = 1025, kStep = 10;
  for (uint32_t k = 1; k <= kJumps; ++k) {
    now += kMs;
    ASSERT_TRUE(f->put(progressive(k * kStep, false), 0, now));
    while (f->get(k * kStep * 90, now, nulls)) {
    }
    // The two numbers asked for are answered.
    for (uint32_t s : {(k - 1) * kStep + 1, (k - 1) * kStep + 2}) f->put(progressive(s, true), 0, now);
  }
  EXPECT_EQ(f->pending_requests(), 0u);
  // Runs [10k + 3, 10k + 10) for k = 0 .. 1024; the first is gone.
  EXPECT_EQ(f->get_last_good(), kStep + 2);
}

// The same download and lost number 5, from a server that never answers,
// where the link falls silent for 600 ms every 1.8 s from 2 s on. The
// number's asking runs out in the first silence (at 2,506 ms); it is asked
// for again after each silence that cut its asking short, but for one more
// span of link time in all (1.5 s: 1.19 s after the first silence, the
// rest after the second), then dropped once its last request has had a
// round trip: not asked for ever.
TEST_F(RecoveryFilterTest, DownloadAsksForAGivenUpNumberOneMoreSpanInAllThroughRepeatedSilences) {
  filter_options o;
  o.progressive = true;
  o.out_of_order = true;
  auto f = make_filter(&handler, o);
  f->set_expected_put(0);
  const lost_five_run run =
      run_lost_five(*f, handler, [](int64_t ms) { return ms >= 2000 && (ms - 2000) % 1800 < 600; });
  const int64_t dropped_ms = run.dropped_ms;
  const std::vector<int64_t>& asked_ms = run.asked_ms;
  ASSERT_GE(dropped_ms, 0) << "asked for ever";
  EXPECT_NEAR(dropped_ms, 4400 + 1500 - 1190, 20);
  auto asked_between = [&](int64_t from, int64_t to) {
    return std::any_of(asked_ms.begin(), asked_ms.end(), [&](int64_t t) { return t >= from && t < to; });
  };
  EXPECT_TRUE(asked_between(2600, 2620)) << "asked for again after the first silence";
  EXPECT_TRUE(asked_between(4400, 4420)) << "asked for again after the second";
  EXPECT_FALSE(asked_between(4720, 25000));
}

// An in-order download judges its server by what it is asked now. A
// request left unanswered because the numbering started over (a seek),
// or settled by its own late packet, does not count against the server:
// 3 s later, a burst of 1,000 losses (beyond half the window once 24 more
// packets arrive) still waits for its deadline, the server being given its
// chance, instead of being given up at half the window.
TEST_F(RecoveryFilterTest, InOrderDownloadCountsOnlyWhatItsServerLeavesUnanswered) {
  enum class settled { by_seek, by_its_packet };
  struct Case {
    const char* name;
    settled how;
  };
  for (const Case& k : {Case{"a seek with a request pending", settled::by_seek},
                        Case{"a request settled by its own late packet", settled::by_its_packet}}) {
    SCOPED_TRACE(k.name);
    recording_handler h;
    filter_options o;
    o.progressive = true;
    o.out_of_order = false;
    auto f = make_filter(&h, o);
    f->set_expected_put(0);
    uint32_t released_up_to = 0;
    auto step = [&](int64_t ms, std::initializer_list<uint32_t> numbers) {
      for (uint32_t s : numbers) f->put(packet_for(o, s, s, static_cast<uint32_t>(ms) * 90, false), 0, kNow + ms * kMs);
      const uint32_t stream_time = static_cast<uint32_t>(ms) * 90;
      int nulls = 0;
      while (buffer_ptr p = f->get(stream_time, kNow + ms * kMs, nulls)) {
        released_up_to = std::max(released_up_to, static_cast<uint32_t>(pelk_test::sim_packet_index(p)));
      }
      f->request_retransmissions(stream_time, kNow + ms * kMs);
    };
    for (uint32_t s = 0; s < 10; ++s) {
      if (s == 5) continue;
      step(s, {s});
    }
    ASSERT_FALSE(h.sent.empty()) << "number 5 asked for";
    uint32_t next = 10;
    if (k.how == settled::by_seek) {
      f->reset();
      f->set_expected_put(1000);
      next = 1000;
    } else {
      step(10, {5});
    }
    for (int64_t ms = 11; ms < 3000; ++ms) step(ms, {next++});
    const uint32_t after_gap = next + 1000;
    next = after_gap;
    for (int64_t ms = 3000; ms < 3100; ++ms) step(ms, {next++});
    EXPECT_LT(released_up_to, after_gap) << "the gap was given up at half the window";
  }
}

}  // namespace
