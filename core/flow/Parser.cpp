#include "core/flow/Parser.h"

#include <cstring>

#include "core/common/cpu_load.h"
#include "core/common/logging.h"
#include "core/flow/ts_tools.h"

namespace {

constexpr size_t kMaxQueuedFrames = 240;
constexpr long long kMaxPtsDtsDelta = 270000000;  // 10 s in 27 MHz ticks

// PTS - DTS on the 90 kHz values as a signed 33-bit difference, in 27 MHz.
long long pts_dts_delta(long long pts, long long dts) {
  int64_t d = (pts / 300 - dts / 300) & ((int64_t{1} << 33) - 1);
  if (d >= (int64_t{1} << 32)) d -= int64_t{1} << 33;
  return d * 300;
}

}  // namespace

void Parser::frame::renew() {
  // Nobody else holds the buffer (count 2 for one handle): it can be reused.
  if (buf && buf.get()->ref_count() == 2) {
    buf.set_offset(0);
    buf.set_payload_size(0);
  } else {
    buf = new buffer_impl(capacity);
    buf.set_payload_size(0);
  }
  pts = 0;
  dts = 0;
}

void Parser::frame::clear() {
  if (!buf) return;
  buf.set_offset(0);
  buf.set_payload_size(0);
}

Parser::Parser(int stream_type, unsigned max_frame_size, unsigned pid)
    : m_max_frame_size(max_frame_size),
      m_stream_type(stream_type),
      m_pid(static_cast<int>(pid)),
      m_current(max_frame_size),
      m_pending(max_frame_size, false) {}

Parser::~Parser() {
  if (m_thread) {
    {
      std::lock_guard<std::mutex> lock(m_queue_mutex);
      m_run = false;
    }
    m_queue_cv.notify_all();
    if (m_thread->joinable()) m_thread->join();
  }
}

void Parser::init(bool decode_thread, std::shared_ptr<parser_handler> hook) {
  close_decoder_obj();
  m_hook = std::move(hook);
  if (m_thread) {
    {
      std::lock_guard<std::mutex> lock(m_queue_mutex);
      m_run = false;
    }
    m_queue_cv.notify_all();
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
  }
  m_run = true;
  if (decode_thread) m_thread = std::make_unique<std::thread>([this] { this->decode_thread(); });
}

void Parser::stop_without_delete_frames() {
  if (!m_thread) return;
  PELK_LOG(1, 0) << "Parser::stop_without_delete_frames() - going to kill decoder thread";
  {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    m_run = false;
  }
  m_queue_cv.notify_all();
  if (m_thread->joinable()) m_thread->join();
  m_thread.reset();
  PELK_LOG(1, 0) << "Parser::stop_without_delete_frames() - decoder thread was murdered";
}

void Parser::stop() {
  PELK_LOG(1, 6) << (is_audio() ? "stopping audio decoder" : "stopping video decoder");
  if (m_thread) {
    {
      std::lock_guard<std::mutex> lock(m_queue_mutex);
      m_run = false;
    }
    m_queue_cv.notify_all();
    if (m_thread->joinable()) m_thread->join();
    remove_frames();
  }
  {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    m_current_pts = -1;
  }
  m_thread.reset();
  m_hook.reset();
}

void Parser::pause() {
  m_paused = true;
  std::lock_guard<std::mutex> lock(m_queue_mutex);
  m_current_pts = -1;
}

void Parser::resume() { m_paused = false; }

void Parser::seek_start() {
  {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    m_current_pts = -1;
  }
  remove_frames();
}

void Parser::seek_done() {
  m_reset_requested = true;
  m_continuity.forget();
}

void Parser::drop_last_frame() {
  if (m_has_pending) {
    m_has_pending = false;
    send_frame(m_pending);
    m_pending.renew();
  }
  m_current.clear();
  m_current.pts = 0;
  m_current.dts = 0;
  m_reset_requested = true;
  m_had_pes_start = false;
  add(m_demux_dropped);
}

bool Parser::reset_stats() {
  m_demux_dropped = 0;
  m_decode_dropped = 0;
  m_input_frames = 0;
  m_overflows = 0;
  return true;
}

void Parser::set_pts(long long pts) {
  PELK_LOG(1, 0) << "Parser::set_pts - " << kind() << " pts = " << pts;
  std::lock_guard<std::mutex> lock(m_queue_mutex);
  m_current_pts = pts;
}

bool Parser::had_pts() {
  PELK_LOG(1, 0) << "Parser::had_pts() " << (is_audio() ? "audio " : "video ") << "\tm_current_pts = "
                 << m_current_pts;
  return m_current_pts != -1;
}

