// The session's fix-ups of the transport stream at a switch of rendition or
// channel: the old stream's cut, the new stream's clean start, continuity
// counters and PCR/PTS/DTS time lines that run on, PIDs, profile and GOP.
#include <algorithm>
#include <climits>
#include <cstring>

#include "core/client/client_session.h"
#include "core/common/logging.h"
#include "core/flow/ts_tools.h"

namespace {

constexpr int64_t kTimestampModulo = int64_t{1} << 33;
constexpr int kSyncByte = 0x47;

int64_t wrap33(int64_t v) { return ((v % kTimestampModulo) + kTimestampModulo) % kTimestampModulo; }

// A PCR follows the last one when it is up to 110 ms later on the 33-bit
// time line (through its wrap), or the same base with no smaller extension.
bool pcr_continuous(int64_t base, int extension, int64_t last, int last_extension) {
  const int64_t ahead = wrap33(base - last);
  return (ahead > 0 && ahead <= 9900) || (ahead == 0 && extension >= last_extension);
}

enum class pes_kind { none, video, audio, other };

// The PES that starts in a packet: its kind by stream id, its PTS (and DTS,
// -1 without) and where its header starts. none when the packet starts no
// PES or its header carries no PTS.
struct pes_start {
  pes_kind kind = pes_kind::none;
  long long pts = -1;
  long long dts = -1;
  unsigned char* header = nullptr;
};

pes_start read_pes_start(unsigned char* packet) {
  pes_start out;
  bool is_video = false;
  unsigned char* header = nullptr;
  if (!ts_parse_pes_pts_with_stream_type(packet, is_video, &out.pts, &out.dts, &header)) return pes_start();
  const int id = header[3];
  out.kind = (id & 0xF0) == 0xE0 ? pes_kind::video : (id & 0xF0) == 0xC0 ? pes_kind::audio : pes_kind::other;
  out.header = header;
  return out;
}

// Moves a PES start's PTS (and DTS, where it has one) by offset on the 33-bit
// time line, in the packet and in pes.
void shift_pes_times(pes_start& pes, int64_t offset) {
  if (offset == 0) return;
  optional_pes_header_writer writer(pes.header + 6);
  pes.pts = wrap33(pes.pts + offset);
  writer.set_pts(pes.pts);
  if (pes.dts >= 0) {
    pes.dts = wrap33(pes.dts + offset);
    writer.set_dts(pes.dts);
  }
}

// The stream id of the PES whose header (with the 00 00 01 prefix) starts
// in a non-null packet, or -1; offset is where that header starts.
int pes_stream_id(unsigned char const* packet, int& offset) {
  if (ts_header(const_cast<unsigned char*>(packet)).PID() == TS_NULL_PID) return -1;
  offset = pes_header_offset(packet);
  if (offset < 0) return -1;
  pes_header pes(packet + offset, static_cast<size_t>(TS_PACKET_SIZE - offset));
  if (pes.prefix() != 1) return -1;
  return pes.stream_id();
}

bool is_video_id(int id) { return id >= 0xE0 && id <= 0xEF; }
bool is_audio_id(int id) { return id >= 0xC0 && id <= 0xCF; }

// The packets of a block in order, stopping where fewer than 188 bytes
// remain or the sync byte is missing.
template <class F>
void for_each_synced(unsigned char* data, size_t length, F&& f) {
  for (size_t at = 0; at + TS_PACKET_SIZE <= length && data[at] == kSyncByte; at += TS_PACKET_SIZE) {
    if (!f(data + at, at)) return;
  }
}

// Every 188-byte position of a block while a whole packet remains.
template <class F>
void for_each_position(unsigned char* data, size_t length, F&& f) {
  for (size_t at = 0; at + TS_PACKET_SIZE <= length; at += TS_PACKET_SIZE) {
    if (!f(data + at, at)) return;
  }
}

// A null packet as 13818-1 has it: PID 0x1FFF and no payload_unit_start_
// indicator, so that no reader takes its old bytes for the start of a PES.
void null_packet(unsigned char* p) {
  ts_header(p).make_null();
  p[1] &= static_cast<unsigned char>(~0x40);
}

}  // namespace

