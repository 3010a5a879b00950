/*
 * Turns the connection's events into the application's callbacks and keeps a cache that the C API
 * reads from other threads. Each event handler updates state under mutex_, copies callbacks_ (and
 * the header, if one is reported), then calls the application without the lock, inside a
 * calling_back mark so that in_callback can tell that thread apart. on_connection_status also
 * counts connects, stamps the change time and wakes a waiter that arm_wait prepared. arm_wait must
 * come before the connect starts, so that an outcome arriving before wait4connect is still seen.
 */
#include "core/client/pelk_pseudo_client.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace {

// The client whose callback the thread is running, if any.
thread_local const pelk_pseudo_client* t_calling_back = nullptr;

}  // namespace

class pelk_pseudo_client::calling_back {
 public:
  // Saves the mark already on the thread and restores it in the destructor, so when one client's
  // callback leads to another client's callback, the first client is marked again once the inner
  // call returns.
  explicit calling_back(const pelk_pseudo_client* client) : previous_(t_calling_back) { t_calling_back = client; }
  ~calling_back() { t_calling_back = previous_; }
  calling_back(const calling_back&) = delete;
  calling_back& operator=(const calling_back&) = delete;

 private:
  const pelk_pseudo_client* previous_;
};

// Compares with this object, so a thread inside another client's callback gets false.
bool pelk_pseudo_client::in_callback() const { return t_calling_back == this; }

void pelk_pseudo_client::set_callbacks(void* handle, void* user_data, pelk_new_stream_fn new_stream,
                                       pelk_status_changed_fn status_changed,
                                       pelk_bitrate_changed_fn bitrate_changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole set is replaced under mutex_, so an event that copies callbacks_ sees either the old
  // set or the new one, never a mix.
  callbacks_ = {handle, user_data, new_stream, status_changed, bitrate_changed};
}

void pelk_pseudo_client::set_callbacks(void* handle, const PELK_CALLBACKS& c) {
  set_callbacks(handle, c.user_data, c.new_stream, c.status_changed, c.bitrate_changed);
}

pelk_pseudo_client::callbacks pelk_pseudo_client::callbacks_copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_;
}

void pelk_pseudo_client::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  header_valid_ = false;
}

int pelk_pseudo_client::get_reconnections() const {
  // reconnections_ starts at -1 and each entry into status 2 adds one: the first connect gives 0
  // and a second gives 1. The clamp returns 0 before any connect.
  const int32_t n = reconnections_.load();
  return n < 0 ? 0 : n;
}

bool pelk_pseudo_client::header_locked(PELK_STREAM_INFO& info) const {
  // Zeroed first, so a caller without a header gets valid 0 and null texts.
  std::memset(&info, 0, sizeof(info));
  if (!header_valid_) return false;
  info.file_size = file_size_;
  info.duration = duration_;
  info.type_flag_2 = type_flag_2_ ? 1 : 0;
  info.type_flag_4 = type_flag_4_ ? 1 : 0;
  info.stream_id = stream_id_.data();
  info.stream_id_length = static_cast<uint32_t>(stream_id_.size());
  info.session_id = session_id_.data();
  info.session_id_length = static_cast<uint32_t>(session_id_.size());
  info.remote_address = remote_address_.data();
  info.remote_address_length = static_cast<uint32_t>(remote_address_.size());
  info.valid = 1;
  return true;
}

bool pelk_pseudo_client::get_header(PELK_STREAM_INFO& info) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return header_locked(info);
}

void pelk_pseudo_client::arm_wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = false;
}

bool pelk_pseudo_client::wait4connect() { return wait4connect_for(kConnectWaitMs); }

bool pelk_pseudo_client::wait4connect_for(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wake-ups and a status that arrived between arm_wait and this
  // call. Returns false when ms pass with woken_ still false.
  return woken_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_; });
}

void pelk_pseudo_client::on_stream_info(sourceInfo& src, bool progressive) {
  progressive_ = progressive;
  PELK_STREAM_INFO info;
  callbacks c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    type_flag_2_ = (src.stream_type & 2) != 0;
    type_flag_4_ = (src.stream_type & 4) != 0;
    duration_ = static_cast<int32_t>(src.duration);
    file_size_ = static_cast<int64_t>(src.file_size);
    session_id_ = src.session_id;
    stream_id_ = src.stream_id;
    remote_address_ = src.remote_address;
    header_valid_ = true;
    // The texts in info point into stream_id_, session_id_ and remote_address_, not into src.
    header_locked(info);
    c = callbacks_;
  }
  // The call runs without mutex_, so the callback can call get_header or set_callbacks without
  // deadlocking on the non-recursive mutex.
  if (c.new_stream) {
    calling_back mark(this);
    c.new_stream(c.handle, info, c.user_data);
  }
}

void pelk_pseudo_client::on_stream_stopped() {
  callbacks c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    header_valid_ = false;
    c = callbacks_;
  }
  // A zeroed info with valid 0 is what tells the application that the stream ended.
  PELK_STREAM_INFO empty;
  std::memset(&empty, 0, sizeof(empty));
  if (c.new_stream) {
    calling_back mark(this);
    c.new_stream(c.handle, empty, c.user_data);
  }
}

void pelk_pseudo_client::on_migrate_done(int stream_index, int bitrate, std::string const& channel_name) {
  const callbacks c = callbacks_copy();
  if (c.bitrate_changed) {
    calling_back mark(this);
    c.bitrate_changed(c.handle, stream_index, bitrate, channel_name.c_str(), c.user_data);
  }
}

void pelk_pseudo_client::on_connection_status(eConnectionStatus status) {
  const PELK_STATUS s = static_cast<PELK_STATUS>(status);
  // A repeated status changes nothing: no count, no time stamp and no callback.
  if (s == status_.load()) return;
  if (s == PELK_STATUS_CONNECTED) ++reconnections_;
  status_ = s;
  status_time_ = static_cast<int64_t>(std::time(nullptr));
  callbacks c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only status 0 and 2 end a connect attempt; status 1 leaves a waiting wait4connect asleep.
    if (s == PELK_STATUS_DISCONNECTED || s == PELK_STATUS_CONNECTED) {
      woken_ = true;
      woken_cv_.notify_all();
    }
    c = callbacks_;
  }
  if (c.status_changed) {
    calling_back mark(this);
    c.status_changed(c.handle, s, c.user_data);
  }
}
