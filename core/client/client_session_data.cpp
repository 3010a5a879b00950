// The session's data path: stream information, the ready queue it builds,
// the packets it queues and the queue's events it forwards.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>
#include <list>

#include "core/client/client_session.h"
#include "core/client/ready_queue_progressive.h"
#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/recovery/qos_filter.h"
#include "core/flow/pull_source_2.h"

// Returns true when the packet is dropped or only releases held packets; otherwise the result
// comes from the MPU tool or from queueBuffer. Absent release times become 0 in both the
// release-only call and the queueing call.
bool client_session::on_data_source_new_data(buffer_ptr const&, buffer_ptr const& packet, int sequence, unsigned,
                                             bool, std::optional<long long> release_time_1,
                                             std::optional<long long> release_time_2) {
  // With no ready queue, before the first stream description or after a refusal took it away,
  // every packet is dropped but reported as handled.
  if (!m_ready_queue) return true;
  data_error error = data_error_none;
  // A null buffer and a buffer with no payload bytes both count as empty, and neither carries data
  // to queue.
  const bool empty = !packet || packet.payload_size() == 0;
  bool mpu = false;
  if (!empty) {
    // The MMTP header starts at the buffer's start, before any stripped header.
    mpu = m_helper->is_mpu(packet.get()->data, packet.get()->payload_end);
  }
  const bool progressive = m_impl && m_impl->get_progresive();
  // The adaptive check runs before the empty test, so it also sees release-only calls that carry
  // no packet.
  if (m_adaptive) adaptive_check_trigger(packet);
  if (empty) {
    // An empty packet skips the migration checks and the MPU path and goes straight to the queue
    // as a release-only call.
    release_held(packet, sequence, progressive, release_time_1.value_or(0), release_time_2.value_or(0));
    return true;
  }
  // When migration_checks starts a migration after packet loss it returns true, and this packet is
  // dropped rather than queued.
  if (migration_checks(packet)) return true;
  bool result = true;
  if (mpu) {
    // MPU packets bypass the ready queue, so error stays data_error_none and after_queue reports
    // nothing for them.
    result = m_mpu_tool->handle_mpu_packet(std::string(), packet, std::string());
  } else {
    result = m_ready_queue->queueBuffer(packet, sequence, progressive, error, release_time_1.value_or(0),
                                        release_time_2.value_or(0));
  }
  after_queue(error);
  return result;
}

// This is the shared tail of every queueBuffer call. An error reported by the queue ends the
// connect through the session handler, and the release timer follows the current queue again even
// when no error occurred.
void client_session::after_queue(data_error error) {
  if (error != data_error_none && m_session_handler) m_session_handler->connect_failed(error);
  if (m_ready_queue) m_release_timer.follow(*m_ready_queue);
}

void client_session::release_held(buffer_ptr const& packet, int sequence, bool progressive, long long release_time_1,
                                  long long release_time_2) {
  // A release-only call releases what became due, and those packets can
  // fail to decrypt just like the ones released on arrival.
  data_error error = data_error_none;
  m_ready_queue->queueBuffer(packet, sequence, progressive, error, release_time_1, release_time_2);
  after_queue(error);
}

void client_session::release_due() {
  // A null packet with kNoSequence and zero release times makes the queueBuffer call a
  // release-only one. With no queue, the call does nothing.
  if (m_ready_queue) release_held(buffer_ptr(), delayed_buffer::kNoSequence, m_impl && m_impl->get_progresive(), 0, 0);
}

void client_session::size_pool(data_source_info const& info) {
  // The raw packet rate is clamped to INT32_MAX before the int conversion.
  const int rate = static_cast<int>(std::min<uint32_t>(info.stream.max_packet_rate, INT32_MAX));
  // Stream type bit 8 selects the download rate estimate instead of the ordinary one.
  const int64_t mpr = (info.stream.stream_type & 8) != 0 ? get_max_download_packet_rate(rate)
                                                          : static_cast<int64_t>(get_max_packet_rate(rate));
  if (m_pool) {
    // The pool size is mpr plus mpr times (latency in seconds + 0.5), rounded. For example, mpr
    // 1000 and m_latency_ms 2000 give 1000 + 2500 = 3500 buffers, then capped at kMaxPoolBuffers.
    const int64_t wanted = mpr + static_cast<int64_t>(static_cast<double>(mpr) * (m_latency_ms / 1000.0 + 0.5) + 0.5);
    m_pool->set_size(static_cast<unsigned>(std::min<int64_t>(wanted, kMaxPoolBuffers)), 0);
  }
  PELK_LOG(2, 0) << "client_session::on_data_source_new_info mpr=" << mpr << " latency=" << m_latency_ms;
}

