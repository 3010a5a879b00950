/*
 * Accepts one pushed stream on configured UDP end points and serves it as a pulling session would.
 * config validates and stores the settings, and start opens a front end whose push_acceptor_2 asks
 * on_push_can_accept about each pusher. on_push_accepted attaches the source, and
 * on_data_source_new_info builds and starts the ready queue, caches a sourceInfo and reports
 * status 2. Data then flows through on_data_source_new_data into the queue, while the reader pulls
 * packets with get_packet. A failed setup or stop lets the source go, so that a new push can take
 * its place.
 */
#include "core/client/pelk_single_stream_listener.h"

#include <openssl/crypto.h>

#include <string>

#include "core/client/client_session.h"
#include "core/common/logging.h"
#include "core/network/message_types.h"
#include "core/network/stream_info_messages.h"

namespace {

// The only non-empty brand a pusher may present.
constexpr char kProvider[] = "pelk";
// Used only in the accept log line.
constexpr int kLocalDevice = 10;

// Both identifiers' 128 bytes compared in a time that does not depend on
// where they differ.
bool same_session(pelk_guid<128, session_guid_t> const& a, pelk_guid<128, session_guid_t> const& b) {
  // CRYPTO_memcmp returns 0 only when all kSize bytes match.
  return CRYPTO_memcmp(a.bytes(), b.bytes(), pelk_guid<128, session_guid_t>::kSize) == 0;
}

}  // namespace

pelk_single_stream_listener::pelk_single_stream_listener(CTarn_client_handler* handler,
                                                         client_session_handler* session_handler,
                                                         worker_thread& worker,
                                                         std::shared_ptr<custom_io_params> custom_io,
                                                         pelk::latency_mode mode)
    : m_handler(handler),
      m_session_handler(session_handler),
      m_worker(worker),
      m_release_timer(worker,
                      [this] {
                        // The timer sends an empty buffer with kNoSequence down the data path, so
                        // the queue gets a call with no new packet and follow is run for it again.
                        on_data_source_new_data(buffer_ptr(), buffer_ptr(), delayed_buffer::kNoSequence, 0, false,
                                                std::nullopt, std::nullopt);
                      }),
      m_custom_io(std::move(custom_io)),
      m_latency_mode(mode) {}

pelk_single_stream_listener::~pelk_single_stream_listener() { stop(); }

// On any failure m_config keeps its earlier value. The type comparison is exact: "aes128" passes,
// but "AES128" is refused.
bool pelk_single_stream_listener::config(configuration const& c) {
  PELK_LOG(1, 0) << "pelk_single_stream_listener::config";
  const std::string& type = c.decryption_type;
  if (!type.empty() && type != "none" && type != "aes128" && type != "aes192" && type != "aes256") {
    PELK_LOG(4, 0) << "pelk_single_stream_listener::config - unexpected decryption type.";
    return false;
  }
  if (!c.self_guid) {
    PELK_LOG(4, 0) << "pelk_single_stream_listener::config - self guid not provided.";
    return false;
  }
  if (c.end_points.empty()) {
    PELK_LOG(4, 0) << "pelk_single_stream_listener::config - no end points provided.";
    return false;
  }
  m_config = c;
  return true;
}

bool pelk_single_stream_listener::start(std::shared_ptr<chunked_buffer_pool> pool) {
  PELK_LOG(1, 0) << "pelk_single_stream_listener::start";
  // Checked again because config may never have succeeded.
  if (!m_config.self_guid || m_config.end_points.empty()) {
    PELK_LOG(4, 0) << "pelk_single_stream_listener::start - configuration is missing";
    return false;
  }
  m_pool = std::move(pool);
  // Any earlier source goes before the front end receives: from then on the
  // worker asks about and attaches pushers.
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source.reset();
  }
  m_front_end = std::make_shared<simple_acceptor_interface>(m_worker, m_pool);
  m_push_acceptor = std::make_shared<push_acceptor_2>(this, this, false);
  if (m_config.fec_capability) m_push_acceptor->fec_cap(m_config.fec_limits);
  m_front_end->set_handler(m_push_acceptor.get());
  // Status 1 is reported only after the end points are open, and it stays until a push is
  // accepted.
  if (!m_front_end->start(m_config.end_points, m_custom_io)) {
    PELK_LOG(5, 0) << "pelk_single_stream_listener::start failed.";
    return false;
  }
  report_status(connection_connecting);
  return true;
}

