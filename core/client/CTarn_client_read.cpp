// The connection object's reader side: packet reads, MMT frames, queries.
#include <algorithm>
#include <cstring>

#include "core/client/CTarn_client_impl.h"
#include "core/client/result_codes.h"

// Fetches the next packet into the read state from the listener when one is present, else from the
// session; the Android variant reports no sequence and the listener no bitrate. Returns -1 while
// disconnecting or with no source, leaving the read state as it was. Returns 0 when no packet is
// ready. Otherwise returns the packet's payload size, with the read offset back at 0. Callers hold
// the state lock.
int CTarn_client_impl::prepare_packet_locked(bool android) {
  if (m_disconnecting || (!m_session && !m_listener)) return -1;
  m_read_offset = 0;
  if (m_listener) {
    m_pkt_bitrate = 0;
    m_read_packet = m_listener->get_packet(&m_pkt_key, &m_pkt_remaining, &m_pkt_eof, &m_pkt_stream_index,
                                           &m_pkt_discontinuity, &m_pkt_mmt, &m_pkt_sequence);
  } else if (android) {
    m_read_packet = m_session->GetFrameAndroid(&m_pkt_key, &m_pkt_remaining, &m_pkt_eof, &m_pkt_stream_index,
                                               &m_pkt_discontinuity, &m_pkt_mmt, &m_pkt_bitrate);
  } else {
    m_read_packet = m_session->GetFrame(&m_pkt_key, &m_pkt_remaining, &m_pkt_eof, &m_pkt_stream_index,
                                        &m_pkt_discontinuity, &m_pkt_mmt, &m_pkt_sequence, &m_pkt_bitrate);
  }
  if (!m_read_packet) return 0;
  return static_cast<int>(m_read_packet.payload_size());
}

// Fills buffer with up to length bytes, joining packets, and sets length to the count copied. A
// packet only partly copied stays held with its offset, so the next call resumes inside it.
// Returns false only when nothing was copied and no packet was fetched, as with no data, no source
// or a disconnect under way.
bool CTarn_client_impl::read_frame(char* buffer, unsigned& length, bool* eof, bool* discontinuity, int* stream_index,
                                   bool android, int* bitrate) {
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (eof) *eof = false;
  if (discontinuity) *discontinuity = false;
  if (bitrate) *bitrate = 0;
  // A length of 0, or one above INT_MAX (negative as int), copies nothing and succeeds.
  if (static_cast<int>(length) < 1) {
    length = 0;
    return true;
  }
  unsigned copied = 0;
  bool got = false;
  for (;;) {
    int available = 0;
    if (m_read_packet) {
      available = static_cast<int>(m_read_packet.payload_size()) - m_read_offset;
    } else {
      available = prepare_packet_locked(android);
      // The new packet is kept unread for the next call. Example: 1000 bytes of a 3000 rendition
      // are copied, so *bitrate is 3000, and the next packet is from 1500. This call returns 1000,
      // and the next call starts with the 1500 packet and reports its discontinuity, if any.
      if (copied > 0 && m_read_packet) {
        // A discontinuity, or bytes of another rendition, start the next read.
        const bool other_rendition = bitrate && *bitrate != 0 && available > 0 && m_pkt_bitrate != *bitrate;
        if (m_pkt_discontinuity || other_rendition) {
          length = copied;
          return true;
        }
      }
    }
    // An empty packet still ends the call and passes on its eof flag; running out after some bytes
    // just ends the call short.
    if (available < 1 || !m_read_packet) {
      const bool had_packet = static_cast<bool>(m_read_packet);
      if (eof && had_packet) *eof = m_pkt_eof;
      m_read_packet.reset();
      length = copied;
      return got || had_packet;
    }
    // Cleared so that later calls continuing this packet do not report the discontinuity again.
    if (m_pkt_discontinuity) {
      if (discontinuity) *discontinuity = true;
      m_pkt_discontinuity = false;
    }
    if (stream_index) *stream_index = m_pkt_stream_index;
    if (bitrate) *bitrate = m_pkt_bitrate;
    const unsigned n = std::min(static_cast<unsigned>(available), length - copied);
    std::memcpy(buffer + copied, m_read_packet.data() + m_read_offset, n);
    copied += n;
    // Once the whole packet is used it is dropped so the next pass fetches. An end-of-stream
    // packet ends the read, so no bytes past it are mixed in.
    if (m_read_offset + static_cast<int>(n) < static_cast<int>(m_read_packet.payload_size())) {
      m_read_offset += static_cast<int>(n);
    } else {
      m_read_packet.reset();
      if (m_pkt_eof) {
        if (eof) *eof = true;
        length = copied;
        return true;
      }
    }
    got = true;
    if (copied >= length) {
      length = copied;
      return true;
    }
  }
}

