#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/flow/parser_handler.h"
#include "core/flow/pid_continuity.h"

// Base of every elementary-stream parser. The demuxer hands it the payload of
// each TS packet of its PID with the PES timestamps (27 MHz); it assembles one
// PES payload into a frame buffer, repairs frame boundaries that do not meet
// PES boundaries, widens H.264 start codes and hands each complete frame to
// the subclass, on the feeding thread or on its own decode thread.
// Threads: fed on the demuxer's thread under the demuxer's lock. With a
// decode thread, the frame queue is shared under m_queue_mutex; the counters
// are atomics so that other threads can read them.
class Parser : public std::enable_shared_from_this<Parser> {
 public:
  // One frame under assembly: a buffer of the maximum frame size and the
  // PES times.
  struct frame {
    // Without `allocate` the frame gets its buffer at its first renew().
    explicit frame(uint32_t capacity_, bool allocate = true) : capacity(capacity_) {
      if (allocate) renew();
    }
    // A fresh buffer of the capacity (the old one is reused when nobody else
    // holds it), payload 0, PTS and DTS 0.
    void renew();
    // Payload 0; buffer start back at its first byte.
    void clear();
    uint32_t size() const { return buf ? buf.payload_size() : 0; }
    uint8_t* data() const { return buf ? buf.data() : nullptr; }
    // Bytes that still fit behind the payload.
    uint32_t room() const {
      return buf ? buf.size() - static_cast<uint32_t>(buf.offset()) - buf.payload_size() : 0;
    }
    // False, and nothing written, when n bytes do not fit. Inline: it runs
    // for every payload.
    bool append(const uint8_t* bytes, size_t n) {
      if (n > room()) return false;
      if (n == 0) return true;
      std::memcpy(buf.data() + buf.payload_size(), bytes, n);
      buf.set_payload_size(buf.payload_size() + static_cast<unsigned>(n));
      return true;
    }

    buffer_ptr buf;
    int64_t pts = 0;
    int64_t dts = 0;
    uint32_t capacity;
  };

  Parser(int stream_type, unsigned max_frame_size, unsigned pid);
  virtual ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  virtual void stop_without_delete_frames();
  virtual void stop();
  // Fixed for the parser's life.
  virtual bool is_audio() = 0;
  virtual int decoding_delay() = 0;
  virtual void pause();
  virtual void resume();
  virtual void seek_start();
  virtual void seek_done();
  // Empties the current frame and drops data until the next PES start. A
  // pending frame is handed on as it is: its frames are whole but for the
  // last, which the frame splitter refuses when it is cut short.
  virtual void drop_last_frame();
  virtual void close_decoder_obj() {}
  virtual int stream_type() { return m_stream_type; }
  virtual int64_t get_demux_dropped() { return m_demux_dropped.load(); }
  virtual int64_t get_decode_dropped() { return m_decode_dropped.load(); }
  virtual int64_t get_decode_overflows() { return m_overflows.load(); }
  virtual int64_t get_input_frames() { return m_input_frames.load(); }
  virtual int64_t get_decoded_frames() { return m_decoded_frames.load(); }
  virtual bool reset_stats();
  // The payload of one TS packet (a whole packet for a pass-through parser).
  // `pes_start`: this packet starts a PES whose times are pts/dts (27 MHz,
  // -1 / -300 when absent); `aligned`: data_alignment_indicator.
  virtual void packet_ready(const uint8_t* data, unsigned len, long long pts, long long dts, bool pes_start,
                            unsigned pes_size, int continuity, bool aligned);
  // The payload of a packet inside a PES: no PES start, no adaptation field
  // (TS_PACKET_SIZE - 4 bytes). Does what packet_ready(payload, ..., -1, -1,
  // false, 0, continuity, false) does, without its steps when the payload
  // only extends the frame. Only for a parser that keeps the base's
  // packet_ready (no pass-through).
  void continue_pes(const uint8_t* payload, int continuity);
  // The three steps by which a complete frame reaches the subclass.
  virtual void on_pre_frame_ready(buffer_ptr& frame) {}
  virtual void on_frame_ready(unsigned char* data, unsigned size, long long pts, long long dts) {}
  virtual void on_frame_ready(buffer_ptr& frame, long long pts, long long dts) {}
  virtual void reset_parser() = 0;
  virtual void decode_thread();
  // True: the parser takes whole TS packets.
  virtual bool pass_through() { return false; }
  virtual void send_frame(frame& f);
  // Position of the first frame start in data (below len), or negative: -1
  // none or not implemented (video), -2 none found and -3 no data (audio).
  virtual int get_next_start_code_pos(const uint8_t* data, unsigned len);