void pelk_single_stream_listener::stop() {
  // The source goes first, so no more data reaches the queue while it is being stopped.
  drop_source(data_error_none);
  std::shared_ptr<ready_queue> queue;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken out under the lock, so a concurrent get_packet finds no queue and returns empty; the
    // queue is stopped outside the lock.
    queue = std::move(m_ready_queue);
  }
  if (queue) queue->stop();
  if (m_front_end) {
    m_front_end->stop();
    m_front_end.reset();
  }
  m_push_acceptor.reset();
}

void pelk_single_stream_listener::drop_source(data_error reason) {
  std::shared_ptr<push_source> source;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Moving the source out under the lock makes a second call find null and return, so each
    // source is disconnected once. reason is handed to the feeder by disconnect.
    source = std::move(m_source);
  }
  if (!source) return;
  source->disconnect(reason);
  source->stop();
  // A stopped source delivers nothing more; it may outlive this listener
  // through its own timers, so it keeps no pointer to it.
  source->set_data_handler(nullptr);
  source->set_status_handler(nullptr);
}

std::shared_ptr<push_source> pelk_single_stream_listener::source() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_source;
}

void pelk_single_stream_listener::report_status(eConnectionStatus status) {
  if (m_handler) m_handler->on_connection_status(status);
}

// ---- reads

buffer_ptr pelk_single_stream_listener::get_packet(bool* key, int* remaining, bool* eof, int* stream_index,
                                                   bool* discontinuity, bool* mmt, unsigned short* sequence) {
  // m_mutex is held across GetPacket, so build_queue and stop cannot swap the queue out in the
  // middle of a read.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_ready_queue) return buffer_ptr();
  buffer_ptr packet = m_ready_queue->GetPacket(key, remaining, eof, stream_index, discontinuity, mmt, sequence);
  // With no packet, the caller never sees a discontinuity flag set.
  if (!packet && discontinuity) *discontinuity = false;
  return packet;
}

double pelk_single_stream_listener::get_buffer_fullness(unsigned& fill, double* ratio, int* count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // -1.0 tells the caller that no stream has a queue yet.
  if (!m_ready_queue) return -1.0;
  return m_ready_queue->buffer_fullness(fill, ratio, count);
}

bool pelk_single_stream_listener::get_statistics(PELK_CONNECTION_STATS& connection, network_recv_stats& network,
                                                 arq_recv_stats& arq, fec_recv_stats& fec,
                                                 client_statistics& client) {
  // The addresses are cleared first, so a false return leaves them empty rather than stale.
  copy_stats_field(connection.remote_address, std::string());
  copy_stats_field(connection.local_interface, std::string());
  // A pushed stream reports no DTLS details.
  connection.dtls_protected = 0;
  connection.certificate_status = 1;
  connection.cipher = nullptr;
  connection.cipher_length = 0;
  connection.certificate_description = nullptr;
  connection.certificate_description_length = 0;
  std::shared_ptr<push_source> source;
  std::shared_ptr<ready_queue> queue;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    source = m_source;
    queue = m_ready_queue;
  }
  if (!source) return false;
  copy_stats_field(connection.remote_address, source->get_remote_addr());
  copy_stats_field(connection.local_interface, source->get_local_interface());
  connection.up_time = source->up_time();
  // The up time is already filled when the receive statistics fail.
  if (!source->get_recv_stats(&network, &arq, &fec)) return false;
  if (queue) client.late_drops = queue->late_drops();
  return true;
}

