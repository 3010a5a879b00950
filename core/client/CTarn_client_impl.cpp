// The connection object: construction, connects, stream control, the
// teardowns and the worker's exit job.
#include "core/client/CTarn_client_impl.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/client/result_codes.h"
#include "core/common/logging.h"
#include "core/common/time_utils.h"

namespace {

// Longest a blocking call waits for the worker before it reports failure;
// the worker answers within a few cycles, this only keeps a wedged worker
// from hanging the caller for ever.
constexpr auto kWorkerAnswerLimit = std::chrono::seconds(10);
// How often a wait looks at a count that moves without the state lock, whose
// wake-up may therefore come before the wait has begun.
constexpr auto kUnlockedCountPoll = std::chrono::milliseconds(2);

// Waits on done, the state lock released meanwhile, until answered() holds
// or kWorkerAnswerLimit has passed; with a poll it also looks again every
// poll, otherwise at each wake-up only. True when answered.
template <class Answered>
bool wait_for_worker(std::condition_variable& done, std::unique_lock<std::mutex>& state, Answered answered,
                     std::optional<std::chrono::milliseconds> poll = std::nullopt) {
  // The deadline is fixed once on entry, so wake-ups and polls never stretch the total wait past
  // kWorkerAnswerLimit.
  const auto limit = std::chrono::steady_clock::now() + kWorkerAnswerLimit;
  while (!answered()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    // With a poll, a notify sent before the wait began costs at most one poll period.
    if (poll) {
      done.wait_for(state, *poll);
    } else {
      // Without a poll, the wait relies on the notifier changing its count under the state lock
      // before notifying, so the wake-up cannot fall between the check and the wait.
      done.wait_until(state, limit);
    }
  }
  return true;
}

}  // namespace

CTarn_client_impl::CTarn_client_impl() {
  // FEC starts disabled with a 30 ms block; configure_qos later replaces the whole set.
  m_fec.enabled = false;
  m_fec.fec_overhead = 0;
  m_fec.fec_block_ms = 30;
  m_fec.fec_type = 'T';
  m_worker = std::make_shared<worker_thread>(false, 100, false, nullptr, "pelk client thread");
  PELK_LOG(1, 0) << "CTarn_client_impl::CTarn_client_impl() - this=" << static_cast<const void*>(this);
  // The pool is handed to each UDP session and listener; download sessions get none.
  m_pool = std::make_shared<chunked_buffer_pool>(kPoolBufferSize, 512, true);
  m_pool->set_size(kPoolBuffers, 0);
  // The exit job is registered before the worker first starts, so it is already in place for the
  // first stop, including one caused by a teardown.
  m_worker->add_exit_job([this] { client_thread_exit(); });
  m_worker->start();
}

CTarn_client_impl::~CTarn_client_impl() {
  PELK_LOG(1, 0) << "CTarn_client_impl::~CTarn_client_impl() - " << tail();
  // The cache file is dropped only after the worker has been stopped.
  m_pool.reset();
  m_worker->stop(false);
  PELK_LOG(1, 0) << "CTarn_client_impl::~CTarn_client_impl() io service stopped";
  drop_cache_file();
  PELK_LOG(1, 0) << "CTarn_client_impl::~CTarn_client_impl() done";
}

std::string CTarn_client_impl::tail() const {
  std::ostringstream s;
  s << "this=" << static_cast<const void*>(this) << " id=" << m_unique_id;
  return s.str();
}

bool CTarn_client_impl::set_handler(CTarn_client_handler* handler) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  // The session and the listener receive the handler pointer when they are created, so the handler
  // cannot change while either exists.
  if (m_session || m_listener) return false;
  m_handler = handler;
  return true;
}

void CTarn_client_impl::reset_read_state() {
  m_read_packet.reset();
  m_read_offset = 0;
  m_pkt_eof = false;
}

