/*
 * Data packets are queued by sequence number, and get() releases them in order. The front packet
 * leaves when it is the expected sequence or is late. It also leaves when the gap before it is
 * given up: more than depth_ packets are queued, the stream has been quiet for hold_ms_, or the
 * stream is flushed. The first packet seen picks the sequencer and the packet-kind helper. Each
 * put also measures lateness against its own expected sequence, and each 50 ms period's maximum
 * feeds a moving window from which depth_ is taken, capped at max_depth_.
 */
#include "core/recovery/reorder_filter.h"

#include <algorithm>

#include "core/common/logging.h"
#include "core/common/payload_types.h"

namespace {

constexpr int kCategory = 1;
// Length of one reordering measurement period, and also the shortest hold time.
constexpr int64_t kPeriodMs = 50;

// The 10-bit FEC block number of a native data packet (for log lines).
unsigned fec_block_of(const unsigned char* p) {
  // Bits 0-7 come from byte 0, bit 8 from the top bit of byte 1 and bit 9 from the top bit of byte
  // 7.
  return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1] >> 7) << 8 |
         static_cast<unsigned>(p[7] >> 7) << 9;
}

unsigned ssrc_of(const unsigned char* p) {
  // Payload types that is_new accepts carry a 16-bit little-endian SSRC in bytes 8-9; all others
  // carry a 32-bit one in bytes 8-11.
  if (PAYLOAD_TYPES::is_new(p[1] & 0x7F)) return static_cast<unsigned>(p[8]) | static_cast<unsigned>(p[9]) << 8;
  return static_cast<unsigned>(p[8]) | static_cast<unsigned>(p[9]) << 8 | static_cast<unsigned>(p[10]) << 16 |
         static_cast<unsigned>(p[11]) << 24;
}

// One sample per 50 ms period: at 20 packets per second or more this is 300 samples (15 s), and at
// 10 it is 150 samples (7.5 s).
int window_samples(unsigned max_packet_rate) { return 15 * static_cast<int>(std::min(max_packet_rate, 20u)); }

// The most packets a gap may have queued behind it: half the latency's worth of packets plus
// three, at most half the rate and 32767; e.g. rate 1000 and latency 500 give min(500, 253) = 253.
int depth_limit(unsigned max_packet_rate, unsigned max_latency) {
  const int64_t rate = max_packet_rate;
  const int64_t by_latency = rate * static_cast<int64_t>(max_latency) / 2000 + 3;
  return static_cast<int>(std::min({rate / 2, by_latency, int64_t{32767}}));
}

// The time max_depth packets take at the full rate, never under 50 ms; e.g. 253 packets at 1000/s
// give 253 ms, and a zero rate gives 50.
int hold_limit_ms(unsigned max_packet_rate, int max_depth) {
  const int64_t at_full_rate = max_packet_rate > 0 ? int64_t{max_depth} * 1000 / max_packet_rate : 0;
  return static_cast<int>(std::max(at_full_rate, kPeriodMs));
}

}  // namespace

// A null clock means the system clock; hold_ms_ reads max_depth_, which is declared and therefore
// initialised before it.
reorder_filter::reorder_filter(unsigned max_packet_rate, unsigned max_latency, bool progressive,
                               const chain_clock* clock)
    : queue_(32768, 16, true),
      window_(window_samples(max_packet_rate)),
      max_depth_(depth_limit(max_packet_rate, max_latency)),
      hold_ms_(hold_limit_ms(max_packet_rate, max_depth_)),
      progressive_(progressive),
      clock_(clock ? clock : &chain_clock::system()) {
  PELK_LOG(2, kCategory) << "reorder_filter::reorder_filter - this=" << this;
}

reorder_filter::~reorder_filter() { PELK_LOG(2, kCategory) << "reorder_filter::~reorder_filter - this=" << this; }

unsigned reorder_filter::sequence_of(const buffer_ptr& packet) const {
  return sequencer_->get(packet.data(), packet.payload_size());
}

// MMT streams get an MMTP sequencer and helper; native streams get the native helper and a
// progressive or live sequencer, chosen by the constructor's flag.
void reorder_filter::set_sequencer(const unsigned char* packet, size_t /*size*/) {
  mmt_ = PAYLOAD_TYPES::is_mmt(packet);
  PELK_LOG(2, kCategory) << "reorder_filter::set_sequencer - mmt = " << mmt_;
  if (mmt_) {
    sequencer_ = std::make_unique<sequencer<MMTP_v1, 32>>();
    helper_ = std::make_shared<mmt_reorder_filter_helper>();
  } else {
    helper_ = std::make_shared<pelk_reorder_filter_helper>();
    if (progressive_) {
      sequencer_ = std::make_unique<sequencer<ProgressiveHeader, 32>>();
    } else {
      sequencer_ = std::make_unique<sequencer<LiveHeader, 16>>();
    }
  }
}