void Parser::remove_frames() {
  std::lock_guard<std::mutex> lock(m_queue_mutex);
  m_queue.clear();
}

int Parser::get_next_start_code_pos(const uint8_t* data, unsigned len) {
  PELK_LOG(3, 0) << "Parser::get_next_start_code_pos - PID=" << m_pid << " NOT IMPLEMENTED !";
  return -1;
}

int Parser::fix_alignment(const uint8_t* data, unsigned len) {
  if (!data || len == 0) return -3;
  const int r = get_next_start_code_pos(data, len);
  if (r == 0) return 0;
  if (r > 0 && static_cast<unsigned>(r) < len) return r;
  if (r == -1) {
    PELK_LOG(3, 0) << "Parser::fix_alignment - PID=" << m_pid
                   << " failed to copy remainings of previous PES. next_start_code_pos=" << r
                   << " packet_size=" << len;
  } else if (r == -2) {
    PELK_LOG(1, 0) << "Parser::fix_alignment - PID=" << m_pid << " get_next_start_code_pos NOT FOUND";
  }
  // A position at or past the end is no frame start in these bytes.
  return r > 0 ? -2 : r;
}

void Parser::try_send_pending_frame(bool allowed) {
  if (!m_has_pending || !allowed) return;
  const int r = fix_alignment(m_current.data(), m_current.size());
  if (r <= 0) return;
  if (!m_pending.append(m_current.data(), static_cast<size_t>(r))) {
    // The pending frame cannot take its tail: it is lost, counted.
    add(m_demux_dropped);
  } else {
    send_frame(m_pending);
  }
  const uint32_t remaining = m_current.size() - static_cast<uint32_t>(r);
  m_current.buf.set_offset(m_current.buf.offset() + r);
  m_current.buf.set_payload_size(remaining);
  m_has_pending = false;
  m_pending.renew();
}

void Parser::packet_ready(const uint8_t* data, unsigned len, long long pts, long long dts, bool pes_start,
                          unsigned pes_size, int continuity, bool aligned) {
  if (!pes_start && !m_had_pes_start) {
    PELK_LOG(1, 6) << "Parser::packet_ready: NO PES. pid=" << m_pid;
    return;
  }
  bool pending_just_made = false;
  if (pes_start) {
    m_had_pes_start = true;
    if (m_current.size() > 0) {
      if (m_current.dts == -300) {
        m_current.dts = m_current.pts;
      } else {
        const long long delta = pts_dts_delta(m_current.pts, m_current.dts);
        if (delta < 0 || delta > kMaxPtsDtsDelta) m_current.dts = m_current.pts;
      }
      if (!aligned) {
        const int r = fix_alignment(data, len);
        if (r > 0) {
          // The first r bytes end the current frame.
          if (!m_current.append(data, static_cast<size_t>(r))) {
            PELK_LOG(4, 6) << "Parser::packet_ready: bad memcpy2 size. len=" << r << " payload=" << m_current.size()
                           << " bufferlen=" << m_current.room();
            m_current.clear();
            add(m_demux_dropped);
          }
          data += r;
          len -= static_cast<unsigned>(r);
        } else if (r == -2) {
          if (m_has_pending) add(m_demux_dropped);  // an older pending frame is given up
          std::swap(m_pending, m_current);
          m_has_pending = true;
          pending_just_made = true;
          m_current.renew();
        } else if (r != -1) {
          PELK_LOG(4, 0) << "Parser::packet_ready: unknown return value from fix alignment. err=" << r << " pts "
                         << pts << " dts " << dts << " size " << len << " pes " << 1 << " pes size " << pes_size
                         << " cont " << continuity << " audio " << is_audio();
        }
      }
      if (!m_has_pending && m_current.size() > 0) send_frame(m_current);
      if (!m_thread) m_current.renew();
    }
    m_current.clear();
    m_current.pts = pts;
    m_current.dts = dts;
    PELK_LOG(1, 6) << "Parser::packet_ready" << " entering frame to " << kind() << " decoder. PTS=" << pts;
  }
  append_payload(data, len, pes_start, aligned, pending_just_made);
}