// Applies the stored TS output, decryption and progressive settings to a new session; who only
// names the caller in log lines. A TS proxy that fails to resolve, or a progressive setup that
// fails, stops the connect.
bool CTarn_client_impl::configure_session(client_session& session, const char* who) {
  if (!m_ts_host.empty()) {
    if (!session.configure_ts_proxy(m_ts_host, m_ts_port, m_ts_local_address, m_ts_file_prefix)) {
      PELK_LOG(4, 0) << "CTarn_client_impl::" << who << " - failed resolving ts proxy; " << tail();
      return false;
    }
    PELK_LOG(2, 0) << "CTarn_client_impl::" << who << " - ts output configured to " << m_ts_host << ":" << m_ts_port
                   << " id=" << m_unique_id;
  }
  if (!m_decryption_type.empty()) session.configure_decryption(m_decryption_type, m_decryption_key);
  if (m_progressive) {
    if (!session.configure_progressive(m_progressive->cache_file, static_cast<int>(m_progressive->cache_size),
                                       m_progressive->dynamic, m_progressive->buffer)) {
      PELK_LOG(4, 0) << "CTarn_client_impl::" << who << " - failed configuring progressive mode; " << tail();
      return false;
    }
    if (!session.configure_progressive_speed_limits(m_filling_limits, m_draining_limits)) {
      PELK_LOG(4, 0) << "CTarn_client_impl::" << who << " - failed configuring progressive speed limits; "
                     << tail();
      return false;
    }
  }
  return true;
}

bool CTarn_client_impl::connect_udp(std::string const& host, uint16_t port, int stream_index, bool, bool pull_option,
                                    pelk::seek_mode seek_mode, uint64_t position, bool performance,
                                    unsigned max_bitrate, unsigned initial_bitrate, int down_threshold,
                                    bool skip_certificate_check) {
  PELK_LOG(2, 0) << "CTarn_client_impl::connect_udp - host=" << host << " port=" << port << " stream=" << stream_index
                 << " " << tail();
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  m_worker->configure_performance(performance);
  int waits = 0;
  // A worker still stopped after a teardown gets up to 250 short sleeps to run again before the
  // connect gives up.
  while (m_worker->is_stopped() && waits < 250) {
    Utils::TimeUtils::sleep(1);
    ++waits;
  }
  if (m_worker->is_stopped()) {
    PELK_LOG(4, 0) << "CTarn_client_impl::connect_udp - thread done! [" << waits << "]; " << tail();
    return false;
  }
  // configure_id and set_handler must have run first; m_unique_id stays empty until configure_id
  // succeeds.
  if (m_unique_id.empty() || !m_handler) {
    PELK_LOG(4, 0) << "CTarn_client_impl::connect_udp - config error; " << tail();
    return false;
  }
  if (m_disconnecting) {
    PELK_LOG(4, 0) << "CTarn_client_impl::connect_udp - disconnecting; " << tail();
    return false;
  }
  if (m_session || m_listener) {
    PELK_LOG(4, 0) << "CTarn_client_impl::connect_udp - already connected; " << tail();
    return false;
  }
  if (m_channels.empty()) {
    PELK_LOG(4, 0) << "CTarn_client_impl::connect_udp - channel not configured; " << tail();
    return false;
  }
  reset_read_state();
  // Each new connection bumps the generation, so disconnect_internal ignores a failure job queued
  // by the previous connection.
  ++m_session_generation;
  m_session = std::make_shared<client_session>(m_handler, this, *m_worker, m_last_ssrc, m_pool, m_adaptive, 0,
                                               max_bitrate, initial_bitrate, down_threshold, m_mmt);
  m_session->update_fec(m_fec);
  if (!configure_session(*m_session, "connect_udp")) return false;
  QoSSettings settings;
  settings.max_latency = m_latency;
  // Static latency mode recovers over the full latency, other modes over at most 50. For example,
  // latency 200 gives 200 in static mode and 50 otherwise; latency 30 gives 30 either way.
  settings.recovery_delay = m_latency_mode == pelk::static_latency ? m_latency : std::min(m_latency, 50);
  settings.latency_mode = m_latency_mode;
  settings.stuff_null_on_unrecovered = m_stuff_null;
  settings.fixed_end_to_end_delay = m_fixed_delay;
  settings.max_jitter = m_max_jitter;
  PELK_LOG(1, 0) << "CTarn_client_impl::connect_udp - connecting... id=" << m_unique_id;
  if (m_session->connect_udp(m_node_id, m_unique_id, m_user_id, m_session_id, m_channels, stream_index, settings, host,
                             port, pull_option, m_local_interface, m_local_port, m_custom_io, seek_mode, position,
                             performance, skip_certificate_check)) {
    // Host and port are remembered for connect_download's same-server test.
    m_saved_host = host;
    m_saved_port = port;
    PELK_LOG(1, 0) << "CTarn_client_impl::connect_udp - connection ok. id=" << m_unique_id;
    return true;
  }
  PELK_LOG(1, 0) << "CTarn_client_impl::connect_udp - connection failed. id=" << m_unique_id;
  return false;
}