// Hands out one whole packet instead of copying it. Any packet that read_frame left part-read is
// dropped. data points into the newly held packet until a later read call replaces or drops it.
// Returns what prepare_packet_locked returns, and writes the outputs only when a packet came.
int CTarn_client_impl::get_ready_buffer(unsigned char** data, bool* key, int* remaining, bool* eof, int* stream_index,
                                        bool* discontinuity, bool* mmt) {
  std::lock_guard<std::mutex> state(m_state_mutex);
  m_read_packet.reset();
  const int rc = prepare_packet_locked(false);
  if (rc < 0 || !m_read_packet) return rc;
  if (key) *key = m_pkt_key;
  if (remaining) *remaining = m_pkt_remaining;
  if (eof) *eof = m_pkt_eof;
  if (stream_index) *stream_index = m_pkt_stream_index;
  if (discontinuity) *discontinuity = m_pkt_discontinuity;
  if (mmt) *mmt = m_pkt_mmt;
  if (data) *data = m_read_packet.data();
  return rc;
}

// Outputs are cleared first, so a failed call leaves length 0 and is_video false; data points into
// the held frame buffer until the next call.
bool CTarn_client_impl::read_mmt_frame(char** data, unsigned* length, bool* discontinuity, PELK_MEDIA_INFO* info,
                                       bool* is_video, int64_t* timestamp) {
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (discontinuity) *discontinuity = false;
  if (is_video) *is_video = false;
  if (length) *length = 0;
  if (!m_session) {
    if (data) *data = nullptr;
    return false;
  }
  if (m_pkt_discontinuity) {
    if (discontinuity) *discontinuity = true;
    m_pkt_discontinuity = false;
  }
  // A frame takes its ADTS header and its time from the stored description
  // of its kind: describe each kind before its first frame, not only after
  // it. A description always sets the timescale, so 0 means none yet.
  if (m_mmt_video_info.timescale == 0) m_session->get_mmt_file_info(&m_mmt_video_info, true);
  if (m_mmt_audio_info.timescale == 0) m_session->get_mmt_file_info(&m_mmt_audio_info, false);
  bool video = false;
  const bool got = m_session->get_next_frame(m_mmt_frame, &video, m_mmt_video_info, m_mmt_audio_info, timestamp) > 0;
  const bool ok = m_session->get_mmt_file_info(info, video);
  if (is_video) *is_video = video;
  unsigned size = 0;
  if (got && ok && m_mmt_frame) {
    // The latest description of this kind replaces the stored one that later frames of the kind
    // are built with.
    if (info) (video ? m_mmt_video_info : m_mmt_audio_info) = *info;
    if (data) *data = reinterpret_cast<char*>(m_mmt_frame.data());
    size = m_mmt_frame.payload_size();
  } else if (data) {
    *data = nullptr;
  }
  if (length) *length = size;
  return got && ok;
}

// Always returns 0, and fills nothing while disconnecting. With both a session and a listener, the
// listener's figures are written last. The error field carries the stored last error in public
// form.
int CTarn_client_impl::get_statistics(PELK_CONNECTION_STATS& connection, network_recv_stats& network,
                                      arq_recv_stats& arq, fec_recv_stats& fec, client_statistics& client) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (m_disconnecting) return 0;
  if (m_session) m_session->get_statistics(connection, network, arq, fec, client);
  if (m_listener) m_listener->get_statistics(connection, network, arq, fec, client);
  connection.error = public_code_from(m_last_error.load());
  connection.status = 0;
  connection.status_change_time = 0;
  connection.reconnections = 0;
  return 0;
}

// The listener answers instead of the session; with neither source the result is 0.0 and the
// outputs are left unwritten.
double CTarn_client_impl::get_buffer_fullness(unsigned& fill, double* ratio, int* count) {
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (m_listener) return m_listener->get_buffer_fullness(fill, ratio, count);
  if (!m_session) return 0.0;
  return m_session->get_buffer_fullness(fill, ratio, count);
}

bool CTarn_client_impl::get_adaptive_info(std::set<unsigned>& bitrates, unsigned& current) {
  std::lock_guard<std::mutex> api(m_api_mutex);
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (!m_session) return false;
  std::vector<unsigned> list;
  if (!m_session->get_adaptive_info(list, current)) return false;
  // Adds to the caller's set without clearing it.
  bitrates.insert(list.begin(), list.end());
  return true;
}

bool CTarn_client_impl::get_descriptors(int* first, int* second) {
  std::lock_guard<std::mutex> state(m_state_mutex);
  if (m_listener) return m_listener->get_descriptors(first, second);
  if (!m_session) return false;
  return m_session->get_descriptors(first, second);
}
