#pragma once
// Builders of small transport-stream packets and a session rig for the
// splice tests: a session without a network, with a real adaptive logic and
// candidate handler the test drives, and an idle current source.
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
  static std::shared_ptr<adaptive_logic> adaptive(client_session& s) { return s.m_adaptive; }
  static void set_adaptive(client_session& s, std::shared_ptr<adaptive_logic> logic) {
    std::atomic_store(&s.m_adaptive, std::move(logic));
  }
  static adaptive_handler* candidate(client_session& s) { return s.m_changer.get(); }
  static void set_candidate(client_session& s, std::unique_ptr<adaptive_handler> handler) {
    s.m_changer = std::move(handler);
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

// Drives a session's real adaptive logic and candidate handler: the active
// rendition, the candidate's first presentation time, and what the splice
// did with them (finalised candidates, adaptive checks posted).
class adaptive_driver {
 public:
  adaptive_driver(client_session& session, worker_thread& worker) : session_(session), worker_(worker) {}

  // A logic whose only rendition is this bitrate, so that it is the active
  // one; the maximum GOP duration carries over.
  void set_bitrate(uint32_t bitrate) {
    auto old = client_session_splice_access::adaptive(session_);
    auto logic = std::make_shared<adaptive_logic>("splice", std::vector<uint32_t>{bitrate}, 0, 0);
    if (old) logic->set_max_gop(old->max_gop());
    client_session_splice_access::set_adaptive(session_, logic);
  }
  uint32_t max_gop() { return client_session_splice_access::adaptive(session_)->max_gop(); }

  // A new candidate that reports its first presentation time, as the
  // server's live block marking the switch's start does.
  void offer_first_pts(int64_t pts) {
    count_finalized();
    auto handler = std::make_unique<adaptive_handler>(pelk::replace_exit_synchronised);
    data_source_info info{};
    info.live.flags = 2;
    info.live.value64 = static_cast<uint64_t>(pts);
    handler->on_data_source_new_info(nullptr, info);
    client_session_splice_access::set_candidate(session_, std::move(handler));
  }
  // The candidate leaves without being switched in.
  void withdraw() {
    count_finalized();
    client_session_splice_access::set_candidate(session_, nullptr);
  }
  int finalized() {
    adaptive_handler* h = client_session_splice_access::candidate(session_);
    return finalized_ + (h && h->synced() ? 1 : 0);
  }
  // Runs the jobs posted to the worker with the logic taken away (so the
  // checks end at once, opening no source) and counts them.
  uint64_t run_posted() {
    auto logic = client_session_splice_access::adaptive(session_);
    client_session_splice_access::set_adaptive(session_, nullptr);
    worker_.start();
    const uint64_t ran = worker_.run_cycle();
    worker_.stop();
    client_session_splice_access::set_adaptive(session_, logic);
    return ran;
  }

 private:
  void count_finalized() {
    adaptive_handler* h = client_session_splice_access::candidate(session_);
    if (h && h->synced()) ++finalized_;
  }
  client_session& session_;
  worker_thread& worker_;
  int finalized_ = 0;
};

class idle_source : public network_source {
 public:
  using network_source::network_source;
  int get_type() override { return 99; }
};

// A session with no network: worker, pool, idle source and adaptive driver.
struct session_rig {
  // Runs nothing unless a test runs its posted jobs.
  std::shared_ptr<worker_thread> worker = std::make_shared<worker_thread>(true, 10, false, nullptr, "splice test");
  unsigned last_ssrc = 0;
  boost::asio::io_context io;
  std::shared_ptr<client_session> session;
  std::unique_ptr<adaptive_driver> adaptive;

  explicit session_rig(bool with_adaptive = true, bool with_source = true) {
    auto pool = std::make_shared<chunked_buffer_pool>(1452, 64, true);
    session = std::make_shared<client_session>(nullptr, nullptr, *worker, last_ssrc, pool, false, 1024, 0, 0, 0,
                                               false);
    if (with_adaptive) {
      adaptive = std::make_unique<adaptive_driver>(*session, *worker);
      adaptive->set_bitrate(1000000);
    }
    if (with_source) {
      client_session_splice_access::set_source(
          *session, std::make_shared<idle_source>(nullptr, nullptr, "splice", io, 0, false, false));
    }
  }
  ~session_rig() {
    client_session_splice_access::set_source(*session, nullptr);
    session->disconnect(false, data_error_stopped);
    session.reset();
    worker->stop();
  }
  session_rig(const session_rig&) = delete;
  session_rig& operator=(const session_rig&) = delete;
};

}  // namespace splice_test
