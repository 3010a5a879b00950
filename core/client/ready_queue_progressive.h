#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/client/progressive_queue.h"
#include "core/client/ready_queue.h"
#include "core/client/ready_queue_progressive_helper.h"
#include "core/client/speed_limit.h"

// The ready queue of a progressive download or file transfer: keeps packets
// by sequence in a progressive store, hands them to the reader in order,
// serves byte and percentage seeks from what it holds, asks the owner for a
// download speed at most once a second, drops packets of a superseded seek
// and renumbers video continuity counters across a stream change.
// Threads: packets, seeks and clears on the worker thread; GetPacket on the
// reader thread; one (recursive) mutex guards this class and its store.
class ready_queue_progressive : public ready_queue, public progressive_queue_provider {
 public:
  static constexpr uint32_t kSpeedPeriodMs = 1001;

  // percentage_base: the stream's duration in whole seconds (the progressive
  // block's value; 0 or -1 when unknown).
  // The store: a memory_queue over memory when given; else a file_queue
  // over cache_file when given; else a new private cache file in
  // cache_directory when one is named; else a dynamic_memory_queue when
  // dynamic; else a memory_queue of its own.
  ready_queue_progressive(unsigned percentage_base, ready_queue_handler* handler, FILE* cache_file,
                          unsigned cache_bytes, std::list<speed_limit> const& filling_limits,
                          std::list<speed_limit> const& draining_limits, bool file_transfer, bool presentation_times,
                          bool dynamic, unsigned char* memory, bool payload_header,
                          std::shared_ptr<chunked_buffer_pool> pool, unsigned unit, pelk::latency_mode mode, bool mmt,
                          std::string const& cache_directory = {},
                          const chain_clock& clock = chain_clock::system());
  ~ready_queue_progressive() override;

  bool queueBuffer(buffer_ptr const& packet, int sequence, bool progressive, data_error& error,
                   long long release_time_1, long long release_time_2) override;
  double buffer_fullness(unsigned& duration, double* percent, int* last) override;
  int64_t buffered_bytes() override;
  bool clear() override;
  // Mode 1 (byte offset) and 3 (percent x 100). True when served from the
  // store; false (store cleared) when the server must seek. A percentage
  // seek lands where the server's would: on the key frame whose group of
  // pictures holds the target time.
  bool seek(pelk::seek_mode mode, unsigned long long position) override;
  void set_expected(int index) override;
  buffer_ptr GetPacket(bool* key, int* remaining, bool* eof, int* stream_index, bool* discontinuity, bool* mmt,
                       unsigned short* sequence) override;
  int GetPayloadStart() override;
  void buffer_status(int& first, int& last, int& highest) override;
  bool frame_ready(delayed_buffer const& d) override;
  // The first and last video PTS (milliseconds) in the 188-byte packets of
  // data; true when both were found.
  virtual bool get_pts_times(unsigned char* data, int length, long long& ts_from, long long& ts_to);
  buffer_ptr get_read_buffer() override;

  int fake_seek_sequence() const { return m_seek_seq & 3; }
  // The stream's first presentation time (ms), once the store has held the
  // stream from its first packet up to the first one with a time; -1 before.
  long long stream_origin_ms() const { return origin_ms_; }
  int expected_seek_sequence() const { return (m_seek_seq >> 2) & 3; }
  progressive_queue* store() const { return store_.get(); }

 private:
  // Bytes of header in front of the transport stream of a stored packet;
  // -1 when not at hand.
  int stored_header_size(buffer_ptr const& packet);
  // Recomputes the speed at most once a period and tells the handler.
  void speed_tick(const char* where);
  bool seek_bytes(unsigned long long position);
  bool seek_percentage(unsigned long long position);
  // The presentation time (ms) a percentage seek (percent x 100) aims at:
  // that share of the duration (the percentage base, in whole seconds) from
  // the stream's first time; -1 when either is not known.
  long long percentage_target(unsigned long long position) const;
  // Where a stored key frame starts: its packet's index and its 188-byte
  // packet within that packet's transport stream.
  struct stored_key_frame {
    int index = -1;
    int ts_packet = 0;
  };
  // The start (the PES start) of the last key frame whose presentation time
  // is at or before target, looked for from the store's front; false when
  // the store does not hold it or does not reach past the target.
  bool find_key_frame(long long target, stored_key_frame& found);
  // Keeps the stream's first time from the packets stored since the store
  // (re)started; was_empty: the store was empty before this packet.
  void note_stream_origin(int index, long long ts_from, bool was_empty);
  void forget_origin_candidate();
  // Empties the store for a stream the server restarts after a seek.
  void restart_store();
  void renumber_continuity(buffer_ptr const& packet, int stream_index);
  void count_fake() { m_seek_seq = static_cast<uint8_t>((m_seek_seq & 0x0C) | ((m_seek_seq + 1) & 3)); }
  void count_expected() { m_seek_seq = static_cast<uint8_t>((m_seek_seq & 3) | ((m_seek_seq + 4) & 0x0C)); }

  std::unique_ptr<progressive_queue> store_;
  std::shared_ptr<chunked_buffer_pool> read_pool_;
  uint32_t speed_tick_ = 0;
  uint8_t m_seek_seq = 0;  // bits 0-1 m_fake_seq, bits 2-3 m_expected_seek_seq
  unsigned unit_;
  unsigned percentage_base_;
  bool file_transfer_;
  bool presentation_times_;
  int cc_offset_ = 0;
  int last_cc_ = 0;
  int video_pid_ = -1;
  int last_index_ = 0;
  long long origin_ms_ = -1;
  int origin_candidate_index_ = -1;
  long long origin_candidate_ms_ = -1;
  bool from_start_ = false;
  std::recursive_mutex mutex_;
  std::shared_ptr<ready_queue_progressive_helper> helper_;
};
