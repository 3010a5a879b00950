#include "client_sdk/PelkMediaSource.h"

#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"
#include "core/common/leaving_threads.h"
#include "core/flow/ts_demuxer.h"

// The state machine reports a connect that never came with the C API's code.
static_assert(media_source_state::kNotConnected == PELK_NOT_CONNECTED);

namespace {

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void pelkStatusChangedCallback(void*, PELK_STATUS status, void* user_data) {
  if (user_data == nullptr) return;
  if (status == PELK_STATUS_DISCONNECTED) static_cast<PelkMediaSource*>(user_data)->notifyDisconnect();
}

void pelkNewStreamCallback(void*, PELK_STREAM_INFO info, void* user_data) {
  if (user_data == nullptr) return;
  static_cast<PelkMediaSource*>(user_data)->notifyNewStream(info.valid != 0);
}

void pelkBitrateChangedCallback(void*, int, int, const char*, void* user_data) {
  if (user_data == nullptr) return;
  std::printf("pelkBitrateChangedCallback\n");
}

}  // namespace

PelkMediaSource::PelkMediaSource(std::string url, std::string user, std::string password, std::string decryption_key,
                                 uint32_t latency_ms, platform::weak_delegate<PelkMediaSourceDelegate> delegate)
    : media_source_frames(std::move(delegate)),
      url_(std::move(url)),
      user_(std::move(user)),
      password_(std::move(password)),
      decryption_key_(std::move(decryption_key)),
      latency_ms_(latency_ms) {
  pelk_init();
}

PelkMediaSource::~PelkMediaSource() {
  stop();
  cleanup();
  pelk_destroy();
}

PELK_CALLBACKS PelkMediaSource::callbacks(PelkMediaSource* self) {
  PELK_CALLBACKS c;
  c.status_changed = &pelkStatusChangedCallback;
  c.new_stream = &pelkNewStreamCallback;
  c.bitrate_changed = &pelkBitrateChangedCallback;
  c.user_data = self;
  return c;
}

const std::string& PelkMediaSource::version() {
  static const std::string text = [] {
    uint32_t major = 0, minor = 0, minor_minor = 0;
    int build = 0;
    pelk_client_version(&major, &minor, &minor_minor, &build);
    return media_source_settings::version_text(static_cast<int>(major), static_cast<int>(minor),
                                                static_cast<int>(minor_minor), build);
  }();
  return text;
}

void* PelkMediaSource::take_handle_locked() { return handle_.exchange(nullptr); }

void PelkMediaSource::delete_handle(void* handle) {
  if (handle != nullptr) pelk_delete_connection_handle(handle);
}

void PelkMediaSource::release_handle() {
  void* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    h = take_handle_locked();
  }
  delete_handle(h);
}

void PelkMediaSource::send_end(const media_source_state::end_report& report) {
  using R = media_source_state::report;
  const int32_t code = report.code;
  if (report.what == R::connection_failed)
    delegate_.send(PelkMediaSourceDelegate::kConnectionFailed, [&](PelkMediaSourceDelegate& d) { d.connectionFailed(code); });
  else if (report.what == R::connection_did_end)
    delegate_.send(PelkMediaSourceDelegate::kConnectionDidEnd, [&](PelkMediaSourceDelegate& d) { d.connectionDidEnd(code); });
}

void PelkMediaSource::delete_handle_unless_reading() {
  bool reader = false;
  {
    std::lock_guard<std::mutex> thread_lock(thread_mutex_);
    reader = reader_thread_ != nullptr;
  }
  if (reader) return;
  release_handle();
}

