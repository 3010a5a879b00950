#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client_sdk/media_source_frames.h"
#include "client_sdk/media_source_settings.h"
#include "client_sdk/media_source_state.h"
#include "core/client/pelk.h"
#include "platform/named_thread.h"

// Drives one connection through the C API for the client: sets the handle up
// (identity, error correction from the latency, decryption from the key),
// connects, turns the C callbacks into delegate messages, and once a stream
// arrives runs the reader thread "pelk.mediasource.read", which reads the
// stream 1316 bytes at a time into the demuxer (frame side: the base class),
// reports statistics at most every 2 s and follows bitrate switches.
// Threads: start runs on the client's connector queue; the C callbacks on the
// handle's worker thread; the reader loop on its own thread; stop and
// set_bitrate on any. Which end report goes out (one per connect) is decided
// by the connect's state machine (media_source_state) under its own lock.
// Locks: the handle lock guards the handle's set-up, disconnect, bitrate
// switch, descriptor query and its taking out for deletion, and the
// alternatives. The media source takes it in no C callback (stop holds it
// while the worker runs the status callback), but a delegate message sent on
// the worker may (set_bitrate, stop): the deletion, which waits for the
// worker, runs after the lock is let go. Another small lock guards the
// reader thread reference. No delegate is called under a lock. A reader
// told to end (a stop, the connection's end) is waited for at process exit,
// to the end of its teardown.
class PelkMediaSource : public media_source_frames, public std::enable_shared_from_this<PelkMediaSource> {
 public:
  static constexpr int kReadSize = 1316;  // seven transport packets

  PelkMediaSource(std::string url, std::string user, std::string password, std::string decryption_key,
                  uint32_t latency_ms, platform::weak_delegate<PelkMediaSourceDelegate> delegate);
  ~PelkMediaSource() override;

  // Blocking: set-up and connect; every outcome goes to the delegate, with
  // exactly one end report per start. Does nothing but report a failed
  // connect when stop came first.
  void start();
  // Ends the connection without waiting for the reader thread; before start,
  // makes the start give up. Any thread, any number of times.
  void stop();
  // Asks for a switch to the alternative of that bitrate, unless stopped.
  void set_bitrate(int32_t bitrate);
  // "a.b.c.d" of the C API's version, made once.
  static const std::string& version();

  virtual void thread();
  virtual void notifyConnect();
  virtual void notifyAvailableBitrates();
  virtual void notifyDisconnect();
  virtual void notifyNewStream(bool valid);
  virtual void cleanup();

  // The record of the three C callbacks, with `self` as user data.
  static PELK_CALLBACKS callbacks(PelkMediaSource* self);

 protected:
  bool has_connection() const override { return handle_.load() != nullptr; }

 private:
  // Counts a running reader, once, among the threads process exit waits
  // for: called wherever the reader is told to end, and by the reader when
  // its loop ends.
  void count_reader_leaving();
  // Whether the reader that just ended was counted; clears it.
  bool take_reader_announced();
  // The reader thread's body: the loop, then the media source let go, then
  // (when a stop counted it) off the count of threads exit waits for.
  static void run_reader(std::shared_ptr<PelkMediaSource>& self);
  int setupPelk();
  int connectUrl();
  // start's steps after a connect that returned `result`.
  void connect_failed(int result);
  void stopped_while_connecting();
  void announce_connect();
  // Deletes the handle after a failed start, unless a reader runs (it deletes it when it ends).
  void delete_handle_unless_reading();
  // The same after a failed connect that the status callback reported, once
  // that callback is done with the handle.
  void release_handle_after_reported_end();
  // Sends the report a step of the state machine gave, if any.
  void send_end(const media_source_state::end_report& report);
  void updatePelkStatistic();
  void track_bitrate(int reported);
  // The handle, taken out under the handle lock (nothing reaches it through
  // the lock after that); null when there was none.
  void* take_handle_locked();
  // Deletes a handle taken out, without the handle lock: the deletion waits
  // for the handle's worker, which may be about to take that lock.
  static void delete_handle(void* handle);
  // Both: the handle, if any, taken out under the lock and deleted after it.
  void release_handle();

  const std::string url_, user_, password_, decryption_key_;
  const uint32_t latency_ms_;

  std::mutex handle_mutex_;
  std::atomic<void*> handle_{nullptr};
  std::atomic<bool> stop_{false};  // the reader loop ends; no reader starts
  std::atomic<bool> adaptive_{false};
  std::atomic<int32_t> connect_result_{0};

  media_source_state state_;

  std::mutex connect_mutex_;  // held by start while the connect runs
  std::mutex thread_mutex_;
  std::shared_ptr<platform::named_thread> reader_thread_;
  // The running reader is counted among the threads that process exit waits
  // for (leaving_threads); its last step takes it off.
  bool reader_announced_ = false;

  // Under the handle lock.
  platform::number_array available_bitrates_;
  platform::number_ref current_bitrate_;

  // Reader thread only.
  bitrate_tracker bitrate_tracker_;
  int64_t last_stats_ms_ = 0;
  uint64_t last_stats_bytes_ = 0;
};