bool CTarn_client_impl::connect_download(std::string const& host, uint16_t port, int stream_index,
                                         uint64_t start_offset, int64_t end_offset, uint64_t request_value,
                                         uint32_t payload_size, bool skip_certificate_check) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::unique_lock<std::mutex> state(m_state_mutex);
  PELK_LOG(2, 0) << "CTarn_client_impl::connect_download - host=" << host << " port=" << port
                 << " stream=" << stream_index << " " << tail();
  if (m_unique_id.empty() || !m_handler || m_disconnecting) return false;
  // Reuse needs the same host and port and no configure call since the last download, since
  // configure_qos, decryption, progressive and custom I/O all clear m_config_unchanged. A failed
  // redirect falls through to a full disconnect and a new session.
  const bool same_server = m_config_unchanged && host == m_saved_host && port == m_saved_port;
  if (m_session && same_server && change_download_stream(state, start_offset, end_offset)) return true;
  // The session or listener still running ends first.
  if ((m_session || m_listener) && !disconnect_locked(state, data_error_stopped)) return false;
  if (m_channels.empty()) {
    PELK_LOG(4, 0) << "CTarn_client_impl::connect_download - channel not configured; " << tail();
    return false;
  }
  reset_read_state();
  ++m_session_generation;
  // Download sessions get no buffer pool and zero bitrate limits.
  m_session = std::make_shared<client_session>(m_handler, this, *m_worker, m_last_ssrc, nullptr, m_adaptive, 0, 0, 0,
                                               0, m_mmt);
  if (!configure_session(*m_session, "connect_download")) return false;
  QoSSettings settings;
  settings.max_latency = m_latency;
  settings.latency_mode = m_latency_mode;
  settings.max_jitter = m_max_jitter;
  // This is the only place the flag is set, so the next download to this server can reuse the
  // session until a configure call clears it.
  m_config_unchanged = true;
  m_saved_host = host;
  m_saved_port = port;
  return m_session->connect_download(m_node_id, m_unique_id, m_user_id, m_session_id, m_channels, start_offset,
                                     end_offset, request_value, settings, host, port, m_local_interface, m_local_port,
                                     payload_size, skip_certificate_check);
}

bool CTarn_client_impl::change_download_stream(std::unique_lock<std::mutex>& state, uint64_t start_offset,
                                               int64_t end_offset) {
  // The session and the channel list are copied under the lock so that the posted job touches no
  // member. The counts are taken now, so only an answer after this post ends the wait.
  std::shared_ptr<client_session> session = m_session;
  channel_list channels = m_channels;
  const uint64_t changes = m_change_count;
  const uint64_t exits = m_exit_count;
  boost::asio::post(m_worker->io_service(), [session, channels, start_offset, end_offset] {
    session->change_stream(channels, start_offset, end_offset);
  });
  m_worker->flush_io_service();
  wait_for_worker(m_change_done, state, [&] { return m_change_count != changes || m_exit_count != exits; });
  // An exit of the worker also ends the wait but gives false, as does a timeout; the caller then
  // disconnects and builds a new session.
  return m_change_count != changes && m_change_result;
}