  void init(bool decode_thread, std::shared_ptr<parser_handler> hook);
  void set_pts(long long pts);
  bool had_pts();
  void remove_frames();
  int fix_alignment(const uint8_t* data, unsigned len);
  void try_send_pending_frame(bool allowed);

  // Where each 00 00 01 of `frame` ends (the position of its 01), in order,
  // while `frame`, the H.264 access unit under assembly with all its bytes
  // in as they came, is delivered on the feeding thread; nullptr otherwise.
  // Holds until the frame changes.
  const std::vector<uint32_t>* start_code_ends(const buffer_ptr& frame) const;

  int pid() const { return m_pid; }
  // The continuity state of the PID's packets; kept for the demuxer.
  pid_continuity& continuity() { return m_continuity; }
  long long current_pts() const { return m_current_pts; }

 protected:
  static void add(std::atomic<int64_t>& counter) { counter.fetch_add(1); }
  const char* kind() { return is_audio() ? "audio" : "video"; }
  void deliver(frame& f);

  std::shared_ptr<parser_handler> m_hook;
  std::atomic<int64_t> m_demux_dropped{0};
  std::atomic<int64_t> m_decode_dropped{0};
  std::atomic<int64_t> m_decoded_frames{0};
  std::atomic<int64_t> m_input_frames{0};
  std::atomic<int64_t> m_overflows{0};
  const unsigned m_max_frame_size;
  const int m_stream_type;
  const int m_pid;

 private:
  // Appends the TS payload to the current frame (step 3 of packet_ready).
  void append_payload(const uint8_t* data, unsigned len, bool pes_start, bool aligned, bool pending_just_made);
  // H.264: appends the payload as far as it has three-byte start codes
  // after a non-zero byte, each with a zero put in front, and notes the
  // start codes when the list is `tracked`; copy_pos gets where the rest to
  // append begins. False when the frame had no room: it was dropped.
  inline bool widen_start_codes(const uint8_t* data, unsigned len, bool tracked, uint32_t base, unsigned& copy_pos);
  // After an append: the start-code list describes the frame again, or no
  // longer when it was not `tracked`.
  inline void keep_start_code_list(bool tracked, uint32_t base, unsigned len);

  pid_continuity m_continuity;
  frame m_current;
  // The start codes of m_current's H.264 payload, noted as it is appended
  // (positions of their 01 bytes), for the m_code_ends_size bytes at
  // m_code_ends_data; nullptr when the frame changed in another way.
  std::vector<uint32_t> m_code_ends;
  const uint8_t* m_code_ends_data = nullptr;
  uint32_t m_code_ends_size = 0;
  const std::vector<uint32_t>* m_delivering_ends = nullptr;  // &m_code_ends while they serve a delivery
  frame m_pending;  // its buffer is made when a frame first becomes pending
  bool m_has_pending = false;
  std::deque<frame> m_queue;
  std::mutex m_queue_mutex;
  std::condition_variable m_queue_cv;
  std::unique_ptr<std::thread> m_thread;
  std::atomic<bool> m_run{false};
  std::atomic<bool> m_paused{false};
  std::atomic<bool> m_reset_requested{false};
  int8_t m_audio = -1;  // is_audio(), fixed for a parser's life, once asked (-1: not yet)
  bool m_had_pes_start = false;
  long long m_current_pts = -1;
};