bool reorder_filter::put(const buffer_ptr& packet) {
  // A null packet is the empty tick, and nothing is queued for it.
  if (!packet) return true;
  const unsigned char* p = packet.data();
  // These are counted before the kind check, so packets and bytes include the ones turned away
  // below.
  stats_.packets += 1;
  stats_.bytes += packet.payload_size();
  // The first packet of any kind decides the sequencer and helper for the whole stream.
  if (!sequencer_) set_sequencer(p, packet.payload_size());
  if (!helper_->is_data(p) && !helper_->is_progressive(p)) return false;

  const unsigned s = sequence_of(packet);
  // Only reorderable packets stamp the arrival time that quiet_for_hold measures from.
  last_arrival_ms_ = clock_->query_ms();
  PELK_LOG(1, kCategory) << "reorder_filter::put - this=" << this << " pt=0x" << std::hex << (p[1] & 0x7F)
                         << std::dec << " seq=" << s << " fec=" << fec_block_of(p) << " ssrc=" << ssrc_of(p);
  update_order_stats(s, last_arrival_ms_);

  // On overflow every queued packet is discarded and counted, and get() then takes the next front
  // as its new expected sequence.
  if (queue_.full()) {
    PELK_LOG(4, kCategory) << "reorder_filter::put - this=" << this << " overflow!";
    stats_.overflowed += static_cast<uint64_t>(queue_.size());
    get_first_ = true;
    queue_.clear();
  }

  // insert hands back any packet it displaced from the slot, which leaves the queue. The same
  // sequence counts as a duplicate; differing low 16 bits are only logged.
  const buffer_ptr old = queue_.insert(static_cast<int>(s), packet);
  if (old) {
    const unsigned old_s = sequence_of(old);
    if (old_s == s) {
      stats_.duplicates += 1;
      PELK_LOG(2, kCategory) << "reorder_filter::put - this=" << this << " duplicate data packet; seq=" << s;
    } else if ((old_s & 0xFFFF) != (s & 0xFFFF)) {
      PELK_LOG(2, kCategory) << "reorder_filter::put - this=" << this << " voodoo; seq=" << s;
    }
  }
  return true;
}

bool reorder_filter::quiet_for_hold() const { return clock_->query_ms() - last_arrival_ms_ >= hold_ms_; }

bool reorder_filter::get(buffer_ptr& out) {
  for (;;) {
    const buffer_ptr& front = queue_.front();
    if (!front) return false;
    if (!sequencer_) set_sequencer(front.data(), front.payload_size());
    const unsigned s = sequence_of(front);
    // After construction, reset, reset_stats or an overflow, the front itself becomes the expected
    // sequence.
    if (get_first_) {
      get_first_ = false;
      expected_ = s;
      PELK_LOG(2, kCategory) << "reorder_filter::get - first;  this=" << this << " seq=" << s;
    }
    // Positive when the front is d sequences ahead of the expected one, so d are missing; negative
    // when the front is behind it.
    const int d = sequencer_->diff(s, expected_);
    if (d > 0 && !flushed_) {
      const int distance = queue_.span();
      // A gap is waited on only while depth_ is positive and the queue span is within it; with
      // depth_ 0 or a wider span it is given up at once.
      if (depth_ > 0 && distance <= depth_) {
        // Only a stream gone quiet (ended without its end message, or
        // paused) ends the wait by time: no later packet will come to push
        // the gap out, and the recovery stage must still see it in time.
        // Packets stamped long before they arrive (a backlog, a large frame
        // paced out) or a stream below its highest rate leave the count
        // alone to decide.
        if (!quiet_for_hold()) {
          PELK_LOG(1, kCategory) << "reorder_filter::get - reordering; this=" << this << " size=" << distance
                                 << " max=" << depth_;
          return false;
        }
        PELK_LOG(1, kCategory) << "reorder_filter::get - quiet, gap given up; this=" << this << " seq=" << s
                               << " expected=" << expected_ << " hold=" << hold_ms_;
      }
      // A given-up gap adds its d missing sequences to the counters.
      stats_.max_gap = std::max(stats_.max_gap, static_cast<uint32_t>(d));
      stats_.gaps += static_cast<uint64_t>(d);
    }
    // Once flushed nothing waits for a gap, but `expected` still follows the
    // output so that late packets are recognised after the flush too.
    if (d >= 0) {
      // Expected only moves forward; a late packet released below leaves it unchanged.
      expected_ = sequencer_->next(s);
    } else if (drop_late_) {
      // Behind what has left already: released now it would reach the owner
      // out of order (or twice).
      queue_.pop();
      PELK_LOG(2, kCategory) << "reorder_filter::get - this=" << this << " late packet dropped; seq=" << s
                             << " expected=" << expected_;
      continue;
    }
    // With drop_late_ off, a late packet is released as it is, for the next stage to judge.
    out = queue_.pop();
    PELK_LOG(1, kCategory) << "reorder_filter::get - this=" << this << " seq=" << s;
    return true;
  }
}