void client_session::delete_all(unsigned char* data, size_t length, int pid) {
  for_each_synced(data, length, [&](unsigned char* p, size_t) {
    ts_header h(p);
    if (pid != -1 && h.PID() != pid) return true;
    const pes_start pes = read_pes_start(p);
    if (pes.kind == pes_kind::video) {
      PELK_LOG(2, 0) << "client_session::delete_all - deleting PTS=" << pes.pts << " from PID " << pid;
    }
    null_packet(p);
    return true;
  });
}

bool client_session::delete_up_to_pes(unsigned char* data, size_t length, int pid) {
  return delete_up_to_pes_from(data, length, pid, INT64_MIN);
}

bool client_session::delete_up_to_pes_from(unsigned char* data, size_t length, int pid, int64_t min_pts) {
  bool found = false;
  for_each_synced(data, length, [&](unsigned char* p, size_t) {
    if (ts_header(p).PID() != pid) return true;
    int offset = 0;
    const int id = pes_stream_id(p, offset);
    if ((is_audio_id(id) || is_video_id(id)) && (min_pts == INT64_MIN || read_pes_start(p).pts >= min_pts)) {
      found = true;
      return false;
    }
    null_packet(p);
    return true;
  });
  return found;
}

void client_session::clean_data_before_iframe(buffer_ptr& buffer) {
  if (!buffer) return;
  unsigned char* data = buffer.data();
  const size_t length = buffer.payload_size();
  if (length % TS_PACKET_SIZE != 0) return;
  size_t key_at = 0;
  for_each_position(data, length, [&](unsigned char* p, size_t at) {
    const pes_start pes = read_pes_start(p);
    if (pes.kind != pes_kind::video) return true;
    m_VideoPID = ts_header(p).PID();
    if (has_sps(p, TS_PACKET_SIZE)) {
      PELK_LOG(2, 0) << "client_session::clean_data_before_iframe(h264) - iframe pts=" << pes.pts
                     << " offset=" << at;
      key_at = at;
      return false;
    }
    if (has_vps(p, TS_PACKET_SIZE)) {
      PELK_LOG(2, 0) << "client_session::clean_data_before_iframe(h265) - iframe pts=" << pes.pts
                     << " offset=" << at;
      key_at = at;
      return false;
    }
    return true;
  });
  delete_all(data, key_at, m_VideoPID);
}

void client_session::analyze_pids_and_gop(unsigned char* data, size_t length, bool& audio, bool& video,
                                          bool& gop) {
  audio = video = gop = false;
  for_each_synced(data, length, [&](unsigned char* p, size_t) {
    int offset = 0;
    const int id = pes_stream_id(p, offset);
    if (is_video_id(id)) {
      video = true;
      m_VideoPID = ts_header(p).PID();
      if (!gop) gop = estimate_max_gop(p + offset, static_cast<size_t>(TS_PACKET_SIZE - offset));
    } else if (is_audio_id(id)) {
      audio = true;
      m_AudioPID = ts_header(p).PID();
    }
    return true;
  });
}

bool client_session::estimate_max_gop(unsigned char const* pes, size_t available) {
  long long pts = -1;
  if (!ts_parse_pes_pts(pes_header(pes, available), &pts, nullptr)) return false;
  const int len = static_cast<int>(available);
  if (!has_sps(pes, len) && !has_vps(pes, len)) return false;
  if (m_lastKeyFramePts == -1) {
    m_lastKeyFramePts = pts;
    return true;
  }
  const int64_t diff = pts - m_lastKeyFramePts;
  const int64_t gop = (diff + 45) / 90;
  PELK_LOG(1, 0) << "client_session::estimate_max_gop GOP=" << gop << "ms";
  m_lastKeyFramePts = pts;
  if (static_cast<uint64_t>(diff - 45) <= 899999) {
    m_gopWindow.put(static_cast<int>(gop));
    if (m_gopWindow.is_full() && m_adaptive) {
      const int g = m_gopWindow.largest_percentile(90);
      if (g <= 2000 && static_cast<uint32_t>(g) != m_adaptive->max_gop()) {
        PELK_LOG(2, 0) << "client_session::estimate_max_gop GOP=" << g << "ms";
        m_adaptive->set_max_gop(static_cast<uint32_t>(g));
      }
    }
  }
  return true;
}

