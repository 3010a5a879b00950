#include "core/recovery/recovery_filter.h"

#include <algorithm>
#include <limits>

#include "core/common/logging.h"
#include "core/common/payload_types.h"

namespace {

constexpr int kCategory = 1;
constexpr int kPendingLimit = recovery_filter::kMaxPendingRequests;
constexpr unsigned kProgressiveLateType = 98;
constexpr unsigned kIgnoredOldType = 114;
constexpr const char* kCreateLog = "recovery_filter::create_requests";
constexpr const char* kLastLog = "recovery_filter::set_expected_last";

bool is_fec_packet(const unsigned char* p) {
  const unsigned pt = p[1] & 0x7F;
  return pt == 84 || pt == 85 || PAYLOAD_TYPES::is_mmt_repair(p);
}

int clamp_int(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

int queue_entries(unsigned max_packet_rate, unsigned max_latency) {
  const int64_t n = static_cast<int64_t>(max_packet_rate) * std::max(max_latency, 1000u) / 1000 + 1;
  return static_cast<int>(std::min<int64_t>(n, 1 << 29));
}

// A live stream's queue holds at most 32768 slots, half the 16-bit
// sequence space: a packet is then never more than half the queue (16384)
// ahead of or behind `expected` without the filter seeing it as a jump,
// and the 16-bit distance that decides it cannot wrap (at 65536 slots the
// live-overflow test could never fire: packets 32768 or more ahead would
// compare as behind and be dropped as late duplicates).
constexpr int kLiveQueueBits = 15;

int queue_bits(unsigned max_packet_rate, unsigned max_latency, bool progressive) {
  const int64_t product = static_cast<int64_t>(max_packet_rate) * std::max(max_latency, 1000u);
  if (!progressive) return kLiveQueueBits;
  // A download's window is wider, but no wider than the cap: the rate and
  // the latency come from the server, and 2^23 slots of handles would be
  // 128 MB for one stream.
  return product > 32767999 ? recovery_filter::kMaxProgressiveQueueBits : 16;
}

// The packet rate is measured over at least this span of released packets
// (0.5 s) before the filter trusts it to count the packets of an outage.
constexpr int64_t kRateSpanTicks = 45000;
// An outage of at least this many packets (by time) whose first packet
// after it does not follow the newest one received has wrapped the 16-bit
// numbers: half their space.
constexpr int64_t kWrappedOutage = 32768;
// A late copy of a packet arrives at most this long after its gap's
// deadline (ms).
constexpr int64_t kLateCopyMs = 1000;

// True for a sequencer whose numbers wrap at 16 bits.
bool wraps_at_16_bits(const base_sequencer& sequencer) { return sequencer.diff(0x8000, 0) < 0; }

}  // namespace

std::atomic<long> recovery_filter::g_sources{0};
std::atomic<long> recovery_filter::g_locked_sources{0};
std::atomic<int64_t> recovery_filter::g_last_credit_lock{0};
std::atomic<long> recovery_filter::g_outofcredit_count{0};
std::atomic<recovery_filter::cpu_load_reader> recovery_filter::g_cpu_load_reader{nullptr};

void recovery_filter::reset_global_state() {
  g_locked_sources = 0;
  g_last_credit_lock = 0;
  g_outofcredit_count = 0;
  g_cpu_load_reader = nullptr;
}

int recovery_filter::max_credit_for(bool progressive, unsigned max_latency, unsigned max_packet_rate) {
  const int64_t credit_sum =
      (progressive ? 10 * static_cast<int64_t>(max_latency)
                   : (static_cast<int64_t>(max_latency) + 1000) * static_cast<int64_t>(max_packet_rate)) +
      500;
  return clamp_int(credit_sum / 1000);
}

recovery_filter::recovery_filter(recovery_filter_handler* handler, unsigned max_latency,
                                 unsigned max_packet_rate, unsigned interval, unsigned char fec_type,
                                 bool aggressive, bool progressive, bool out_of_order_delivery,
                                 bool no_requests, unsigned fec_wait, bool new_headers,
                                 std::shared_ptr<chunked_buffer_pool> pool, bool nulls, bool fixed_delay)
    : progressive_(progressive),
      new_headers_(new_headers),
      fec_type_(fec_type),
      pool_(std::move(pool)),
      handler_(handler),
      current_recovery_delay_(std::min(max_latency, 20u)),
      time_to_drop_(max_latency),
      aggressive_(aggressive),
      no_requests_(no_requests),
      max_latency_(max_latency),
      max_recovery_delay_(max_latency),
      fec_wait_(fec_type != 0 ? fec_wait : 0),
      out_of_order_delivery_(out_of_order_delivery),
      fixed_delay_(fixed_delay),
      queue_(queue_entries(max_packet_rate, max_latency), queue_bits(max_packet_rate, max_latency, progressive),
             false),
      nulls_(nulls) {
  // A gap may wait only as long as the window holds the packets that
  // arrive meanwhile at the full rate: (half the queue - 1) / rate, at most
  // 16383 packets (1638 ms at 10,000 packets/s).
  if (!progressive_ && max_packet_rate > 0) {
    window_ms_ = static_cast<uint32_t>(static_cast<uint64_t>(queue_.size() / 2 - 1) * 1000 / max_packet_rate);
    max_recovery_delay_ = std::min(max_recovery_delay_, window_ms_);
    time_to_drop_ = std::min(time_to_drop_, window_ms_);
    current_recovery_delay_ = std::min(current_recovery_delay_, max_recovery_delay_);
  }
  if (progressive_) {
    index_ = std::make_unique<map_requests_access>(requests_);
  } else {
    index_ = std::make_unique<vector_requests_access>(requests_);
  }
  max_credit_ = max_credit_for(progressive_, max_latency, max_packet_rate);
  credit_ = max_credit_ / 4;
  if (fec_type_ != 0) fec_blocks_.assign(fec_receiver::kMaxActiveBlocks, nullptr);
  late_threshold_ = static_cast<int>(
      std::min<int64_t>(max_latency, 4 * static_cast<int64_t>(max_latency) < 2000
                                         ? 200
                                         : 4 * static_cast<int64_t>(max_latency) / 10));
  window_start_ = clock_->tick_count();
  const long sources = ++g_sources;
  PELK_LOG(1, 0) << "recovery_filter::recovery_filter - this=" << this << " nulls=" << nulls_
                 << " fixed_delay=" << fixed_delay_;
  PELK_LOG(2, kCategory) << "recovery_filter::recovery_filter - this=" << this << " max_latency=" << max_latency
                         << " interval=" << interval << " fec_type=" << static_cast<int>(fec_type)
                         << " sources=" << sources << " locked=" << g_locked_sources.load();
}

recovery_filter::~recovery_filter() {
  const long sources = --g_sources;
  reset();
  long locked = g_locked_sources.load();
  if (out_of_credit_) locked = --g_locked_sources;
  PELK_LOG(2, kCategory) << "recovery_filter::~recovery_filter - sources=" << sources << " locked=" << locked
                         << " this=" << this;
}

bool recovery_filter::global_lock_in_effect(int64_t now) const {
  const int64_t lock = g_last_credit_lock.load();
  return lock != 0 && now - lock < kLockTicks;
}

bool recovery_filter::put_in_fec(const buffer_ptr& packet, unsigned fec_argument) {
  // The FEC receiver comes with the sequencer; made here, it also sees the
  // packets the reorder filter holds before its first release, so the first
  // FEC block counts them as received.
  if (!sequencer_ && fec_type_ != 0) set_sequencer();
  if (!fec_ || PAYLOAD_TYPES::is_recovered(packet.data())) return false;
  fec_->put(packet, fec_argument);
  return true;
}

bool recovery_filter::put(const buffer_ptr& packet, unsigned fec_argument, int64_t now) {
  if (!have_sequencer()) {
    PELK_LOG(1, kCategory) << "recovery_filter::put - sequencer was not generated; this=" << this;
    return true;
  }
  const unsigned char* p = packet.data();
  packet_facts facts;
  facts.pt = p[1] & 0x7F;
  facts.retransmitted = PAYLOAD_TYPES::is_arq_respond(p);
  note_arrival(facts.retransmitted || facts.pt == kProgressiveLateType, now);
  if (take_credit_and_feed_fec(packet, facts, fec_argument)) return true;

  facts.seq = sequence_of(packet);
  PELK_LOG(1, kCategory) << "recovery_filter::put - seq=" << facts.seq << " this=" << this;
  count_retransmitted(packet, facts);
  facts.rebuilt = PAYLOAD_TYPES::is_recovered(p);
  switch (settle_late_progressive(facts)) {
    case late_verdict::not_late:
      break;
    case late_verdict::wanted:
      return !out_of_order_delivery_;
    case late_verdict::duplicate:
      return true;
  }
  facts.ts = packet.ts();
  if (drop_unrequested_retransmission(facts)) return true;
  facts.ahead = sequencer_->diff(facts.seq, expected_);
  if (restart_on_jump(packet, facts, now)) return insert_and_settle(packet, facts, now);
  if (drop_late_duplicate(facts)) return true;
  if (overflow_drops(packet, facts, now)) return true;
  if (first_put_) anchor_first_put(packet, facts.seq);
  return insert_and_settle(packet, facts, now);
}

inline bool recovery_filter::take_credit_and_feed_fec(const buffer_ptr& packet, const packet_facts& facts,
                                               unsigned fec_argument) {
  // Any packet (an FEC packet, a late or retransmitted one) may let FEC
  // rebuild the end of the stream now.
  end_fec_due_ = last_known_;
  if (progressive_ && credit_ < max_credit_) credit_ += 30;
  if (facts.retransmitted) {
    if (fec_) fec_->put(packet, fec_argument);
  } else if (credit_ < max_credit_) {
    credit_ += 1;
  }
  if (!is_fec_packet(packet.data())) return false;
  if (fec_) fec_->put(packet, fec_argument);
  return true;
}

inline void recovery_filter::count_retransmitted(const buffer_ptr& packet, const packet_facts& facts) {
  if (!facts.retransmitted && facts.pt != kProgressiveLateType) return;
  retransmitted_window_ += 1;
  retransmitted_bytes_window_ += packet.payload_size() + static_cast<uint64_t>(packet.offset());
}

inline recovery_filter::late_verdict recovery_filter::settle_late_progressive(const packet_facts& facts) {
  if (first_put_) return late_verdict::not_late;
  // Behind by the sequencer's difference: a download's numbers may wrap
  // (an MMT download numbers from wherever the server's numbering stands).
  const bool given_up = progressive_ && sequencer_->diff(facts.seq, expected_) < 0;
  if (facts.pt != kProgressiveLateType && !given_up) return late_verdict::not_late;
  // A download keeps the requests of a gap it gave up until they are
  // answered: a copy that settles none is of a packet that has left already
  // (a second answer to a request repeated while the first was on its way),
  // and handed out it would come twice.
  if (!remove_request(facts.seq)) {
    if (facts.pt != kProgressiveLateType && !facts.rebuilt) {
      stats_.late_duplicates += 1;
      PELK_LOG(1, kCategory) << "recovery_filter::put - late duplicate packet; seq=" << facts.seq
                             << " expected=" << expected_ << " this=" << this;
      return late_verdict::duplicate;
    }
  } else if (given_up && stats_.not_recovered > 0) {
    // Counted as not recovered when its gap was given up; its late copy goes
    // to the store in its place, so it is recovered after all.
    stats_.not_recovered -= 1;
  }
  PELK_LOG(1, kCategory) << "recovery_filter::put - recovered progressive; seq=" << facts.seq
                         << " expected=" << expected_ << " this=" << this;
  return late_verdict::wanted;
}

inline bool recovery_filter::drop_unrequested_retransmission(const packet_facts& facts) {
  // A live retransmission that no pending request asked for and that is
  // older than the current numbering belongs to the numbering before a reset:
  // it must never take a place in the stream or restart it. One for a number
  // still missing in the current gap is wanted, though its request is gone
  // (withdrawn once FEC could rebuild the packet, while the answer was on its
  // way); so is a newer one the filter has not asked for (a bonded stream's
  // paths ask for their own losses, before this filter sees the gap).
  if (!numbering_ts_valid_ && !facts.retransmitted && !facts.rebuilt) {
    numbering_ts_ = facts.ts;
    numbering_ts_valid_ = true;
  }
  if (!facts.retransmitted || progressive_ || index_->find(facts.seq) != requests_.end() ||
      missing_in_gap(facts.seq) ||
      !(first_put_ ? was_reset_ : !numbering_ts_valid_ || ts_diff(facts.ts, numbering_ts_) < 0)) {
    return false;
  }
  stats_.late_duplicates += 1;
  PELK_LOG(1, kCategory) << "recovery_filter::put - unrequested retransmission dropped; seq=" << facts.seq
                         << " expected=" << expected_ << " this=" << this;
  return true;
}

inline bool recovery_filter::restart_on_jump(const buffer_ptr& packet, const packet_facts& facts, int64_t now) {
  if (first_put_ || progressive_ || facts.retransmitted || facts.rebuilt) return false;
  const int64_t jumped = jump_distance(facts.ahead, facts.ts, facts.seq, now);
  if (jumped < 0) return false;
  restart_stream(packet, facts.seq, static_cast<uint64_t>(jumped));
  return true;
}

inline bool recovery_filter::drop_late_duplicate(const packet_facts& facts) {
  // Behind expected, or one of the first nulls_in_gap_ missing packets whose
  // place a null has already taken: released now it would follow its null.
  if (first_put_ || facts.ahead >= nulls_in_gap_) return false;
  stats_.late_duplicates += 1;
  PELK_LOG(1, kCategory) << "recovery_filter::put - late duplicate packet; seq=" << facts.seq
                         << " expected=" << expected_ << " diff=" << facts.ahead << " this=" << this;
  remove_request(facts.seq);
  return true;
}

inline bool recovery_filter::overflow_drops(const buffer_ptr& packet, const packet_facts& facts, int64_t now) {
  const int w = facts.ahead;
  if (!((!first_put_ && w >= queue_.size() / 2) || queue_.full())) return false;
  if (progressive_) {
    // A download's own packet beyond the window (an outage longer than the
    // window holds) is never just forgotten: with nothing queued the window
    // moves to it; else the numbers up to it are noted as missing, so that
    // get gives up the gaps before them at once and the window catches up.
    const bool own = !first_put_ && !queue_.full() && !facts.retransmitted && !facts.rebuilt;
    if (own && !queue_.front()) {
      move_window_to(packet, facts, now);
      return false;
    }
    if (own && create_requests(sequencer_->next(facts.seq), facts.ts, now)) {
      next_missing_ = sequencer_->next(facts.seq);
      highest_ts_ = facts.ts;
      highest_now_ = now;
    }
    PELK_LOG(3, kCategory) << "recovery_filter::put - PROGRESSIVE overflow; seq=" << facts.seq
                           << " expected=" << expected_ << " diff=" << w << " this=" << this;
    return true;
  }
  if (facts.retransmitted || facts.rebuilt) {
    // Only a packet of the stream itself restarts it.
    stats_.late_duplicates += 1;
    PELK_LOG(1, kCategory) << "recovery_filter::put - late duplicate packet; seq=" << facts.seq
                           << " expected=" << expected_ << " diff=" << w << " this=" << this;
    return true;
  }
  restart_stream(packet, facts.seq, w > 0 ? static_cast<uint64_t>(w) : 0);
  return false;
}

inline void recovery_filter::anchor_first_put(const buffer_ptr& packet, unsigned s) {
  if (!progressive_ || was_reset_) {
    next_missing_ = expected_ = s;
    expected_ss_id_ = get_FEC_SS_ID(packet);
  } else {
    next_missing_ = expected_ = 0;
    expected_ss_id_ = 0;
  }
  unasked_ = unasked_end_ = next_missing_;
  nulls_in_gap_ = 0;
  first_put_ = false;
  PELK_LOG(2, kCategory) << "recovery_filter::put - first put; sequence=" << s
                         << " expected sequence=" << next_missing_ << " this=" << this;
}

void recovery_filter::move_window_to(const buffer_ptr& packet, const packet_facts& facts, int64_t now) {
  const unsigned s = facts.seq;
  const int lost = facts.ahead;
  // Asked for first, as get asks for a gap it gives up at once: the owed
  // numbers past the pending limit, as far as the window reaches (their
  // late copies still go to the owner). next_missing_ moves to the packet
  // unless a later one, dropped, was noted missing.
  if (create_requests(s, facts.ts, now)) next_missing_ = s;
  if (!no_requests_ && owes_requests()) ask_unasked(facts.ts, kCreateLog, sequencer_->diff(s, first_unasked()));
  // Those beyond the window's reach are not forgotten where the store takes
  // their late copies: they are asked for once the server answers.
  if (!no_requests_ && takes_late_packets()) keep_given_up_unasked(s, now);
  stats_.not_recovered += static_cast<uint64_t>(lost);
  // Marked and nulled like a gap given up in get.
  gap_after_overflow_ = true;
  if (nulls_ && lost > nulls_in_gap_) overflow_nulls_ += std::min(lost - nulls_in_gap_, 4);
  PELK_LOG(3, kCategory) << "recovery_filter::put - PROGRESSIVE window moved; seq=" << s << " expected=" << expected_
                         << " lost=" << lost << " this=" << this;
  expected_ = s;
  nulls_in_gap_ = 0;
  expected_ss_id_ = get_FEC_SS_ID(packet);
}

bool recovery_filter::missing_in_gap(unsigned s) const {
  if (first_put_) return false;
  const int w = sequencer_->diff(s, expected_);
  return w >= nulls_in_gap_ && sequencer_->diff(s, next_missing_) < 0 && w < queue_.size() / 2 &&
         !queue_.slot(static_cast<int>(s));
}

int64_t recovery_filter::jump_distance(int w, uint32_t ts, unsigned s, int64_t now) const {
  const int half = queue_.size() / 2;
  // The packets the sender sent since the newest one received, by time.
  int64_t outage = -1;
  if (rate_ref_valid_ && advanced_ > 0) {
    const int64_t span = ts_diff(last_released_ts_, rate_ref_ts_);
    // An outage shows on both clocks: a sender's timestamp that jumps
    // while packets keep arriving is no outage.
    const int64_t elapsed = std::min<int64_t>(ts_diff(ts, highest_ts_), now - highest_now_);
    if (span >= kRateSpanTicks) outage = elapsed > 0 ? elapsed * static_cast<int64_t>(advanced_) / span : 0;
  }
  const bool wraps = wraps_at_16_bits(*sequencer_);
  // Far behind is a jump back only for a packet newer in time than the
  // newest received (or older than any late copy could be): a late copy,
  // say from a slower path of a bonded stream, stays a late duplicate.
  const int64_t age = ts_diff(highest_ts_, ts);
  const bool newer = age < 0 || age > (static_cast<int64_t>(max_recovery_delay_) + kLateCopyMs) * 90;
  const bool by_numbers = w >= half || (w <= -half && newer);
  const bool by_time = wraps && outage >= kWrappedOutage && s != next_missing_;
  if (!by_numbers && !by_time) return -1;
  if (!wraps || outage < 0) return w > 0 ? w : 0;
  // Which of the numbers that read as w was skipped: the one nearest to
  // what the time says.
  const int64_t estimate = sequencer_->diff(next_missing_, expected_) + outage;
  const int64_t forward = w >= 0 ? w : w + 65536;
  if (w < 0 && estimate < forward / 2) return 0;  // the numbers went back
  const int64_t wraps_passed = std::max<int64_t>(0, (estimate - forward + 32768) / 65536);
  return forward + 65536 * wraps_passed;
}

void recovery_filter::restart_stream(const buffer_ptr& packet, unsigned s, uint64_t lost) {
  queue_.clear();
  clear_requests();
  stats_.dropped += lost;
  stats_.not_recovered += lost;
  // Given up like a gap in get: the packet after it is marked, and nulls
  // stand in for what was skipped.
  gap_after_overflow_ = true;
  if (nulls_ && lost > static_cast<uint64_t>(std::max(nulls_in_gap_, 0))) {
    overflow_nulls_ += static_cast<int>(std::min<uint64_t>(lost - static_cast<uint64_t>(nulls_in_gap_), 4));
  }
  PELK_LOG(3, kCategory) << "recovery_filter::put - LIVE overflow; seq=" << s << " expected=" << expected_
                         << " lost=" << lost << " this=" << this;
  next_missing_ = expected_ = s;
  unasked_ = unasked_end_ = s;
  numbering_ts_ = packet.ts();
  numbering_ts_valid_ = true;
  nulls_in_gap_ = 0;
  expected_ss_id_ = get_FEC_SS_ID(packet);
  rate_ref_valid_ = false;
  last_known_ = false;
  if (fec_) fec_->reset();
  restarts_ += 1;
}

bool recovery_filter::insert_and_settle(const buffer_ptr& packet, const packet_facts& facts, int64_t now) {
  const unsigned char* p = packet.data();
  const unsigned s = facts.seq;
  const unsigned pt = facts.pt;
  const bool retransmitted = facts.retransmitted;
  const bool rebuilt = facts.rebuilt;
  const buffer_ptr old = queue_.insert(static_cast<int>(s), packet);
  if (old) {
    const unsigned char* o = old.data();
    const unsigned old_pt = o[1] & 0x7F;
    if (old_pt != kIgnoredOldType) {
      const unsigned old_s = sequence_of(old);
      if (old_s != s) stats_.dropped += 1;
      if (!(is_data(p) && is_data(o))) {
        const bool old_rebuilt = PAYLOAD_TYPES::is_recovered(o);
        if (rebuilt && (!old_rebuilt || retransmitted)) stats_.very_late += 1;
        if (old_rebuilt && is_data(p)) stats_.unneeded += 1;
      }
      PELK_LOG(1, kCategory) << "recovery_filter::put - duplicate; new pt=0x" << std::hex << pt << " old pt=0x"
                             << old_pt << std::dec << " new seq=" << s << " old seq=" << old_s << " this=" << this;
    }
  }

  if (retransmitted || rebuilt) {
    remove_request(s);
    if (rebuilt && sequencer_->diff(s, next_missing_) >= 0) next_missing_ = sequencer_->next(s);
    if (!old) {
      if (rebuilt) {
        fec_rebuilt_ += 1;
      } else {
        stats_.recovered += 1;
        PELK_LOG(1, kCategory) << "recovery_filter::put - recovered; seq=" << s << " pt=0x" << std::hex << pt
                               << std::dec << " this=" << this;
      }
    }
  } else {
    const uint32_t ts = facts.ts;
    if (s != next_missing_) {
      if (create_requests(s, ts, now)) {
        next_missing_ = sequencer_->next(s);
        highest_ts_ = ts;
        highest_now_ = now;
      }
    } else {
      next_missing_ = sequencer_->next(s);
      highest_ts_ = ts;
      highest_now_ = now;
    }
    if (remove_request(s)) stats_.unneeded += 1;
  }
  return true;
}

bool recovery_filter::create_requests(unsigned s, unsigned timestamp, int64_t now) {
  if (!sequencer_) {
    PELK_LOG(1, kCategory) << "recovery_filter::create_requests - sequencer is not defined yet" << " this=" << this;
    return true;
  }
  const int lost = sequencer_->diff(s, next_missing_);
  PELK_LOG(1, kCategory) << "recovery_filter::create_requests - missing=" << next_missing_ << " current=" << s
                         << " lost=" << lost << " this=" << this;
  if (lost < 0) return false;
  // A live gap wider than the queue cannot be held. A download's gap is
  // never given up: it is asked for as the pending limit allows.
  if (!progressive_ && lost > queue_.size()) return false;
  if (static_cast<uint64_t>(lost) > (stats_.burst_loss & 0xFFFFFFFF)) {
    stats_.burst_loss = static_cast<uint32_t>(lost);
    PELK_LOG(1, kCategory) << "recovery_filter::create_requests - new burst_loss=" << lost << " this=" << this;
  }
  if (progressive_) {
    owe_requests_before(s);
    ask_unasked(timestamp, kCreateLog);
    return true;
  }
  const bool locked = global_lock_in_effect(now);
  const int pending = static_cast<int>(requests_.size());
  int count = lost;
  if (lost > max_credit_ || locked || lost + pending > kPendingLimit) {
    if (locked) {
      PELK_LOG(1, kCategory) << "recovery_filter::create_requests - global credit lock; sequence=" << next_missing_
                             << " lost_count=" << lost << " max=" << max_credit_ << " this=" << this
                             << " actives=" << pending;
    } else {
      PELK_LOG(3, kCategory) << "recovery_filter::create_requests - too many lost; sequence=" << next_missing_
                             << " lost_count=" << lost << " max=" << max_credit_ << " this=" << this
                             << " actives=" << pending;
    }
    if (pending >= kPendingLimit || lost > max_credit_ || locked) return true;
    count = kPendingLimit - pending;
  }
  unsigned seq = next_missing_;
  for (int i = 0; i < count; ++i, seq = sequencer_->next(seq)) add_request(seq, timestamp, kCreateLog);
  return true;
}

void recovery_filter::note_arrival(bool answer, int64_t now) {
  if (last_arrival_ != 0 && now - last_arrival_ > kSilenceTicks) {
    silence_began_ = last_arrival_;
    silence_ended_ = now;
    // A silence is not the server's: it does not count against its answer.
    if (unanswered_since_ != 0) unanswered_silence_ += now - std::max(last_arrival_, unanswered_since_);
  }
  last_arrival_ = now;
  if (answer) {
    last_answer_ = now;
    clear_unanswered();
  }
}

bool recovery_filter::add_request(unsigned seq, unsigned timestamp, const char* log_name) {
  if (index_->find(seq) != requests_.end()) return false;
  PELK_LOG(1, kCategory) << log_name << " - sequence=" << seq << " this=" << this;
  requests_.push_back(retransmission_request{seq, timestamp});
  index_->insert(seq, std::prev(requests_.end()));
  return true;
}

void recovery_filter::forget_request(request_position position) {
  index_->erase(position->sequence);
  requests_.erase(position);
}

void recovery_filter::clear_requests() {
  index_->clear();
  requests_.clear();
}

bool recovery_filter::remove_request(unsigned s) {
  const request_position position = index_->find(s);
  if (position == requests_.end()) return false;
  PELK_LOG(1, kCategory) << "recovery_filter::remove_request - sequence=" << s << " this=" << this;
  if (handler_) handler_->remove_recovery_request(s);
  forget_request(position);
  // Its packet came: once nothing asked for waits, no answer is owed.
  if (requests_.empty()) clear_unanswered();
  // Room for a download's owed numbers.
  if (progressive_) ask_unasked(highest_ts_, kCreateLog);
  return true;
}

void recovery_filter::set_expected_put(unsigned s) {
  next_missing_ = expected_ = s;
  unasked_ = unasked_end_ = s;
  given_up_unasked_.clear();
  last_known_ = false;
  numbering_ts_valid_ = false;
  nulls_in_gap_ = 0;
  first_put_ = false;
  expected_ss_id_ = 0;
  PELK_LOG(2, kCategory) << "recovery_filter::set_expected_put - sequence=" << s << " this=" << this;
}

void recovery_filter::set_expected_last(unsigned last) {
  // A download knows where it starts (set_expected_put) before any packet
  // comes: the end announced before one has passed the reorder stage (which
  // holds the packets after a lost first one, with no later packet to move
  // it on) is kept, and the whole transfer asked for.
  if (progressive_ && !first_put_) have_sequencer();
  if (!sequencer_) {
    PELK_LOG(1, kCategory) << "recovery_filter::set_expected_last - sequencer was not generated; this=" << this;
    return;
  }
  // Kept for get: the end of the stream may be lost with no packet after it.
  last_known_ = true;
  last_sequence_ = last;
  end_fec_due_ = true;
  const unsigned current = sequencer_->prev(next_missing_);
  const int lost = sequencer_->diff(last, current);
  PELK_LOG(1, kCategory) << "recovery_filter::set_expected_last - missing=" << last << " current=" << current
                         << " lost=" << lost << " this=" << this;
  if (lost < 1) return;
  if (progressive_) {
    // The numbers up to the end are owed like any gap of a download.
    owe_requests_before(sequencer_->next(last));
    ask_unasked(highest_ts_, kLastLog);
    return;
  }
  if (lost <= queue_.size() && lost <= max_credit_ && !out_of_credit_) {
    unsigned seq = sequencer_->next(current);
    for (int i = 0; i < lost; ++i, seq = sequencer_->next(seq)) {
      if (index_->find(seq) != requests_.end()) continue;
      if (static_cast<int>(requests_.size()) >= kPendingLimit) {
        PELK_LOG(3, kCategory) << "recovery_filter::set_expected_last - too many pending; sequence=" << seq
                               << " max=" << kPendingLimit << " this=" << this;
        break;
      }
      add_request(seq, highest_ts_, kLastLog);
    }
  } else {
    PELK_LOG(3, kCategory) << "recovery_filter::set_expected_last - too many lost; sequence=" << last
                           << " lost_count=" << lost << " max=" << max_credit_
                           << " m_out_of_credit=" << out_of_credit_ << " this=" << this;
  }
}

void recovery_filter::set_current_recovery_delay(unsigned delay) {
  current_recovery_delay_ = std::min(delay, max_recovery_delay_);
}

unsigned recovery_filter::get_last_good() const {
  // A download's owed numbers lie beyond every pending request.
  unsigned reference =
      !requests_.empty() ? requests_.front().sequence : (owes_requests() ? first_unasked() : next_missing_);
  // Given-up numbers not yet asked for lie behind everything else.
  if (!given_up_unasked_.empty() && sequencer_ && sequencer_->diff(given_up_unasked_.front().first, reference) < 0) {
    reference = given_up_unasked_.front().first;
  }
  return reference == 0 ? 0 : reference - 1;
}

void recovery_filter::get_stats(arq_recv_stats& arq, fec_recv_stats& fec) {
  const uint32_t now = clock_->tick_count();
  const uint32_t elapsed = now - window_start_;
  if (elapsed != 0) {
    stats_.retransmit_bitrate = static_cast<uint32_t>(retransmitted_bytes_window_ * 8000 / elapsed);
    stats_.retransmit_rate = static_cast<uint32_t>(retransmitted_window_ * 1000 / elapsed);
    stats_.retransmitted += retransmitted_window_;
    if (fec_) {
      fec_->get_stats(fec_stats_);
      fec_stats_.fec_rebuilt = fec_rebuilt_;
    }
  }
  arq = stats_;
  fec = fec_stats_;
  if (elapsed != 0) {
    retransmitted_window_ = 0;
    retransmitted_bytes_window_ = 0;
    window_start_ = now;
  }
}

void recovery_filter::reset_stats() {
  window_start_ = clock_->tick_count();
  stats_.retransmitted = 0;
  stats_.recovered = 0;
  stats_.not_recovered = 0;
  stats_.late_requests = 0;
  stats_.very_late = 0;
  stats_.requested = 0;
  stats_.dropped = 0;
  stats_.unneeded = 0;
  stats_.late_duplicates = 0;
  stats_.nulls_stuffed = 0;
  retransmitted_window_ = 0;
  retransmitted_bytes_window_ = 0;
  fec_rebuilt_ = 0;
  fec_skipped_ = 0;
  late_skipped_ = 0;
  fec_stats_.fec_packets_total = 0;
  fec_stats_.fec_rebuilt = 0;
  if (fec_) fec_->reset_stats();
}

void recovery_filter::reset() {
  queue_.clear();
  clear_requests();
  given_up_unasked_.clear();
  // Answers to what the numbering before asked for are not taken.
  clear_unanswered();
  // The FEC receiver starts over with the filter: its lowest kept number
  // would otherwise drop the new numbering's packets as very late.
  if (fec_) fec_->reset();
  rate_ref_valid_ = false;
  first_put_ = true;
  first_get_ = true;
  was_reset_ = true;
  numbering_ts_valid_ = false;
  gap_after_overflow_ = false;
  overflow_nulls_ = 0;
  last_known_ = false;
  request_buffer_.reset();
}
