// The network source's receive path: from the link's data packet through
// the checks and timing into the receive chain, and from the chain's
// release to the data handler or a demultiplexed source.
#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/network/MMTP_v1.h"
#include "core/network/byte_reader.h"
#include "core/network/keepalive_messages.h"
#include "core/flow/demultiplexed_source.h"
#include "core/flow/network_source.h"

namespace {

constexpr int kHeader = 12;
constexpr unsigned kFecT = 84;
constexpr unsigned kFecU = 85;
constexpr unsigned kTimingOnly = 89;
constexpr unsigned kTimed = 97;
constexpr int64_t kJitterSampleTicks = 4500;  // 50 ms
constexpr long long kDueMarginTicks = 180;
constexpr int64_t kMaxMmtDelayTicks = 900000;  // 10 s

bool is_fec_packet(const unsigned char* p, bool mmt) {
  if (mmt) return PAYLOAD_TYPES::is_mmt_repair(p);
  const unsigned pt = PAYLOAD_TYPES::payload_type(p);
  return pt == kFecT || pt == kFecU;
}

// The little-endian u32 at p (4 bytes the caller has checked).
uint32_t u32le(const unsigned char* p) {
  uint32_t v = 0;
  byte_reader r(p, 4);
  r.u32le(v);
  return v;
}

}  // namespace

buffer_ptr const& network_source::null_packet() {
  static const buffer_ptr kNull = [] {
    buffer_ptr b(new buffer_impl(kNullPacketSize, 0));
    unsigned char* p = b.data();
    p[0] = 0;
    for (int i = 0; i < 7; ++i) {
      unsigned char* ts = p + 1 + i * 188;
      ts[0] = 0x47;
      ts[1] = 0x1F;
      ts[2] = 0xFF;
      ts[3] = 0x10;
      std::memset(ts + 4, 0xFF, 184);
    }
    b.set_payload_size(kNullPacketSize);
    return b;
  }();
  return kNull;
}

void network_source::on_message(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (!packet) return;
  const size_t size = packet.payload_size();
  unsigned char const* p = packet.data();
  if (!screen_received_packet(packet, p, size)) return;
  note_payload_and_activity(p, size);

  const bool timed = m_helpers->is_data(p, size) || m_helpers->is_timed_packet(p, size, m_progressive);
  const unsigned ts = m_helpers->get_timestamp(packet, timed);
  if (!m_qos) {
    deliver_without_chain(packet, size);
    return;
  }

  unsigned local_ts = 0;
  long long local_time = 0;
  time_received_packet(packet, timed, ts, local_ts, local_time);
  if (!verify_flow(packet, local_time)) return;
  if (timed) sample_jitter(ts, local_ts, local_time);
  report_first_put();
  queue_received_packet(packet, p, size, local_ts, local_time);
}

// Fragments, FEC packets before anything was queued (they could only
// rebuild packets the chain never saw) and packets of another session are
// dropped here. Always inlined: it runs for every packet, and its log
// lines make the compiler keep it a call of its own otherwise.
inline __attribute__((always_inline)) bool network_source::screen_received_packet(buffer_ptr const& packet,
                                                                                  unsigned char const* p,
                                                                                  size_t size) {
  if (size <= 11) {
    PELK_LOG(4, 1) << "network_source::on_message - packet fragment";
    return false;
  }
  if (is_fec_packet(p, m_mmt) && !m_first_packet_queued) return false;
  if (!m_accept_any_ssrc && !m_helpers->is_ssrc_ok(packet, m_ssrc)) {
    uint32_t received = 0;
    if (!m_mmt && PAYLOAD_TYPES::is_new(PAYLOAD_TYPES::payload_type(p))) {
      received = static_cast<uint32_t>(p[8] | p[9] << 8);
    } else if (m_mmt) {
      received = MMTP_v1::get_packet_id(p, size);
    } else {
      received = u32le(p + 8);
    }
    PELK_LOG(3, 1) << "network_source::on_message - wrong ssrc; expected=0x" << std::hex << m_ssrc
                   << " received=0x" << received << std::dec;
    return false;
  }
  return true;
}