void client_session::parse_video_profile(unsigned char const* data, size_t length) {
  for_each_synced(const_cast<unsigned char*>(data), length, [&](unsigned char* p, size_t) {
    const int pid = ts_header(p).PID();
    if (pid == TS_NULL_PID) return true;
    int offset = 0;
    const int id = pes_stream_id(p, offset);
    if (is_audio_id(id)) m_AudioPID = pid;
    if (is_video_id(id)) m_VideoPID = pid;
    if (m_video_profile != 0 || m_VideoPID <= 0 || pid != m_VideoPID) return true;
    for (int i = 0; i + 6 <= TS_PACKET_SIZE; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1 && (p[i + 4] & 7) == 7) {
        m_video_profile = p[i + 5];
        PELK_LOG(2, 0) << "client_session::parse_video_profile - sps found,  video profile = "
                       << static_cast<int>(m_video_profile);
        break;
      }
    }
    return true;
  });
}

void client_session::cut_old_stream(unsigned char* data, size_t length) {
  for_each_position(data, length, [&](unsigned char* p, size_t at) {
    const pes_start pes = read_pes_start(p);
    if (pes.kind == pes_kind::none) return true;
    const bool video = pes.kind == pes_kind::video;
    PELK_LOG(2, 0) << "client_session::prepare_adaptive_frame - next pts=" << m_switchPts
                   << " stream pts=" << pes.pts << " diff=" << (pes.pts - m_switchPts) << " video=" << video;
    if (!video || pes.pts < m_switchPts || m_dropOld) return true;
    PELK_LOG(2, 0) << "client_session::prepare_adaptive_frame - new_pts=" << m_switchPts
                   << " deleting frame from old, pts=" << pes.pts;
    finalize_candidate();
    m_dropOld = true;
    // The PID of the video being cut, should no block have named it yet.
    if (m_VideoPID <= 0) m_VideoPID = ts_header(p).PID();
    delete_all(p, length - at, m_VideoPID);
    return true;
  });
}

void client_session::splice_new_stream() {
  if (m_firstStream == 0) m_waitingFirstVideo = 1;
  m_firstStream = 0;
  m_pcrPending = true;
}

client_session::adaptive_frame client_session::prepare_adaptive_frame(buffer_ptr const& buffer,
                                                                      int* stream_index) {
  adaptive_frame frame;
  if (buffer) frame.packet = buffer.clone();
  const bool first = buffer && buffer.first();
  if (first) {
    m_lastKeyFramePts = -1;
    m_activeBitrate = m_adaptive ? static_cast<int>(m_adaptive->active_bitrate()) : 0;
    PELK_LOG(2, 0) << "client_session::prepare_adaptive_frame - new stream - bitrate=" << m_activeBitrate;
    clean_data_before_iframe(frame.packet);
    m_dropOld = false;
    m_switchPts = 0;
  }
  frame.bitrate = m_activeBitrate;
  if (frame.packet) {
    unsigned char* data = frame.packet.data();
    const size_t length = frame.packet.payload_size();
    if (m_dropOld) {
      delete_all(data, length, m_VideoPID);
    } else {
      if (m_changer && m_changer->has_first_pts()) m_switchPts = m_changer->first_pts();
      if (m_switchPts != 0) cut_old_stream(data, length);
    }
    if (m_video_profile == 0) parse_video_profile(data, length);
    bool audio = false, video = false, gop = false;
    analyze_pids_and_gop(data, length, audio, video, gop);
    if (first) {
      if (m_adaptive) {
        ++m_streamIndex;
      } else {
        m_streamIndex = m_current_stream != m_streams.end() ? m_current_stream->second.index : 0;
      }
      PELK_LOG(2, 0) << "client_session::prepare_adaptive_frame - new first packet ======================="
                     << m_streamIndex;
      splice_new_stream();
    }
    if (m_impl && (m_streams.size() > 1 || m_adaptive) && length >= TS_PACKET_SIZE) {
      fix_live_migration_timestamps(data, length);
    }
  }
  if (stream_index && !vod_mode()) *stream_index = m_streamIndex;
  return frame;
}