// Builds the sourceInfo that the handler receives and the session stores as m_stream_info. A file
// size of UINT64_MAX and a duration of UINT32_MAX mean the info had no file-download or
// progressive section.
sourceInfo client_session::describe(std::shared_ptr<data_source> const& source, data_source_info const& info) {
  sourceInfo d;
  d.live_interval = info.live.value;
  d.stream_id = m_impl ? m_impl->get_stream_id() : source->get_stream_id();
  const bool has_file = (info.stream.flags & kInfoFileDownload) != 0;
  const bool has_progressive = (info.stream.flags & kInfoProgressive) != 0;
  d.file_size = has_file ? info.file_download.file_size : UINT64_MAX;
  d.duration = has_progressive ? info.progressive.value : UINT32_MAX;
  d.stream_type = info.stream.stream_type;
  d.payload_header = false;
  d.video_profile = m_video_profile;
  d.rate = info.stream.bitrate;
  auto pull = std::dynamic_pointer_cast<pull_source_2>(m_impl);
  // reply_flag is 1 only when the current source is a pull_source_2 with its reply flag set, the
  // same condition change_stream requires.
  d.reply_flag = pull && pull->reply_flag() ? 1 : 0;
  d.progressive = has_progressive;
  // Peer values come from this info when peer_build is nonzero or nothing is stored yet. Otherwise
  // the stored description's values carry over, so a later info with peer_build 0 keeps them.
  if (info.peer_build != 0 || !m_stream_info) {
    d.trailing_value = info.peer_build;
    d.trailing_high = info.peer_word_high;
    d.trailing_low = info.peer_word_low;
  } else {
    d.trailing_value = m_stream_info->trailing_value;
    d.trailing_high = m_stream_info->trailing_high;
    d.trailing_low = m_stream_info->trailing_low;
  }
  d.remote_brand = m_impl ? m_impl->remote_brand() : std::string();
  d.session_id = source->get_session_id().to_string();
  d.remote_address = m_impl ? m_impl->get_remote_addr() : std::string();
  return d;
}

// Builds a new ready queue for the stream and swaps it in under the lock. Any previous queue is
// stopped only after the lock is released and the new queue is already in place.
void client_session::create_ready_queue(data_source_info const& info, sourceInfo const& description) {
  const bool payload_header = (info.stream.flags & kInfoPayloadHeader) != 0;
  const auto mode = static_cast<pelk::latency_mode>(m_connect_info.settings.latency_mode);
  const unsigned jitter = m_connect_info.settings.max_jitter;
  std::shared_ptr<ready_queue> queue;
  // The progressive form reads the progressive and transfer headers: only
  // for a stream the server sends in them (a live stream taken as a
  // download keeps the live form).
  const bool progressive_packets = (info.stream.flags & (kInfoProgressive | kInfoFileDownload)) != 0;
  // The progressive form needs all three conditions: a nonzero cache, VOD mode, and a progressive
  // or file-download stream.
  if (m_cache_size != 0 && vod_mode() && progressive_packets) {
    queue = make_progressive_queue(info, description);
  } else if ((description.stream_type & 2) != 0 && m_ts_output) {
    queue = std::make_shared<ready_queue>(this, m_worker.io_service(), m_ts_output_endpoint, m_ts_output_local_address,
                                          m_ts_output_file_prefix, payload_header, m_pool, mode, jitter);
  } else {
    queue = std::make_shared<ready_queue>(this, payload_header, m_pool, mode, vod_mode(), jitter, m_queue_capacity,
                                          m_mmt);
  }
  // Compressor use is off when stream_ex.value is 2 or more.
  queue->use_kompressor = info.stream_ex.value < 2;
  std::shared_ptr<ready_queue> old;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    old = std::move(m_ready_queue);
    m_ready_queue = queue;
  }
  if (old) old->stop();
}