bool CTarn_client_impl::accept(std::vector<std::pair<uint16_t, std::string>> const& end_points) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  PELK_LOG(2, 0) << "CTarn_client_impl::accept - end points=" << end_points.size() << " " << tail();
  if (m_unique_id.empty() || !m_handler) {
    PELK_LOG(4, 0) << "CTarn_client_impl::accept - config error; " << tail();
    return false;
  }
  if (m_disconnecting) {
    PELK_LOG(4, 0) << "CTarn_client_impl::accept - disconnecting; " << tail();
    return false;
  }
  if (m_session || m_listener) {
    PELK_LOG(4, 0) << "CTarn_client_impl::accept - already connected; " << tail();
    return false;
  }
  reset_read_state();
  ++m_session_generation;
  m_listener = std::make_shared<pelk_single_stream_listener>(m_handler, this, *m_worker, m_custom_io, m_latency_mode);
  pelk_single_stream_listener::configuration c;
  c.self_guid = node_guid(m_unique_id);
  c.end_points = end_points;
  c.decryption_key = m_decryption_key;
  c.decryption_type = m_decryption_type;
  c.output_address = m_ts_host;
  c.output_port = m_ts_port;
  c.output_local_interface = m_ts_local_address;
  // The listener's latency comes from max_jitter, clamped so the cast to int cannot turn negative;
  // for example, 4294967295 becomes 2147483647.
  c.latency = static_cast<int>(std::min<unsigned>(m_max_jitter, INT32_MAX));
  if (m_qos_configured) {
    c.fec_capability = true;
    c.fec_limits = m_fec;
  }
  c.session_id = m_session_id;
  if (!m_listener->config(c)) {
    m_listener.reset();
    return false;
  }
  // A failed start stops the listener before dropping it; either failure leaves the handle
  // unconnected.
  if (!m_listener->start(m_pool)) {
    m_listener->stop();
    m_listener.reset();
    return false;
  }
  return true;
}

std::shared_ptr<pelk_single_stream_listener> CTarn_client_impl::listener() {
  std::lock_guard<std::mutex> state(m_state_mutex);
  return m_listener;
}

bool CTarn_client_impl::disconnect(data_error reason) {
  PELK_LOG(2, 0) << "CTarn_client_impl::disconnect - " << tail();
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::unique_lock<std::mutex> state(m_state_mutex);
  return disconnect_locked(state, reason);
}

bool CTarn_client_impl::disconnect_locked(std::unique_lock<std::mutex>& state, data_error reason) {
  PELK_LOG(2, 0) << "CTarn_client_impl::disconnect_locked - " << tail();
  if (!m_session && !m_listener) return false;
  // Keeps connect_udp, accept and connect_download from starting until the exit job clears it.
  m_disconnecting = true;
  // A worker stopped between a teardown and its restart is started first,
  // so the teardown below always has a thread to run on.
  m_worker->start();
  PELK_LOG(2, 0) << "CTarn_client_impl::disconnect_locked - waiting on disconnect; " << tail();
  // The count is taken before the job is queued, so an exit that happened earlier cannot end this
  // wait.
  const uint64_t exits = m_exits_reported.load();
  // A job rather than asio work: it runs at the worker's next cycle instead
  // of its next service poll, so a disconnect returns within milliseconds.
  m_worker->add_job([this, reason] { disconnect_external(reason); });
  // The exit job counts its end without the state lock, so the wait looks
  // again every few milliseconds instead of relying on the wake-up alone.
  const bool done =
      wait_for_worker(m_disconnect_done, state, [&] { return m_exits_reported.load() != exits; }, kUnlockedCountPoll);
  PELK_LOG(2, 0) << "CTarn_client_impl::disconnect_locked - restarting thread; " << tail();
  // The worker is restarted in every case so the handle can connect again.
  m_worker->start();
  if (!done) {
    PELK_LOG(4, 0) << "CTarn_client_impl::disconnect_locked - the worker did not end the session; " << tail();
  }
  // The old connection is gone unless the exit job could not take the lock.
  return !m_session && !m_listener;
}