int64_t client_session::next_pcr_offset(int64_t base, int extension, unsigned char* rest, size_t rest_length) const {
  int64_t last = m_lastPcr;
  int last_ext = m_lastPcrExt;
  if (last + last_ext == 0) {
    last = base;
    last_ext = extension;
  }
  const int64_t moved = m_pcrOffset != 0 ? wrap33(base + m_pcrOffset) : base;
  if (pcr_continuous(moved, extension, last, last_ext)) return m_pcrOffset;
  int64_t offset = m_pcrOffset + last - moved + 3600;
  // 40 ms after the last PCR may still be too early for the pictures: the
  // new time line's first picture is to follow, by a frame, the last one
  // decoded (DTS) and the latest one shown (PTS; an old stream that ends
  // inside a group of pictures has shown later pictures than it decoded).
  if (m_lastVideoDts <= 0) return offset;
  int64_t first_dts = -1;
  int64_t first_pts = -1;
  for_each_synced(rest, rest_length, [&](unsigned char* p, size_t) {
    const pes_start pes = read_pes_start(p);
    if (pes.kind != pes_kind::video) return true;
    first_pts = pes.pts;
    first_dts = pes.dts >= 0 ? pes.dts : pes.pts;
    return false;
  });
  if (first_dts < 0) return offset;
  const int64_t half = int64_t{1} << 32;
  const int64_t dts_behind = wrap33(m_lastVideoDts + m_videoDtsStep - (first_dts + offset));
  const int64_t pts_behind = wrap33(m_maxVideoPts + m_videoDtsStep - (first_pts + offset));
  return offset + std::max(dts_behind < half ? dts_behind : 0, pts_behind < half ? pts_behind : 0);
}

// The live-migration splice rules, per block: the PCR runs on across a new
// stream, PTS and DTS move with it, and the new stream's audio waits for
// its first picture.
void client_session::fix_live_migration_timestamps(unsigned char* data, size_t length) {
  const int64_t ahead_offset = offset_ahead_of_first_pcr(data, length);
  for_each_synced(data, length, [&](unsigned char* p, size_t at) {
    restamp_pcr(p, length - at);
    pes_start pes = read_pes_start(p);
    if (pes.kind == pes_kind::none || pes.pts == 0) return true;
    // PTS and DTS move with the PCR of their stream, so PTS - PCR stays.
    shift_pes_times(pes, m_pcrPending ? ahead_offset : m_pcrOffset);
    if (pes.kind == pes_kind::video) {
      track_video_pes(pes.pts, pes.dts);
    } else if (pes.kind == pes_kind::audio) {
      track_audio_pes(ts_header(p).PID(), pes.pts);
    }
    return true;
  });
  if (m_AudioPID > 0) erase_audio_before_first_picture(data, length);
}

int64_t client_session::offset_ahead_of_first_pcr(unsigned char* data, size_t length) const {
  // A new stream's PES ahead of its first PCR belong to that PCR's time line.
  int64_t ahead_offset = m_pcrOffset;
  if (!m_pcrPending) return ahead_offset;
  for_each_synced(data, length, [&](unsigned char* p, size_t) {
    long long base = 0;
    int extension = 0;
    if (ts_parse_pcr(&base, &extension, p) != 0) return true;
    ahead_offset = next_pcr_offset(base, extension, data, length);
    return false;
  });
  return ahead_offset;
}

void client_session::restamp_pcr(unsigned char* packet, size_t rest_length) {
  long long base = 0;
  int extension = 0;
  if (ts_parse_pcr(&base, &extension, packet) != 0) return;
  if (m_lastPcr + m_lastPcrExt == 0) {
    m_lastPcr = base;
    m_lastPcrExt = extension;
  }
  if (m_pcrOffset != 0) {
    PELK_LOG(1, 0) << "client_session::fix_live_migration_timestamps.  PCR restamping d=" << m_pcrOffset;
  }
  const int64_t offset = next_pcr_offset(base, extension, packet, rest_length);
  if (offset != m_pcrOffset) {
    PELK_LOG(1, 0) << "client_session::fix_live_migration_timestamps.  PCR discontinuity "
                   << (wrap33(base + m_pcrOffset) - m_lastPcr);
    m_pcrOffset = offset;
  }
  const int64_t moved = m_pcrOffset != 0 ? wrap33(base + m_pcrOffset) : base;
  if (m_pcrOffset != 0) ts_save_pcr(moved, extension, packet);
  m_lastPcr = moved;
  m_lastPcrExt = extension;
  if (m_waitingFirstVideo < 0) m_waitingFirstVideo = 0;
  m_pcrPending = false;
}

