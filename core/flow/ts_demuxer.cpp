#include "core/flow/ts_demuxer.h"

#include <algorithm>
#include <cstring>

#include "core/common/logging.h"
#include "core/flow/Parser.h"

namespace {

constexpr long long kWrap90k = 1LL << 33;  // one period of the 33-bit 90 kHz PTS
// The largest step between two times (90 kHz) still taken as the clock running
// on, across a wrap too; a larger one is a jump of the source's clock (a
// restart, a splice), which counts no wrap.
constexpr long long kMaxStep90k = 10LL * 60 * 90000;

// The step from reference to the 33-bit time t, the shorter way round the
// 33-bit circle: [-2^32, 2^32).
long long circular_step(long long t, long long reference) {
  long long delta = (t - reference) % kWrap90k;
  if (delta < 0) delta += kWrap90k;
  if (delta >= kWrap90k / 2) delta -= kWrap90k;
  return delta;
}

// The 33-bit time t on the unwrapped time line, nearest to reference (both
// 90 kHz); never below 0.
long long nearest_on_timeline(long long t, long long reference) {
  const long long placed = reference + circular_step(t, reference);
  return placed < 0 ? placed + kWrap90k : placed;
}

}  // namespace

ts_demuxer::ts_demuxer(bool decode_threads, std::shared_ptr<parsers_factory> factory, bool video_flag,
                       std::shared_ptr<psi_handler> psi, std::shared_ptr<unknown_handler> unknown, bool audio_flag,
                       std::shared_ptr<parsers_notifier> notifier, bool feed_all_audio)
    : m_decode_threads(decode_threads),
      m_factory(std::move(factory)),
      m_video_flag(video_flag),
      m_psi(std::move(psi)),
      m_unknown(std::move(unknown)),
      m_audio_flag(audio_flag),
      m_notifier(std::move(notifier)),
      m_feed_all_audio(feed_all_audio) {
  std::memset(m_partial, 0, sizeof(m_partial));
  std::memset(m_pmt, 0, sizeof(m_pmt));
  rebuild_routes();
  PELK_LOG(1, 6) << "core/flow/ts_demuxer" << " ts_demuxer::ts_demuxer";
}

ts_demuxer::~ts_demuxer() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_streams) entry.second->stop();
  }
  PELK_LOG(1, 6) << "ts_demuxer::~ts_demuxer - " << m_packets << " packets demuxed.";
}

bool ts_demuxer::demux(const buffer_ptr& chunk) {
  if (!chunk) return true;
  // The packet loop reads the chunk's bytes in place.
  uint8_t* data = chunk.data();
  size_t size = chunk.payload_size();
  const bool discontinuity = chunk.discontinuity();
  if (discontinuity) {
    m_partial_size = 0;
    PELK_LOG(1, 0) << "ts_demuxer::demux - discontinuity. size=" << size;
  }
  bool result = true;
  if (m_partial_size > 0) {
    const size_t n = std::min(static_cast<size_t>(TS_PACKET_SIZE) - m_partial_size, size);
    std::memcpy(m_partial + m_partial_size, data, n);
    m_partial_size += n;
    data += n;
    size -= n;
    if (m_partial_size == static_cast<size_t>(TS_PACKET_SIZE)) {
      result = realdemux(m_partial, TS_PACKET_SIZE, discontinuity) && result;
      m_partial_size = 0;
    }
  }
  if (size > 0 && data[0] != 0x47) {
    const void* sync = std::memchr(data, 0x47, size);
    if (sync) {
      const size_t skipped = static_cast<size_t>(static_cast<const uint8_t*>(sync) - data);
      data += skipped;
      size -= skipped;
    }
  }
  const size_t tail = size % TS_PACKET_SIZE;
  if (tail > 0) {
    std::memcpy(m_partial, data + size - tail, tail);
    m_partial_size = tail;
    size -= tail;
  }
  if (size > 0) result = realdemux(data, size, discontinuity) && result;
  return result;
}

