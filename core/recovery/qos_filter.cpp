#include "core/recovery/qos_filter.h"

#include <algorithm>

#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/recovery/mmt_recovery_filter.h"
#include "core/recovery/pelk_recovery_filter.h"

namespace {
constexpr int kCategory = 0;
constexpr int kArrivingLimit = 4;
constexpr int64_t kTickGap = 90;  // 1 ms of 90 kHz ticks
}  // namespace

unsigned get_max_packet_rate(int rate) {
  if (rate <= 0) return 2048;
  if (rate > 32768) return 32768;
  return static_cast<unsigned>(rate);
}

int get_max_download_packet_rate(int rate) {
  if (rate <= 0) return 2048;
  if (rate > 1048576) return 1048576;
  return rate;
}

qos_filter::qos_filter(qos_filter_handler* handler, const chain_clock* clock)
    : handler_(handler), clock_(clock ? clock : &chain_clock::system()) {
  last_put_time_ = clock_->query_90khz();
}

void qos_filter::configure(recovery_filter_handler* handler, unsigned max_packet_rate, bool progressive,
                           bool out_of_order_delivery, bool aggressive, unsigned char fec_type, unsigned fec_wait,
                           int max_latency, int interval, bool no_requests, bool managed,
                           std::shared_ptr<chunked_buffer_pool> const& pool, bool new_headers, bool nulls,
                           bool mmt, bool fixed_delay, int recovery_delay) {
  drain_limit_ = std::clamp(static_cast<int>(std::min(max_packet_rate / 10, 4096u)), kArrivingLimit, 4096);
  progressive_ = progressive;
  const unsigned latency = max_latency > 0 ? static_cast<unsigned>(max_latency) : 0;
  if (reorder_) {
    reorder_->reset();
  } else {
    reorder_ = std::make_shared<reorder_filter>(max_packet_rate, latency, progressive, clock_);
  }
  if (managed) {
    managed_ = std::make_shared<managed_recovery_filter>(handler, latency, max_packet_rate,
                                                         interval > 0 ? static_cast<unsigned>(interval) : 0,
                                                         aggressive, progressive);
  } else if (!(fec_type == 0 && max_latency <= 0)) {
    const unsigned iv = interval > 0 ? static_cast<unsigned>(interval) : 0;
    if (mmt) {
      recovery_ = std::make_shared<mmt_recovery_filter>(handler, latency, max_packet_rate, iv, fec_type, aggressive,
                                                        progressive, out_of_order_delivery, no_requests, fec_wait,
                                                        new_headers, pool, nulls, fixed_delay);
    } else {
      recovery_ = std::make_shared<pelk_recovery_filter>(handler, latency, max_packet_rate, iv, fec_type,
                                                         aggressive, progressive, out_of_order_delivery,
                                                         no_requests, fec_wait, new_headers, pool, nulls,
                                                         fixed_delay);
    }
    recovery_->set_clock(clock_);
  }
  if (recovery_) recovery_->set_current_recovery_delay(recovery_delay > 0 ? static_cast<unsigned>(recovery_delay) : 0);
  // Without a recovery filter the reorder stage delivers to the owner itself,
  // so it must not pass on a packet behind what it has released (the
  // recovery filter otherwise drops those). A progressive stream that asked
  // for out-of-order delivery still gets them.
  reorder_->set_drop_late(!recovery_ && !(progressive && out_of_order_delivery));
}

base_sequencer* qos_filter::sequencer_for(buffer_ptr const& packet) {
  if (sequencer_) return sequencer_.get();
  const bool mmt = PAYLOAD_TYPES::is_mmt(packet.data());
  PELK_LOG(1, kCategory) << "qos_filter::set_sequencer - mmt = " << mmt;
  if (mmt) {
    PELK_LOG(1, kCategory) << "qos_filter::set_sequencer - detected mmt packet";
    sequencer_ = std::make_shared<sequencer<MMTP_v1, 32>>();
  } else if (progressive_) {
    PELK_LOG(1, kCategory) << "qos_filter::set_sequencer - detected progressive packet";
    sequencer_ = std::make_shared<sequencer<ProgressiveHeader, 32>>();
  } else {
    PELK_LOG(1, kCategory) << "qos_filter::set_sequencer - detected live packet";
    sequencer_ = std::make_shared<sequencer<LiveHeader, 16>>();
  }
  return sequencer_.get();
}

void qos_filter::put(buffer_ptr const& packet, unsigned stream_time, int64_t now, unsigned fec_argument) {
  if (!packet) {
    ticks_ += 1;
    if (now - last_put_time_ > kTickGap) release(stream_time, now);
    return;
  }
  if (packet.payload_size() < kMinPacketSize) {
    PELK_LOG(3, kCategory) << "qos_filter::put - short packet dropped; size=" << packet.payload_size();
    return;
  }
  ticks_ = 0;
  last_put_time_ = now;
  const std::shared_ptr<reorder_filter> reorder = reorder_;
  if (!reorder || reorder->put(packet)) {
    if (recovery_) recovery_->put_in_fec(packet, fec_argument);
    release(stream_time, now);
    return;
  }
  if (held_) release(stream_time, now);
  // Even while a packet is held the recovery filter takes the packet (a
  // retransmission is queued and counted, an FEC packet kept); only one it
  // hands back for direct delivery has no place then, and is counted.
  if (recovery_ && !recovery_->put(packet, fec_argument, now)) {
    if (held_) {
      dropped_while_held_ += 1;
      PELK_LOG(2, kCategory) << "qos_filter::put - packet dropped while one is held; dropped="
                             << dropped_while_held_;
    } else {
      held_ = packet;
    }
  }
  note_restart();
  release(stream_time, now);
}