// With a progressive buffer set, the cache size is passed as it is. Otherwise the store is cut
// down to fit the file when its size is known.
std::shared_ptr<ready_queue> client_session::make_progressive_queue(data_source_info const& info,
                                                                  sourceInfo const& description) {
  const bool payload_header = (info.stream.flags & kInfoPayloadHeader) != 0;
  const auto mode = static_cast<pelk::latency_mode>(m_connect_info.settings.latency_mode);
  const bool presentation_times = (description.stream_type & 2) != 0;
  // The packets' header form is the one the server sends: a file download
  // without the payload header carries the two-byte transfer header, also
  // when it was pulled rather than downloaded.
  const bool file_transfer =
      m_file_transfer || ((info.stream.flags & kInfoFileDownload) != 0 && !payload_header);
  // The speed limits are copied into lists, the form the queue constructor takes.
  const std::list<speed_limit> filling(m_filling_limits.begin(), m_filling_limits.end());
  const std::list<speed_limit> draining(m_draining_limits.begin(), m_draining_limits.end());
  const unsigned cache = static_cast<unsigned>(m_cache_size);
  if (m_progressive_buffer) {
    return std::make_shared<ready_queue_progressive>(description.duration, this, m_cache_file, cache, filling,
                                                     draining, file_transfer, presentation_times, false,
                                                     m_progressive_buffer, payload_header, m_pool,
                                                     info.stream.payload_size, mode, m_mmt);
  }
  // One 1452-byte slot per 1316-byte packet of the file, and one more.
  uint64_t size = cache;
  // For example, file_size 13160 gives 13160 / 1316 = 10 slots of 1452 plus one more, 15972 bytes,
  // which is used when below the cache size. An unknown size keeps the full cache.
  if (description.file_size != UINT64_MAX) size = std::min<uint64_t>(size, description.file_size / 1316 * 1452 + 1452);
  auto queue = std::make_shared<ready_queue_progressive>(
      description.duration, this, m_cache_file, static_cast<unsigned>(size), filling, draining, file_transfer,
      presentation_times, m_progressive_option, nullptr, payload_header, m_pool, info.stream.payload_size, mode, m_mmt);
  // A queue without a store is still returned and used; the failure is only logged.
  if (!queue->store()) {
    PELK_LOG(4, 0) << "client_session::on_data_source_new_info - no progressive store; size=" << size;
  }
  return queue;
}

// Requires m_ready_queue to be set, since it is dereferenced unchecked. A stream key from a pull
// source takes precedence over the configured decryption. An empty or "none" type with no key
// leaves the queue without decryption, and failures are only logged.
void client_session::set_queue_decryptor(std::shared_ptr<data_source> const& source) {
  auto pull = std::dynamic_pointer_cast<pull_source_2>(source);
  std::vector<unsigned char> key;
  if (pull) key = pull->stream_key();
  if (!key.empty()) {
    if (!m_ready_queue->set_stream_key(key)) {
      PELK_LOG(4, 0) << "client_session::on_data_source_new_info - failed to initiate decryption";
    }
  } else if (!m_decryption_type.empty() && m_decryption_type != "none") {
    if (!m_ready_queue->set_decryption(m_decryption_type, m_decryption_key)) {
      PELK_LOG(4, 0) << "client_session::on_data_source_new_info - failed to initiate decryption";
    }
  }
}

// Returns a reason to refuse, or nullptr to accept. MMT sessions accept every stream; others
// refuse a progressive or file-download stream when no cache is configured.
const char* client_session::unserved_stream(data_source_info const& info) const {
  if (m_mmt) return nullptr;  // MMTP packets carry their own payload headers
  const bool progressive = (info.stream.flags & (kInfoProgressive | kInfoFileDownload)) != 0;
  if (progressive && m_cache_size == 0) {
    return "the server sends a recorded file or stream, which needs the progressive store (pelk_configure_pdl)";
  }
  return nullptr;
}

// Takes the queue away so later packets are dropped on arrival, stops it outside the lock, then
// ends the connect with data_error_not_supported. m_stream_info is left as it was.
void client_session::refuse_stream(const char* reason, std::string const& id) {
  PELK_LOG(4, 0) << "client_session - " << reason << "; id=" << id;
  std::shared_ptr<ready_queue> old;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    old = std::move(m_ready_queue);
  }
  if (old) old->stop();
  if (m_session_handler) m_session_handler->connect_failed(data_error_not_supported);
}

