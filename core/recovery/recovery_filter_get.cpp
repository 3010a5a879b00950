// The release side of recovery_filter: get waits for each gap before the
// front packet, lets FEC fill it, gives it up at the longest delay (with
// nulls standing in for what was lost) and releases packets in sequence.
#include <algorithm>
#include <list>

#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/recovery/recovery_filter.h"

namespace {

constexpr int kCategory = 1;
// Beyond this span (10 s) the measurement is halved, so that it follows the
// stream and the 31-bit timestamp distance never wraps.
constexpr int64_t kRateHalveTicks = 900000;

}  // namespace

buffer_ptr recovery_filter::get(unsigned stream_time, int64_t now, int& nulls) {
  nulls = 0;
  for (;;) {
    if (!queue_.front()) {
      // Nothing queued: the lost tail of a stream shows no gap before a
      // later packet, so FEC is asked for it here.
      if (take_fec_at_end(stream_time, now)) continue;
      return buffer_ptr();
    }
    if (!have_sequencer()) {
      PELK_LOG(1, kCategory) << "recovery_filter::get - sequencer was not generated; this=" << this;
      return buffer_ptr();
    }
    buffer_ptr front = queue_.front();
    packet_facts facts;
    facts.seq = sequence_of(front);
    facts.ts = front.ts();
    facts.ahead = sequencer_->diff(facts.seq, expected_);
    if (facts.ahead != 0) {
      const gap_outcome outcome = wait_for_gap(facts, stream_time, now, nulls);
      if (outcome == gap_outcome::refilled) continue;
      if (outcome == gap_outcome::waiting) return buffer_ptr();
    }
    if (release_front(front, facts, nulls)) return front;
  }
}

inline recovery_filter::gap_outcome recovery_filter::wait_for_gap(const packet_facts& front, unsigned stream_time,
                                                           int64_t now, int& nulls) {
  // A download's gap holding numbers not yet asked for (the pending limit),
  // when the filter asks at all.
  const bool never_asked =
      front.ahead > 0 && !no_requests_ && owes_requests() && sequencer_->diff(first_unasked(), front.seq) < 0;
  const bool at_once = give_up_at_once(front.ahead, now);
  if (!at_once) {
    const int32_t age = ts_diff(stream_time, front.ts);
    if (front.ahead > 0 && fec_ && age > static_cast<int64_t>(fec_wait_) * 90 && take_fec_rebuilt(front.ahead, now)) {
      return gap_outcome::refilled;
    }
    const bool timed_out = gap_timed_out(front, stream_time);
    if (timed_out && current_recovery_delay_ < max_recovery_delay_) {
      // The delay grows by one interval a call. While packets arrive the
      // calls follow each other closely and it keeps pace with the gap's
      // age; when the input pauses or ends only the source's tick calls (at
      // its poll, 100 ms apart on a client connection), and a live gap that
      // has aged past even the longest delay would wait for dozens of
      // seconds more. It is given up now, where the growth would end.
      if (!progressive_ && aged_past_longest_delay(front, stream_time)) {
        current_recovery_delay_ = max_recovery_delay_;
      } else {
        current_recovery_delay_ = std::min(current_recovery_delay_ + interval_, max_recovery_delay_);
        return gap_outcome::waiting;
      }
    }
    if (!timed_out) {
      if (!never_asked) stuff_overdue_nulls(front, stream_time, nulls);
      return gap_outcome::waiting;
    }
  }
  // Timed out at the longest delay, or a full window. A download's gap that
  // still holds owed numbers (too few pending requests were answered to
  // make room for them) asks for them now, past the pending limit: given up
  // without, it would leave them behind the release, never to be asked for.
  // A full window gives the gap up at once all the same (waiting on, the
  // packets arriving behind it would be dropped); otherwise it waits for
  // their own deadline, which counts from now.
  if (never_asked) {
    ask_unasked(stream_time, "recovery_filter::get", sequencer_->diff(front.seq, first_unasked()));
    if (!at_once) return gap_outcome::waiting;
  }
  // Given up: a packet behind expected_ is dropped by the release. A gap
  // wider than the window reaches (the first packet of a download that
  // came after an outage at its start) may still hold owed numbers.
  if (front.ahead > 0) {
    if (!no_requests_ && takes_late_packets()) keep_given_up_unasked(front.seq, now);
    give_up_gap(front, nulls);
  }
  return gap_outcome::release;
}

