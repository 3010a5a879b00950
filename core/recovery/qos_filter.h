#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/network/recv_stats.h"
#include "core/recovery/chain_clock.h"
#include "core/recovery/managed_recovery_filter.h"
#include "core/recovery/qos_filter_handler.h"
#include "core/recovery/recovery_filter.h"
#include "core/recovery/recovery_filter_handler.h"
#include "core/recovery/reorder_filter.h"
#include "core/recovery/sequencer.h"

// The live packet rate a chain is sized for: 0 (unknown) or a negative rate
// gives 2048, a rate above 32768 gives 32768.
unsigned get_max_packet_rate(int rate);
// The same for downloads, capped at 1048576.
int get_max_download_packet_rate(int rate);

// The receive chain of one source: reorders packets, repairs losses by
// retransmission requests (and FEC, through the recovery filter), and
// releases packets in sequence to its handler, with null stuffing for
// given-up packets. It has no timer: the source calls put with every packet
// and with an empty packet as its tick, and all work (requests included)
// happens inside those calls, on the source's worker thread. No locks.
class qos_filter {
 public:
  explicit qos_filter(qos_filter_handler* handler, const chain_clock* clock = nullptr);
  qos_filter(const qos_filter&) = delete;
  qos_filter& operator=(const qos_filter&) = delete;

  // Creates or resets the filters. managed: a managed_recovery_filter sends
  // the requests that the owner adds, and packets leave from the reorder
  // stage.
  void configure(recovery_filter_handler* handler, unsigned max_packet_rate, bool progressive,
                 bool out_of_order_delivery, bool aggressive, unsigned char fec_type, unsigned fec_wait,
                 int max_latency, int interval, bool no_requests, bool managed,
                 std::shared_ptr<chunked_buffer_pool> const& pool, bool new_headers, bool nulls, bool mmt,
                 bool fixed_delay, int recovery_delay);

  // One received packet, or an empty handle as the tick.
  void put(buffer_ptr const& packet, unsigned stream_time, int64_t now, unsigned fec_argument);
  void flush();
  // The sender's last sequence number, for the recovery filter: the stream
  // has ended, so the reorder stage before it is flushed as at the end of a
  // file transfer. Nothing without a recovery filter.
  void set_expected_last(unsigned sequence);
  bool add_recovery_request(unsigned sequence);
  bool remove_recovery_request(unsigned sequence);
  void set_retransmission_interval(unsigned interval, unsigned delay);
  unsigned get_last_good() const;
  unsigned get_time_to_drop() const;
  unsigned get_current_recovery_delay() const;
  unsigned get_max_recovery_delay() const;
  std::optional<unsigned> get_last_sequence() const;
  void get_stats(network_recv_stats& network, arq_recv_stats& arq, fec_recv_stats& fec);
  void reset_stats();
  void set_expected_put(unsigned sequence);
  void set_aggressive(bool aggressive);
  void reset();

  int drain_limit() const { return drain_limit_; }
  bool held() const { return static_cast<bool>(held_); }
  // Packets the recovery filter handed back for direct delivery while
  // another was held (a late download packet with out-of-order delivery).
  uint64_t dropped_while_held() const { return dropped_while_held_; }
  // The filters, for the owner's queries and tests; null before configure.
  reorder_filter* reorder() const { return reorder_.get(); }
  recovery_filter* recovery() const { return recovery_.get(); }
  managed_recovery_filter* managed() const { return managed_.get(); }

  // Packets shorter than this are not admitted: every stage reads the
  // sequence number and timestamp from the first 12 bytes.
  static constexpr uint32_t kMinPacketSize = 12;

 private:
  void release(unsigned stream_time, int64_t now);
  // The chain's sequencer, chosen from the packet when there is none yet;
  // null when none can be chosen.
  base_sequencer* sequencer_for(buffer_ptr const& packet);
  // Restarts the reorder stage when the recovery filter restarted its stream.
  void note_restart();

  std::shared_ptr<reorder_filter> reorder_;
  std::shared_ptr<recovery_filter> recovery_;
  std::shared_ptr<managed_recovery_filter> managed_;
  std::shared_ptr<base_sequencer> sequencer_;
  buffer_ptr held_;
  int64_t last_put_time_;
  bool progressive_ = false;
  qos_filter_handler* handler_;
  int ticks_ = 0;
  int drain_limit_ = 4;
  const chain_clock* clock_;
  uint64_t dropped_while_held_ = 0;
  uint64_t restarts_seen_ = 0;
};