bool pelk_single_stream_listener::get_descriptors(int*, int* second) {
  // first is never written; the result is always true.
  if (second) *second = m_worker.get_id();
  return true;
}

std::optional<sourceInfo> pelk_single_stream_listener::stream_info() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stream_info;
}

// ---- the push acceptor's questions

data_error pelk_single_stream_listener::on_push_can_accept(boost::asio::ip::udp::endpoint const& remote,
                                                           push_message const& message, unsigned,
                                                           std::optional<rtmp_out_info> const&,
                                                           std::string const& brand, push_accept_config& accept) {
  // These fields are filled before any refusal below. Each accepted pusher gets one output and the
  // latency it asked for.
  accept.node_id = m_config.self_guid;
  accept.max_outputs = 1;
  accept.max_latency = message.qos.max_latency;
  PELK_LOG(1, 0) << "pelk_single_stream_listener::on_push_can_accept - brand=" << brand << " provider=" << kProvider
                 << " device=" << (message.application_type >> 8) << " local_device=" << kLocalDevice;
  // Checks run in order: brand, bonded link, identity, then occupancy. An empty brand passes.
  if (!brand.empty() && brand != kProvider) {
    PELK_LOG(4, 0) << "pelk_single_stream_listener::on_push_can_accept - not suported. brand=" << brand
                   << " provider=" << kProvider;
    return data_error_not_supported;
  }
  const std::string address = remote.address().to_string();
  // A bonded stream keeps the one path its own push opened; a further path
  // has no stream here to join and would deliver nothing.
  if (message.header.type == V2_BONDED_LINK) {
    PELK_LOG(3, 0) << "pelk_single_stream_listener::on_push_can_accept - bonded link refused. stream="
                   << message.stream_name << " from " << address;
    return data_error_not_supported;
  }
  // With an identity configured, only a feeder that presents it comes in,
  // a returning one included.
  if (m_config.session_id && !same_session(message.session, m_config.session_id)) {
    PELK_LOG(4, 0) << "pelk_single_stream_listener::on_push_can_accept - identity refused. stream="
                   << message.stream_name << " from " << address;
    return data_error_authentication;
  }
  std::shared_ptr<push_source> source = this->source();
  // With no source attached, any pusher that passed the checks comes in.
  if (!source) return data_error_none;
  // Only a pusher whose address, node id and session all match the attached one counts as the same
  // feeder coming back. Any other is refused with data_error_limit.
  if (source->compare_remote_addr(address) && source->get_client_id() == message.node.to_string() &&
      same_session(source->get_session_id(), message.session)) {
    PELK_LOG(3, 0) << "pelk_single_stream_listener::on_push_can_accept - " << message.stream_name << " from "
                   << address << " exists. terminating old source.";
    // The old source is dropped here, so on_push_accepted stores the new one into an empty slot.
    drop_source(data_error_replaced);
    return data_error_none;
  }
  return data_error_limit;
}

bool pelk_single_stream_listener::on_push_accepted(std::shared_ptr<push_source> source) {
  if (!source) return false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored before the handlers are set, so a fatal error the source reports right away matches
    // source() and is not treated as stale.
    m_source = source;
  }
  source->set_status_handler(this);
  source->set_data_handler(this);
  source->set_deliver_ticks(true);
  // A stream that cannot be set up is refused to its feeder after all.
  return on_data_source_new_info(source, source->get_info());
}

boost::asio::io_context& pelk_single_stream_listener::get_io_service_for_new_source() {
  return m_worker.io_service();
}

// ---- the stream