void PelkMediaSource::start() {
  adaptive_ = false;
  connect_result_ = 0;
  last_stats_bytes_ = 0;
  set_stream_present(true);
  using R = media_source_state::report;
  media_source_state::end_report report;
  if (!state_.begin_start(report)) {
    send_end(report);  // a stop came first: nothing was connected
    return;
  }

  const int setup = setupPelk();
  if (setup != 0) {
    release_handle();
    send_end(state_.start_failed(R::connection_did_end, setup));
    return;
  }
  if (stop_) {
    // Stopped while setting up: no connect is begun.
    delete_handle_unless_reading();
    send_end(state_.start_failed(R::connection_failed, media_source_state::kNotConnected));
    return;
  }

  // From the connect on, another thread may report the end (the status
  // callback on the handle's worker) while this one still has the handle to
  // delete, which joins that worker: a process that exits once the end is
  // reported waits for this thread first, so no worker outlives the exit.
  leaving_threads::announce();
  const struct counted_start {
    ~counted_start() { leaving_threads::announced_gone(); }
  } counted;
  const int result = connectUrl();
  connect_result_ = result;
  if (result != 0)
    connect_failed(result);
  else if (stop_)
    stopped_while_connecting();
  else
    announce_connect();
}

void PelkMediaSource::connect_failed(int result) {
  // Reported here unless the status callback has reported it already.
  const auto report =
      state_.start_failed(media_source_state::report::connection_failed, state_.failed_connect_code(result));
  if (report.what == media_source_state::report::none) {
    release_handle_after_reported_end();
    return;
  }
  stop_ = true;  // no reader starts from now on
  count_reader_leaving();
  delete_handle_unless_reading();
  send_end(report);
}

void PelkMediaSource::release_handle_after_reported_end() {
  // The status callback reads the handle before it sets the stop flag, and a
  // stop sets the flag and disconnects (the callback then runs inside the
  // disconnect) under the handle lock: with the lock held and the flag set,
  // nothing reads the handle any more. No reader starts once the flag is
  // set; a running one deletes the handle as it ends. Without the flag (the
  // callback is still on its way) the handle is left to the reader or the
  // destructor. The handle is taken under the lock and deleted after it:
  // the deletion waits for the worker, which may be on its way into the lock.
  void* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    if (!stop_) return;
    {
      std::lock_guard<std::mutex> thread_lock(thread_mutex_);
      if (reader_thread_ != nullptr) return;
    }
    h = take_handle_locked();
  }
  delete_handle(h);
}

void PelkMediaSource::stopped_while_connecting() {
  // A stop came while the connect ran, maybe before the C API had anything
  // to disconnect: end what the connect set up now. The disconnect's status
  // report, when there is one, reports the failed connect; else it is here.
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    if (void* h = handle_.load()) pelk_disconnect(h);
  }
  connect_result_ = 0;
  const auto report = state_.start_failed(media_source_state::report::connection_failed,
                                          state_.failed_connect_code(media_source_state::kNotConnected));
  if (report.what == media_source_state::report::none) {
    release_handle_after_reported_end();
    return;
  }
  delete_handle_unless_reading();
  send_end(report);
}

void PelkMediaSource::announce_connect() {
  // An end reported from here on waits until the start has gone out, and
  // follows it.
  if (!state_.begin_announcing()) return;  // ended (and reported) first
  notifyAvailableBitrates();
  notifyConnect();
  send_end(state_.announced());
}

int PelkMediaSource::setupPelk() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  void* h = nullptr;
  int rc = pelk_init_connection_handle(&h);
  if (rc != 0) return rc;
  handle_ = h;
  rc = pelk_configure_id(h, user_.c_str(), password_.c_str());
  if (rc != 0) return rc;
  const auto fec = media_source_settings::fec_for_latency(latency_ms_);
  rc = pelk_configure_error_correction(h, static_cast<int>(latency_ms_), 0, fec.fec_mode, fec.fec_overhead, 50,
                                       false, false, 0, true);
  if (rc != 0) return rc;
  if (!decryption_key_.empty()) {
    const int32_t type = media_source_settings::decryption_key_type(decryption_key_.size());
    if (type < 0) return media_source_settings::kWrongKeyCode;
    rc = pelk_configure_decryption(h, type, decryption_key_.c_str());
    if (rc != 0) return rc;
  }
  return 0;
}