void Parser::continue_pes(const uint8_t* payload, int continuity) {
  constexpr unsigned len = TS_PACKET_SIZE - 4;
  // The short way: a frame under way with room beyond the payload (so it is
  // not full after it) and no pending frame waiting for its tail.
  const uint32_t base = m_current.size();
  if (m_had_pes_start && !m_has_pending && m_current.room() > len) {
    if (m_audio < 0) m_audio = is_audio() ? 1 : 0;
    uint8_t* frame = m_current.data();
    if (m_stream_type != 27 || m_audio != 0) {
      std::memcpy(frame + base, payload, len);
      m_current.buf.set_payload_size(base + len);
      m_code_ends_data = nullptr;
      return;
    }
    // H.264 whose start codes are noted: a payload without a 00 00 01 that
    // needs a zero (one ending at its third byte or later, but for its last)
    // is copied as it is; its start codes are noted as append_payload does.
    if (base >= 2 && frame == m_code_ends_data && base == m_code_ends_size) {
      const size_t k = copy_and_find_start_code3_end(frame + base, payload, len, 2);
      if (k + 1 >= len) {
        if (frame[base - 2] == 0 && frame[base - 1] == 0 && payload[0] == 1) m_code_ends.push_back(base);
        if (frame[base - 1] == 0 && payload[0] == 0 && payload[1] == 1) m_code_ends.push_back(base + 1);
        if (k < len) m_code_ends.push_back(base + static_cast<uint32_t>(k));
        m_current.buf.set_payload_size(base + len);
        m_code_ends_size = base + len;
        return;
      }
    }
  }
  packet_ready(payload, len, -1, -1, false, 0, continuity, false);
}

void Parser::append_payload(const uint8_t* data, unsigned len, bool pes_start, bool aligned,
                            bool pending_just_made) {
  unsigned copy_pos = 0;
  if (m_audio < 0) m_audio = is_audio() ? 1 : 0;
  const bool audio = m_audio != 0;
  const bool h264 = m_stream_type == 27 && !audio;
  // The start-code list goes on only where it described the frame so far.
  const uint32_t base = m_current.size();
  const bool tracked = h264 && (base == 0 || (m_current.data() == m_code_ends_data && base == m_code_ends_size));
  if (tracked && base == 0) m_code_ends.clear();
  if (h264 && len >= 4 && !widen_start_codes(data, len, tracked, base, copy_pos)) return;
  if (audio && pes_start && !aligned) {
    const int r = get_next_start_code_pos(data, len);
    if (r > 0 && static_cast<unsigned>(r) > copy_pos && static_cast<unsigned>(r) <= len) copy_pos = r;
  }
  const unsigned rest = len - copy_pos;
  if (!m_current.append(data + copy_pos, rest)) {
    PELK_LOG(4, 6) << "Parser::packet_ready: bad memcpy2 size. len=" << rest << " payload=" << m_current.size()
                   << " bufferlen=" << m_current.buf.size();
    drop_last_frame();
    return;
  }
  keep_start_code_list(tracked, base, len);
  try_send_pending_frame(!pending_just_made);
  if (m_current.room() == 0) {
    PELK_LOG(4, 6) << "Parser::packet_ready too big " << kind() << " used " << m_current.size();
    drop_last_frame();
  }
}

inline bool Parser::widen_start_codes(const uint8_t* data, unsigned len, bool tracked, uint32_t base,
                                      unsigned& copy_pos) {
  // Every three-byte start code after a non-zero byte leaves as four bytes.
  static const uint8_t kZero = 0;
  auto fail = [&](unsigned n) {
    PELK_LOG(4, 6) << "Parser::packet_ready: bad memcpy size. len=" << n << " payload=" << m_current.size()
                   << " bufferlen=" << m_current.buf.size();
    drop_last_frame();
    return false;
  };
  // Where the 01 at data[k] lands in the frame: after what was appended,
  // behind the bytes from copy_pos on that are still to come.
  auto note = [&](size_t k) {
    if (tracked) m_code_ends.push_back(m_current.size() + static_cast<uint32_t>(k - copy_pos));
  };
  if (tracked) {
    // Start codes across the boundary with the bytes already held.
    const uint8_t* f = m_current.data();
    if (base >= 2 && f[base - 2] == 0 && f[base - 1] == 0 && data[0] == 1) m_code_ends.push_back(base);
    if (base >= 1 && f[base - 1] == 0 && data[0] == 0 && data[1] == 1) m_code_ends.push_back(base + 1);
  }
  if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
    if (!m_current.append(&kZero, 1)) return fail(1);
    note(2);
  }
  size_t k;
  if (m_current.room() >= len) {
    // Copied while searched: with no start code that needs a zero (the
    // usual packet), the copy is the payload; otherwise the walk below
    // appends over it.
    k = copy_and_find_start_code3_end(m_current.data() + m_current.size(), data, len, 3);
    if (k + 1 >= len) {
      if (k < len) note(k);  // a start code ending on the last byte
      m_current.buf.set_payload_size(m_current.size() + len);
      copy_pos = len;
    }
  } else {
    k = next_start_code3_end(data, len, 3);
  }
  // i: a non-zero byte followed by 00 00 01, with i + 4 < len.
  for (; k + 1 < len; k = next_start_code3_end(data, len, k + 1)) {
    const unsigned i = static_cast<unsigned>(k - 3);
    if (data[i] != 0) {
      const unsigned n = i + 1 - copy_pos;
      if (m_current.room() < n + 1) return fail(n);
      m_current.append(data + copy_pos, n);
      m_current.append(&kZero, 1);
      copy_pos = i + 1;
    }
    note(k);
  }
  if (k < len && copy_pos < len) note(k);  // a start code ending on the last byte
  return true;
}