sourceInfo pelk_single_stream_listener::describe(data_source& source, data_source_info const& info) {
  // Missing flags give sentinels: a file size of UINT64_MAX and a duration of UINT32_MAX.
  // on_stream_info's signed casts turn both into -1.
  sourceInfo d;
  d.live_interval = info.live.value;
  d.stream_id = source.get_stream_id();
  d.file_size = (info.stream.flags & kInfoFileDownload) != 0 ? info.file_download.file_size : UINT64_MAX;
  d.duration = (info.stream.flags & kInfoProgressive) != 0 ? info.progressive.value : UINT32_MAX;
  d.progressive = (info.stream.flags & kInfoProgressive) != 0;
  d.stream_type = info.stream.stream_type;
  d.payload_header = (info.stream.flags & kInfoPayloadHeader) != 0;
  d.rate = info.stream.bitrate;
  d.trailing_value = info.peer_build;
  d.trailing_high = info.peer_word_high;
  d.trailing_low = info.peer_word_low;
  d.remote_brand = source.remote_brand();
  d.session_id = source.get_session_id().to_string();
  d.remote_address = source.get_remote_addr();
  return d;
}

bool pelk_single_stream_listener::set_decryption(ready_queue& queue, push_source const* source) {
  // A key carried by the pushed source takes precedence over the configured type and key.
  if (source && !source->stream_key().empty()) {
    if (!queue.set_stream_key(source->stream_key())) {
      PELK_LOG(4, 0) << "pelk_single_stream_listener::on_data_source_new_info - failed to configure auto decryption.";
      return false;
    }
    return true;
  }
  const std::string& type = m_config.decryption_type;
  // An empty type or "none" means no decryption, and the call succeeds.
  if (type.empty() || type == "none") return true;
  if (!queue.set_decryption(type, m_config.decryption_key)) {
    PELK_LOG(4, 0) << "pelk_single_stream_listener::on_data_source_new_info - failed to configure decryption.";
    return false;
  }
  return true;
}

bool pelk_single_stream_listener::build_queue(data_source_info const& info) {
  const bool payload_header = (info.stream.flags & kInfoPayloadHeader) != 0;
  // A negative configured latency is clamped, so -5 gives 0 ms.
  const auto latency = static_cast<unsigned>(m_config.latency > 0 ? m_config.latency : 0);
  std::shared_ptr<ready_queue> queue;
  if (!m_config.output_address.empty()) {
    boost::asio::ip::udp::endpoint target;
    // The port is passed as text, so 5000 becomes "5000". A host that does not resolve fails the
    // whole stream.
    if (!client_session::udp_resolve_impl(nullptr, m_config.output_address.c_str(),
                                          std::to_string(m_config.output_port).c_str(), target)) {
      PELK_LOG(4, 0) << "pelk_single_stream_listener::on_data_source_new_info - output address not resolved; host="
                     << m_config.output_address;
      return false;
    }
    queue = std::make_shared<ready_queue>(this, m_worker.io_service(), target, m_config.output_local_interface,
                                          std::string(), payload_header, m_pool, m_latency_mode, latency);
  } else {
    queue = std::make_shared<ready_queue>(this, payload_header, m_pool, m_latency_mode, false, latency, 0, false);
  }
  queue->use_kompressor = info.stream_ex.value < 2;
  std::shared_ptr<ready_queue> old;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The new queue is swapped in under the lock; the old one is stopped after the lock is
    // released.
    old = std::move(m_ready_queue);
    m_ready_queue = queue;
  }
  if (old) old->stop();
  return true;
}

void pelk_single_stream_listener::detach_failed_stream(data_error reason) {
  std::shared_ptr<ready_queue> queue;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    queue = std::move(m_ready_queue);
    // The cached description goes with the queue, so stream_info reports nothing for the failed
    // stream.
    m_stream_info.reset();
  }
  if (queue) queue->stop();
  report_status(connection_disconnected);
  // The source goes too, so that the next push can come in.
  drop_source(reason);
}

