#pragma once
// Builders of small transport-stream packets and a session rig for the
// splice tests: a session without a network whose adaptive logic and
// current source are stand-ins the test controls.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/client/client_session.h"
#include "core/common/buffer_impl.h"
#include "core/flow/network_source.h"
#include "core/flow/ts_tools.h"

// Reaches the session's splice state.
class client_session_splice_access {
 public:
  static void set_view(client_session& s, std::shared_ptr<client_session::splice_adaptive_view> v) {
    s.m_splice_view = std::move(v);
  }
  static void set_source(client_session& s, std::shared_ptr<network_source> source) { s.m_impl = std::move(source); }
  static void add_channel(client_session& s, unsigned long long bitrate, std::string const& name, int index) {
    s.m_streams[bitrate] = client_session::stream_entry{name, index};
    s.m_current_stream = s.m_streams.begin();
  }
  static int video_pid(client_session const& s) { return s.m_VideoPID; }
  static int audio_pid(client_session const& s) { return s.m_AudioPID; }
  static int video_profile(client_session const& s) { return s.m_video_profile; }
  static void set_video_pid(client_session& s, int pid) { s.m_VideoPID = pid; }
  static void set_audio_pid(client_session& s, int pid) { s.m_AudioPID = pid; }
  static void new_stream(client_session& s) { s.splice_new_stream(); }
};

namespace splice_test {

using packet = std::array<uint8_t, 188>;

// One packet: PID, counter, payload or not, an optional PCR, an optional
// PES start (stream id, PTS, DTS) and elementary-stream bytes after it.
struct packet_spec {
  int pid = 0x100;
  int cc = 0;
  bool payload = true;
  int64_t pcr = -1;
  int pcr_ext = 0;
  int stream_id = 0;  // 0: no PES start
  int64_t pts = -1;
  int64_t dts = -1;
  std::vector<uint8_t> es;
};

inline void put_timestamp(uint8_t* p, int marker, int64_t t) {
  p[0] = static_cast<uint8_t>((marker << 4) | (((t >> 30) & 7) << 1) | 1);
  p[1] = static_cast<uint8_t>(t >> 22);
  p[2] = static_cast<uint8_t>((((t >> 15) & 0x7F) << 1) | 1);
  p[3] = static_cast<uint8_t>(t >> 7);
  p[4] = static_cast<uint8_t>(((t & 0x7F) << 1) | 1);
}

inline packet make_packet(packet_spec const& s) {
  packet p;
  p.fill(0xAA);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((s.stream_id ? 0x40 : 0) | ((s.pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(s.pid & 0xFF);
  int afc = s.payload ? 1 : 0;
  size_t at = 4;
  if (s.pcr >= 0 || !s.payload) {
    afc |= 2;
    if (s.pcr >= 0) {
      p[4] = 7;
      p[5] = 0x10;
      ts_save_pcr(s.pcr, s.pcr_ext, p.data());
      at = 12;
    } else {
      p[4] = 1;
      p[5] = 0;
      at = 6;
    }
    if (!s.payload) {
      p[4] = 183;
      for (size_t i = at; i < 188; ++i) p[i] = 0xFF;
    }
  }
  p[3] = static_cast<uint8_t>((afc << 4) | (s.cc & 0x0F));
  if (s.payload && s.stream_id) {
    uint8_t* h = p.data() + at;
    h[0] = 0;
    h[1] = 0;
    h[2] = 1;
    h[3] = static_cast<uint8_t>(s.stream_id);
    h[4] = 0;
    h[5] = 0;
    h[6] = 0x80;
    const bool has_dts = s.dts >= 0;
    h[7] = s.pts >= 0 ? (has_dts ? 0xC0 : 0x80) : 0;
    h[8] = s.pts >= 0 ? (has_dts ? 10 : 5) : 0;
    if (s.pts >= 0) put_timestamp(h + 9, has_dts ? 3 : 2, s.pts);
    if (has_dts) put_timestamp(h + 14, 1, s.dts);
    at += 9 + h[8];
  }
  for (size_t i = 0; i < s.es.size() && at + i < 188; ++i) p[at + i] = s.es[i];
  return p;
}

// The start of an H.264 key frame: AUD, then an SPS of the given profile.
inline std::vector<uint8_t> h264_key(int profile_idc = 100) {
  return {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, static_cast<uint8_t>(profile_idc), 0, 0x1E};
}
inline std::vector<uint8_t> h264_slice() { return {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}; }

// A block of packets in one owned buffer.
inline buffer_ptr make_block(std::vector<packet> const& packets, bool first = false) {
  const auto size = static_cast<unsigned>(packets.size() * 188);
  buffer_ptr b(new buffer_impl(size == 0 ? 1 : size));
  for (size_t i = 0; i < packets.size(); ++i) std::copy(packets[i].begin(), packets[i].end(), b.data() + i * 188);
  b.set_payload_size(size);
  b.first(first);
  return b;
}

inline int pid_at(buffer_ptr const& b, size_t i) { return ts_header(b.data() + i * 188).PID(); }
inline int cc_at(buffer_ptr const& b, size_t i) { return ts_header(b.data() + i * 188).continuity_counter(); }
inline int64_t pcr_at(buffer_ptr const& b, size_t i) {
  long long base = -1;
  int ext = 0;
  ts_parse_pcr(&base, &ext, b.data() + i * 188);
  return base;
}
inline int64_t pts_at(buffer_ptr const& b, size_t i, int64_t* dts = nullptr) {
  long long pts = -1, d = -1;
  ts_parse_pts_dts(b.data() + i * 188, &pts, &d);
  if (dts) *dts = d;
  return pts;
}

// The adaptive logic and candidate handler as the test sets them.
struct fake_view : client_session::splice_adaptive_view {
  uint32_t bitrate = 0;
  uint32_t gop = 2000;
  bool has_pts = false;
  int64_t first_pts = 0;
  int finalized = 0;
  int posted = 0;
  uint32_t active_bitrate() override { return bitrate; }
  uint32_t max_gop() override { return gop; }
  void set_max_gop(uint32_t ms) override { gop = ms; }
  bool candidate_first_pts(int64_t& pts) override {
    if (has_pts) pts = first_pts;
    return has_pts;
  }
  void finalize_candidate() override {
    ++finalized;
    has_pts = false;
  }
  void post_update() override { ++posted; }
};

class idle_source : public network_source {
 public:
  using network_source::network_source;
  int get_type() override { return 99; }
};

// A session with no network: worker, pool, stand-in source and view.
struct session_rig {
  worker_thread worker{10, "splice test"};
  unsigned last_ssrc = 0;
  boost::asio::io_context io;
  std::shared_ptr<client_session> session;
  std::shared_ptr<fake_view> view = std::make_shared<fake_view>();

  explicit session_rig(bool adaptive = true, bool with_source = true) {
    auto pool = std::make_shared<chunked_buffer_pool>(1452, 64, true);
    session = std::make_shared<client_session>(nullptr, nullptr, worker, last_ssrc, pool, false, 1024, 0, 0, 0,
                                               false);
    if (adaptive) client_session_splice_access::set_view(*session, view);
    if (with_source) {
      client_session_splice_access::set_source(
          *session, std::make_shared<idle_source>(nullptr, nullptr, "splice", io, 0, false, false));
    }
  }
  ~session_rig() {
    client_session_splice_access::set_source(*session, nullptr);
    session->disconnect(false, data_error_stopped);
    session.reset();
    worker.stop();
  }
  session_rig(const session_rig&) = delete;
  session_rig& operator=(const session_rig&) = delete;
};

}  // namespace splice_test