bool ts_demuxer::realdemux(uint8_t* data, size_t size, bool discontinuity) {
  if (size < static_cast<size_t>(TS_PACKET_SIZE) || size % TS_PACKET_SIZE != 0) return false;
  const size_t packets = size / TS_PACKET_SIZE;
  bool any = false;
  // The lock is taken once for a run of packets, and let go for PAT and PMT
  // packets, whose path takes it where it needs it.
  std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
  for (size_t i = 0; i < packets; ++i) {
    uint8_t* p = data + i * TS_PACKET_SIZE;
    ts_header packet(p);
    if (packet.sync_byte() != 0x47) {
      PELK_LOG(4, 6) << "ts_demuxer::realdemux not 47 " << i << " sz " << size << " pkts " << packets;
      continue;
    }
    const int pid = packet.PID();
    const bool psi = pid == 0 || pid == m_pmt_pid;
    if (psi) {
      if (lock.owns_lock()) {
        keep_packets();
        lock.unlock();
      }
      if (pid == 0) {
        m_pmt_pid = read_pat(p);
        if (m_psi) m_psi->on_pat_packet(p);
        PELK_LOG(1, 6) << "ts_demuxer::realdemux PMT PID Acquired. PMT PID = " << m_pmt_pid;
      }
      if (pid == m_pmt_pid) {
        parse_PMT(&packet);
        if (m_psi) m_psi->on_pmt_packet(p, m_pcr_pid);
      }
    }
    if (!lock.owns_lock()) lock.lock();
    if (!discontinuity && !psi) {
      const size_t taken = continuation(pid, p, packets - i);
      if (taken > 0) {
        any = true;
        i += taken - 1;
        continue;
      }
    }
    if (demuxing(pid, &packet, discontinuity)) any = true;
  }
  if (lock.owns_lock()) keep_packets();
  return any;
}

size_t ts_demuxer::continuation(int pid, const uint8_t* packets, size_t count) {
  constexpr unsigned kPayload = TS_PACKET_SIZE - 4;
  const route& r = m_routes[m_route_of[static_cast<size_t>(pid) & (kPidCount - 1)]];
  if (!r.fast) return 0;
  Parser& parser = *r.parser;
  pid_continuity& continuity = parser.continuity();
  size_t n = 0;
  for (const uint8_t* p = packets; n < count; ++n, p += TS_PACKET_SIZE) {
    // The PID with transport_error_indicator and payload_unit_start_indicator
    // clear, adaptation_field_control '01'.
    if (p[0] != 0x47 || ((p[1] & 0xDF) << 8 | p[2]) != pid || (p[3] & 0x30) != 0x10) break;
    if (!continuity.pes_takes(kPayload) || !continuity.follows(p)) break;
    ++m_packets;
    continuity.pes_bytes(kPayload);
    parser.continue_pes(p + 4, p[3] & 0x0F);
  }
  return n;
}

void ts_demuxer::keep_packets() {
  for (const route& r : m_routes)
    if (r.parser) r.parser->continuity().keep();
}

void ts_demuxer::rebuild_routes() {
  m_routes.assign(1, route());
  std::fill(m_route_of.begin(), m_route_of.end(), uint16_t{0});
  auto add = [this](const parser_map& map, bool other) {
    for (const auto& entry : map) {
      if (entry.first < 0 || entry.first >= kPidCount || m_route_of[entry.first] != 0) continue;
      m_route_of[entry.first] = static_cast<uint16_t>(m_routes.size());
      const bool audio = entry.second->is_audio();
      const bool pass_through = entry.second->pass_through();
      m_routes.push_back({entry.second.get(), other, audio, pass_through, !other && !audio && !pass_through});
    }
  };
  add(m_streams, false);
  add(m_other_streams, true);
}

int ts_demuxer::read_pat(uint8_t* packet) {
  PSI psi(packet);
  const uint8_t* section = psi.pointer_field();
  if (!section) return 0;
  PAT pat(section, static_cast<size_t>(psi.bytes_in_packet()));
  unsigned short program_number = 0;
  unsigned short pid = 0;
  for (int i = 0; i < pat.count() && i < 256; ++i) {
    pat.program_at(static_cast<unsigned char>(i), program_number, pid);
    if (program_number != 0) return pid;
  }
  return pid;
}

// What one packet carries for its parser: the payload and, from a PES
// header at its start, the times, the declared length and the alignment.
struct ts_demuxer::packet_payload {
  const uint8_t* data = nullptr;
  unsigned size = 0;
  long long pts = -1;
  long long dts = -1;
  unsigned pes_size = 0;
  bool aligned = false;
  bool has_pts = false;
  bool has_payload = true;
  long declared = -1;  // payload bytes the PES declares, -1 unbounded or no PES header
};