bool pelk_single_stream_listener::on_data_source_new_info(std::shared_ptr<data_source> source,
                                                          std::optional<data_source_info> const& info) {
  if (!info) {
    // Info going away clears only the cached description; the queue and source stay.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stream_info.reset();
    return true;
  }
  if (!source) return false;
  if (!build_queue(*info)) {
    detach_failed_stream(data_error_resolve);
    return false;
  }
  std::shared_ptr<ready_queue> queue = m_ready_queue;  // worker thread: the only writer
  // A non-push source gives null here, and only the configured decryption applies.
  auto* push = dynamic_cast<push_source*>(source.get());
  if (!set_decryption(*queue, push)) {
    detach_failed_stream(data_error_encrypted);
    return false;
  }
  // The queue starts only after decryption is set, so no packet passes through it without that
  // setting.
  queue->start();
  sourceInfo description = describe(*source, *info);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The description is cached before the handler hears of it, so the handler can read
    // stream_info.
    m_stream_info = description;
  }
  // A pushed stream is always reported as not progressive.
  if (m_handler) m_handler->on_stream_info(description, false);
  report_status(connection_connected);
  return true;
}

bool pelk_single_stream_listener::on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence,
                                                          unsigned, bool, std::optional<long long> release_time_1,
                                                          std::optional<long long> release_time_2) {
  std::shared_ptr<ready_queue> queue = m_ready_queue;  // worker thread: the only writer
  // Between streams, or after a failed setup, nothing is queued.
  if (!queue) {
    // The source's periodic ticks carry no payload and are not data.
    if (payload && payload.payload_size() > 0) {
      PELK_LOG(4, 0) << "pelk_single_stream_listener::on_data_source_new_data - ready_queue not configured.";
    }
    return false;
  }
  data_error error = data_error_none;
  const bool result =
      queue->queueBuffer(payload, sequence, false, error, release_time_1.value_or(0), release_time_2.value_or(0));
  if (error != data_error_none) {
    PELK_LOG(4, 0) << "pelk_single_stream_listener::on_data_source_new_data - critical_error=" << to_string(error);
    // A critical error is reported to the session handler, but the queue's result is still
    // returned.
    if (m_session_handler) m_session_handler->connect_failed(error);
  }
  m_release_timer.follow(*queue);
  return result;
}

// ---- source and queue events

void pelk_single_stream_listener::on_network_source_fatal_error(std::shared_ptr<network_source> source) {
  // A source that is no longer attached is stopped here and raises no connect failure.
  if (!source || source != this->source()) {
    // A source already let go (replaced or detached) ends on its own.
    if (source) source->stop();
    return;
  }
  const data_error error = source->last_error();
  // When the source recorded no error, data_error_no_source is reported in its place.
  if (m_session_handler) m_session_handler->connect_failed(error != data_error_none ? error : data_error_no_source);
}

void pelk_single_stream_listener::on_network_source_latency_updating() {
  if (m_handler) m_handler->on_latency_updating();
}

void pelk_single_stream_listener::on_network_source_latency_updated(unsigned latency) {
  if (m_handler) m_handler->on_latency_updated(latency);
}

void pelk_single_stream_listener::on_network_source_redirect(std::string const& address, std::string const& channel,
                                                             bool) {
  if (m_handler) m_handler->on_permanent_redirect(address, channel);
}

void pelk_single_stream_listener::on_first_frame() {
  if (m_handler) m_handler->on_first_frame();
}

void pelk_single_stream_listener::on_no_frames() {
  if (m_handler) m_handler->on_no_frames();
}

bool pelk_single_stream_listener::on_frame(buffer_ptr const& packet, bool key, bool eof, int stream_index, unsigned) {
  // Without a handler every frame is refused.
  if (!m_handler) return false;
  return m_handler->on_stream_frame(packet, key, eof, stream_index);
}

void pelk_single_stream_listener::on_rate_adjust(double rate) {
  // The queue's rate goes to the attached source as a float; with no source it is dropped.
  if (std::shared_ptr<push_source> source = this->source()) source->set_playrate(static_cast<float>(rate));
}
