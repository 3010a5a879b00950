#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/recovery/recovery_filter_handler.h"
#include "core/recovery/request_packet_builder.h"
#include "core/recovery/requests_access.h"

// The request side of ARQ without loss detection of its own: the owner hands
// it missing sequence numbers and withdraws them when settled, and it asks
// its sender for each one at the retransmission interval, within a credit,
// until withdrawn. Serves the links of a bonded stream; releases no packets.
// The pass runs on the link's worker thread; add, remove and reset may come
// from the bonded source's thread, so the request list, its index and the
// request buffer are touched only under the filter's mutex. The handler is
// called without it held, so it may call back into the filter.
class managed_recovery_filter {
 public:
  managed_recovery_filter(recovery_filter_handler* handler, unsigned max_latency, unsigned max_packet_rate,
                          unsigned interval, bool aggressive, bool progressive);
  ~managed_recovery_filter();
  managed_recovery_filter(const managed_recovery_filter&) = delete;
  managed_recovery_filter& operator=(const managed_recovery_filter&) = delete;

  // Always true; a number already pending is not added twice.
  bool add_recovery_request(unsigned sequence);
  // True when the number was pending (and is now withdrawn).
  bool remove_recovery_request(unsigned sequence);
  // The request pass: at most one per millisecond of now (local 90 kHz).
  void request_retransmissions(unsigned stream_time, int64_t now);
  void set_retransmission_interval(unsigned interval);
  void get_request_stats(uint64_t& out) const { out = requested_; }
  void reset_request_stats() { requested_ = 0; }
  // Empties the request list and drops an unsent request packet; the
  // credit and the count of requested numbers are kept.
  void reset();

  // Inspection, for the chain's owner and tests.
  int credit() const { return credit_; }
  int max_credit() const { return max_credit_; }
  unsigned interval() const { return interval_; }
  size_t pending_requests() const;

 private:
  // Steps of the pass, under the mutex: drop requests past the latency
  // plus 500 ms; walk the list (from where the last walk stopped) and
  // finish request packets into outgoing, which the pass hands over after
  // releasing the mutex.
  void give_up_late(int64_t now);
  void build_requests(int64_t now, std::vector<buffer_ptr>& outgoing);
  void finish_request(std::vector<buffer_ptr>& outgoing);
  // A refused packet is kept for the next pass, unless a reset came since
  // the pass took it.
  void keep_for_next_pass(const buffer_ptr& request, uint64_t generation);

  recovery_filter_handler* handler_;
  int64_t last_pass_ = 0;
  uint64_t requested_ = 0;
  int credit_;
  int out_of_credit_count_ = 0;
  [[maybe_unused]] bool aggressive_;
  bool progressive_;
  unsigned interval_;
  unsigned max_latency_;
  int max_credit_;
  request_list requests_;
  std::unique_ptr<requests_access> index_;
  std::unique_ptr<request_packet_builder> packet_builder_;
  buffer_ptr request_buffer_;
  uint64_t late_skipped_ = 0;
  uint32_t resume_ = 0;  // where the walk goes on
  bool resume_valid_ = false;
  uint64_t generation_ = 0;  // counts resets
  mutable std::mutex mutex_;
};
