/*
 * Drives one client connection to a streaming server. The public connect calls resolve the host,
 * rebuild the bitrate-to-channel map, record the target in m_connect_info and post the real work
 * to the worker. On the worker a pull_source_2 is built, configured and started; a download gets a
 * byte range and a receive buffer sized from its limit. A started source becomes m_impl under
 * m_mutex with this session as its data handler, while a failed one is stopped and its error goes
 * to connect_failed. If the server answers not_supported before any info arrived, a streaming
 * connect retries once with the old-style pull_source and a download fails; m_current_stream
 * supplies the channel name and bitrate every connect uses.
 */
#include "core/client/client_session.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/common/logging.h"
#include "core/common/openssl_aes_encryption.h"
#include "core/common/resolver.h"
#include "core/common/time_utils.h"
#include "core/network/UDPNetworkExternal.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/recovery/qos_filter.h"
#include "core/flow/pull_source.h"
#include "core/flow/pull_source_2.h"

namespace {

// The process-wide synchronisation-source counter: seeded once from the
// system's random source, then taken and raised by every new-style connect.
std::atomic<uint64_t> g_ssrc_counter{0};
// call_once on this flag makes the seeding run a single time even when several threads take their
// first SSRC together.
std::once_flag g_ssrc_once;

// Anything but a full four-byte read from getrandom, including -1 on error, falls back to the low
// 32 bits of the performance counter. The store runs inside call_once, so no fetch_add can see the
// counter before it is seeded.
void seed_ssrc_counter() {
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint32_t>(Utils::TimeUtils::queryPerformanceCounter());
  }
  g_ssrc_counter.store(seed);
}

}  // namespace

// A parent-directory step, a leading separator or a drive prefix: a channel
// name that could lead a stored file out of its directory.
bool channel_name_is_safe(std::string const& name) {
  // Both separators are refused, so a Windows-style path is treated like a POSIX one. An empty
  // name passes every check and is accepted.
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
  // A letter followed by a colon is refused even without a separator, so "c:file" fails.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return false;
  }
  // Walks every segment between separators. Because start may equal size, an empty segment after a
  // trailing separator is visited too. Only a segment of exactly ".." is refused: "a/../b" fails
  // on its second segment, while "..." and "..a" pass.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// An empty list passes because all_of is true on no elements. A NaN threshold fails, since both
// comparisons are false.
bool limits_list_ok(speed_limits const& list) {
  return std::all_of(list.begin(), list.end(),
                     [](speed_limit const& l) { return l.threshold >= 0.0 && l.threshold <= 1.0; });
}

// The first call seeds the counter. Each call returns the counter's low 32 bits and raises it by
// one, so connects in this process get consecutive values that wrap: a seed of 4294967295 gives
// 4294967295, then 0.
uint32_t client_session::take_ssrc() {
  std::call_once(g_ssrc_once, seed_ssrc_counter);
  return static_cast<uint32_t>(g_ssrc_counter.fetch_add(1));
}

// m_current_stream starts at end(), so channel_name() is empty and channel_bitrate() is 0 until a
// connect builds the map.
client_session::client_session(CTarn_client_handler* handler, client_session_handler* session_handler,
                               worker_thread& worker, unsigned& last_ssrc, std::shared_ptr<chunked_buffer_pool> pool,
                               bool migration_enabled, unsigned queue_capacity, unsigned max_bitrate,
                               unsigned initial_bitrate, int down_threshold, bool mmt)
    : m_pool(std::move(pool)),
      m_mmt(mmt),
      m_worker(worker),
      m_release_timer(worker, [this] { release_due(); }),
      m_handler(handler),
      m_session_handler(session_handler),
      m_last_ssrc(last_ssrc),
      m_current_stream(m_streams.end()),
      m_migration_enabled(migration_enabled),
      m_adaptive_max(max_bitrate),
      m_adaptive_initial(initial_bitrate),
      m_adaptive_threshold(down_threshold),
      m_queue_capacity(queue_capacity) {
  // These FEC defaults reach only the streaming pull_source_2; a download passes a
  // default-constructed fec_info instead.
  m_fec.enabled = false;
  m_fec.fec_block_ms = 30;
  m_fec.fec_type = 'T';
  PELK_LOG(2, 0) << "client_session::client_session(()";
  // m_mmt fixes the helper type for the whole life of the session.
  if (m_mmt) {
    m_helper = std::make_shared<mmt_client_session_helper>();
  } else {
    m_helper = std::make_shared<pelk_client_session_helper>();
  }
}