void CTarn_client_impl::disconnect_external(data_error reason) {
  PELK_LOG(2, 0) << "CTarn_client_impl::disconnect_external - error=" << to_string(reason) << " " << tail();
  std::shared_ptr<client_session> session;
  std::shared_ptr<pelk_single_stream_listener> listener;
  {
    // The copies are taken under the lock and used outside it, because seeked, changed and
    // client_thread_exit take the state lock themselves.
    std::lock_guard<std::mutex> state(m_state_mutex);
    session = m_session;
    listener = m_listener;
  }
  if (!session && !listener) return;  // a failure teardown came first and ended it
  if (session) session->disconnect(true, reason);
  if (listener) listener->stop();
  // Stopping the worker leads to client_thread_exit, which clears the members and counts the exit
  // that disconnect_locked waits for.
  m_worker->stop(false);
}

void CTarn_client_impl::connect_failed(data_error reason) {
  PELK_LOG(4, 0) << "CTarn_client_impl::connect_failed - error=" << to_string(reason) << " " << tail();
  // The failure is recorded at once for getLastError; whether the server gets a disconnect message
  // depends on the reason's entry.
  const last_error_entry entry = last_error_from(reason);
  m_last_error.store(entry.last_error);
  const bool send_message = entry.disconnect_message;
  const uint64_t generation = m_session_generation.load();
  // The teardown runs later as a worker job, tagged with the current generation so a newer
  // connection is left alone.
  m_worker->add_job([this, send_message, generation] { disconnect_internal(send_message, generation); });
}

void CTarn_client_impl::disconnect_internal(bool send_message, uint64_t generation) {
  std::shared_ptr<client_session> session;
  std::shared_ptr<pelk_single_stream_listener> listener;
  {
    std::lock_guard<std::mutex> state(m_state_mutex);
    PELK_LOG(1, 0) << "CTarn_client_impl::disconnect_internal - " << tail();
    // An earlier teardown already ended the connection that failed.
    if ((!m_session && !m_listener) || generation != m_session_generation.load()) return;
    m_disconnecting = true;
    session = m_session;
    listener = m_listener;
  }
  // The session sends a disconnect message only when the failure's entry asked for one, and always
  // with data_error_stopped.
  if (session) session->disconnect(send_message, data_error_stopped);
  if (listener) listener->stop();
  // The local references are dropped before the restart, so this job keeps neither object alive.
  session.reset();
  listener.reset();
  m_worker->restart();
}