inline bool recovery_filter::give_up_at_once(int ahead, int64_t now) const {
  // A download that drops late packets (no out-of-order delivery) would lose
  // the whole gap that way: it waits for the gap's deadline, and the packets
  // arriving beyond the window meanwhile are noted missing and asked for.
  // That holds while its server answers: from one that has had its fair
  // chance and answered nothing, those packets would be lost for good.
  if (progressive_ && !out_of_order_delivery_ && server_answers(now)) return queue_.full();
  return queue_.full() || (ahead > 0 && sequencer_->diff(next_missing_, expected_) >= queue_.size() / 2 - 1);
}

inline bool recovery_filter::gap_timed_out(const packet_facts& front, unsigned stream_time) const {
  // A download's gap has its own deadline, from the packet that revealed
  // it: the packet at the front may be an early retransmission of a later
  // one, with an older timestamp. Its numbers asked for last (the pending
  // limit held them back) set it: each gets its time.
  uint32_t gap_ts = front.ts;
  if (progressive_ && front.ahead > 0) {
    request_position r = index_->find(sequencer_->prev(front.seq));
    if (r == requests_.end()) r = index_->find(expected_);
    if (r != requests_.end()) gap_ts = r->timestamp;
  }
  const int64_t gap_age = ts_diff(stream_time, gap_ts);
  return gap_age >= static_cast<int64_t>(current_recovery_delay_) * 90 ||
         static_cast<int32_t>(2u * (stream_time - gap_ts)) < -179999;
}

inline bool recovery_filter::aged_past_longest_delay(const packet_facts& front, unsigned stream_time) const {
  return ts_diff(stream_time, front.ts) >= static_cast<int64_t>(max_recovery_delay_) * 90;
}

inline void recovery_filter::stuff_overdue_nulls(const packet_facts& front, unsigned stream_time, int& nulls) {
  if (!nulls_ || !released_any_ || current_recovery_delay_ < max_recovery_delay_ || nulls > 3) {
    return;
  }
  for (;;) {
    const int k = nulls_in_gap_;
    const int a = sequencer_->diff(sequencer_->sum(expected_, static_cast<unsigned>(k)), last_released_seq_);
    const int b = sequencer_->diff(front.seq, last_released_seq_);
    const int32_t span = ts_diff(front.ts, last_released_ts_);
    if (!(a >= 1 && b > a && span >= 1)) break;
    const uint32_t estimate = last_released_ts_ + static_cast<uint32_t>(static_cast<int64_t>(span) * a / b);
    if (ts_diff(stream_time, estimate) < static_cast<int64_t>(max_recovery_delay_) * 90) break;
    nulls += 1;
    stats_.nulls_stuffed += 1;
    PELK_LOG(1, kCategory) << "recovery_filter::get - stuffing null instead of "
                           << sequencer_->sum(expected_, static_cast<unsigned>(k)) << " this=" << this;
    nulls_in_gap_ += 1;
    if (nulls > 3) break;
  }
}

inline void recovery_filter::give_up_gap(const packet_facts& front, int& nulls) {
  const int d = front.ahead;
  if (queue_.full()) {
    stats_.dropped += static_cast<uint64_t>(d);
    PELK_LOG(3, kCategory) << "recovery_filter::get - overflow; missing=" << d << " this=" << this;
  }
  stats_.not_recovered += static_cast<uint64_t>(d);
  if (nulls_ && d > nulls_in_gap_) {
    const int n = std::min(d - nulls_in_gap_, 4);
    nulls += n;
    stats_.nulls_stuffed += static_cast<uint64_t>(n);
    PELK_LOG(1, kCategory) << "recovery_filter::get - unrecovered, stuffing nulls instead of "
                           << sequencer_->sum(expected_, static_cast<unsigned>(nulls_in_gap_)) << " count=" << n
                           << " this=" << this;
  }
  const unsigned first_lost = expected_;
  if (!progressive_) settle_given_up(d);
  nulls_in_gap_ = 0;
  PELK_LOG(1, kCategory) << "recovery_filter::get - lost=" << first_lost << " got=" << front.seq
                         << " next=" << expected_ << " this=" << this;
}