// The candidate and m_impl are stopped before the ready queue is stopped and released.
client_session::~client_session() {
  PELK_LOG(2, 0) << "client_session::~client_session()";
  if (m_candidate) m_candidate->stop();
  if (m_impl) m_impl->stop();
  if (m_ready_queue) {
    m_ready_queue->stop();
    m_ready_queue.reset();
  }
}

// ---- configuration

bool client_session::configure_ts_proxy(std::string const& host, uint16_t port, std::string const& local_address,
                                        std::string const& file_prefix) {
  // The port goes through text because udp_resolve_impl parses it back with atoi. On a failed
  // lookup the result is false, but the local address and file prefix are still stored.
  const std::string port_text = std::to_string(port);
  m_ts_output = udp_resolve_impl(nullptr, host.c_str(), port_text.c_str(), m_ts_output_endpoint);
  m_ts_output_local_address = local_address;
  m_ts_output_file_prefix = file_prefix;
  return m_ts_output;
}

// Stores the type and key without checking either; always true.
bool client_session::configure_decryption(std::string const& type, std::string const& key) {
  m_decryption_type = type;
  m_decryption_key = key;
  return true;
}

// Only records the settings and keeps the pointers as given; always true.
bool client_session::configure_progressive(FILE* cache_file, int cache_size, bool option, unsigned char* buffer) {
  m_progressive = true;
  m_cache_file = cache_file;
  m_cache_size = cache_size;
  m_progressive_option = option;
  m_progressive_buffer = buffer;
  return true;
}

// Both lists are checked before either is stored, so a bad draining list also leaves the old
// filling list in place.
bool client_session::configure_progressive_speed_limits(speed_limits const& filling, speed_limits const& draining) {
  if (!limits_list_ok(filling) || !limits_list_ok(draining)) return false;
  m_filling_limits = filling;
  m_draining_limits = draining;
  return true;
}

// The result is whatever m_mpu_tool->config returns.
bool client_session::config_mmt_client(bool add_adts, bool start_codes) {
  return m_mpu_tool->config(add_adts, start_codes);
}

// Each call returns a new, default-constructed virtual_file.
std::shared_ptr<virtual_file> client_session::get_new_file() { return std::make_shared<virtual_file>(); }

// ---- connect

bool client_session::udp_resolve_impl(boost::asio::io_context*, const char* host, const char* port,
                                      boost::asio::ip::udp::endpoint& out) {
  // The port text is parsed with atoi and narrowed to 16 bits. Non-numeric text becomes 0, and
  // "70000" becomes 4464.
  PELK_LOG(1, 0) << "client_session::udp_resolve_impl resolving " << host << ":" << port << " ...";
  boost::system::error_code error;
  if (!Utils::resolver::resolve(host, static_cast<uint16_t>(std::atoi(port)), out, error)) {
    PELK_LOG(3, 0) << "client_session::udp_resolve_impl error resolving host " << host
                   << " error=" << error.message();
    return false;
  }
  PELK_LOG(2, 0) << "client_session::udp_resolve_impl resolving ok. addr=" << out.address().to_string();
  return true;
}

// Keys are the bitrates (the pair's second) and entries hold the name (the pair's first) with its
// position. If two channels share a bitrate, the later one replaces the earlier. With clear false,
// entries from earlier connects stay in the map.
void client_session::rebuild_streams(channel_list const& channels, bool clear) {
  if (clear) m_streams.clear();
  for (size_t i = 0; i < channels.size(); ++i) {
    m_streams[channels[i].second] = stream_entry{channels[i].first, static_cast<int>(i)};
  }
  // The current stream resets to the last entry in the map's order, even when entries were kept
  // from before.
  m_current_stream = m_streams.empty() ? m_streams.end() : std::prev(m_streams.end());
}

