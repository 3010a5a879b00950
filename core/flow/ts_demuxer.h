#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/flow/parsers_factory.h"
#include "core/flow/parsers_notifier.h"
#include "core/flow/psi_handler.h"
#include "core/flow/ts_tools.h"
#include "core/flow/unknown_handler.h"

class Parser;

// Turns transport-stream bytes, in chunks of any size, into calls on
// elementary-stream parsers: reassembles 188-byte packets, follows PAT and
// PMT (sections across packets too), asks the factory for one parser per
// stream, checks continuity, reads PES headers, unwraps 33-bit timestamps into
// 27 MHz ticks and reports every stream change through the notifier.
// Threads: demux() and reset() are called from one thread. m_lock guards the
// maps and their routes, the selected audio PID, the labels, the counters and
// the parsers' continuity state; the packet loop holds it over each run of
// packets, so it is held during frame callbacks and notifications (except
// on_unknown_parser), and callbacks must not call back in.
class ts_demuxer {
 public:
  using parser_map = std::map<int, std::shared_ptr<Parser>>;

  ts_demuxer(bool decode_threads, std::shared_ptr<parsers_factory> factory, bool video_flag,
             std::shared_ptr<psi_handler> psi, std::shared_ptr<unknown_handler> unknown, bool audio_flag,
             std::shared_ptr<parsers_notifier> notifier, bool feed_all_audio);
  virtual ~ts_demuxer();
  ts_demuxer(const ts_demuxer&) = delete;
  ts_demuxer& operator=(const ts_demuxer&) = delete;

  // Feeds the chunk's payload bytes; its discontinuity flag marks a break in
  // the byte stream. False when a block of whole packets that was handed on
  // held no packet for a known parser.
  bool demux(const buffer_ptr& chunk);
  // Stops and forgets every parser; back to the state before the first PAT.
  void reset();

  // New audio labels (PID to label); nothing here.
  virtual void on_languages_changed(const std::map<int, std::string>& labels) {}

  // Accepts one packet of the PMT PID; true when a section was processed.
  bool parse_PMT(ts_header* packet);

  int selected_audio_pid() const { return m_selected_audio_pid; }

 protected:
  // The per-packet step; the packet loop calls it with the demuxer lock held.
  virtual bool demuxing(int pid, ts_header* packet, bool discontinuity);
  // The bulk of a video stream the short way: from the first of `count`
  // packets on, each packet of the PID inside a PES (no error, no unit
  // start, payload only) whose counter is one on and that does not overrun
  // its PES, on a fast route. Does for them what demuxing() does and returns
  // how many it took, up to the first other packet. With the demuxer lock
  // held, outside a discontinuity, not for the PAT or PMT PID.
  size_t continuation(int pid, const uint8_t* packets, size_t count);
  // Whole packets only (a multiple of 188 bytes).
  bool realdemux(uint8_t* data, size_t size, bool discontinuity);
  int read_pat(uint8_t* packet);
  // Hands one TS payload to the parser, checking that the PES gets exactly
  // the payload bytes its header declares (`declared`, -1: not declared).
  void feed_checked(Parser& parser, const uint8_t* payload, unsigned size, long long pts, long long dts,
                    bool unit_start, bool pes_start, unsigned pes_size, int cc, bool aligned, long declared);
  // Unwraps PTS and DTS (27 MHz, DTS -300 when absent) onto the session's
  // time line.
  void unwrap_times(long long& pts, long long& dts);
  // Checks and processes the assembled PMT section.
  bool accept_pmt_section();
  void process_pmt(const uint8_t* section, size_t size);
  void wait_for_pmt_start() {
    m_pmt_waiting = true;
    m_stored_pmt_size = 0;
    m_pmt_section_length = 0;
  }