// Steps run in order: refuse or leave, derive m_interval, size the pool, describe and store,
// notify the handler, then build, key and start the queue and report the connect. A missing info
// means the source left.
bool client_session::on_data_source_new_info(std::shared_ptr<data_source> source,
                                             std::optional<data_source_info> const& info) {
  if (!info) {
    source_left(source);
    return true;
  }
  // Packets of a form the session cannot serve are never written out: the
  // connection ends with "not supported" before any of them is queued.
  if (const char* unserved = unserved_stream(*info)) {
    refuse_stream(unserved, source->get_stream_id());
    return true;
  }
  const bool has_progressive = (info->stream.flags & kInfoProgressive) != 0;
  const uint32_t duration = has_progressive ? info->progressive.value : UINT32_MAX;
  const uint64_t file_size = (info->stream.flags & kInfoFileDownload) != 0 ? info->file_download.file_size : UINT64_MAX;
  // m_interval stays 0 for file transfers and for a zero duration; the zero-duration case also
  // keeps the division below from dividing by zero.
  if (m_file_transfer || duration == 0) {
    m_interval = 0;
  } else {
    // Live streams use live.value times the packet rate, clamped to INT32_MAX.
    const int64_t live = static_cast<int64_t>(info->live.value) * info->stream.max_packet_rate;
    if (live > 0) {
      m_interval = static_cast<int>(std::min<int64_t>(live, INT32_MAX));
    } else {
      const uint32_t per_second = static_cast<uint32_t>(file_size / duration);
      // Otherwise the interval comes from the byte rate. For example, 131600000 bytes over 100 s
      // is 1316000 bytes/s; (1316000 + 658) / 1316 = 1000 packets of 1316 bytes, and times 4 gives
      // 4000.
      m_interval = static_cast<int>((static_cast<int64_t>(per_second) + 658) / 1316 * 4);
    }
  }
  // The first timed migration check is due at once.
  m_next_migration_check = Utils::TimeUtils::queryPerformanceMS();
  size_pool(*info);
  PELK_LOG(2, 0) << "client_session::on_data_source_new_info id=" << source->get_stream_id();
  sourceInfo description = describe(source, *info);
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_progressive = m_impl && m_impl->get_progresive();
    // File transfer stays on only for a download connect or a stream with type bit 8.
    if (!m_download && (info->stream.stream_type & 8) == 0) m_file_transfer = false;
  }
  PELK_LOG(2, 0) << "client_session::on_data_source_new_info streamType=" << static_cast<int>(description.stream_type)
                 << " m_progressive=" << m_progressive << " m_file_transfer=" << m_file_transfer;
  if (m_impl) m_impl->set_file_transfer(m_file_transfer);
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_stream_info = description;
  }
  const bool progressive = m_progressive && m_impl && m_impl->get_progresive();
  if (m_handler) m_handler->on_stream_info(description, progressive);
  // Here the new description is already stored and announced, but the queue is neither rebuilt nor
  // restarted and connect_ok is not sent again.
  if (m_adaptive && m_ready_queue) {
    // A rendition switch: the queue goes on with the old stream's packets.
    PELK_LOG(2, 0) << "client_session::on_data_source_new_info adaptive stream, keeping ready queue";
    return true;
  }

  create_ready_queue(*info, description);
  // The seek position is set before start, and only when a cache is configured in VOD mode.
  if (m_impl && m_impl->seek_sequence() >= 0 && m_cache_size != 0 && vod_mode()) {
    m_ready_queue->set_expected(m_impl->seek_sequence());
  }
  // set_queue_decryptor relies on the queue just swapped in, and it runs before start.
  set_queue_decryptor(source);
  m_ready_queue->start();
  // connection_connected is reported only for the first description. connect_ok goes out for each
  // description that builds a queue, carrying stream type bit 4 and the duration.
  if (!m_info_received) report_status(connection_connected);
  m_info_received = true;
  if (m_session_handler) m_session_handler->connect_ok((description.stream_type & 4) != 0, static_cast<int>(duration));
  return true;
}

// The source reported no stream description: it came without one, or the
// source is leaving. A source that leaves before it ever described its
// stream is a failed connect, not a connected one without a stream.
void client_session::source_left(std::shared_ptr<data_source> const& source) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_stream_info.reset();
  }
  PELK_LOG(4, 0) << "client_session::on_data_source_new_info - source left";
  if (m_ready_queue) m_ready_queue->stop();
  if (m_handler) m_handler->on_stream_stopped();
  // left is false for a null source or a source still connected. Only a source that never
  // described its stream and is no longer connected fails the connect, with its last error or
  // data_error_no_source.
  const bool left = source && source->status() != data_status_connected;
  if (!m_info_received && left) {
    const data_error error = source->last_error();
    if (m_session_handler) m_session_handler->connect_failed(error != data_error_none ? error : data_error_no_source);
    return;
  }
  // In every other case connect_ok(false, 0) follows, even when a description came earlier, so the
  // handler can receive connect_ok more than once.
  if (!m_info_received) report_status(connection_connected);
  m_info_received = true;
  if (m_session_handler) m_session_handler->connect_ok(false, 0);
}

