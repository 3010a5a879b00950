// Exported C functions: reading, queries and stream control. Each checks the
// handle (-3), then that it is connected (-4, where it applies), then its
// other arguments, before it calls the connection object.

#include <cmath>
#include <cstring>
#include <set>

#include "core/client/pelk.h"
#include "core/client/pelk_handle.h"
#include "core/common/logging.h"
#include "core/network/recv_stats.h"
#include "core/network/seek_mode.h"

namespace {

// The handle when it is connected; rc receives the guard's code otherwise.
pelk_handle* connected_handle(void* handle, int& rc) {
  // rc is written on every path, PELK_OK included, so callers may read it whatever is returned.
  // The handle is checked before the connection.
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) {
    rc = PELK_NOT_INITIALIZED;
    return nullptr;
  }
  if (!h->connected()) {
    rc = PELK_NOT_CONNECTED;
    return nullptr;
  }
  rc = PELK_OK;
  return h;
}

// The guards, then f(handle) for its code.
template <class F>
int stream_control(void* handle, F&& f) {
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  // rc is used only when the guard failed; otherwise the lambda's result is the code.
  return h ? static_cast<int>(f(h)) : rc;
}

// The buffers get_statistics fills in a single call. Queries copy the parts they report.
struct statistics_snapshot {
  PELK_CONNECTION_STATS connection{};
  network_recv_stats network;
  arq_recv_stats arq;
  fec_recv_stats fec;
  client_statistics client;
};

void take_statistics(pelk_handle* h, statistics_snapshot& s) {
  // Fields that get_statistics leaves unwritten read as zero.
  std::memset(&s.connection, 0, sizeof(s.connection));
  h->client->get_statistics(s.connection, s.network, s.arq, s.fec, s.client);
}

}  // namespace