void reorder_filter::update_order_stats(unsigned s) { update_order_stats(s, clock_->query_ms()); }

// The diff arguments are the reverse of get(): d > 0 means s is d behind order_expected_. E.g.
// with 100 expected, 97 adds 3 to reorder_total and returns; 100 moves the expectation to 101; 103
// (d = -2) skips the sampling and moves it to 104.
void reorder_filter::update_order_stats(unsigned s, int64_t now) {
  if (order_first_) {
    order_first_ = false;
    order_expected_ = s;
    PELK_LOG(2, kCategory) << "reorder_filter::update_order_stats - this=" << this << " - first put; seq=" << s;
  }
  const int d = sequencer_->diff(order_expected_, s);
  if (d >= 0) {
    stats_.reorder_total += static_cast<uint64_t>(d);
    window_max_ = std::max(window_max_, d);
    // A window_start_ of 0 means no period has begun yet.
    if (window_start_ == 0) window_start_ = now;
    // A period closes only on an in-order or late packet arriving 50 ms or more after the period
    // began. Its maximum then enters the window, and depth_ is recomputed from the window and held
    // within 0..max_depth_.
    if (now - window_start_ >= kPeriodMs) {
      window_.put(window_max_);
      const int depth = std::clamp(window_.largest_percentile(2), 0, std::max(max_depth_, 0));
      if (depth != depth_) {
        depth_ = depth;
        PELK_LOG(1, kCategory) << "reorder_filter::update_order_stats - this=" << this
                               << " - ooo max update; new=" << depth_;
      }
      window_start_ = now;
      window_max_ = 0;
    }
    // A late packet leaves the expectation where it is.
    if (d > 0) return;
  }
  last_in_order_ = s;
  order_expected_ = sequencer_->next(s);
}

// The sequencer, helper, statistics and drop_late_ are kept; depth_ restarts at 10 until the next
// period closes.
void reorder_filter::reset() {
  PELK_LOG(1, kCategory) << "reorder_filter::reset - this=" << this;
  window_.reset();
  window_max_ = depth_ = 10;
  window_start_ = 0;
  queue_.clear();
  order_first_ = true;
  get_first_ = true;
  // A flush ended the stream before the reset; the next one is reordered.
  flushed_ = false;
}

void reorder_filter::reset_stats() {
  // Both expectations are learnt again from the next packet.
  order_first_ = true;
  get_first_ = true;
  stats_ = network_recv_stats{};
}

void reorder_filter::set_expected_put(unsigned s) {
  // Makes s the next sequence that both the measurement and get() wait for.
  order_first_ = false;
  get_first_ = false;
  order_expected_ = expected_ = last_in_order_ = s;
}

void reorder_filter::restart(unsigned s) {
  // There is nothing to restart before a packet has chosen a sequencer.
  if (!sequencer_) return;
  PELK_LOG(2, kCategory) << "reorder_filter::restart - this=" << this << " seq=" << s;
  window_.reset();
  window_max_ = depth_ = 10;
  window_start_ = 0;
  order_first_ = false;
  get_first_ = false;
  last_in_order_ = s;
  // s has already left, so both expectations point past it.
  order_expected_ = expected_ = sequencer_->next(s);
}

std::optional<unsigned> reorder_filter::get_last_sequence() const {
  // There is no sequence until a put has been measured after construction, reset or reset_stats.
  if (order_first_) return std::nullopt;
  return last_in_order_;
}

void reorder_filter::get_stats(network_recv_stats& stats) const {
  stats.packets = stats_.packets;
  stats.bytes = stats_.bytes;
  stats.reorder_total = stats_.reorder_total;
  stats.gaps = stats_.gaps;
  stats.duplicates = stats_.duplicates;
  stats.overflowed = stats_.overflowed;
  stats.max_gap = stats_.max_gap;
}