// Whether payload has arrived at all, and when the peer was last heard: a
// multicast-fed source hears its server only in retransmissions.
inline void network_source::note_payload_and_activity(unsigned char const* p, size_t size) {
  size_t header_length = 0;
  if (m_v2_protocol) {
    header_length = m_helpers->get_header_size(p, size) + m_helpers->get_payload_size(p, size);
  } else if (m_file_transfer) {
    header_length = size > 12 ? static_cast<size_t>(p[12] >> 3) + 13 : 13;
  } else {
    header_length = 30;
  }
  if (size > header_length) m_payload_seen = true;

  if (!using_multicast_source() || (!m_mmt && PAYLOAD_TYPES::is_arq(PAYLOAD_TYPES::payload_type(p))) ||
      (m_mmt && PAYLOAD_TYPES::is_arq_respond(p))) {
    m_last_activity = steady_now();
  }
}

// Before the receive chain exists, packets go straight to the release path
// and only the packet and byte counters follow them.
inline void network_source::deliver_without_chain(buffer_ptr const& packet, size_t size) {
  if (size <= 12) return;
  report_first_put();
  qos_packet_ready(packet, 0);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_rate_time == 0) m_rate_time = m_clock->query_ms();
  m_recv_network.packets += 1;
  m_recv_network.bytes += size;
}

// Places the packet on the local timeline through the clock; timed packets
// also widen the timestamp range the statistics measure drift over.
inline void network_source::time_received_packet(buffer_ptr const& packet, bool timed, unsigned ts, unsigned& local_ts,
                                                 long long& local_time) {
  if (!timed) {
    m_clock_source->get(local_ts, local_time);
    return;
  }
  m_clock_source->put(ts, local_ts, local_time, packet.arrival_90khz());
  if (!m_timed_seen) {
    m_timed_seen = true;
    m_last_stats_time = local_time;
    m_last_rate_check = local_time;
    m_lowest_ts = ts;
    m_highest_ts = ts;
  } else {
    if (ts_diff31(ts, m_highest_ts) > 0) m_highest_ts = ts;
    if (ts_diff31(ts, m_lowest_ts) < 0) m_lowest_ts = ts;
  }
  if (m_first_timed_local == 0) m_first_timed_local = local_time;
  m_last_timed_local = local_time;
}

// A jitter sample at most every 50 ms.
inline void network_source::sample_jitter(unsigned ts, unsigned local_ts, long long local_time) {
  if (m_jitter_sample_time == 0 || local_time - m_jitter_sample_time > kJitterSampleTicks) {
    update_jitter_measurement(ts, local_ts, local_time);
    m_jitter_sample_time = local_time;
  }
}

inline void network_source::report_first_put() {
  if (m_first_put_reported) return;
  m_first_put_reported = true;
  if (m_data_handler) m_data_handler->on_data_source_first_put();
}

// Into the receive chain, except packets that carry nothing behind the
// header and timing-only packets; an end-of-file mark flushes the chain.
inline void network_source::queue_received_packet(buffer_ptr const& packet, unsigned char const* p, size_t size,
                                                  unsigned local_ts, long long local_time) {
  if (size < 13) return;
  if (m_v2_protocol && (m_progressive || m_file_transfer) && size >= 14 && m_helpers->is_eof(p, size)) {
    m_qos->flush();
  }
  if (!m_mmt && (p[1] & 0x7F) == kTimingOnly) return;
  handle_network_packet(packet, local_ts, local_time);
}

void network_source::handle_network_packet(buffer_ptr const& packet, unsigned local_ts, long long local_time) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_first_packet_queued = true;
  std::shared_ptr<qos_filter> qos = m_qos;  // a handler may stop the source inside put
  if (qos) qos->put(packet, local_ts, local_time, m_helpers->wrap_count());
}

bool network_source::verify_flow(buffer_ptr const& packet, long long local_time) {
  const unsigned char* p = packet.data();
  const size_t size = packet.payload_size();
  const bool checked = m_helpers->is_data(p, size) || (!m_mmt && PAYLOAD_TYPES::payload_type(p) == kTimed) ||
                       PAYLOAD_TYPES::is_arq_respond(p);
  if (!checked) return true;
  if (m_v2_protocol) {
    const int flow = m_helpers->get_flow(packet, m_progressive, m_file_transfer);
    if (flow >= 0) update_flowcontrol(flow, local_time);
    return true;
  }
  if (m_mmt) return true;
  if (m_file_transfer) {
    if (size < 14) return true;
    const int generation = p[12] & 3;
    if (generation != m_seek_counter) {
      PELK_LOG(1, 1) << "network_source::verify_flow - file_transfer bad seek sequence; expected=" << m_seek_counter
                     << " got=" << generation << " seq=" << (p[2] | p[3] << 8);
      return false;
    }
    if (p[12] >= 8) update_flowcontrol(p[13] >> 5, local_time);
    return true;
  }
  if (m_progressive) {
    if (size < 22) return true;
    const int generation = static_cast<int>(u32le(p + 18) & 3);
    if (generation != m_seek_counter) {
      PELK_LOG(1, 1) << "network_source::verify_flow - progressive bad seek sequence; expected=" << m_seek_counter
                     << " got=" << generation << " seq=" << (p[2] | p[3] << 8);
      return false;
    }
  }
  return true;
}