void CTarn_client_impl::client_thread_exit() {
  PELK_LOG(2, 0) << "CTarn_client_impl::client_thread_exit - " << tail();
  std::unique_lock<std::mutex> state(m_state_mutex, std::try_to_lock);
  // Tries up to 3000 times with one sleep each, because an API call may hold the lock while it
  // waits for this worker.
  for (int tries = 0; !state.owns_lock() && tries < 3000; ++tries) {
    Utils::TimeUtils::sleep(1);
    state.try_lock();
  }
  if (!state.owns_lock()) {
    PELK_LOG(4, 0) << "CTarn_client_impl::client_thread_exit - failed to accuire lock for 3 seconds "
                   << static_cast<const void*>(this) << " id=" << m_unique_id;
    // Waiters are still woken so none sits until its deadline; the session and listener stay set,
    // so disconnect_locked then returns false.
    report_exit_to_waiters();
    return;
  }
  // The session goes here, on the worker, after every job that names it;
  // the listener too, once the state lock is released.
  const bool had_connection = m_session != nullptr || m_listener != nullptr;
  m_session.reset();
  std::shared_ptr<pelk_single_stream_listener> listener = std::move(m_listener);
  m_disconnecting = false;
  // m_exit_count changes under the lock and serves the seek and change waits; m_exits_reported,
  // counted later, serves the disconnect wait.
  ++m_exit_count;
  CTarn_client_handler* handler = m_handler;
  state.unlock();
  listener.reset();
  // The status is reported after the unlock, so a handler that calls back into this object can
  // take the state lock; nothing is reported when no connection existed.
  if (handler && had_connection) handler->on_connection_status(connection_disconnected);
  // Counted after the report, without the state lock: a connect may hold it
  // while it waits for this worker to run again.
  report_exit_to_waiters();
}

void CTarn_client_impl::report_exit_to_waiters() {
  // All three waits are woken, since each of them treats an exit as an answer.
  ++m_exits_reported;
  m_seek_done.notify_all();
  m_change_done.notify_all();
  m_disconnect_done.notify_all();
}

// Both arguments are ignored; success only clears the last error.
void CTarn_client_impl::connect_ok(bool, int) { m_last_error.store(0); }

void CTarn_client_impl::seeked() {
  std::lock_guard<std::mutex> state(m_state_mutex);
  // Counting and notifying under the lock means seek's waiter cannot miss the change between its
  // check and its wait.
  ++m_seek_count;
  m_seek_done.notify_all();
}

void CTarn_client_impl::changed(bool ok) {
  std::lock_guard<std::mutex> state(m_state_mutex);
  m_change_result = ok;
  ++m_change_count;
  m_change_done.notify_all();
}

bool CTarn_client_impl::pause(bool pause) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (!m_session) return false;
  std::shared_ptr<client_session> session = m_session;
  // Posted without waiting; true means only that a session existed when the job was queued.
  boost::asio::post(m_worker->io_service(), [session, pause] { session->pause(pause); });
  return true;
}

bool CTarn_client_impl::seek(pelk::seek_mode mode, uint64_t position) {
  // seek_none returns true at once, even without a session.
  if (mode == pelk::seek_none) return true;
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::unique_lock<std::mutex> state(m_state_mutex);
  if (!m_session) return false;
  // Any partly read packet is dropped so reading resumes with data from after the seek.
  m_read_packet.reset();
  m_read_offset = 0;
  std::shared_ptr<client_session> session = m_session;
  const uint64_t seeks = m_seek_count;
  const uint64_t exits = m_exit_count;
  boost::asio::post(m_worker->io_service(), [session, mode, position] { session->seek(mode, position); });
  wait_for_worker(m_seek_done, state, [&] { return m_seek_count != seeks || m_exit_count != exits; });
  return true;
}

bool CTarn_client_impl::manual_migrate(int index, bool smooth) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (!m_session) return false;
  // A negative index selects 0. An index inside the channel list is replaced by that channel's
  // bitrate: with channels {(a,1000),(b,3000)}, index 1 migrates to 3000. A larger index is passed
  // on unchanged.
  if (index < 0) return m_session->manual_migrate(0, smooth);
  if (static_cast<size_t>(index) < m_channels.size()) {
    return m_session->manual_migrate(static_cast<int>(m_channels[static_cast<size_t>(index)].second), smooth);
  }
  return m_session->manual_migrate(index, smooth);
}

bool CTarn_client_impl::manual_migrate(int bitrate) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (!m_session) return false;
  return m_session->manual_migrate(bitrate);
}

bool CTarn_client_impl::connected() {
  std::lock_guard<std::mutex> state(m_state_mutex);
  // A connection that is being torn down already counts as not connected.
  return (m_session || m_listener) && !m_disconnecting;
}
