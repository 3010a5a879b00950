#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/client/CTarn_client_handler.h"
#include "core/client/pelk.h"

// The event receiver behind one C API handle: turns the connection's events
// into the application's PELK_CALLBACKS, keeps the status (with the time of
// its last change and the reconnection count) and the current stream header,
// holds the adaptive settings for the next connect, and lets a blocking
// connect wait for its outcome.
// Events arrive on the handle's worker thread; the C API reads from the
// application's threads. The status is atomic; mutex_ guards the wait, the
// header cache and the callbacks, which are called without it; a
// thread-local mark tells the thread running a callback from any other.
class pelk_pseudo_client : public CTarn_client_handler {
 public:
  static constexpr int kConnectWaitMs = 5500;

  pelk_pseudo_client() = default;
  ~pelk_pseudo_client() override = default;

  // handle: passed back as the first argument of every callback.
  void set_callbacks(void* handle, void* user_data, pelk_new_stream_fn new_stream,
                     pelk_status_changed_fn status_changed, pelk_bitrate_changed_fn bitrate_changed);
  void set_callbacks(void* handle, const PELK_CALLBACKS& callbacks);
  // Marks the cached header invalid.
  void clear();

  PELK_STATUS get_status() const { return status_.load(); }
  int64_t get_last_status_change_time() const { return status_time_.load(); }
  // Entries into status 2 minus one, never below 0.
  int get_reconnections() const;
  // Zeroes info; with a valid header fills it (valid 1) and returns true. The
  // texts point into this object's cache (valid until the next description,
  // clear() or destruction).
  bool get_header(PELK_STREAM_INFO& info) const;
  bool is_progressive() const { return progressive_.load(); }

  // Before a connect starts: forget any earlier wake-up.
  void arm_wait();
  // Waits for status 0 or 2 since arm_wait, at most kConnectWaitMs; false on
  // timeout.
  bool wait4connect();
  // Test hook: the same wait with another bound.
  bool wait4connect_for(int ms);

  // True on a thread that is inside one of this client's callbacks.
  bool in_callback() const;

  // Adaptive settings handed to the next connect.
  std::atomic<uint32_t> initial_bitrate{2000000};
  std::atomic<uint32_t> max_bitrate{0};
  std::atomic<int32_t> down_threshold{-1};

  // CTarn_client_handler
  void on_stream_info(sourceInfo& info, bool progressive) override;
  void on_stream_info_update() override {}
  bool on_stream_frame(buffer_ptr const&, bool, bool, int) override { return false; }
  void on_migrate_done(int stream_index, int bitrate, std::string const& channel_name) override;
  void on_stream_started() override {}
  void on_stream_stopped() override;
  void on_first_frame() override {}
  void on_no_frames() override {}
  void on_connection_status(eConnectionStatus status) override;

 private:
  struct callbacks {
    void* handle = nullptr;
    void* user_data = nullptr;
    pelk_new_stream_fn new_stream = nullptr;
    pelk_status_changed_fn status_changed = nullptr;
    pelk_bitrate_changed_fn bitrate_changed = nullptr;
  };
  callbacks callbacks_copy() const;
  // Marks the calling thread as inside a callback of this client while it
  // lives.
  class calling_back;
  // Fills info from the cache; mutex_ held.
  bool header_locked(PELK_STREAM_INFO& info) const;

  std::atomic<bool> progressive_{false};
  std::atomic<PELK_STATUS> status_{PELK_STATUS_DISCONNECTED};
  std::atomic<int64_t> status_time_{0};
  std::atomic<int32_t> reconnections_{-1};

  mutable std::mutex mutex_;
  std::condition_variable woken_cv_;
  bool woken_ = false;
  callbacks callbacks_;
  int64_t file_size_ = -1;
  int32_t duration_ = -1;
  bool type_flag_2_ = false;
  bool type_flag_4_ = false;
  std::string stream_id_;
  std::string session_id_;
  std::string remote_address_;
  bool header_valid_ = false;
};