void network_source::update_flowcontrol(int flow, long long local_time) {
  if (flow == m_flow) return;
  arm_connection_timer(m_first_flow_change ? 500 : 1000);
  m_first_flow_change = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_stats_time = local_time;
    m_first_timed_local = local_time;
    gather_stats();
    m_lowest_ts = m_highest_ts;
    m_snap_network = m_recv_network;
    m_delay_samples.clear();
  }
  PELK_LOG(2, 1) << "network_source::update_flowcontrol - " << m_stream_id << " flowcontrol=" << flow
                 << " old=" << m_flow << " ts=" << local_time;
  m_flow = flow;
}

// A packet the receive chain released, as it is handed on: the payload (a
// copy where its bytes are rewritten), its timestamp and flags, and the
// times it is due by and may be held until.
struct network_source::released_packet {
  buffer_ptr out;
  unsigned ts = 0;
  bool rap = false;
  unsigned multiplex_index = 0;
  long long due = 0;
  long long latest = 0;
};

bool network_source::qos_packet_ready(buffer_ptr const& packet, unsigned sequence) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (m_stopped || m_data_handler == nullptr || !packet) return true;
  released_packet released{packet};
  if (m_mmt) {
    if (!frame_mmt_packet(packet, released)) return true;
  } else {
    if (packet.payload_size() < static_cast<uint32_t>(kHeader)) return true;  // nothing behind the header
    released.ts = packet.ts();
    released.out.set_offset(packet.offset() + kHeader);
  }
  read_payload_flags(packet, released);
  if (released.out.discontinuity() && m_stop_on_drop_enabled) stop_on_drop(sequence);
  set_release_times(released);
  if (!hand_on_released(released, sequence)) return false;
  count_delivered(sequence);
  return true;
}

// An MMTP packet is handed on from a copy whose payload starts at the byte
// that carries the payload flags (a marker byte written over the end of its
// headers when no second payload header holds them). False drops it.
inline bool network_source::frame_mmt_packet(buffer_ptr const& packet, released_packet& released) {
  buffer_ptr& out = released.out;
  out = packet.clone();
  const unsigned char* p = out.data();
  const size_t size = out.payload_size();
  if (!MMTP_v1::ver1(p, size)) {
    PELK_LOG(3, 0) << "network_source::qos_packet_ready - got mmt packet with version != 1";
    return false;
  }
  released.ts = out.ts();
  released.rap = MMTP_v1::get_RAP(p, size) == 1;
  const bool rap = released.rap;
  const int header = MMTP_v1::get_size(p, size);
  const int payload_header = MMTP_v1::get_payload_size(p, size);
  if (header <= 0) return false;
  const int base = out.offset();
  if (MMTP_v1::get_payloadheader2_flag(p, size)) {
    if (static_cast<size_t>(header + payload_header) <= size) out.set_offset(base + header + payload_header);
  } else if (m_progressive) {
    const int end = header + payload_header;
    if (end >= 2 && static_cast<size_t>(end) <= size) {
      out.set_offset(base + end - 2);
      out.data()[0] = rap ? 0xA4 : 0;
      out.data()[1] = 0;
    }
  } else {
    out.set_offset(base + header - 1);
    out.data()[0] = rap ? 0xA4 : 0;
  }
  account_mmt_delay();
  return true;
}

// The packet's delay for the MMT reception-quality report, in 1/65536 s;
// a delay that is negative or over 10 s counts as 0.
inline void network_source::account_mmt_delay() {
  if (!m_clock_source) return;
  unsigned local_ts = 0;
  long long local_time = 0;
  m_clock_source->get(local_ts, local_time);
  int64_t d = ts_diff31(local_ts, static_cast<uint32_t>(m_helpers->last_timestamp_90khz() & 0x7FFFFFFF));
  if (d < 0 || d > kMaxMmtDelayTicks) d = 0;
  const unsigned d64k = static_cast<unsigned>(d * 65536 / 90000);
  m_delay_sum += d64k;
  m_delay_count += 1;
  m_delay_min = std::min(m_delay_min, d64k);
  m_delay_max = std::max(m_delay_max, d64k);
}