// Only duration and file size are updated, and only when a description is stored. The handler is
// told outside the lock, and the method always returns true.
bool client_session::on_data_source_info_update(std::shared_ptr<data_source>,
                                                std::optional<data_source_info> const& info) {
  if (info) {
    bool updated = false;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      if (m_stream_info) {
        if ((info->stream.flags & kInfoProgressive) != 0) m_stream_info->duration = info->progressive.value;
        if ((info->stream.flags & kInfoFileDownload) != 0) m_stream_info->file_size = info->file_download.file_size;
        updated = true;
      }
    }
    if (updated && m_handler) m_handler->on_stream_info_update();
  }
  return true;
}

void client_session::on_data_source_first_put() {
  PELK_LOG(2, 0) << "client_session::on_data_source_first_put";
  // Clearing m_loss_armed makes the next live packet only re-arm the loss check in
  // migration_checks instead of testing its discontinuity.
  m_loss_armed = false;
}

// Records the expected last sequence on the queue. When the queue's last sequence already matches,
// the last packet is handled now and the pending flag cleared; otherwise it stays pending. Without
// a queue the report is dropped.
void client_session::on_data_source_last_sequence(unsigned sequence) {
  PELK_LOG(2, 0) << "client_session::on_data_source_last_sequence - sequence=" << sequence;
  if (!m_ready_queue) return;
  m_ready_queue->expected_last_pending = true;
  m_ready_queue->expected_last_sequence = sequence;
  if (m_ready_queue->last_sequence() == sequence) {
    on_last_packet();
    m_ready_queue->expected_last_pending = false;
  }
}

void client_session::on_network_source_latency_updating() {
  if (m_handler) m_handler->on_latency_updating();
}

void client_session::on_network_source_latency_updated(unsigned latency) {
  if (m_handler) m_handler->on_latency_updated(latency);
}

// ---- ready queue events

void client_session::started() {
  if (m_handler) m_handler->on_stream_started();
}

bool client_session::on_file_part(buffer_ptr const& packet, unsigned sequence) {
  return m_handler ? m_handler->on_file_part(packet, sequence) : false;
}

// Frames pass straight to the handler unless performance mode and adaptive splicing are on and the
// header size can be read. Spliced frames are rebuilt under the lock; a null result swallows the
// frame but reports it handled. The rest go out with key and eof cleared.
bool client_session::on_frame(buffer_ptr const& packet, bool key, bool eof, int stream_index, unsigned) {
  if (!m_handler) return false;
  int offset = packet ? packet.offset() : 0;
  // get_header_size gets the bytes from the buffer's start and moves offset past the headers to
  // the transport-stream bytes.
  if (!m_connect_info.performance || !splice_adaptive() || !packet ||
      !m_helper->get_header_size(packet.data() - offset, static_cast<size_t>(offset) + packet.payload_size(),
                                 offset)) {
    return m_handler->on_stream_frame(packet, key, eof, stream_index);
  }
  buffer_ptr copy = packet;
  copy.set_offset(offset);
  adaptive_frame frame;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    frame = prepare_adaptive_frame(copy, &stream_index);
    if (!frame.packet) return true;
    fix_cc_counters(frame.packet);
  }
  if (frame.packet.offset() > 0) frame.packet.set_offset(frame.packet.offset() - 1);
  return m_handler->on_stream_frame(frame.packet, false, false, stream_index);
}

void client_session::on_rate_adjust(double speed) {
  if (!m_impl) return;
  if (m_worker.on_worker_thread()) {
    m_impl->set_playrate(static_cast<float>(speed));
    return;
  }
  // The reader thread (a progressive queue's read) may not use the source's
  // link, which belongs to the worker: the request goes there, with the
  // source it is meant for.
  std::shared_ptr<network_source> source = m_impl;
  // The lambda holds its own shared_ptr, so the source stays alive until the job runs on the
  // worker.
  boost::asio::post(m_worker.io_service(), [source, speed] { source->set_playrate(static_cast<float>(speed)); });
}

void client_session::on_last_packet() {
  PELK_LOG(2, 0) << "client_session::on_last_packet";
  finalize_candidate();
}

// Finalizes any stream changer under the lock, then queues update_adaptive on the worker with
// max_latency clamped to zero or more. The captured shared_ptr keeps the session alive until the
// job runs.
void client_session::finalize_candidate() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_changer) m_changer->finalize();
  }
  const uint32_t latency = static_cast<uint32_t>(std::max(m_connect_info.settings.max_latency, 0));
  m_worker.add_job([self = shared_from_this(), latency] { self->update_adaptive(false, latency, 0, 0); });
}

void client_session::on_first_frame() {
  if (m_handler) m_handler->on_first_frame();
}

void client_session::on_no_frames() {
  if (m_handler) m_handler->on_no_frames();
}