bool ts_demuxer::demuxing(int pid, ts_header* packet, bool discontinuity) {
  ++m_packets;
  const route* r = find_route(pid, *packet);
  if (!r) return false;
  const int payload_start = payload_start_of(*packet);
  if (payload_start < 0) return false;
  const bool unit_start = packet->payload_unit_start_indicator() != 0;
  if (!follow_continuity(pid, *r->parser, *packet, unit_start, discontinuity)) return true;
  if (discontinuity) drop_frames_at_discontinuity();

  packet_payload payload;
  payload.data = packet->data() + payload_start;
  payload.size = static_cast<unsigned>(TS_PACKET_SIZE - payload_start);
  if (unit_start) read_pes_header(*r->parser, payload);
  feed_packet(pid, *r, *packet, unit_start, payload);
  return true;
}

inline const ts_demuxer::route* ts_demuxer::find_route(int pid, const ts_header& packet) {
  const route& r = m_routes[m_route_of[static_cast<size_t>(pid) & (kPidCount - 1)]];
  if (!r.parser || r.other) {
    if (m_unknown) m_unknown->on_unknown_packet(pid, packet.data());
    if (!r.parser) {
      PELK_LOG(1, 6) << "ts_demuxer::demuxing NO HANDLERS";
      return nullptr;
    }
  }
  return &r;
}

inline int ts_demuxer::payload_start_of(const ts_header& packet) {
  const int afc = packet.adaptation_field_control();
  if (afc == 0 || afc == 2) {
    PELK_LOG(1, 6) << "ts_demuxer::demuxing adaptation only";
    return -1;
  }
  return afc == 1 ? 4 : packet.payload_offset();
}

inline bool ts_demuxer::follow_continuity(int pid, Parser& parser, const ts_header& packet, bool unit_start,
                                   bool discontinuity) {
  const int cc = packet.continuity_counter();
  pid_continuity& continuity = parser.continuity();
  const int prev = continuity.last();
  const pid_continuity::verdict verdict = continuity.check(packet.data());
  if (verdict == pid_continuity::verdict::duplicate) {
    // A TS packet may be sent twice in a row (ISO/IEC 13818-1 2.4.3.3); the
    // copy carries nothing new.
    PELK_LOG(1, 6) << "ts_demuxer::demuxing duplicate packet discarded. pid=" << pid << " continuity=" << cc;
    return false;
  }
  if (verdict == pid_continuity::verdict::broken) {
    PELK_LOG(1, 6) << "ts_demuxer::demuxing" << " dropping frame. resetting " << (parser.is_audio() ? "audio" : "video")
                   << " decoder. Prev Continuity=" << prev << " packet continuity = " << cc
                   << " payload unit start=" << unit_start << " disco " << discontinuity;
    if (!unit_start) {
      parser.drop_last_frame();
      parser.reset_parser();
      continuity.pes_abandon();
    }
  }
  return true;
}

void ts_demuxer::drop_frames_at_discontinuity() {
  for (auto& entry : m_streams) {
    entry.second->drop_last_frame();
    entry.second->reset_parser();
    entry.second->continuity().pes_abandon();
  }
}

inline void ts_demuxer::read_pes_header(Parser& parser, packet_payload& payload) {
  const pes_header pes(payload.data, payload.size);
  payload.pes_size = static_cast<unsigned>(pes.packet_length());
  payload.aligned = pes.alignment() != 0;
  if (pes.prefix() != 0x000001) {
    payload.has_payload = false;
    return;
  }
  payload.has_pts = ts_parse_pes_pts(pes, &payload.pts, &payload.dts);
  if (!payload.has_pts) {
    payload.pts = -1;
    payload.dts = -1;
  }
  if (payload.dts == 10) payload.dts = -1;
  const uint8_t* start = get_pes_payload(pes);
  if (!start) {
    payload.has_payload = false;
  } else {
    const long header = static_cast<long>(start - payload.data);
    if (payload.pes_size > 0) payload.declared = std::max(0L, 6 + static_cast<long>(payload.pes_size) - header);
    payload.size -= static_cast<unsigned>(header);
    payload.data = start;
  }
  if (payload.has_pts) {
    payload.pts *= 300;
    payload.dts *= 300;
    PELK_LOG(1, 6) << "ts_demuxer::demuxing - pts = " << payload.pts << " dts=" << payload.dts
                   << " delta(ms)=" << (payload.pts - payload.dts) / 27000.0;
    unwrap_times(payload.pts, payload.dts);
    parser.set_pts(payload.pts);
  }
}