  // The parser of each PID, looked up per packet: m_route_of holds an index
  // into m_routes (0: none). Rebuilt from the two maps whenever they change.
  struct route {
    Parser* parser = nullptr;  // owned by one of the maps
    bool other = false;        // from the other-stream map
    bool audio = false;
    bool pass_through = false;
    bool fast = false;  // a video codec parser: its packets inside a PES take continuation()
  };
  static constexpr int kPidCount = 8192;
  void rebuild_routes();
  // The parsers' continuity state copies the last packets out of the block
  // at hand; with the lock held, before the block's bytes go.
  void keep_packets();

  std::mutex m_lock;
  const bool m_decode_threads;
  std::shared_ptr<parsers_factory> m_factory;
  const bool m_video_flag;
  std::shared_ptr<psi_handler> m_psi;
  std::shared_ptr<unknown_handler> m_unknown;
  const bool m_audio_flag;
  std::shared_ptr<parsers_notifier> m_notifier;
  const bool m_feed_all_audio;

  uint8_t m_partial[TS_PACKET_SIZE];
  size_t m_partial_size = 0;
  int m_pmt_pid = 0;
  int m_pcr_pid = 0;

  static constexpr int kPmtBufferSize = 1024;
  uint8_t m_pmt[kPmtBufferSize];
  int m_stored_pmt_size = 0;
  int m_pmt_section_length = 0;
  bool m_pmt_waiting = true;
  int m_pmt_continuity = 16;

  parser_map m_streams;        // codec parsers
  parser_map m_other_streams;  // SCTE-35, ID3 and unknown-stream parsers
  std::vector<route> m_routes;
  std::array<uint16_t, kPidCount> m_route_of{};
  int m_selected_audio_pid = 0;
  std::map<int, std::string> m_audio_languages;
  bool m_languages_reported = false;
  long long m_last_pts90 = -1;  // the last PTS unwrapped (90 kHz), the reference for the next
  bool m_pmt_completion_reported = false;
  uint64_t m_packets = 0;

 private:
  // The per-packet step, in the order it runs: the packet's route, the
  // payload's start, continuity, a discontinuity's reset of every parser,
  // the PES header and the feeding of the parser. The steps that run for
  // every packet are inline, defined beside demuxing: they cost no call.
  struct packet_payload;
  // Null when no parser takes the PID; the unknown-stream hook has the
  // packet of a PID without codec parser.
  inline const route* find_route(int pid, const ts_header& packet);
  // -1 when the packet carries no payload.
  static inline int payload_start_of(const ts_header& packet);
  // False for a repeated copy of the last packet, which is to be discarded.
  inline bool follow_continuity(int pid, Parser& parser, const ts_header& packet, bool unit_start, bool discontinuity);
  void drop_frames_at_discontinuity();
  // Reads the PES header at the start of the payload, moves the payload past
  // it and hands the parser the packet's PTS.
  inline void read_pes_header(Parser& parser, packet_payload& payload);
  inline void feed_packet(int pid, const route& r, const ts_header& packet, bool unit_start, const packet_payload& payload);

  // The PMT processing, in the order it runs: each listed stream is screened
  // against the maps and given its parser; then, under the lock, the maps are
  // brought in line and the changes reported.
  struct pmt_pass;
  void take_pmt_stream(const ts_stream& stream, pmt_pass& pass);
  // False when the PID is mapped already with this stream type: nothing to
  // do. `replaced` gets a codec parser whose stream type changed.
  bool screen_mapped_stream(int pid, int type, bool is_audio, pmt_pass& pass, std::shared_ptr<Parser>& replaced);
  // The SCTE-35, ID3 or unknown-stream parser of a stream without codec
  // parser, if its type has one.
  void add_other_parser(const ts_stream& stream, pmt_pass& pass);
  void add_codec_parser(const ts_stream& stream, bool is_audio, bool replacement, pmt_pass& pass);
  void find_removed_streams(pmt_pass& pass);
  void update_stream_maps(const pmt_pass& pass);
  void report_pmt_pass(const pmt_pass& pass);
};