inline void Parser::keep_start_code_list(bool tracked, uint32_t base, unsigned len) {
  if (!tracked) {
    m_code_ends_data = nullptr;
    return;
  }
  if (len < 4) {
    // Too short for the widening walk: every start code ending in these bytes.
    const uint8_t* f = m_current.data();
    for (uint32_t e = base < 2 ? 2 : base; e < m_current.size(); ++e)
      if (f[e - 2] == 0 && f[e - 1] == 0 && f[e] == 1) m_code_ends.push_back(e);
  }
  m_code_ends_data = m_current.data();
  m_code_ends_size = m_current.size();
}

const std::vector<uint32_t>* Parser::start_code_ends(const buffer_ptr& frame) const {
  // Set only on the feeding thread while it delivers, so a decode thread
  // finds nullptr here and reads no more.
  if (!m_delivering_ends || frame.data() != m_code_ends_data || frame.payload_size() != m_code_ends_size)
    return nullptr;
  return m_delivering_ends;
}

void Parser::deliver(frame& f) {
  on_pre_frame_ready(f.buf);
  on_frame_ready(f.buf.data(), f.buf.payload_size(), f.pts, f.dts);
  on_frame_ready(f.buf, f.pts, f.dts);
}

void Parser::send_frame(frame& f) {
  if (!m_thread) {
    add(m_input_frames);
    // The start codes noted as the frame came in serve its delivery.
    if (&f == &m_current && m_code_ends_data) m_delivering_ends = &m_code_ends;
    deliver(f);
    m_delivering_ends = nullptr;
    return;
  }
  // The copy keeps room for the zeros a parser puts in front of 3-byte
  // start codes (at most one per three bytes), or has all the frame had, so
  // that it comes out of on_pre_frame_ready as the frame itself would.
  const uint32_t own = f.buf.size() - static_cast<uint32_t>(f.buf.offset());
  const uint32_t need = f.size() + f.size() / 3 + 4;
  uint32_t capacity = 512;
  while (capacity < need) capacity *= 2;
  if (capacity > own) capacity = own;
  frame copy(capacity);
  copy.append(f.data(), f.size());
  copy.pts = f.pts;
  copy.dts = f.dts;
  std::unique_lock<std::mutex> lock(m_queue_mutex);
  if (m_queue.size() < kMaxQueuedFrames) {
    m_queue.push_back(std::move(copy));
    add(m_input_frames);
    lock.unlock();
    m_queue_cv.notify_one();
    return;
  }
  lock.unlock();
  m_queue_cv.notify_one();
  add(m_overflows);
  PELK_LOG(3, 0) << "Parser::send_frame - dropping compressed frame. queue size=" << kMaxQueuedFrames
                 << " overflows=" << m_overflows.load() << " audio=" << is_audio() << " pid=" << m_pid
                 << " cpu% = " << Utils::cpu_load::instance()->get_cpu_load();
  if (m_hook) m_hook->on_overflow(3);
}

void Parser::decode_thread() {
  PELK_LOG(4, 6) << "Parser::decode_thread";
  while (m_run) {
    if (m_paused) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (m_reset_requested) {
      reset_parser();
      m_reset_requested = false;
    }
    std::unique_lock<std::mutex> lock(m_queue_mutex);
    if (m_queue.empty()) {
      PELK_LOG(1, 6) << "Parser::decode_thread - waiting for frame";
      m_queue_cv.wait(lock, [this] { return !m_queue.empty() || !m_run; });
      continue;
    }
    frame f = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    deliver(f);
  }
  // Hand on what is still queued before the thread ends.
  for (;;) {
    std::unique_lock<std::mutex> lock(m_queue_mutex);
    if (m_queue.empty()) break;
    frame f = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    deliver(f);
  }
}