// Always inlined: it runs for every packet get releases, and a call of its
// own would cost get more than the rest of the release.
inline __attribute__((always_inline)) bool recovery_filter::release_front(buffer_ptr& front, const packet_facts& facts,
                                                                          int& nulls) {
  const unsigned s = facts.seq;
  // Only a gap given up leaves the front packet ahead of expected_.
  front.discontinuity(facts.ahead > 0 || first_get_ || gap_after_overflow_);
  if (first_get_) {
    front.first(true);
    first_get_ = false;
    PELK_LOG(2, kCategory) << "recovery_filter::get - first get; seq=" << s << " this=" << this;
  }
  queue_.pop();
  if (facts.ahead < 0) {
    stats_.very_late += 1;
    remove_request(s);
    PELK_LOG(1, kCategory) << "recovery_filter::get - very late; pt=" << std::hex << (front.data()[1] & 0x7F)
                           << std::dec << " seq=" << s << " expected=" << expected_ << " this=" << this;
    return false;
  }
  remove_request(s);
  note_released(facts.ts, facts.ahead > 0 ? facts.ahead : 0);
  if (gap_after_overflow_) {
    nulls += overflow_nulls_;
    stats_.nulls_stuffed += static_cast<uint64_t>(overflow_nulls_);
    gap_after_overflow_ = false;
    overflow_nulls_ = 0;
  }
  expected_ = sequencer_->next(s);
  nulls_in_gap_ = 0;
  expected_ss_id_ = sequencer_->next(get_FEC_SS_ID(front));
  mark_and_remove_tail(front);
  released_any_ = true;
  last_released_seq_ = s;
  last_released_ts_ = facts.ts;
  return true;
}

void recovery_filter::settle_given_up(int d) {
  // The requests of the gap are settled and expected moves past it. A gap
  // can span up to 2^31 numbers (32-bit MMTP numbers after the sender's
  // start moved): the work follows the pending requests, not the gap.
  if (static_cast<size_t>(d) <= requests_.size()) {
    for (int i = 0; i < d; ++i) {
      remove_request(expected_);
      expected_ = sequencer_->next(expected_);
    }
  } else {
    for (request_position it = requests_.begin(); it != requests_.end();) {
      const int ahead = sequencer_->diff(it->sequence, expected_);
      const request_position r = it++;
      if (ahead >= 0 && ahead < d) {
        PELK_LOG(1, kCategory) << "recovery_filter::remove_request - sequence=" << r->sequence << " this=" << this;
        if (handler_) handler_->remove_recovery_request(r->sequence);
        forget_request(r);
      }
    }
    expected_ = sequencer_->sum(expected_, static_cast<unsigned>(d));
  }
  expected_ss_id_ = sequencer_->sum(expected_ss_id_, static_cast<unsigned>(d));
}

bool recovery_filter::take_fec_rebuilt(int d, int64_t now) {
  // Every missing packet of the gap: it may run through several blocks, and
  // a later one may rebuild where the first cannot.
  std::list<buffer_ptr> rebuilt;
  fec_->get_gap(requested_seq_impl(), d, rebuilt);
  bool filled_expected = false;
  for (const buffer_ptr& packet : rebuilt) {
    const unsigned ps = sequence_of(packet);
    PELK_LOG(1, kCategory) << "recovery_filter::get - fec recovered; seq=" << ps << " this=" << this;
    if (sequencer_->diff(ps, expected_) < nulls_in_gap_) continue;  // released, or nulled
    if (PAYLOAD_TYPES::is_recovered(packet.data())) {
      put(packet, 0, now);
    } else if (!queue_.slot(static_cast<int>(ps))) {
      queue_.insert(static_cast<int>(ps), packet);
      if (remove_request(ps)) stats_.unneeded += 1;
      if (sequencer_->diff(ps, next_missing_) >= 0) next_missing_ = sequencer_->next(ps);
    }
    if (ps == expected_) filled_expected = true;
  }
  return filled_expected;
}

bool recovery_filter::take_fec_at_end(unsigned stream_time, int64_t now) {
  if (!fec_ || !sequencer_ || !last_known_ || !end_fec_due_ || first_put_) return false;
  // The numbers still missing before the end: none when the last packet was
  // released; more than half the window means another numbering's end.
  const int d = sequencer_->diff(last_sequence_, expected_) + 1;
  if (d < 1 || d > queue_.size() / 2) return false;
  // The same FEC wait as a gap before a queued packet, from the newest
  // packet received.
  if (ts_diff(stream_time, highest_ts_) <= static_cast<int64_t>(fec_wait_) * 90) return false;
  end_fec_due_ = false;
  PELK_LOG(1, kCategory) << "recovery_filter::get - fec at the end; seq=" << expected_ << " last=" << last_sequence_
                         << " this=" << this;
  return take_fec_rebuilt(d, now);
}

void recovery_filter::note_released(uint32_t ts, int skipped) {
  if (!rate_ref_valid_) {
    rate_ref_valid_ = true;
    rate_ref_ts_ = ts;
    advanced_ = 0;
    return;
  }
  advanced_ += static_cast<uint64_t>(skipped) + 1;
  const int64_t span = ts_diff(ts, rate_ref_ts_);
  if (span < 0) {
    rate_ref_ts_ = ts;  // the timeline went back: measure again
    advanced_ = 0;
  } else if (span > kRateHalveTicks) {
    rate_ref_ts_ += static_cast<uint32_t>(span / 2);
    advanced_ -= advanced_ / 2;
  }
}