// What both connect paths record of the identity, the server and the QoS
// settings before the rest is posted to the worker.
void client_session::record_connect_target(node_guid const& node_id, std::string const& unique_id,
                                           std::string const& user_id,
                                           pelk_guid<128, session_guid_t> const& session_id,
                                           std::string const& host, uint16_t port, QoSSettings const& settings) {
  m_connect_info.node_id = node_id;
  m_connect_info.unique_id = unique_id;
  m_connect_info.user_id = user_id;
  m_connect_info.session_id = session_id;
  m_connect_info.host = host;
  m_connect_info.port = port;
  m_connect_info.settings = settings;
}

bool client_session::connect_udp(node_guid const& node_id, std::string const& unique_id, std::string const& user_id,
                                 pelk_guid<128, session_guid_t> const& session_id, channel_list& channels,
                                 int stream_index, QoSSettings const& settings, std::string const& host,
                                 uint16_t port, bool pull_option, std::string const& local_interface,
                                 uint16_t local_port, std::shared_ptr<custom_io_params> custom_io,
                                 pelk::seek_mode seek_mode, uint64_t position, bool performance,
                                 bool skip_certificate_check) {
  PELK_LOG(2, 0) << "client_session::connect_udp() host=" << host << " port=" << port << " id=" << unique_id;
  boost::asio::ip::udp::endpoint endpoint;
  if (!udp_resolve_impl(nullptr, host.c_str(), std::to_string(port).c_str(), endpoint)) {
    PELK_LOG(2, 0) << "client_session::connect_udp() resolving failed. id=" << unique_id;
    if (m_session_handler) m_session_handler->connect_failed(data_error_resolve);
    return false;
  }
  rebuild_streams(channels, true);
  // A negative or out-of-range index keeps the last entry as the current stream. Because shared
  // bitrates collapse into one entry, find can land on the later channel's name.
  if (stream_index >= 0 && static_cast<size_t>(stream_index) < channels.size()) {
    m_current_stream = m_streams.find(channels[static_cast<size_t>(stream_index)].second);
  }
  m_local_nic = local_interface;
  m_local_port = local_port;
  record_connect_target(node_id, unique_id, user_id, session_id, host, port, settings);
  m_connect_info.pull_option = pull_option;
  m_connect_info.custom_io = std::move(custom_io);
  m_connect_info.seek_mode = seek_mode;
  m_connect_info.position = position;
  m_connect_info.performance = performance;
  m_connect_info.skip_certificate_check = skip_certificate_check;
  // true means only that the job was posted; resolution is the single failure reported
  // synchronously. Later failures arrive through connect_failed.
  m_worker.add_job([this] { connect_udp_impl(); });
  PELK_LOG(1, 0) << "client_session::connect_udp() return true. id=" << unique_id;
  return true;
}

// Clearing m_info_received re-arms the not_supported fallback in on_network_source_fatal_error for
// this attempt. The latency is reset to the configured maximum.
void client_session::begin_connect_job(bool log) {
  m_info_received = false;
  if (m_handler) {
    if (log) {
      PELK_LOG(1, 0) << "client_session::connect_udp_impl() - setting status to connecting.. id="
                     << m_connect_info.unique_id;
    }
    m_handler->on_connection_status(connection_connecting);
  }
  m_latency_ms = m_connect_info.settings.max_latency;
}

// The external network is used only when custom I/O supplies both a read and a send function.
// Certificate verification is set only when certificate_call is true; the old-style path passes
// false.
std::shared_ptr<UDPNetwork> client_session::make_network(bool certificate_call) {
  std::shared_ptr<UDPNetwork> network;
  const auto& io = m_connect_info.custom_io;
  if (io && io->read_function && io->send_function) {
    network = std::make_shared<UDPNetworkExternal>(m_worker, m_pool, *io);
  } else {
    network = std::make_shared<UDPNetworkSimple>(m_worker, m_pool, false);
  }
  if (certificate_call) {
    network->set_tls_certificate_verification(!m_connect_info.skip_certificate_check, m_connect_info.host);
  }
  return network;
}