inline void ts_demuxer::feed_packet(int pid, const route& r, const ts_header& packet, bool unit_start,
                             const packet_payload& payload) {
  const int cc = packet.continuity_counter();
  const bool pes_start = unit_start && (payload.has_pts || r.other);
  if (r.pass_through) {
    r.parser->packet_ready(packet.data(), TS_PACKET_SIZE, payload.pts, payload.dts, pes_start, payload.pes_size, cc,
                           false);
  } else if (payload.has_payload && (m_feed_all_audio || !r.audio || r.other || pid == m_selected_audio_pid)) {
    feed_checked(*r.parser, payload.data, payload.size, payload.pts, payload.dts, unit_start, pes_start,
                 payload.pes_size, cc, payload.aligned, payload.declared);
  }
}

void ts_demuxer::feed_checked(Parser& parser, const uint8_t* payload, unsigned size, long long pts, long long dts,
                              bool unit_start, bool pes_start, unsigned pes_size, int cc, bool aligned,
                              long declared) {
  // Sixteen lost packets look continuous; a PES that does not get exactly
  // the payload its PES_packet_length declares lost some, and its frame is
  // dropped rather than handed on damaged.
  pid_continuity& continuity = parser.continuity();
  if (unit_start) {
    if (continuity.pes_cut_short()) {
      PELK_LOG(2, 6) << "ts_demuxer::demuxing - PES shorter than its PES_packet_length. dropping frame. pid="
                     << parser.pid();
      parser.drop_last_frame();
    }
    continuity.pes_started(declared);
  }
  const bool overrun = !continuity.pes_bytes(size);
  if (overrun) {
    PELK_LOG(2, 6) << "ts_demuxer::demuxing - PES longer than its PES_packet_length. dropping frame. pid="
                   << parser.pid();
  }
  // A PES start that overruns still closes the frame before it.
  if (!overrun || unit_start) parser.packet_ready(payload, size, pts, dts, pes_start, pes_size, cc, aligned);
  if (overrun) parser.drop_last_frame();
}

void ts_demuxer::unwrap_times(long long& pts, long long& dts) {
  // Each PTS is placed against the previous one of any stream, so the wraps
  // are counted and a session of any length keeps running forward. A jump
  // beyond kMaxStep90k stays in the current period: a restarted source goes
  // back, not a period forward. A time before the wrap the session started
  // after keeps its 33-bit value and is no reference.
  long long pts90 = pts / 300;
  if (m_last_pts90 >= 0) {
    const long long step = circular_step(pts90, m_last_pts90);
    if (step >= -kMaxStep90k && step <= kMaxStep90k)
      pts90 = m_last_pts90 + step;
    else
      pts90 += m_last_pts90 - m_last_pts90 % kWrap90k;
  }
  if (pts90 >= 0)
    m_last_pts90 = pts90;
  else
    pts90 += kWrap90k;
  pts = pts90 * 300;
  if (dts >= 0) dts = nearest_on_timeline(dts / 300, pts90) * 300;
}

void ts_demuxer::reset() {
  std::lock_guard<std::mutex> lock(m_lock);
  PELK_LOG(1, 6) << "ts_demuxer::reset - " << m_packets << " frames has been demuxed.";
  PELK_LOG(1, 6) << "ts_demuxer::reset() - killing decoders";
  m_packets = 0;
  const size_t count = m_streams.size();
  for (auto& entry : m_streams) entry.second->stop();
  m_streams.clear();
  m_other_streams.clear();
  rebuild_routes();
  PELK_LOG(1, 6) << "ts_demuxer::reset() - " << count << " decoders died";
  m_selected_audio_pid = 0;
  m_last_pts90 = -1;
  m_pmt_pid = 0;
  m_pmt_completion_reported = false;
  m_languages_reported = false;
  m_audio_languages.clear();
  m_partial_size = 0;
}
