// The request pass of recovery_filter: pacing, the request credit, the
// process-wide credit lock and the interval and delay adjustments.
#include <algorithm>

#include "core/common/cpu_load.h"
#include "core/common/logging.h"
#include "core/recovery/recovery_filter.h"

namespace {

// Logging category passed to every PELK_LOG call in this pass.
constexpr int kCategory = 1;
// Every int64_t time here (now, last_pass_, first_time, next_time, the lock times) counts ticks at
// this rate. Millisecond fields such as interval_ and max_recovery_delay_ are multiplied by it
// before they meet now, and tick spans are divided by it to get milliseconds.
constexpr int64_t kTicksPerMs = 90;
constexpr int64_t kRefillTicks = 1800;           // 20 ms
constexpr int64_t kOutOfCreditTicks = 450000;    // 5 s
constexpr int64_t kLockedPassTicks = 9000;       // 100 ms
constexpr int64_t kHandedOverTicks = 2700000;    // 30 s
// Byte capacity of the request buffer that add_to_request_packet allocates when the first number
// of a packet is added.
constexpr unsigned kRequestBufferSize = 1500;
// on_out_of_credit sets the process-wide lock only when at least this many sources exist, the CPU
// load is above kLockLoad and at least three quarters of the sources are out of credit.
constexpr long kLockSources = 32;
constexpr double kLockLoad = 50.0;
// Floor that set_retransmission_interval puts on interval_.
constexpr uint32_t kMinInterval = 2;  // ms

// Signed distance a - b between 16-bit sequence numbers, taken modulo 2^16, so wrap-around is
// ordered. For example, diff16(2, 65534) is 4 and diff16(65534, 2) is -4.
int16_t diff16(unsigned a, unsigned b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

// Prefers a reader installed in g_cpu_load_reader, loaded once so the test and the call use the
// same pointer, and falls back to the cpu_load singleton.
double read_cpu_load() {
  const recovery_filter::cpu_load_reader reader = recovery_filter::g_cpu_load_reader.load();
  if (reader != nullptr) return reader();
  return Utils::cpu_load::instance()->get_cpu_load();
}

}  // namespace

// The buffer is released only when the handler accepts it. When there is no handler or it refuses,
// request_buffer_ is kept so send_saved_request can offer it again on the next pass.
bool recovery_filter::hand_request_to_handler() {
  if (handler_ == nullptr || !handler_->send_recovery_request(request_buffer_)) return false;
  request_buffer_.reset();
  return true;
}

// Steps run in a fixed order: settle owed numbers, flush a saved packet (the pass ends if that
// still fails), limit passes to one per millisecond, refill credit, end an expired out-of-credit
// state, then yield to the global lock. The loop then judges each request, schedules due ones,
// lets FEC settle what it can and sends packets as they fill.
void recovery_filter::request_retransmissions(unsigned stream_time, int64_t now) {
  if (!packet_builder_) {
    PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - m_packet_builder is not defined yet; this="
                           << this;
    return;
  }
  // A download's owed numbers are asked for as requests settle, whether or
  // not a packet comes (the end of a transfer may be lost); their deadline
  // counts from now.
  ask_unasked(stream_time, "recovery_filter::request_retransmissions");
  if (!no_requests_) ask_given_up(stream_time, now);
  if (!send_saved_request()) return;
  if (last_pass_ != 0 && now - last_pass_ < kTicksPerMs) return;
  refill_credit_by_time(now);
  end_out_of_credit_when_due(now);
  if (held_by_global_lock(now)) return;

  request_pass pass = begin_request_pass(now);
  for (auto it = requests_.begin(); it != requests_.end();) {
    retransmission_request& r = *it;
    // first_time is stamped on the first pass that sees the request; leave_to_fec measures its FEC
    // wait from it.
    if (r.first_time == 0) r.first_time = now;
    // Looked up for every request, dropped ones included, so the merge cursor advances in step.
    // This finds the right block only if requests_ is visited in increasing sequence order.
    fec_block_metadata_t* block = covering_block(pass, r.sequence);
    const request_life life = judge_age(r, stream_time, now);
    if (life == request_life::drop) {
      it = drop_in_pass(it);
      continue;
    }
    // A request is asked for only when judge_age says ask, requests are allowed, and it was never
    // asked (next_time 0) or its retry time has come.
    if (life == request_life::ask && !no_requests_ && (r.next_time == 0 || r.next_time <= now)) {
      const bool first_request = r.next_time == 0;
      r.next_time = now + static_cast<int64_t>(pass.interval) * kTicksPerMs;
      // With a tight delay budget, a first request is made due again on the next pass instead of a
      // full interval later. For example, with interval_ 20 and max_recovery_delay_ 100, 100 is
      // below 160.
      if (first_request && max_recovery_delay_ < 8 * interval_) r.next_time = now + 1;
      const fec_verdict verdict = leave_to_fec(r, block, now);
      if (verdict == fec_verdict::wait) {
        ++it;
        continue;
      }
      if (verdict == fec_verdict::settle) {
        it = drop_in_pass(it);
        continue;
      }
      add_to_request_packet(r, now);
    }
    // A false return ends the pass at once: the send failed, or progressive mode sends one full
    // packet per pass. Later requests wait for the next pass.
    if (!send_when_full(now)) return;
    ++it;
  }
  // A partly filled packet left after the loop is sent here.
  if (request_buffer_) send_recovery_request_call(now);
}

// Returns true when nothing was saved or the saved packet went out. It returns false while the
// handler still refuses, and the buffer is then kept.
inline bool recovery_filter::send_saved_request() {
  if (!request_buffer_) return true;
  if (!hand_request_to_handler()) {
    PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - send_recovery_request failed; this="
                           << this;
    return false;
  }
  PELK_LOG(1, kCategory)
      << "recovery_filter::request_retransmissions - send_recovery_request saved request sent; this=" << this;
  return true;
}

// Adds one step each time more than kRefillTicks have passed since the last refill (the first call
// always refills). The step is 30 in progressive mode and 1 otherwise, and it is added only while
// credit_ is below max_credit_.
inline void recovery_filter::refill_credit_by_time(int64_t now) {
  if (last_refill_ == 0 || now - last_refill_ > kRefillTicks) {
    if (credit_ < max_credit_) credit_ += progressive_ ? 30 : 1;
    last_refill_ = now;
  }
}

// This source's own out-of-credit state ends after more than kOutOfCreditTicks, whatever the
// global lock is doing.
inline void recovery_filter::end_out_of_credit_when_due(int64_t now) {
  if (out_of_credit_ && now - out_of_credit_since_ > kOutOfCreditTicks) {
    PELK_LOG(2, kCategory) << "recovery_filter::request_retransmissions - credit lock done; this=" << this
                           << " last_out=" << out_of_credit_since_ << " now=" << now
                           << " active=" << requests_.size();
    on_out_of_credit_done();
  }
}

// While a process-wide lock set less than kLockTicks ago is in force, a pass may run only if
// kLockedPassTicks have passed since the last one. Otherwise this returns true and the pass is
// skipped.
inline bool recovery_filter::held_by_global_lock(int64_t now) const {
  const int64_t lock = g_last_credit_lock.load();
  if (lock != 0 && now - lock <= kLockTicks - 1) {
    if (!(last_pass_ == 0 || now - last_pass_ >= kLockedPassTicks)) return true;
  }
  return false;
}

// Resets time_to_drop_ to the full delay so judge_age can lower it to the smallest time left, and
// recounts late_requests for each pass.
inline recovery_filter::request_pass recovery_filter::begin_request_pass(int64_t now) {
  time_to_drop_ = max_recovery_delay_;
  last_pass_ = now;
  stats_.late_requests = 0;
  request_pass pass;
  if (fec_) {
    const int capacity = static_cast<int>(fec_blocks_.size());
    // Clamping keeps the block count between 0 and the array size, so covering_block never reads
    // past fec_blocks_.
    pass.block_count = std::clamp(fec_->get_curr_active_fec_blocks(fec_blocks_.data(), capacity), 0, capacity);
  }
  pass.interval = interval_;
  // Low credit (below 1/16 of max_credit_) widens the retry interval to at least min(delay / 8,
  // 100) ms. For example, interval_ 20 with delay 1000 gives max(20, min(125, 100)) = 100 ms,
  // while an interval_ of 200 stays 200.
  if (credit_ < max_credit_ / 16) pass.interval = std::max(interval_, std::min(max_recovery_delay_ / 8, 100u));
  return pass;
}

// Skips null blocks and blocks that end before the sequence, leaving the cursor there for the next
// request. The first block that ends at or after the sequence is returned only if it also starts
// at or before it; otherwise a gap between blocks gives null.
inline fec_block_metadata_t* recovery_filter::covering_block(request_pass& pass, unsigned sequence) {
  // The FEC block covering this request, found by one forward merge.
  while (pass.cursor < pass.block_count) {
    fec_block_metadata_t* b = fec_blocks_[static_cast<size_t>(pass.cursor)];
    if (b == nullptr || diff16(b->last, sequence) < 0) {
      ++pass.cursor;
      continue;
    }
    return diff16(sequence, b->first) >= 0 ? b : nullptr;
  }
  return nullptr;
}

inline recovery_filter::request_life recovery_filter::judge_age(retransmission_request& r,
                                                               unsigned stream_time, int64_t now) {
  const int64_t age = ts_diff(stream_time, r.timestamp);
  // time_left is in ms: the delay budget minus the age, rounded to the nearest ms (45 is half of
  // kTicksPerMs). For example, delay 300 and age 18000 ticks give 300 - 18045 / 90 = 300 - 200 =
  // 100.
  const int64_t time_left = static_cast<int64_t>(max_recovery_delay_) - (age + 45) / kTicksPerMs;
  if (time_left < late_threshold_) stats_.late_requests += 1;
  // time_to_drop_ ends the pass holding the smallest non-negative time left of any request.
  if (time_left >= 0 && static_cast<uint64_t>(time_left) < time_to_drop_) {
    time_to_drop_ = static_cast<uint32_t>(time_left);
  }
  // A live answer that late could not be used. A download's store still
  // takes a late copy of a number whose gap was given up (behind expected_),
  // so the number is asked for as long again as a gap waits, then no more:
  // a server that answers nothing is not asked for ever.
  int64_t margin = 500 + static_cast<int64_t>(fec_wait_);
  if (progressive_) {
    // In progressive mode a number at or beyond expected_ is always asked for. A number behind it
    // gets one more delay budget of margin.
    if (sequencer_->diff(r.sequence, expected_) >= 0) return request_life::ask;
    margin += max_recovery_delay_;
  }
  // Overdue requests are still asked for until they are more than margin ms late. For example,
  // fec_wait_ 50 gives a margin of 550, so a time_left of -400 is asked.
  if (time_left >= -margin) return request_life::ask;
  if (takes_late_packets()) {
    // That span counts while the link carries packets. A number whose span
    // ran out when nothing had come since is held, unasked, until the link
    // shows life again (for kLongestHoldTicks at most). One whose span ran
    // out, or whose last request went out, in a silence or within a round
    // trip (the interval) before it began is asked for again once the link
    // is back: the request or its answer may have been lost there. That
    // asking lasts one more span of link time in all, however many silences
    // cut it. And one whose last request has not yet had a round trip of
    // link time is held until it has.
    const int64_t ran_out = now - (-time_left - margin) * kTicksPerMs;
    const bool hold_allowed = now - last_arrival_ <= kLongestHoldTicks;
    if (ran_out >= last_arrival_ && hold_allowed) return request_life::hold;
    const int64_t round_trip = static_cast<int64_t>(interval_) * kTicksPerMs;
    auto cut_by_silence = [&](int64_t t) {
      return t != 0 && t + round_trip > silence_began_ && t < silence_ended_;
    };
    // Asking lasts from ask_from for what is left of fair_chance_ticks after the time already
    // spent in earlier silences, and never less than zero.
    auto ask_until = [&] { return r.ask_from + std::max<int64_t>(0, fair_chance_ticks() - r.spent_ticks); };
    // Each new silence, recognised by its end differing from ask_from, restarts asking from its
    // end. Time used since the previous start, counted only up to this silence's beginning, is
    // first added to spent_ticks.
    if (r.ask_from != silence_ended_ && (cut_by_silence(ran_out) || cut_by_silence(r.asked_time))) {
      // What the asking after an earlier silence used before this one began.
      if (r.ask_from != 0) r.spent_ticks += std::max<int64_t>(0, std::min(silence_began_, ask_until()) - r.ask_from);
      r.ask_from = silence_ended_;
    }
    if (r.ask_from != 0 && now < ask_until()) return request_life::ask;
    // A request asked less than a round trip before the last arrival is held, not dropped, so its
    // answer still has time to come.
    if (r.asked_time != 0 && last_arrival_ < r.asked_time + round_trip && hold_allowed) return request_life::hold;
  }
  // Every other path that reaches this point drops the request and counts it.
  late_skipped_ += 1;
  PELK_LOG(2, kCategory) << "recovery_filter::request_retransmissions - skipping late request; seq=" << r.sequence
                         << " time_left=" << time_left << " this=" << this << " total skipped=" << late_skipped_;
  return request_life::drop;
}

// Returns wait to keep the request without asking, settle to drop it because FEC will rebuild it,
// or request to ask for it now. elapsed is ms since first_time, rounded, and the FEC wait lasts
// half of fec_wait_ unless aggressive_ is set.
inline recovery_filter::fec_verdict recovery_filter::leave_to_fec(const retransmission_request& r,
                                                           fec_block_metadata_t* block, int64_t now) {
  const int64_t elapsed = (now + 45 - r.first_time) / kTicksPerMs;
  const bool pending_block = block != nullptr && block->needed == fec_block_metadata_t::kPending;
  const bool wait_for_fec = !aggressive_ && elapsed < static_cast<int64_t>(fec_wait_ / 2);
  if (block == nullptr || pending_block) {
    if (wait_for_fec) {
      if (block == nullptr) {
        PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - fec block pending; seq=" << r.sequence
                               << " time=" << elapsed << " this=" << this;
      } else {
        PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - fec pending; seq=" << r.sequence
                               << " fec=" << block->block << " time=" << elapsed << " this=" << this;
      }
      return fec_verdict::wait;
    }
    if (pending_block) {
      PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - gave up on fec; seq=" << r.sequence
                             << " this=" << this;
    }
    return fec_verdict::request;
  }
  // The block needs no more retransmissions. If FEC can fix it, the request is settled; otherwise
  // it keeps waiting.
  if (block->needed_arq == 0) {
    PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - skipping, can be fec fixed; seq="
                           << r.sequence << " rec=" << block->received << " skipped=" << fec_skipped_
                           << " fec=" << block->block << " this=" << this;
    fec_skipped_ += 1;
    return block->fec_fixable ? fec_verdict::settle : fec_verdict::wait;
  }
  if (wait_for_fec) {
    PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - more fec pending; seq=" << r.sequence
                           << " this=" << this;
    return fec_verdict::wait;
  }
  PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - not skipping; num_recieved_fec_packets="
                         << block->received << " seq=" << r.sequence << " needed_arq=" << block->needed_arq
                         << " fec=" << block->block << " this=" << this;
  // Each requested number takes one of the block's needed retransmissions. For example, with
  // needed_arq 2 and three missing numbers, two are asked for and the third then sees 0.
  block->needed_arq -= 1;
  return fec_verdict::request;
}

inline void recovery_filter::add_to_request_packet(retransmission_request& r, int64_t now) {
  if (!request_buffer_) {
    // The buffer is created lazily and bound to the packet builder before the first insert.
    request_buffer_ = buffer_ptr(new buffer_impl(kRequestBufferSize, 0));
    set_packet_builder_buffer();
  }
  note_asked(r, now);
  // When the handler takes the number itself, the next retry moves kHandedOverTicks (30 s) away.
  if (handler_ && handler_->add_recovery_request(r.sequence)) r.next_time = now + kHandedOverTicks;
  // Entries are inserted only while the packet holds no more than credit_ of them.
  if (packet_builder_->packets() <= credit_) packet_builder_->insert(r.sequence);
}

inline bool recovery_filter::send_when_full(int64_t now) {
  // Sends once the builder is full or its entries have reached credit_. Progressive mode then
  // returns false, ending the pass after one packet.
  if (!request_buffer_ || !(packet_builder_->full() || packet_builder_->packets() >= credit_)) return true;
  if (!send_recovery_request_call(now)) return false;
  return !progressive_;
}

// The next position is taken before forget_request removes this one, so the loop can carry on from
// it.
inline request_position recovery_filter::drop_in_pass(request_position position) {
  if (handler_) handler_->remove_recovery_request(position->sequence);
  const request_position next = std::next(position);
  forget_request(position);
  return next;
}

// Outside progressive mode a packet is refused when credit is gone or the global lock is in
// effect. A refused packet is discarded, not saved, and its entries are counted. A packet that is
// sent costs its entry count in credit, floored at 0. If the handler fails,
// hand_request_to_handler keeps the buffer for send_saved_request.
bool recovery_filter::send_recovery_request(const int64_t& now) {
  if (!packet_builder_) {
    PELK_LOG(1, kCategory) << "recovery_filter:: send_recovery_request - m_packet_builder is not defined yet; this="
                           << this;
    return false;
  }
  const int entries = packet_builder_->packets();
  if (!progressive_) {
    bool refuse = false;
    if (credit_ < 1) {
      on_out_of_credit(now);
      refuse = true;
    } else {
      const int64_t lock = g_last_credit_lock.load();
      if (global_lock_in_effect(now)) {
        const long count = (g_outofcredit_count += entries);
        PELK_LOG(2, kCategory) << "recovery_filter::request_retransmissions - global out of credit. count=" << count
                               << " this=" << this << " locktime=" << lock << " now=" << now;
        refuse = true;
      }
    }
    if (refuse) {
      out_of_credit_count_ += entries;
      PELK_LOG(1, kCategory) << "recovery_filter::request_retransmissions - out of credit. count="
                             << out_of_credit_count_ << " credit=" << credit_ << " this=" << this;
      request_buffer_.reset();
      return false;
    }
  }
  credit_ = std::max(credit_ - entries, 0);
  write_request_headers();
  if (!hand_request_to_handler()) {
    PELK_LOG(1, kCategory) << "recovery_filter::send_recovery_request - failed" << " this=" << this;
    return false;
  }
  return true;
}

// Runs once per out-of-credit episode, so this source counts once in g_locked_sources. For
// example, with 40 sources, load above 50 and 30 of them locked (40 * 75 / 100), the process-wide
// lock starts at now.
void recovery_filter::on_out_of_credit(const int64_t& now) {
  if (out_of_credit_) return;
  out_of_credit_since_ = now;
  out_of_credit_ = true;
  const long locked = ++g_locked_sources;
  const long sources = g_sources.load();
  const double load = read_cpu_load();
  PELK_LOG(2, kCategory) << "recovery_filter::on_out_of_credit - this=" << this << " locked=" << locked
                         << " sources=" << sources << " credit=" << credit_ << " cpu=" << load;
  if (sources >= kLockSources && load > kLockLoad && locked >= sources * 75 / 100) {
    PELK_LOG(2, kCategory) << "recovery_filter::on_out_of_credit - global locking; this=" << this
                           << " lock_time=" << now << " cpu=" << load;
    g_last_credit_lock = now;
  }
}

void recovery_filter::on_out_of_credit_done() {
  if (!out_of_credit_) return;
  out_of_credit_ = false;
  // Credit comes back to at least a quarter of max_credit_ and never below 0. The last locked
  // source to leave clears the process-wide lock.
  credit_ = std::max({credit_, 0, max_credit_ / 4});
  const long locked = --g_locked_sources;
  if (locked == 0) g_last_credit_lock = 0;
  PELK_LOG(2, kCategory) << "recovery_filter::on_out_of_credit_done - this=" << this << " locked=" << locked
                         << " sources=" << g_sources.load() << " credit=" << credit_;
}

void recovery_filter::set_retransmission_interval(unsigned iv, unsigned delay) {
  if (iv != interval_) {
    PELK_LOG(1, kCategory) << "recovery_filter::set_retransmission_interval - interval=" << interval_
                           << " set=" << iv << " delay=" << delay << " this=" << this;
  }
  // The floor keeps a gap's delay growing (an interval of 0 would let it
  // wait for ever): jitter x 2/3 + RTT is 0 on a quiet LAN.
  interval_ = std::max(std::min(iv, std::max(2000u, max_recovery_delay_ / 2)), kMinInterval);
  if (fixed_delay_) {
    // With a fixed delay, the budget is max_latency_ minus the reported delay, with the deduction
    // capped at the current budget and at 1000. The result is floored at 0 and capped at
    // window_ms_. For example, max_latency_ 800, delay 300 and a current budget of 600 give 800 -
    // 300 = 500.
    const uint32_t cut = std::min({delay, max_recovery_delay_, 1000u});
    const uint32_t updated = std::min(max_latency_ > cut ? max_latency_ - cut : 0, window_ms_);
    if (updated != max_recovery_delay_) {
      max_recovery_delay_ = updated;
      PELK_LOG(1, kCategory) << "recovery_filter::set_retransmission_interval - new max latency="
                             << max_recovery_delay_ << " this=" << this;
    }
  }
}