extern "C" {

int pelk_read(void* handle, uint8_t* buffer, int size, int* bytes_read, bool* end_of_stream, bool* discontinuity,
              bool adaptive_read, int* bitrate) {
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  // A null buffer is refused only when there is room to fill.
  if (size > 0 && !buffer) return PELK_INVALID_PARAMETER;
  // A zero or negative size returns PELK_OK without reading. Each output that was given is
  // cleared.
  if (size <= 0) {
    if (bytes_read) *bytes_read = 0;
    if (end_of_stream) *end_of_stream = false;
    if (discontinuity) *discontinuity = false;
    if (bitrate) *bitrate = 0;
    return PELK_OK;
  }
  // length carries the capacity in and the byte count of the frame back out.
  unsigned length = static_cast<unsigned>(size);
  int stream_index = 0;
  char* out = reinterpret_cast<char*>(buffer);
  const bool got = adaptive_read
                       ? h->client->read_frame_android(out, length, end_of_stream, discontinuity, &stream_index, bitrate)
                       : h->client->read_frame(out, length, end_of_stream, discontinuity, &stream_index, bitrate);
  // A failed read gives PELK_NO_DATA. A successful read of zero bytes gives PELK_OK with
  // bytes_read 0. In both cases the end and discontinuity flags stay as the read left them.
  if (!got || length == 0) {
    if (bytes_read) *bytes_read = 0;
    return got ? PELK_OK : PELK_NO_DATA;
  }
  if (bytes_read) *bytes_read = static_cast<int>(length);
  return PELK_OK;
}

int pelk_get_ready_buffer(void* handle, const uint8_t** data, int* length, bool* end_of_stream, bool* discontinuity,
                          int* remaining) {
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  if (!data || !length) return PELK_INVALID_PARAMETER;
  unsigned char* payload = nullptr;
  int stream_index = 0;
  // payload is handed to the caller as get_ready_buffer set it; this function copies nothing.
  const int size = h->client->get_ready_buffer(&payload, nullptr, remaining, end_of_stream, &stream_index,
                                               discontinuity, nullptr);
  // Negative sizes mean failure. On zero, length is cleared but data is left untouched.
  if (size < 0) return PELK_FAILED;
  if (size == 0) {
    *length = 0;
    return PELK_NO_DATA;
  }
  *data = payload;
  *length = size;
  return PELK_OK;
}

int pelk_mmt_read(void* handle, const uint8_t** data, uint32_t* length, bool* discontinuity, PELK_MEDIA_INFO* info,
                  bool* is_video, int64_t* timestamp) {
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  if (!data || !length || !info || !is_video) return PELK_INVALID_PARAMETER;
  char* frame = nullptr;
  unsigned size = 0;
  bool gap = false;
  int64_t pts = 0;
  const bool got = h->client->read_mmt_frame(&frame, &size, &gap, info, is_video, &pts);
  // Written before the check so that a good frame reports the gap. The no-data path below resets
  // it.
  if (discontinuity) *discontinuity = gap;
  // A null frame counts as no data even when the read succeeded. The outputs are then reset, with
  // is_video set to true.
  if (!got || !frame) {
    *data = nullptr;
    *length = 0;
    *is_video = true;
    if (discontinuity) *discontinuity = false;
    return PELK_NO_DATA;
  }
  *data = reinterpret_cast<const uint8_t*>(frame);
  *length = size;
  // The timestamp is optional and written only for a delivered frame.
  if (timestamp) *timestamp = pts;
  return PELK_OK;
}

int pelk_mmt_config(void* handle, bool add_adts_headers, bool reproduce_start_codes) {
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  // A refusal is reported as PELK_NO_DATA, not as a failure.
  return h->client->config_mmt_client(add_adts_headers, reproduce_start_codes) ? PELK_OK : PELK_NO_DATA;
}

int pelk_query_stream_info(void* handle, PELK_STREAM_INFO* info) {
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  if (!info) return PELK_INVALID_PARAMETER;
  return h->pseudo->get_header(*info) ? PELK_OK : PELK_NO_DATA;
}

int pelk_query_adaptive_info(void* handle, uint32_t* bitrates, uint32_t* count, uint32_t* current) {
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  // The std::set orders rates ascending without duplicates, so bitrates come out lowest first. The
  // caller's array needs room for PELK_MAX_CHANNELS entries.
  std::set<unsigned> available;
  unsigned active = 0;
  if (!h->client->get_adaptive_info(available, active)) return PELK_NO_DATA;
  if (current) *current = active;
  // count is written only when both bitrates and count are given. current is written on its own.
  if (bitrates && count) {
    if (available.size() > PELK_MAX_CHANNELS)
      PELK_LOG(3, 0) << "pelk_query_adaptive_info - " << available.size() << " bitrates, " << PELK_MAX_CHANNELS
                     << " reported";
    uint32_t n = 0;
    for (const unsigned rate : available) {
      // Above the cap the highest rates are dropped: with two more rates than PELK_MAX_CHANNELS,
      // the two highest are left out.
      if (n == PELK_MAX_CHANNELS) break;
      bitrates[n++] = rate;
    }
    *count = n;
  }
  return PELK_OK;
}

int pelk_query_latency(void* handle, int* latency_ms, int* round_trip_ms) {
  // The outputs are checked before the handle, so null outputs give PELK_INVALID_PARAMETER even
  // with a bad handle.
  if (!latency_ms || !round_trip_ms) return PELK_INVALID_PARAMETER;
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  statistics_snapshot s;
  take_statistics(h, s);
  *latency_ms = static_cast<int>(s.network.latency);
  *round_trip_ms = static_cast<int>(s.network.rtt);
  return PELK_OK;
}

int pelk_query_pdl(void* handle, bool* is_progressive, float* fullness_percent, uint32_t* buffered) {
  if (!is_progressive || !fullness_percent || !buffered) return PELK_INVALID_PARAMETER;
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  *is_progressive = h->pseudo->is_progressive();
  // When not progressive, fullness_percent and buffered keep what the caller had in them.
  if (*is_progressive) {
    unsigned span = 0;
    const double percent = h->client->get_buffer_fullness(span, nullptr, nullptr);
    *buffered = span;
    *fullness_percent = static_cast<float>(percent);
  }
  return PELK_OK;
}

int pelk_query_statistics(void* handle, PELK_CONNECTION_STATS* connection, PELK_NETWORK_STATS* network,
                          PELK_ERROR_CORRECTION_STATS* error_correction) {
  if (!connection || !network || !error_correction) return PELK_INVALID_PARAMETER;
  int rc;
  pelk_handle* h = connected_handle(handle, rc);
  if (!h) return rc;
  statistics_snapshot s;
  take_statistics(h, s);
  // These fields are overwritten from the handle's own state after the snapshot.
  s.connection.status = static_cast<uint32_t>(h->pseudo->get_status());
  s.connection.status_change_time = h->pseudo->get_last_status_change_time();
  s.connection.reconnections = h->pseudo->get_reconnections();
  *connection = s.connection;

  // Value-initialized so that fields with no mapping below read as zero.
  PELK_NETWORK_STATS n{};
  n.packets_received = s.network.packets;
  n.bytes_received = s.network.bytes;
  n.reorder_total = s.network.reorder_total;
  // Gaps that ARQ judged unneeded are not counted, and the result stops at zero: 10 gaps with 3
  // unneeded give 7, while 2 gaps with 5 unneeded give 0.
  n.dropped = s.network.gaps > s.arq.unneeded ? s.network.gaps - s.arq.unneeded : 0;
  n.duplicates = s.network.duplicates;
  n.overflow_drops = s.network.overflowed;
  n.bitrate = s.network.bitrate;
  n.packet_rate = s.network.packet_rate;
  n.jitter = s.network.jitter;
  n.rtt = s.network.rtt;
  n.latency = s.network.latency;
  *network = n;

  PELK_ERROR_CORRECTION_STATS e{};
  e.retransmitted = s.arq.retransmitted;
  e.fec_recovered = s.fec.fec_rebuilt;
  e.arq_recovered = s.arq.recovered;
  e.fec_packets = s.fec.fec_packets_total;
  e.not_recovered = s.arq.not_recovered;
  e.very_late = s.arq.very_late;
  e.requested = s.arq.requested;
  e.arq_dropped = s.arq.dropped;
  e.fec_bitrate = s.fec.fec_bitrate;
  e.fec_packet_rate = s.fec.fec_packet_rate;
  e.nulls_stuffed = s.arq.nulls_stuffed;
  e.late_drops = s.client.late_drops;
  *error_correction = e;
  return PELK_OK;
}

int pelk_stream_pause(void* handle) {
  // A pause refused by the connection object is reported as PELK_NOT_SUPPORTED.
  return stream_control(handle, [](pelk_handle* h) { return h->client->pause(true) ? PELK_OK : PELK_NOT_SUPPORTED; });
}

int pelk_stream_resume(void* handle) {
  return stream_control(handle, [](pelk_handle* h) { return h->client->pause(false) ? PELK_OK : PELK_NOT_SUPPORTED; });
}

int pelk_stream_seek(void* handle, float percent) {
  return stream_control(handle, [percent](pelk_handle* h) {
    // Only values from -1 through 100 pass the range check.
    if (!(percent >= -1.0f && percent <= 100.0f)) return PELK_INVALID_PARAMETER;  // NaN included
    // -1 passes as -100, in two's complement.
    const auto position = static_cast<uint64_t>(static_cast<int64_t>(percent * 100.0f));
    return h->client->seek(pelk::seek_percentage, position) ? PELK_OK : PELK_NOT_SUPPORTED;
  });
}

int pelk_stream_bytes_seek(void* handle, int64_t offset) {
  return stream_control(handle, [offset](pelk_handle* h) {
    // Negative offsets are refused before the cast, which would wrap them to huge values.
    if (offset < 0) return PELK_INVALID_PARAMETER;
    return h->client->seek(pelk::seek_byte_offset, static_cast<uint64_t>(offset)) ? PELK_OK : PELK_NOT_SUPPORTED;
  });
}

int pelk_manual_migrate(void* handle, int stream, bool smooth) {
  // Only the handle is checked, not whether it is connected. The connection object's refusal gives
  // PELK_FAILED.
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  return h->client->manual_migrate(stream, smooth) ? PELK_OK : PELK_FAILED;
}

int pelk_adaptive_bitrate_switch(void* handle, int bitrate) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // Uses the one-argument manual_migrate with the bitrate; a refusal gives PELK_FAILED.
  return h->client->manual_migrate(bitrate) ? PELK_OK : PELK_FAILED;
}

}  // extern "C"