// The payload flags: random access, encrypted and, in the newer layout, the
// multiplex index.
inline void network_source::read_payload_flags(buffer_ptr const& packet, released_packet& released) {
  buffer_ptr& out = released.out;
  const size_t out_size = out.payload_size();
  if (out_size < 1) return;
  unsigned char* o = out.data();
  bool encrypted_flag = false;
  if (m_v2_protocol) {
    released.rap = (o[0] & 0x04) != 0;
    encrypted_flag = (o[0] & 0x10) != 0;
    if ((o[0] & 3) != 0 && out_size >= 2) {
      released.multiplex_index = (o[1] >> 3) & 7;
      // In a progressive stream these bits are the end of file and the
      // stream index its ready queue reads: kept. Elsewhere they are
      // cleared in a copy: the received buffer may still be a symbol of
      // its FEC block, which a later rebuild in that block reads as sent.
      if (!m_progressive && (o[1] & 7u) != 0) {
        if (!m_mmt) {  // the MMT path works on a copy already
          const int at = out.offset();
          out = packet.clone();
          out.set_offset(at);
          o = out.data();
        }
        o[1] = static_cast<unsigned char>(o[1] & ~7u);
      }
    }
  } else if (out_size >= 3) {
    released.rap = (o[2] & 0x04) != 0;
    encrypted_flag = (o[2] & 0x08) != 0;
  }
  if (encrypted_flag) m_seen_encrypted = true;
}

// When the packet is due, and how long it may wait at the latest: its age
// on the local clock plus the chain's current and largest recovery delay.
inline void network_source::set_release_times(released_packet& released) {
  if (!m_clock_source) {
    released.due = released.latest = m_clock->query_90khz();
    return;
  }
  unsigned local_ts = 0;
  long long local_time = 0;
  m_clock_source->get(local_ts, local_time);
  const long long age = ts_diff31(local_ts, released.ts);
  const long long current = m_qos ? m_qos->get_current_recovery_delay() : 0;
  const long long maximum = m_qos ? m_qos->get_max_recovery_delay() : 0;
  released.due = local_time - age + kDueMarginTicks + current * 90;
  released.latest = local_time - age + kDueMarginTicks + maximum * 90;
}

// To the demultiplexed source of the packet's index in a multiplexed
// stream (a packet without one counts as delivered), else to the data
// handler. False asks the chain to offer the packet again. Always inlined,
// as screen_received_packet is.
inline __attribute__((always_inline)) bool network_source::hand_on_released(released_packet const& released,
                                                                            unsigned sequence) {
  const int seq = static_cast<int>(sequence);
  if (!m_multiplex_count) {
    return deliver_data(buffer_ptr(), released.out, seq, released.ts, released.rap, released.due, released.latest);
  }
  std::shared_ptr<demultiplexed_source> target;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_demultiplexed.find(released.multiplex_index);
    if (it != m_demultiplexed.end()) target = it->second;
  }
  if (!target) {
    PELK_LOG(1, 0) << "network_source::qos_packet_ready - missing or invalid multiplex index, ignoring";
    return true;
  }
  return target->on_demultiplexed_data(buffer_ptr(), released.out, seq, released.ts, released.rap, released.due,
                                       released.latest);
}

// Counts the delivery and tells the data handler when the stream's last
// packet has gone out.
inline void network_source::count_delivered(unsigned sequence) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delivered_packets += 1;
  }
  m_last_released_sequence = sequence;
  if (m_pending_last_sequence && *m_pending_last_sequence == sequence) {
    m_pending_last_sequence.reset();
    if (m_data_handler) m_data_handler->on_data_source_last_sequence(sequence);
  }
}

void network_source::stuff_null_packet() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  deliver_data(buffer_ptr(), null_packet(), kNullSequence, 0, true, std::nullopt, std::nullopt);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_delivered_packets += 1;
}

bool network_source::send_recovery_request(buffer_ptr const& request) {
  m_helpers->set_recovery_request_header(request, m_new_headers, m_ssrc);
  std::shared_ptr<UDPSendRecv> link = get_link();
  if (!link) return true;
  return link->send_message(request, buffer_ptr(), false);
}

void network_source::stop_on_drop(unsigned sequence) {
  buffer_ptr b = get_buffer();
  if (!b) {
    PELK_LOG(4, 0) << "network_source::stop_on_drop - NO BUFFERS!!";
    return;
  }
  stop_on_drop_message message(sequence);
  const int n = message.bufferize(b.data() + kHeader, b.size() - kHeader);
  if (n <= 0) return;
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  send_protocol_message(b, false, false, false);
}