int PelkMediaSource::connectUrl() {
  // Not under the handle lock, so that stop can run meanwhile; the connect
  // lock keeps a reader's clean-up from deleting the handle under the call.
  std::lock_guard<std::mutex> lock(connect_mutex_);
  return pelk_connect_url(handle_.load(), url_.c_str(), true, false, callbacks(this));
}

void PelkMediaSource::notifyConnect() {
  delegate_.send(PelkMediaSourceDelegate::kConnectionDidStart, [](PelkMediaSourceDelegate& d) { d.connectionDidStart(); });
}

void PelkMediaSource::notifyAvailableBitrates() {
  platform::number_array bitrates;
  platform::number_ref current;
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    available_bitrates_ = nullptr;
    uint32_t slots[PELK_MAX_CHANNELS] = {};
    uint32_t count = 0, active = 0;
    void* h = handle_.load();
    if (h != nullptr && pelk_query_adaptive_info(h, slots, &count, &active) == 0 && count > 0) {
      adaptive_ = true;
      if (count > PELK_MAX_CHANNELS) count = PELK_MAX_CHANNELS;
      std::vector<platform::number_ref> items;
      items.reserve(count);
      current_bitrate_ = nullptr;
      for (uint32_t i = 0; i < count; ++i) {
        items.push_back(platform::number::of_uint32(slots[i]));
        if (slots[i] == active && !current_bitrate_) current_bitrate_ = items.back();
      }
      available_bitrates_ = platform::make_number_array(std::move(items));
    }
    bitrates = available_bitrates_;
    current = current_bitrate_;
  }
  delegate_.send(PelkMediaSourceDelegate::kOnAvailableBitrates,
                 [&](PelkMediaSourceDelegate& d) { d.OnAvailableBitrates(bitrates, current); });
}

void PelkMediaSource::notifyDisconnect() {
  using E = media_source_state::ending;
  // A failed connect is claimed before the handle is read: start deletes the
  // handle when it claims the failure itself.
  const E ending = state_.end_reported();
  if (ending == E::nothing) return;
  int code = 0;
  if (void* h = handle_.load()) code = pelk_get_last_error(h);
  if (code == 0 && connect_result_ != 0) code = connect_result_;
  stop_ = true;  // after the code was read: the reader deletes the handle once it sees this
  count_reader_leaving();
  if (ending == E::failed_connect)
    send_end({media_source_state::report::connection_failed, state_.failed_connect_code(code)});
  else
    send_end(state_.connection_ended(code));  // none while start still announces: it sends this then
}

void PelkMediaSource::notifyNewStream(bool valid) {
  if (!valid) {
    clear_formats_sent();
    if (state_.started())
      delegate_.send(PelkMediaSourceDelegate::kOnSourceDisconnected,
                     [](PelkMediaSourceDelegate& d) { d.onSourceDisconnected(); });
    set_stream_present(false);
    return;
  }
  set_stream_present(true);
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!reader_thread_ && !stop_) {
      // The thread holds the media source for its whole run; none is started
      // for an object already on its way out.
      if (auto self = weak_from_this().lock())
        reader_thread_ = platform::named_thread::start("pelk.mediasource.read",
                                                       [self](platform::named_thread&) mutable { run_reader(self); });
    }
  }
  // After the end, nothing more is reported.
  if (!state_.ended())
    delegate_.send(PelkMediaSourceDelegate::kOnSourceConnected, [](PelkMediaSourceDelegate& d) { d.onSourceConnected(); });
}