void client_session::track_video_pes(int64_t pts, int64_t dts) {
  if (m_waitingFirstVideo >= 1 && m_lastVideoPts >= 1 && m_lastAudioPts >= 1) {
    PELK_LOG(2, 0) << "client_session::fix_live_migration_timestamps. found first video pts - " << pts;
    m_waitingFirstVideo = 0;
    m_firstVideoPts = pts;
  }
  m_lastVideoPts = pts;
  const int64_t decode = dts >= 0 ? dts : pts;
  const int64_t step = decode - m_lastVideoDts;
  if (step > 0 && step <= 9000) m_videoDtsStep = step;
  m_lastVideoDts = decode;
  if (m_maxVideoPts <= 0 || wrap33(pts - m_maxVideoPts) < (int64_t{1} << 32)) m_maxVideoPts = pts;
}

void client_session::track_audio_pes(int pid, int64_t pts) {
  // Learnt here too: the plain read path analyses no PIDs, and the cleanup
  // after the block must not take PID 0 (the PAT) for the audio.
  m_AudioPID = pid;
  m_lastAudioPts = pts;
  // The old stream's audio only: the new one's, ahead of its first picture,
  // must not move the mark it is measured against.
  if (m_firstVideoPts == 0 && m_waitingFirstVideo == 0) {
    if (m_PrevMigrationPts > 0 && pts > m_PrevMigrationPts) m_audioPesSpan = pts - m_PrevMigrationPts;
    m_PrevMigrationPts = pts;
  }
}

void client_session::erase_audio_before_first_picture(unsigned char* data, size_t length) {
  const int64_t a = m_lastAudioPts;
  const int64_t v = m_firstVideoPts;
  const int64_t prev = m_PrevMigrationPts;
  if (m_waitingFirstVideo > 0) {
    PELK_LOG(2, 0) << "client_session::fix_live_migration_timestamps.  erase all audiom_lastAudioPts= " << a
                   << " m_firstVideoPts=" << v << " m_AudioPID=" << m_AudioPID << " m_PrevMigrationPts=" << prev;
    delete_all(data, length, m_AudioPID);
  } else if (v > 0) {
    // The new stream's audio resumes at its first PES that starts neither
    // before the first picture nor inside the old stream's last audio PES
    // (its length taken from the PES before it), so audio never runs back.
    const int64_t resume = std::max(v, prev + m_audioPesSpan);
    PELK_LOG(2, 0) << "client_session::fix_live_migration_timestamps.  erase audio up to m_lastAudioPts= " << a
                   << " m_firstVideoPts=" << v << " m_AudioPID=" << m_AudioPID << " resume=" << resume;
    if (delete_up_to_pes_from(data, length, m_AudioPID, resume)) m_firstVideoPts = 0;
  }
}

void client_session::fix_cc_counters(buffer_ptr& buffer) {
  if (!buffer) return;
  if (buffer.first()) {
    m_ccBase = m_ccExpected;
    m_ccExpected.clear();
    PELK_LOG(2, 0) << "client_session::fix_cc_counters - first packet after new bitrate";
  }
  for_each_synced(buffer.data(), buffer.payload_size(), [&](unsigned char* p, size_t) {
    ts_header h(p);
    const auto pid = static_cast<uint16_t>(h.PID());
    int cc = h.continuity_counter();
    // 13818-1: a packet without payload repeats the counter of the packet
    // with payload before it.
    const bool payload = (h.adaptation_field_control() & 1) != 0;
    auto base = m_ccBase.find(pid);
    if (base != m_ccBase.end()) {
      if (m_ccExpected.find(pid) == m_ccExpected.end()) {
        const int wanted = payload ? base->second : (base->second + 15) & 0x0F;
        const int from = base->second;
        base->second = static_cast<uint8_t>((wanted - cc) & 0x0F);
        PELK_LOG(1, 0) << "client_session::fix_cc_counters fixing base. pid=" << pid << " from=" << from
                       << " to=" << static_cast<int>(base->second) << " old_cc=" << cc;
      }
      const int old = cc;
      cc = (cc + base->second) & 0x0F;
      h.set_continuity_counter(static_cast<unsigned>(cc));
      PELK_LOG(1, 0) << "client_session::fix_cc_counters pid=" << pid << " old=" << old << " new=" << cc;
    }
    m_ccExpected[pid] = static_cast<uint8_t>((cc + 1) & 0x0F);
    return true;
  });
}
