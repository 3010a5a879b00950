// The session's reader side: frames, fullness, statistics, descriptors.
#include "core/client/client_session.h"
#include "core/common/logging.h"

#include <algorithm>
#include <cstring>

namespace {

// Maps a certificate result through a fixed table. Any result outside 0..9 gives 1, the same
// status get_statistics sets before a certificate is read.
int certificate_status(int result) {
  static const int kMap[] = {0, 1, 2, 4, 1, 5, 6, 7, 3, 8};
  return result >= 0 && result < 10 ? kMap[result] : 1;
}

}  // namespace

// Hands out the next ready-queue packet under the session lock. An adaptive session reaches
// GetFrameAndroid from here, and that method calls back here only for a file transfer. The
// recursive mutex lets the nested call take the lock again.
buffer_ptr client_session::GetFrame(bool* key, int* remaining, bool* eof, int* stream_index, bool* discontinuity,
                                    bool* mmt, unsigned short* sequence, int* bitrate_tag) {
  // Both outputs are zeroed before the lock and the queue check, so they read 0 even when a null
  // buffer comes back.
  if (sequence) *sequence = 0;
  if (bitrate_tag) *bitrate_tag = 0;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_ready_queue) return buffer_ptr();
  // A file transfer reads plainly (the adaptive path would hand it back here).
  if (splice_adaptive() && !m_file_transfer) return GetFrameAndroid(key, remaining, eof, stream_index, discontinuity, mmt, bitrate_tag);
  buffer_ptr packet = m_ready_queue->GetPacket(key, remaining, eof, stream_index, discontinuity, mmt, sequence);
  // In VOD mode the packet goes out untouched: the stream index is not updated and discontinuity
  // is always cleared.
  if (vod_mode()) {
    if (discontinuity) *discontinuity = false;
    return packet;
  }
  // An empty read still reports the last stream index, so the caller's index does not jump.
  if (!packet) {
    if (discontinuity) *discontinuity = false;
    if (stream_index) *stream_index = m_streamIndex;
    return packet;
  }
  // A packet flagged first opens a new stream. Its index comes from the current stream entry, or 0
  // with none, and splice_new_stream arms the PCR and first-picture waits used by the timestamp
  // fix-up.
  if (packet.first()) {
    m_streamIndex = m_current_stream != m_streams.end() ? m_current_stream->second.index : 0;
    PELK_LOG(2, 0) << "client_session::GetFrame - new first packet =======================" << m_streamIndex;
    splice_new_stream();
  }
  // Timestamps are rewritten only for a multi-stream session and only when at least one whole
  // 188-byte packet is present.
  if (m_impl && m_streams.size() > 1 && packet.payload_size() >= 188) {
    fix_live_migration_timestamps(packet.data(), packet.payload_size());
  }
  if (stream_index) *stream_index = m_streamIndex;
  return packet;
}

buffer_ptr client_session::GetFrameAndroid(bool* key, int* remaining, bool* eof, int* stream_index,
                                           bool* discontinuity, bool* mmt, int* bitrate_tag) {
  if (m_file_transfer) return GetFrame(key, remaining, eof, stream_index, discontinuity, mmt, nullptr, nullptr);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The reset flag is only logged and cleared here; nothing else acts on it.
  if (m_pat_pmt_reset) {
    PELK_LOG(2, 0) << "client_session::GetFrameAndroid - PAT/PMT RESET after seek ======================="
                   << m_streamIndex;
    m_pat_pmt_reset = false;
  }
  if (bitrate_tag) *bitrate_tag = 0;
  if (!m_ready_queue) return buffer_ptr();
  buffer_ptr packet = m_ready_queue->GetPacket(key, remaining, eof, stream_index, discontinuity, mmt, nullptr);
  if (discontinuity) *discontinuity = false;
  // The splice fix-ups serve an adaptive or migrating session; any other
  // reads the stream as the queue holds it.
  if (!packet || (!splice_adaptive() && m_streams.size() < 2)) return packet;
  adaptive_frame frame = prepare_adaptive_frame(packet, stream_index);
  if (bitrate_tag) *bitrate_tag = frame.bitrate;
  fix_cc_counters(frame.packet);
  return frame.packet;
}

double client_session::get_buffer_fullness(unsigned& level, double* ratio, int* count) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Returns -1.0 without a ready queue, leaving level, ratio and count untouched.
  if (!m_ready_queue) return -1.0;
  return m_ready_queue->buffer_fullness(level, ratio, count);
}

void client_session::get_statistics(PELK_CONNECTION_STATS& connection, network_recv_stats& network,
                                    arq_recv_stats& arq, fec_recv_stats& fec, client_statistics& client) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Every field is reset first, so a session without m_impl reports blank addresses, no DTLS,
  // status 1 and a null cipher and description.
  std::memset(connection.remote_address, 0, sizeof connection.remote_address);
  std::memset(connection.local_interface, 0, sizeof connection.local_interface);
  connection.dtls_protected = 0;
  connection.certificate_status = 1;
  connection.cipher = nullptr;
  connection.cipher_length = 0;
  connection.certificate_description = nullptr;
  connection.certificate_description_length = 0;
  client.using_multicast = 0;
  client.pelk_multicast = 0;
  if (m_impl) {
    copy_stats_field(connection.remote_address, m_impl->get_remote_addr());
    copy_stats_field(connection.local_interface, m_impl->get_local_interface());
    m_impl->get_recv_stats(&network, &arq, &fec);
    client.using_multicast = m_impl->using_multicast_source() ? 1 : 0;
    client.pelk_multicast = m_impl->pelk_multicast_source() ? 1 : 0;
    connection.up_time = m_impl->up_time();
    connection.dtls_protected = m_impl->dtls_protected() ? 1 : 0;
    if (connection.dtls_protected) {
      // The connection struct points into m_certificate's strings. Those pointers hold only until
      // the next get_statistics call replaces the certificate.
      m_certificate = m_impl->get_dtls_certificate_description();
      connection.certificate_description = m_certificate.pretty.c_str();
      connection.certificate_description_length = static_cast<uint32_t>(m_certificate.pretty.size());
      connection.cipher = m_certificate.cipher.c_str();
      connection.cipher_length = static_cast<uint32_t>(m_certificate.cipher.size());
      connection.certificate_status = certificate_status(static_cast<int>(m_certificate.result));
    }
  }
  // Replaced counters are added even without m_impl. late_drops is set only when a ready queue
  // exists.
  add_replaced_counters(network, arq, fec);
  if (m_ready_queue) client.late_drops = m_ready_queue->late_drops();
}

bool client_session::get_descriptors(int*, int* second) const {
  // The first descriptor is ignored, only the worker id is reported, and the result is always
  // true.
  if (second) *second = m_worker.get_id();
  return true;
}

bool client_session::get_mmt_file_info(PELK_MEDIA_INFO* info, bool video) {
  return m_mpu_tool->get_file_info(info, video);
}

int client_session::get_next_frame(buffer_ptr& frame, bool* is_video, PELK_MEDIA_INFO const& video,
                                   PELK_MEDIA_INFO const& audio, int64_t* pts) {
  // pts receives whatever the tool left in at, which is 0 if nothing was written. The return value
  // is 1 for a frame and 0 otherwise.
  long long at = 0;
  const bool got = m_mpu_tool->get_next_frame(frame, is_video, video, audio, &at, m_impl);
  if (pts) *pts = at;
  return got ? 1 : 0;
}