void qos_filter::note_restart() {
  // A recovery filter that restarted its stream (a jump or an outage beyond
  // its window) has the reorder stage start over at the same packet, so that
  // its expectation and its reordering depth follow the new numbering.
  if (!recovery_ || !reorder_) return;
  const uint64_t restarts = recovery_->restarts();
  if (restarts == restarts_seen_) return;
  restarts_seen_ = restarts;
  reorder_->restart(recovery_->expected());
}

void qos_filter::release(unsigned stream_time, int64_t now) {
  if (held_) {
    base_sequencer* seq = sequencer_for(held_);
    if (seq == nullptr) {
      PELK_LOG(1, kCategory) << "qos_filter::release - not configured";
      return;
    }
    const unsigned s = seq->get(held_.data(), held_.payload_size());
    if (handler_ == nullptr || !handler_->qos_packet_ready(held_, s)) return;
    held_.reset();
  }
  const int limit = ticks_ < 2 ? kArrivingLimit : drain_limit_;

  if (reorder_) {
    for (int i = 0; i < limit; ++i) {
      buffer_ptr packet;
      if (!reorder_->get(packet)) break;
      if (recovery_ && recovery_->put(packet, 0, now)) {
        note_restart();
        continue;
      }
      if (handler_ == nullptr) continue;
      base_sequencer* seq = sequencer_for(packet);
      if (seq == nullptr) {
        PELK_LOG(1, kCategory) << "qos_filter::release - not configured";
        return;
      }
      if (!handler_->qos_packet_ready(packet, seq->get(packet.data(), packet.payload_size()))) {
        held_ = packet;
        break;
      }
    }
  }

  if (recovery_) {
    // A packet refused by the handler above stays held: the recovery stage
    // releases nothing more until the handler has taken it.
    for (int i = 0; i < limit && !held_; ++i) {
      int nulls = 0;
      held_ = recovery_->get(stream_time, now, nulls);
      if (nulls > 0 && handler_ != nullptr) {
        for (int n = 0; n < nulls; ++n) handler_->stuff_null_packet();
      }
      if (!held_) break;
      if (handler_ == nullptr) {
        held_.reset();
        continue;
      }
      base_sequencer* seq = sequencer_for(held_);
      if (seq == nullptr) {
        PELK_LOG(1, kCategory) << "qos_filter::release - not configured";
        return;
      }
      if (!handler_->qos_packet_ready(held_, seq->get(held_.data(), held_.payload_size()))) break;
      held_.reset();
    }
    recovery_->request_retransmissions(stream_time, now);
  }
  if (managed_) managed_->request_retransmissions(stream_time, now);
}

void qos_filter::flush() {
  if (reorder_) reorder_->set_flushed();
}

void qos_filter::set_expected_last(unsigned sequence) {
  if (!recovery_) return;
  // The stream has ended: the packets behind its last gap leave the reorder
  // stage at once, for the recovery filter to ask for the gap (it takes the
  // late packets of the gap too). Without one the reorder stage delivers to
  // the owner, and a packet behind what it released would be dropped: there
  // it releases the tail as it releases any gap.
  if (reorder_) reorder_->set_flushed();
  recovery_->set_expected_last(sequence);
}

bool qos_filter::add_recovery_request(unsigned sequence) {
  return managed_ ? managed_->add_recovery_request(sequence) : false;
}

bool qos_filter::remove_recovery_request(unsigned sequence) {
  return managed_ ? managed_->remove_recovery_request(sequence) : false;
}

void qos_filter::set_retransmission_interval(unsigned interval, unsigned delay) {
  if (recovery_) recovery_->set_retransmission_interval(interval, delay);
  if (managed_) managed_->set_retransmission_interval(interval);
}

unsigned qos_filter::get_last_good() const { return recovery_ ? recovery_->get_last_good() : 0; }

unsigned qos_filter::get_time_to_drop() const { return recovery_ ? recovery_->get_time_to_drop() : 0; }

unsigned qos_filter::get_current_recovery_delay() const {
  return recovery_ ? recovery_->get_current_recovery_delay() : 0;
}

unsigned qos_filter::get_max_recovery_delay() const { return recovery_ ? recovery_->get_max_recovery_delay() : 0; }

std::optional<unsigned> qos_filter::get_last_sequence() const {
  if (!reorder_) return std::nullopt;
  return reorder_->get_last_sequence();
}

void qos_filter::get_stats(network_recv_stats& network, arq_recv_stats& arq, fec_recv_stats& fec) {
  if (reorder_) reorder_->get_stats(network);
  if (recovery_) recovery_->get_stats(arq, fec);
  if (managed_) managed_->get_request_stats(arq.requested);
}

void qos_filter::reset_stats() {
  if (reorder_) reorder_->reset_stats();
  if (recovery_) recovery_->reset_stats();
  if (managed_) managed_->reset_request_stats();
}

void qos_filter::set_expected_put(unsigned sequence) {
  if (reorder_) reorder_->set_expected_put(sequence);
  if (recovery_) recovery_->set_expected_put(sequence);
}

void qos_filter::set_aggressive(bool aggressive) {
  if (recovery_) recovery_->set_aggressive(aggressive);
}

void qos_filter::reset() {
  // A refused packet belongs to the stream before the reset.
  held_.reset();
  if (reorder_) reorder_->reset();
  if (recovery_) recovery_->reset();
  if (managed_) managed_->reset();
}
