#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "core/client/delayed_buffer.h"
#include "core/flow/data_source_data_handler.h"
#include "core/flow/data_source_info.h"
#include "core/flow/network_source_status_handler.h"
#include "core/network/replace_exit_mode.h"

// Receives the data and status of one candidate source while it
// synchronises with the running stream: keeps its packets aside in arrival
// order and raises the flags the adaptive logic's inputs are made from.
// Threads: the source callbacks and the held list on the connection's
// worker; the reader reads the first presentation time and calls finalize
// under the session lock. No lock of its own: the flags are atomic words.
class adaptive_handler : public data_source_data_handler, public network_source_status_handler {
 public:
  explicit adaptive_handler(pelk::replace_exit_mode mode) : exit_mode_(mode) {}
  ~adaptive_handler() override = default;
  adaptive_handler(const adaptive_handler&) = delete;
  adaptive_handler& operator=(const adaptive_handler&) = delete;

  bool on_data_source_new_data(buffer_ptr const& header, buffer_ptr const& payload, int sequence, unsigned timestamp,
                               bool random_access, std::optional<long long> time_1,
                               std::optional<long long> time_2) override;
  bool on_data_source_new_info(std::shared_ptr<data_source> source,
                               std::optional<data_source_info> const& info) override;
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override;

  // Marks the candidate synchronised (and forgets its first time).
  void finalize();

  // Worker thread: the packets held so far, oldest first; the caller may
  // take them (splice) when the candidate is switched in.
  std::list<delayed_buffer>& held() { return held_; }
  size_t held_count() const { return held_.size(); }
  bool has_first_pts() const { return has_first_pts_.load(); }
  int64_t first_pts() const { return first_pts_.load(); }
  bool synced() const { return synced_.load(); }
  bool failed() const { return failed_.load(); }
  bool info_received() const { return info_received_.load(); }
  pelk::replace_exit_mode exit_mode() const { return exit_mode_; }

 private:
  std::list<delayed_buffer> held_;
  std::atomic<bool> has_first_pts_{false};
  std::atomic<int64_t> first_pts_{0};
  std::atomic<bool> synced_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> info_received_{false};
  pelk::replace_exit_mode exit_mode_;
};
