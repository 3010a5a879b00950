#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/common/buffer_ptr.h"
#include "core/common/moving_nth_element.h"
#include "core/network/recv_stats.h"
#include "core/recovery/chain_clock.h"
#include "core/recovery/indexed_queue.h"
#include "core/recovery/reorder_filter_helper.h"
#include "core/recovery/sequencer.h"

// First stage of the receive chain: holds data packets briefly so that those
// arriving slightly out of order leave in sequence, learns how deep the
// network reorders (every 50 ms, from about 15 s of per-period maxima) and
// keeps the counters of the network receive record. A gap is waited on while
// no more than `depth` packets queue behind it; once no data packet has come
// for hold_ms(), nothing more can push it out (the stream ended without its
// end message, or pauses), so it is given up then. Runs on the owning
// connection's worker thread only; no locks.
class reorder_filter {
 public:
  reorder_filter(unsigned max_packet_rate, unsigned max_latency, bool progressive,
                 const chain_clock* clock = nullptr);
  ~reorder_filter();
  reorder_filter(const reorder_filter&) = delete;
  reorder_filter& operator=(const reorder_filter&) = delete;

  // True when the packet was queued (or is the empty tick); false when it is
  // not a packet to reorder (retransmitted, FEC and other packets). The
  // caller guarantees 12 bytes of header.
  bool put(const buffer_ptr& packet);
  // True with the next packet in out; false when nothing may leave yet.
  bool get(buffer_ptr& out);

  void set_sequencer(const unsigned char* packet, size_t size);
  void update_order_stats(unsigned sequence);
  void reset();
  void reset_stats();
  void set_expected_put(unsigned sequence);
  // The stream restarted at `sequence`, which has left this stage already
  // (a jump or an outage beyond the recovery window): the next packets
  // follow it, and the reordering measured across the jump is forgotten.
  void restart(unsigned sequence);
  std::optional<unsigned> get_last_sequence() const;
  void get_stats(network_recv_stats& stats) const;
  // The stream has ended: from now until the next reset nothing waits for
  // a gap.
  void set_flushed() { flushed_ = true; }
  // For a chain with no stage after this one: a packet behind the released
  // sequence (a late copy of one already released, one given up on, or one
  // older than the first released) is dropped instead of being passed on,
  // so that the owner never gets a packet out of order or twice. Off by
  // default: the recovery filter judges late packets itself.
  void set_drop_late(bool drop_late) { drop_late_ = drop_late; }

  int depth() const { return depth_; }
  int max_depth() const { return max_depth_; }
  // How long the stream may stay quiet (no data packet arriving, on the
  // local clock) before a gap queued packets wait on is given up: as long as
  // the deepest wait (max_depth packets) lasts at the highest packet rate,
  // that is half the latency and three packets' time, at most half a second,
  // and at least one 50 ms measuring period. While packets keep arriving
  // only their count releases a gap.
  int hold_ms() const { return hold_ms_; }
  int queue_size() const { return queue_.size(); }

 private:
  unsigned sequence_of(const buffer_ptr& packet) const;
  // The reordering measurement at `now` (ms; put reads the clock once for
  // the packet it takes).
  void update_order_stats(unsigned sequence, int64_t now);
  // No data packet has arrived for hold_ms(): nothing will come to push a
  // gap out.
  bool quiet_for_hold() const;

  indexed_queue<buffer_ptr> queue_;
  uint32_t expected_ = 0;
  uint32_t order_expected_ = 0;
  moving_nth_element<int> window_;
  int window_max_ = 10;
  int depth_ = 10;
  int max_depth_ = 0;
  int hold_ms_ = 0;
  int64_t window_start_ = 0;
  int64_t last_arrival_ms_ = 0;  // local clock, the newest data packet put
  uint32_t last_in_order_ = 0;
  network_recv_stats stats_;
  bool order_first_ = true;
  bool get_first_ = true;
  bool flushed_ = false;
  bool drop_late_ = false;
  std::unique_ptr<base_sequencer> sequencer_;
  bool progressive_;
  bool mmt_ = false;
  std::shared_ptr<reorder_filter_helper> helper_;
  const chain_clock* clock_;
};