// On failure, last_error is read before stop(), and data_error_none is reported as
// data_error_unknown so connect_failed never gets "no error".
void client_session::adopt_started(std::shared_ptr<network_source> source, bool started, const char* failure_line) {
  if (started) {
    source->set_data_handler(this);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_impl = std::move(source);
    return;
  }
  PELK_LOG(4, 0) << failure_line;
  const data_error error = source->last_error();
  source->stop();
  if (m_session_handler) m_session_handler->connect_failed(error != data_error_none ? error : data_error_unknown);
}

void client_session::connect_udp_impl() {
  PELK_LOG(1, 0) << "client_session::connect_udp_impl() - staring handshake sequence. id="
                 << m_connect_info.unique_id;
  // The old source is stopped outside the lock. m_impl itself is cleared under m_mutex, as every
  // write to it in these connects is.
  if (m_impl) {
    PELK_LOG(1, 0) << "client_session::connect_udp_impl() - reseting existing impl, id=" << m_connect_info.unique_id;
    m_impl->stop();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_impl.reset();
  }
  begin_connect_job(true);
  auto source = std::make_shared<pull_source_2>(this, this, channel_name(), channel_name(), m_worker.io_service(),
                                                m_last_ssrc, m_fec, -1, 3, m_connect_info.performance, false);
  source->set_data_handler(this);
  source->set_extension_flag(true);
  source->set_deliver_ticks(true);
  // Twice the channel's bitrate, in 64 bits: a bitrate above 1 Gbit/s must
  // not wrap.
  const unsigned long long expected = 2ULL * channel_bitrate();
  source->configure(m_connect_info.node_id, m_connect_info.unique_id, m_connect_info.user_id,
                    m_connect_info.session_id, m_connect_info.settings, false, m_local_nic, "", m_file_transfer,
                    m_progressive, m_cache_size, expected, 0, m_local_port, true, 1420, 0);
  source->configure_offset(m_connect_info.seek_mode, m_connect_info.position);
  source->set_dtls_certificate_check(!m_connect_info.skip_certificate_check);
  std::shared_ptr<UDPNetwork> network = make_network(true);
  // Every new-style attempt, including each reconnect, takes a fresh value from the process-wide
  // counter.
  const bool started = source->start(network, m_connect_info.host, m_connect_info.port, false, take_ssrc(),
                                     m_connect_info.pull_option, false);
  adopt_started(source, started, "client_session::connect_udp_impl m_impl->start failed");
}

void client_session::connect_udp_old_style() {
  // A reconnect targets the endpoint the previous source actually used and keeps its redirect
  // count. The configured host is used when there was no source or the address is empty.
  std::string target = m_connect_info.host;
  int redirects = 0;
  if (m_impl) {
    target = m_impl->get_remote_endpoint().first;
    redirects = static_cast<int>(m_impl->get_redirects());
    m_impl->stop();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_impl.reset();
  }
  if (target.empty()) target = m_connect_info.host;
  begin_connect_job(false);
  auto source = std::make_shared<pull_source>(this, channel_name(), channel_name(), m_worker.io_service(),
                                              m_last_ssrc, -1, 3, redirects, m_connect_info.performance);
  source->set_data_handler(this);
  source->set_deliver_ticks(true);
  // A percentage position becomes a fraction: 25 gives 0.25. Every other seek mode starts at 0.
  const float start = m_connect_info.seek_mode == pelk::seek_percentage
                          ? static_cast<float>(m_connect_info.position / 100.0)
                          : 0.0f;
  source->configure(m_connect_info.node_id, m_connect_info.session_id, m_connect_info.settings, false, start,
                    m_local_nic, "", m_file_transfer, m_progressive, m_cache_size,
                    static_cast<int>(std::min<unsigned long long>(channel_bitrate(), INT32_MAX)));
  std::shared_ptr<UDPNetwork> network = make_network(false);
  // The current tick count is passed where the new-style start passes take_ssrc().
  const bool started = source->start(network, target, m_connect_info.port, false,
                                     Utils::TimeUtils::getTickCount(), m_connect_info.pull_option);
  adopt_started(source, started, "client_session::connect_udp_impl m_impl->start failed");
}

