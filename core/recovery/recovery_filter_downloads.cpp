// A download's owed numbers and the numbers it keeps beyond its window, and
// what recovery_filter makes of its server's answers: whether it answers,
// and when it has had its fair chance.
#include <algorithm>

#include "core/common/logging.h"
#include "core/recovery/recovery_filter.h"

namespace {

constexpr int kCategory = 1;
constexpr int kPendingLimit = recovery_filter::kMaxPendingRequests;

}  // namespace

// A download must get every packet, so no number is given up; but one
// packet far ahead, or an end announced far ahead, must not enter tens of
// thousands of requests either (each request pass walks them all). The
// numbers known missing are owed: at most kMaxPendingRequests wait at a
// time, and the rest are asked for, lowest first, as requests are settled
// (each request pass, and each packet that shows a new gap, tops them up).
// A gap that still holds an owed number is not given up (get waits); at its
// deadline its owed numbers are asked for past the limit, and it waits for
// theirs, but no longer than the window holds what arrives meanwhile (a full
// window gives it up at once, its owed numbers asked for first). So the owed
// numbers never fall behind what was released: none is asked for twice, and
// a server that answers nothing stalls no download. Only an outage longer
// than the window reaches moves the window past owed numbers; a download
// whose store takes late packets keeps them (keep_given_up_unasked).
void recovery_filter::owe_requests_before(unsigned s) {
  if (!owes_requests()) {
    unasked_ = next_missing_;
    unasked_end_ = s;
  } else if (sequencer_->diff(s, unasked_end_) > 0) {
    unasked_end_ = s;
  }
}

bool recovery_filter::owes_requests() const {
  return progressive_ && sequencer_ && !first_put_ && sequencer_->diff(unasked_end_, first_unasked()) > 0;
}

void recovery_filter::ask_unasked(unsigned timestamp, const char* log_name, int room) {
  if (!owes_requests()) {
    cut_reported_ = false;
    return;
  }
  unasked_ = first_unasked();
  if (room < 0) room = kPendingLimit - static_cast<int>(requests_.size());
  // Only numbers whose answer the window can take: one beyond half of it
  // would be dropped as an overflow.
  const int half = queue_.size() / 2;
  while (room > 0 && sequencer_->diff(unasked_end_, unasked_) > 0 && sequencer_->diff(unasked_, expected_) < half) {
    // Packets that arrived after the number was owed are not asked for.
    const buffer_ptr& queued = queue_.slot(static_cast<int>(unasked_));
    if (!(queued && sequence_of(queued) == unasked_) && add_request(unasked_, timestamp, log_name)) --room;
    unasked_ = sequencer_->next(unasked_);
  }
  if (sequencer_->diff(unasked_end_, unasked_) <= 0) {
    cut_reported_ = false;
  } else if (!cut_reported_) {
    // Once for each run of owed numbers: they are asked for later.
    cut_reported_ = true;
    PELK_LOG(3, kCategory) << log_name << " - too many lost; sequence=" << unasked_ << " owed up to="
                           << unasked_end_ << " max=" << kPendingLimit << " this=" << this
                           << " actives=" << requests_.size();
  }
}

void recovery_filter::keep_given_up_unasked(unsigned end, int64_t now) {
  if (!owes_requests() || sequencer_->diff(end, first_unasked()) <= 0) return;
  // Every number from first_unasked() up to end is missing: nothing is
  // queued there, and no number ahead of expected_ has left.
  const unsigned first = first_unasked();
  const unsigned run_end = sequencer_->diff(unasked_end_, end) < 0 ? unasked_end_ : end;
  if (!given_up_unasked_.empty() && given_up_unasked_.back().second == first) {
    given_up_unasked_.back().second = run_end;
  } else {
    given_up_unasked_.emplace_back(first, run_end);
    if (given_up_unasked_.size() > kMaxGivenUpRuns) given_up_unasked_.pop_front();
  }
  given_up_kept_ = now;
  unasked_ = run_end;
  PELK_LOG(2, kCategory) << "recovery_filter::keep_given_up_unasked - sequence=" << first << " up to=" << run_end
                         << " runs=" << given_up_unasked_.size() << " this=" << this;
}

void recovery_filter::ask_given_up(unsigned timestamp, int64_t now) {
  if (given_up_unasked_.empty()) return;
  if (now - last_arrival_ > kLongestHoldTicks) {
    // Held no longer than a given-up number through a silence: a server
    // gone for good does not keep the last good number back.
    PELK_LOG(2, kCategory) << "recovery_filter::ask_given_up - silent link; forgotten from sequence="
                           << given_up_unasked_.front().first << " runs=" << given_up_unasked_.size()
                           << " this=" << this;
    given_up_unasked_.clear();
    return;
  }
  const int64_t fair = fair_chance_ticks();
  if (last_answer_ == 0 || now - last_answer_ > fair) {
    // No answer lately: nothing is asked. A server that has had its fair
    // chance with the link up and answered nothing has them forgotten once
    // they have waited that long; a link that is down, or only just back,
    // keeps them (what is asked for when it returns may still be answered).
    if (now - last_arrival_ <= kSilenceTicks && now - given_up_kept_ > fair && server_had_its_chance(now)) {
      PELK_LOG(2, kCategory) << "recovery_filter::ask_given_up - no answer; forgotten from sequence="
                             << given_up_unasked_.front().first << " runs=" << given_up_unasked_.size()
                             << " this=" << this;
      given_up_unasked_.clear();
    }
    return;
  }
  int room = kPendingLimit - static_cast<int>(requests_.size());
  while (room > 0 && !given_up_unasked_.empty()) {
    std::pair<uint32_t, uint32_t>& run = given_up_unasked_.front();
    if (add_request(run.first, timestamp, "recovery_filter::ask_given_up")) --room;
    run.first = sequencer_->next(run.first);
    if (run.first == run.second) given_up_unasked_.pop_front();
  }
}

void recovery_filter::clear_unanswered() {
  unanswered_since_ = 0;
  unanswered_silence_ = 0;
}

void recovery_filter::note_asked(retransmission_request& r, int64_t now) {
  r.asked_time = now;
  if (unanswered_since_ == 0) unanswered_since_ = now;
}

int64_t recovery_filter::unanswered_ticks(int64_t now) const {
  if (unanswered_since_ == 0) return 0;
  int64_t ticks = now - unanswered_since_ - unanswered_silence_;
  // The silence going on now, once it is one.
  if (now - last_arrival_ > kSilenceTicks) ticks -= now - std::max(last_arrival_, unanswered_since_);
  return ticks;
}

bool recovery_filter::server_answers(int64_t now) const { return unanswered_ticks(now) <= fair_chance_ticks(); }

bool recovery_filter::server_had_its_chance(int64_t now) const {
  // Nothing asked is waiting: the link has been up that long since its
  // latest silence (or since it first carried packets, which the caller's
  // kept runs postdate).
  if (unanswered_since_ == 0) return now - silence_ended_ > fair_chance_ticks();
  return !server_answers(now);
}

int64_t recovery_filter::fair_chance_ticks() const {
  return (static_cast<int64_t>(max_recovery_delay_) + 500 + fec_wait_) * 90;
}