void PelkMediaSource::thread() {
  std::shared_ptr<ts_demuxer> demuxer = begin_demuxing(shared_from_this());
  int descriptor = -1;
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    int other = 0;
    void* h = handle_.load();
    if (h != nullptr && !stop_ && pelk_get_descriptors(h, &descriptor, &other) != 0) descriptor = -1;
  }
  buffer_ptr buffer(new buffer_impl(kReadSize));
  bitrate_tracker_.reset();
  while (!stop_) {
    updatePelkStatistic();
    // Wait for readiness only on a real descriptor; otherwise poll (below).
    if (descriptor > 0 && descriptor < FD_SETSIZE) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(descriptor, &set);
      timeval timeout{1, 0};
      if (select(descriptor + 1, &set, nullptr, nullptr, &timeout) <= 0) continue;
    }
    int bytes_read = 0, bitrate = 0;
    bool end_of_stream = false, discontinuity = false;
    const int rc = pelk_read(handle_.load(), buffer.data(), kReadSize, &bytes_read, &end_of_stream, &discontinuity,
                             false, &bitrate);
    if (adaptive_ && rc == 0) track_bitrate(bitrate);
    if (end_of_stream) break;
    if (rc == 0 && bytes_read > 0) {
      buffer.set_payload_size(static_cast<unsigned>(bytes_read));
      demuxer->demux(buffer);
      continue;
    }
    if (rc == PELK_NOT_CONNECTED) {
      if (stop_) break;
      demuxer->reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  count_reader_leaving();  // also after the stream's own end
  end_demuxing();
  demuxer.reset();
  cleanup();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  reader_thread_ = nullptr;
}

void PelkMediaSource::track_bitrate(int reported) {
  platform::number_ref changed;
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    changed = bitrate_tracker_.on_read(reported, available_bitrates_, current_bitrate_);
  }
  if (changed)
    delegate_.send(PelkMediaSourceDelegate::kOnBitrateChanged, [&](PelkMediaSourceDelegate& d) { d.OnBitrateChanged(changed); });
}

void PelkMediaSource::updatePelkStatistic() {
  const int64_t now = steady_now_ms();
  const int64_t elapsed = now - last_stats_ms_;
  if (last_stats_ms_ != 0 && elapsed < 2000) return;
  PELK_CONNECTION_STATS connection{};
  PELK_NETWORK_STATS network{};
  PELK_ERROR_CORRECTION_STATS error_correction{};
  const int rc = pelk_query_statistics(handle_.load(), &connection, &network, &error_correction);
  last_stats_ms_ = now;
  if (rc != 0 || !delegate_.responds(PelkMediaSourceDelegate::kOnPelkStatistics)) return;
  const uint32_t bitrate =
      media_source_settings::network_bitrate(network.bytes_received - last_stats_bytes_, elapsed > 0 ? elapsed : 1);
  last_stats_bytes_ = network.bytes_received;
  delegate_.send(PelkMediaSourceDelegate::kOnPelkStatistics, [&](PelkMediaSourceDelegate& d) {
    d.OnPelkStatistics(bitrate, error_correction.not_recovered, network.dropped, network.rtt, network.jitter);
  });
}

void PelkMediaSource::cleanup() {
  clear_queues();
  std::lock_guard<std::mutex> connect_lock(connect_mutex_);
  release_handle();
}

void PelkMediaSource::stop() {
  state_.stop_requested();
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    void* h = handle_.load();
    if (h != nullptr && !stop_) {
      stop_ = true;
      pelk_disconnect(h);
    }
    stop_ = true;
  }
  count_reader_leaving();
}

void PelkMediaSource::count_reader_leaving() {
  // The reader now ends by itself, tearing the handle down (its worker
  // thread with it); process exit waits for that. Counted once; run_reader
  // takes it off.
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (reader_thread_ && !reader_announced_) {
    reader_announced_ = true;
    leaving_threads::announce();
  }
}

bool PelkMediaSource::take_reader_announced() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return std::exchange(reader_announced_, false);
}

void PelkMediaSource::run_reader(std::shared_ptr<PelkMediaSource>& self) {
  self->thread();
  const bool announced = self->take_reader_announced();
  self.reset();  // may destroy the media source and its handle here
  if (announced) leaving_threads::announced_gone();
}

void PelkMediaSource::set_bitrate(int32_t bitrate) {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  void* h = handle_.load();
  if (!stop_ && h != nullptr) pelk_adaptive_bitrate_switch(h, bitrate);
}