bool client_session::connect_download(node_guid const& node_id, std::string const& unique_id,
                                      std::string const& user_id, pelk_guid<128, session_guid_t> const& session_id,
                                      channel_list& channels, uint64_t start_offset, int64_t end_offset,
                                      uint64_t request_value, QoSSettings const& settings, std::string const& host,
                                      uint16_t port, std::string const& local_interface, uint16_t local_port,
                                      uint32_t payload_size, bool skip_certificate_check) {
  PELK_LOG(3, 0) << "client_session::connect_download() TIME = " << Utils::TimeUtils::getTickCount();
  boost::asio::ip::udp::endpoint endpoint;
  if (!udp_resolve_impl(nullptr, host.c_str(), std::to_string(port).c_str(), endpoint)) {
    if (m_session_handler) m_session_handler->connect_failed(data_error_resolve);
    return false;
  }
  // Without clear, earlier entries stay, and the current stream is the map's last entry because a
  // download takes no stream index.
  rebuild_streams(channels, false);
  m_file_transfer = true;
  record_connect_target(node_id, unique_id, user_id, session_id, host, port, settings);
  // A nonzero start offset turns into a byte-offset seek; 0 means no seek.
  m_connect_info.seek_mode = start_offset != 0 ? pelk::seek_byte_offset : pelk::seek_none;
  m_connect_info.position = start_offset;
  m_connect_info.end_offset = end_offset;
  m_connect_info.performance = false;
  m_connect_info.payload_size = payload_size;
  m_connect_info.skip_certificate_check = skip_certificate_check;
  // The request can only lower the download limit, never raise it; 0 leaves the limit unchanged.
  if (request_value != 0) m_max_download_size = std::min(m_max_download_size, request_value);
  m_download = true;
  m_local_nic = local_interface;
  m_local_port = local_port;
  m_worker.add_job([this] { connect_download_impl(); });
  return true;
}

void client_session::connect_download_impl() {
  begin_connect_job(false);
  fec_info no_fec;
  auto source = std::make_shared<pull_source_2>(this, nullptr, channel_name(), channel_name(), m_worker.io_service(),
                                                m_last_ssrc, no_fec, -1, 3, false, m_mmt);
  source->set_data_handler(this);
  source->set_extension_flag(true);
  source->set_deliver_ticks(true);
  source->configure(m_connect_info.node_id, m_connect_info.unique_id, m_connect_info.user_id,
                    m_connect_info.session_id, m_connect_info.settings, false, m_local_nic, "", m_file_transfer,
                    m_progressive, m_cache_size, m_max_download_size, m_file_transfer ? channel_bitrate() : 0,
                    m_local_port, false, m_connect_info.payload_size, 0);
  source->configure_range(m_connect_info.position, m_connect_info.end_offset);
  source->set_dtls_certificate_check(!m_connect_info.skip_certificate_check);
  std::shared_ptr<UDPNetwork> network = make_network(true);
  // The receive buffer is the download limit divided by 160, clamped to [524288, INT32_MAX].
  // 104857600 gives 655360, while 10485760 gives 65536, which is raised to 524288.
  const int64_t quotient = static_cast<int64_t>(m_max_download_size / 160);
  m_receive_buffer_size = static_cast<int>(std::clamp<int64_t>(quotient, 524288, INT32_MAX));
  network->set_receive_buffer_size(m_receive_buffer_size);
  const bool started = source->start(network, m_connect_info.host, m_connect_info.port, false, 0, true, false);
  adopt_started(source, started, "client_session::connect_download_impl m_impl->start failed");
}

void client_session::on_network_source_fatal_error(std::shared_ptr<network_source> source) {
  const data_error error = source ? source->last_error() : data_error_unknown;
  // The old-style retry happens only before any info has arrived and only while m_new_style is
  // set. Clearing m_new_style first means a second not_supported goes to connect_failed. A
  // download has no old-style path, so it fails at once.
  if (!m_info_received && error == data_error_not_supported && m_new_style) {
    m_new_style = false;
    if (m_download) {
      if (m_session_handler) m_session_handler->connect_failed(data_error_not_supported);
    } else {
      connect_udp_old_style();
    }
    return;
  }
  if (m_session_handler) m_session_handler->connect_failed(error != data_error_none ? error : data_error_unknown);
}

void client_session::on_network_source_redirect(std::string const& address, std::string const& channel,
                                                bool permanent) {
  // A refused name leaves the current channel unchanged and is reported as a failed connect with
  // data_error_redirected.
  if (!channel_name_is_safe(channel)) {
    PELK_LOG(4, 0) << "client_session::on_network_source_redirect - refusing insecure channel name: " << channel
                   << " id=" << m_connect_info.unique_id;
    if (m_session_handler) m_session_handler->connect_failed(data_error_redirected);
    return;
  }
  // The new name is what the next connect uses through channel_name(). Clearing m_info_received
  // lets a not_supported error after the redirect still trigger the old-style retry.
  if (m_current_stream != m_streams.end()) m_current_stream->second.name = channel;
  m_info_received = false;
  if (permanent && m_handler) m_handler->on_permanent_redirect(address, channel);
}

bool client_session::disconnect(bool send_disconnect, data_error reason) {
  PELK_LOG(1, 0) << "client_session::disconnect";
  // The release timer is cancelled and the status reported before the source is told to disconnect
  // and stopped.
  m_release_timer.cancel();
  m_info_received = false;
  report_status(connection_disconnecting);
  if (m_impl) {
    if (send_disconnect) {
      m_impl->disconnect(reason);
    } else {
      PELK_LOG(2, 0) << "client_session::disconnect - send_dc_message false";
    }
    m_impl->stop();
  } else {
    PELK_LOG(2, 0) << "client_session::disconnect - no impl";
  }
  // Either a candidate or a changer is enough to call drop_candidate, which gets the same
  // send_disconnect choice.
  if (m_candidate || m_changer) drop_candidate(send_disconnect);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_impl.reset();
  return true;
}

// ---- stream control

bool client_session::pause(bool pause) {
  // With no source connected, nothing is paused and the result is false.
  if (!m_impl) return false;
  return pause ? m_impl->pause() : m_impl->resume();
}

bool client_session::seek(pelk::seek_mode mode, uint64_t position) {
  bool result = false;
  // The ready queue gets the first try; when it handles the seek, the source is not asked.
  // Otherwise the source seeks, and any non-negative seek sequence becomes the queue's expected
  // value. A successful seek marks the PAT/PMT for reset, and seeked() is reported either way.
  if (m_ready_queue && m_ready_queue->seek(mode, position)) {
    m_pat_pmt_reset = true;
    result = true;
  } else if (m_impl) {
    result = m_impl->seek(mode, position);
    if (m_impl->seek_sequence() >= 0 && m_ready_queue) m_ready_queue->set_expected(m_impl->seek_sequence());
    if (result) m_pat_pmt_reset = true;
  }
  if (m_session_handler) m_session_handler->seeked();
  return result;
}

// ---- helpers

std::string const& client_session::channel_name() const {
  // A static empty string keeps the returned reference valid when no stream is selected.
  static const std::string kNone;
  return m_current_stream != m_streams.end() ? m_current_stream->second.name : kNone;
}

unsigned long long client_session::channel_bitrate() const {
  return m_current_stream != m_streams.end() ? m_current_stream->first : 0;
}

std::string client_session::current_channel() const { return channel_name(); }

void client_session::report_status(eConnectionStatus status) {
  if (m_handler) m_handler->on_connection_status(status);
}

bool client_session::vod_mode() {
  // VOD means a file transfer, or a progressive session whose source reports progressive delivery.
  return m_file_transfer || (m_progressive && m_impl && m_impl->get_progresive());
}

// Returns a copy taken under m_mutex, so the caller never reads the shared value while it is being
// written.
std::optional<sourceInfo> client_session::stream_info() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_stream_info;
}
