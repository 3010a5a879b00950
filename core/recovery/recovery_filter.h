#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/network/recv_stats.h"
#include "core/recovery/chain_clock.h"
#include "core/recovery/fec_receiver.h"
#include "core/recovery/indexed_queue.h"
#include "core/recovery/recovery_filter_handler.h"
#include "core/recovery/request_packet_builder.h"
#include "core/recovery/requests_access.h"
#include "core/recovery/sequencer.h"

// The loss-repair stage of the receive chain: keeps the packets that left
// the reorder filter in a slot queue by sequence number, notices missing
// numbers and asks the sender for them within a credit (request pass in
// recovery_filter_requests.cpp), lets its FEC receiver rebuild first where
// it can, waits for each gap up to an adaptive recovery delay and releases
// packets strictly in sequence. Abstract: pelk_recovery_filter and
// mmt_recovery_filter give the sequencer, request layout and packet tests.
// One filter runs on its connection's worker thread only; the four
// process-wide counters below are atomics shared with every other filter.
class recovery_filter {
 public:
  virtual ~recovery_filter();
  recovery_filter(const recovery_filter&) = delete;
  recovery_filter& operator=(const recovery_filter&) = delete;

  // True = the filter took the packet (queued, handed to FEC, or thrown
  // away); false = the chain delivers it directly. The chain guarantees 12
  // bytes of header.
  bool put(const buffer_ptr& packet, unsigned fec_argument, int64_t now);
  // Shows a data packet queued by the reorder filter to the FEC receiver;
  // false when there is none or the packet is itself rebuilt.
  bool put_in_fec(const buffer_ptr& packet, unsigned fec_argument);
  // The next packet in sequence, or an empty handle; nulls receives the
  // number of null packets to insert before it.
  buffer_ptr get(unsigned stream_time, int64_t now, int& nulls);

  // The request pass and its credit (recovery_filter_requests.cpp).
  void request_retransmissions(unsigned stream_time, int64_t now);
  bool send_recovery_request(const int64_t& now);
  void on_out_of_credit(const int64_t& now);
  void on_out_of_credit_done();
  void set_retransmission_interval(unsigned interval, unsigned delay);

  bool create_requests(unsigned sequence, unsigned timestamp, int64_t now);
  bool remove_request(unsigned sequence);

  void set_expected_put(unsigned sequence);
  void set_expected_last(unsigned sequence);
  void set_current_recovery_delay(unsigned delay);
  unsigned get_last_good() const;
  unsigned get_time_to_drop() const { return time_to_drop_; }
  unsigned get_current_recovery_delay() const { return current_recovery_delay_; }
  unsigned get_max_recovery_delay() const { return max_recovery_delay_; }
  void get_stats(arq_recv_stats& arq, fec_recv_stats& fec);
  void reset_stats();
  void reset();
  void set_aggressive(bool aggressive) { aggressive_ = aggressive; }

  // Attaches the FEC receiver (made by the FEC layer for streams with an FEC
  // type letter); without one the filter repairs by ARQ alone.
  void set_fec_receiver(std::shared_ptr<fec_receiver> receiver) { fec_ = std::move(receiver); }
  void set_clock(const chain_clock* clock) { clock_ = clock ? clock : &chain_clock::system(); }

  // Inspection, for the chain's owner and tests.
  int credit() const { return credit_; }
  int max_credit() const { return max_credit_; }
  int late_threshold() const { return late_threshold_; }
  unsigned interval() const { return interval_; }
  int queue_size() const { return queue_.size(); }
  size_t pending_requests() const { return requests_.size(); }
  bool out_of_credit() const { return out_of_credit_; }
  unsigned expected() const { return expected_; }
  // Times the live stream was restarted at a packet beyond the window (a
  // jump, an outage longer than the window, a full queue).
  uint64_t restarts() const { return restarts_; }

  // Requests that may wait at once, live or progressive: a gap beyond them
  // is cut short (live) or owed and asked for as requests are settled
  // (progressive).
  static constexpr int kMaxPendingRequests = 8192;
  // A progressive queue holds at most 2^17 slots (2 MB of handles): packets
  // up to 65536 ahead of the next one to release, as many as a client
  // session's buffer pool can lend.
  static constexpr int kMaxProgressiveQueueBits = 17;

  // The request credit's ceiling, in requested packets:
  // ((progressive ? 10 x latency : (latency + 1000) x rate) + 500) / 1000.
  static int max_credit_for(bool progressive, unsigned max_latency, unsigned max_packet_rate);

  // Process-wide state shared by every recovery filter.
  static std::atomic<long> g_sources;
  static std::atomic<long> g_locked_sources;
  static std::atomic<int64_t> g_last_credit_lock;
  static std::atomic<long> g_outofcredit_count;
  // The processor load (percent) read when a filter runs out of credit;
  // Utils::cpu_load by default, replaceable by tests.
  using cpu_load_reader = double (*)();
  static std::atomic<cpu_load_reader> g_cpu_load_reader;
  // Clears the credit lock, its counters and the load reader (between tests;
  // g_sources keeps counting the filters that exist).
  static void reset_global_state();

 protected:
  recovery_filter(recovery_filter_handler* handler, unsigned max_latency, unsigned max_packet_rate,
                  unsigned interval, unsigned char fec_type, bool aggressive, bool progressive,
                  bool out_of_order_delivery, bool no_requests, unsigned fec_wait, bool new_headers,
                  std::shared_ptr<chunked_buffer_pool> pool, bool nulls, bool fixed_delay);

  // The flavour's parts.
  virtual unsigned get_FEC_SS_ID(const buffer_ptr& packet) = 0;
  virtual bool is_data(const unsigned char* packet) = 0;
  virtual unsigned requested_seq_impl() = 0;
  virtual void mark_and_remove_tail(buffer_ptr packet) = 0;
  virtual void set_packet_builder() = 0;
  virtual bool send_recovery_request_call(int64_t now) = 0;
  virtual void write_request_headers() = 0;
  virtual void set_sequencer() = 0;
  virtual void set_packet_builder_buffer() = 0;

  // Nothing arriving for longer than this (500 ms of 90 kHz ticks) is a
  // silence: the link or the sender may be down.
  static constexpr int64_t kSilenceTicks = 45000;
  // The longest silence through which a download holds a given-up number
  // (20 s, as long as a source waits for a silent peer by default): after
  // it, the number goes, and the last good number moves on.
  static constexpr int64_t kLongestHoldTicks = 1800000;
  // The most runs of given-up owed numbers kept; older ones are forgotten.
  static constexpr size_t kMaxGivenUpRuns = 1024;
  // How long the process-wide credit lock holds: 15 s of 90 kHz ticks.
  static constexpr int64_t kLockTicks = 1350000;
  // a - b on the senders' 31-bit 90 kHz timeline, as a signed number.
  static int32_t ts_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>((a - b) << 1) >> 1; }

  unsigned sequence_of(const buffer_ptr& packet) const { return sequencer_->get(packet.data(), packet.payload_size()); }
  // Enters a request for seq unless one is pending; true when entered.
  // log_name heads its log line (the step that asked).
  bool add_request(unsigned seq, unsigned timestamp, const char* log_name);
  // A download's numbers known missing but not yet asked for (owed; these
  // and the kept numbers below are in recovery_filter_downloads.cpp): from
  // first_unasked() up to unasked_end_ (not included), less the packets
  // queued meanwhile. owe_requests_before adds the numbers from
  // next_missing_ up to s (s not included); ask_unasked enters requests for
  // owed numbers, lowest first, within room (the pending limit's room when
  // negative) and half the window ahead of expected_.
  void owe_requests_before(unsigned s);
  bool owes_requests() const;
  unsigned first_unasked() const { return sequencer_->diff(unasked_, expected_) < 0 ? expected_ : unasked_; }
  void ask_unasked(unsigned timestamp, const char* log_name, int room = -1);
  // A download whose store takes late packets by number (out-of-order
  // delivery): a number given up is still worth its request.
  bool takes_late_packets() const { return progressive_ && out_of_order_delivery_; }
  // Such a download's owed numbers that the window moves past before they
  // were asked for (an outage longer than the window reaches): kept as runs
  // of numbers known missing (keep_given_up_unasked, up to end, not
  // included), and asked for in the request pass as the pending limit
  // allows while the server answers (ask_given_up); forgotten once the link
  // has carried packets for a fair chance with no answer.
  void keep_given_up_unasked(unsigned end, int64_t now);
  void ask_given_up(unsigned timestamp, int64_t now);
  // Notes a packet's arrival (an answer: a retransmission), and the silence
  // before it when nothing came for longer than kSilenceTicks (per packet,
  // so defined beside put).
  void note_arrival(bool answer, int64_t now);
  // Notes that a request goes into a request packet now.
  void note_asked(retransmission_request& r, int64_t now);
  // Nothing asked for waits for an answer: an answer came, the last
  // pending request was settled by its packet, or the numbering started
  // over.
  void clear_unanswered();
  // How long the numbers asked for since the latest answer have waited for
  // one while the link carried packets (silences left out); 0 when nothing
  // asked waits (clear_unanswered).
  int64_t unanswered_ticks(int64_t now) const;
  // The server answers, or has not yet had a fair chance to: nothing asked
  // has waited longer than fair_chance_ticks() of link time unanswered.
  bool server_answers(int64_t now) const;
  // The server has had its fair chance with the link up and not answered:
  // what was asked has waited for it that long, or nothing asked is waiting
  // and the link has been up that long since its latest silence (the
  // caller checks the time since the first arrival: what it keeps came
  // after it).
  bool server_had_its_chance(int64_t now) const;
  // As long as a given-up number is asked for past its deadline: one more
  // longest recovery delay, plus 500 ms (and the FEC wait).
  int64_t fair_chance_ticks() const;
  // What put and get know of the packet they decide on: its kind, its
  // number, its sender time, and how far it lies ahead of expected_
  // (negative: behind it). get fills only the last three.
  struct packet_facts {
    unsigned pt = 0;
    bool retransmitted = false;
    bool rebuilt = false;
    unsigned seq = 0;
    uint32_t ts = 0;
    int ahead = 0;
  };
  // Makes the sequencer when there is none yet; false when none came.
  bool have_sequencer() {
    if (!sequencer_) set_sequencer();
    return sequencer_ != nullptr;
  }

  // The steps of put, get and the request pass below are inline, each
  // defined in its caller's file: the compiler folds them back into the
  // caller, so the packet path makes no more calls than one function did.
  // put's steps, in order. Each "true" ends put: the packet was taken.
  // The credit a packet brings, and the FEC receiver's share of it; true
  // for an FEC packet, which the FEC receiver alone keeps.
  inline bool take_credit_and_feed_fec(const buffer_ptr& packet, const packet_facts& facts, unsigned fec_argument);
  inline void count_retransmitted(const buffer_ptr& packet, const packet_facts& facts);
  // A download's late packet settles its request and goes to the owner
  // (or is dropped) at once; one that settles no request is a copy of a
  // packet that left already, and is dropped.
  enum class late_verdict { not_late, wanted, duplicate };
  inline late_verdict settle_late_progressive(const packet_facts& facts);
  // Notes where the current numbering began, then drops a retransmission
  // that belongs to the numbering before a reset.
  inline bool drop_unrequested_retransmission(const packet_facts& facts);
  // A jump or an outage beyond the window restarts the stream at the packet:
  // true when it did (the packet is then queued by insert_and_settle).
  inline bool restart_on_jump(const buffer_ptr& packet, const packet_facts& facts, int64_t now);
  inline bool drop_late_duplicate(const packet_facts& facts);
  // A packet beyond half the window, or a full queue: a download drops the
  // packet (or moves its window to it, move_window_to), a live stream
  // restarts at it unless it is a repair.
  inline bool overflow_drops(const buffer_ptr& packet, const packet_facts& facts, int64_t now);
  // A download's packet beyond the window with nothing queued: the numbers
  // missing before it are asked for (as far as the window reaches; those
  // beyond it are kept where the store takes late packets) and given up at
  // once, and it is queued next to leave, marked as following a gap.
  void move_window_to(const buffer_ptr& packet, const packet_facts& facts, int64_t now);
  // The first packet anchors expected_ (a download starts at 0).
  inline void anchor_first_put(const buffer_ptr& packet, unsigned sequence);
  // put's last steps: queue the packet and settle requests and counters.
  bool insert_and_settle(const buffer_ptr& packet, const packet_facts& facts, int64_t now);

  // get's steps for a gap before the front packet (recovery_filter_get.cpp).
  enum class gap_outcome {
    refilled,  // FEC filled expected_: look at the queue again
    waiting,   // the gap still waits: nothing is released now
    release,   // the gap is given up: the front packet leaves
  };
  inline gap_outcome wait_for_gap(const packet_facts& front, unsigned stream_time, int64_t now, int& nulls);
  // A gap is given up at once when the window is full: waiting longer would
  // push the newest packet half a queue ahead (a live restart; a download
  // would have to drop it). A download without out-of-order delivery waits
  // for the gap's deadline unless the queue itself is full, while its
  // server answers (server_answers).
  inline bool give_up_at_once(int ahead, int64_t now) const;
  inline bool gap_timed_out(const packet_facts& front, unsigned stream_time) const;
  inline bool aged_past_longest_delay(const packet_facts& front, unsigned stream_time) const;
  // While a gap waits at the longest delay, nulls stand in for the missing
  // packets whose estimated time has passed.
  inline void stuff_overdue_nulls(const packet_facts& front, unsigned stream_time, int& nulls);
  inline void give_up_gap(const packet_facts& front, int& nulls);
  // Pops the front packet; false when it was behind expected_ and dropped,
  // true when it leaves as the next packet of the stream.
  inline bool release_front(buffer_ptr& front, const packet_facts& facts, int& nulls);
  // The number lies ahead of what was released, within half the window,
  // and its packet has not come: the stream still wants it.
  bool missing_in_gap(unsigned sequence) const;
  // For a live data packet w ahead of expected (timestamp ts, arrived at
  // now): -1 when it lies within the window; else how many numbers the
  // stream skipped to reach it (0 when the numbers went back). Over 16-bit
  // numbers an outage longer than the number space is told by the measured
  // packet rate over the time it took on both clocks.
  int64_t jump_distance(int w, uint32_t ts, unsigned sequence, int64_t now) const;
  // Restarts the live stream at the packet: everything queued and pending
  // is given up (lost counted), the FEC receiver starts over, and the
  // packet leaves marked as a discontinuity.
  void restart_stream(const buffer_ptr& packet, unsigned sequence, uint64_t lost);
  // Gives up the d numbers from expected on (live): their requests are
  // settled and expected moves past them.
  void settle_given_up(int d);
  // get's FEC step for a gap of d numbers before the front packet: asks the
  // FEC receiver for every missing one and queues what it rebuilds; true
  // when the packet at expected is now there.
  bool take_fec_rebuilt(int d, int64_t now);
  // get's FEC step at the end of a stream, when nothing is queued: no later
  // packet will show the gap before the sender's last packet, so the FEC
  // receiver is asked for the numbers from expected up to it, after the FEC
  // wait and once per packet that arrived since; true when the packet at
  // expected is now there.
  bool take_fec_at_end(unsigned stream_time, int64_t now);
  // Measures the packet rate from the released packets (skipped: numbers
  // given up just before this one).
  void note_released(uint32_t ts, int skipped);
  bool global_lock_in_effect(int64_t now) const;
  // Hands the request buffer to the handler: true and dropped when sent.
  bool hand_request_to_handler();

  // The request pass's steps (recovery_filter_requests.cpp).
  // What the walk over the pending requests shares: the active FEC blocks
  // in fec_blocks_ and the forward-only cursor over them, and the interval
  // before a number is asked for again.
  struct request_pass {
    int block_count = 0;
    int cursor = 0;
    uint32_t interval = 0;
  };
  // What the FEC receiver's view of a block makes of a due request.
  enum class fec_verdict {
    request,  // ask the sender for it now
    wait,     // not now: FEC may still rebuild it, or will
    settle,   // FEC rebuilds it for certain: the request goes
  };
  // A request packet the handler refused on an earlier pass goes first:
  // false when it is refused again (the pass ends).
  inline bool send_saved_request();
  inline void refill_credit_by_time(int64_t now);
  inline void end_out_of_credit_when_due(int64_t now);
  // Under the process-wide credit lock a pass runs at most every 100 ms.
  inline bool held_by_global_lock(int64_t now) const;
  inline request_pass begin_request_pass(int64_t now);
  inline fec_block_metadata_t* covering_block(request_pass& pass, unsigned sequence);
  // What the request's age makes of it: asked when due; held (kept, not
  // asked) while the link may be down or its last request has not had a
  // round trip of link time; dropped when its answer could no longer be
  // used (live) or a server that answers nothing has had its chance
  // (download). Counts the request's time left.
  enum class request_life { ask, hold, drop };
  inline request_life judge_age(retransmission_request& r, unsigned stream_time, int64_t now);
  inline fec_verdict leave_to_fec(const retransmission_request& r, fec_block_metadata_t* block, int64_t now);
  inline void add_to_request_packet(retransmission_request& r, int64_t now);
  // Sends the request packet once it is full or holds as many entries as
  // the credit: false when the pass ends (refused, or a download's one
  // packet per pass went).
  inline bool send_when_full(int64_t now);
  // Drops a request within the pass, telling the handler; the next one.
  inline request_position drop_in_pass(request_position position);
  // The request lists' common removal.
  void forget_request(request_position position);
  void clear_requests();

  uint32_t expected_ = 0;
  uint32_t expected_ss_id_ = 0;
  std::unique_ptr<base_sequencer> sequencer_;
  bool progressive_;
  bool new_headers_;
  unsigned char fec_type_;
  std::shared_ptr<chunked_buffer_pool> pool_;
  std::shared_ptr<fec_receiver> fec_;
  std::unique_ptr<request_packet_builder> packet_builder_;
  buffer_ptr request_buffer_;
  arq_recv_stats stats_;
  recovery_filter_handler* handler_;
  int credit_ = 0;
  int late_threshold_ = 0;
  uint32_t next_missing_ = 0;
  // A download's owed numbers (owe_requests_before); the first may lie
  // behind expected_, where the numbers were released: first_unasked().
  uint32_t unasked_ = 0;
  uint32_t unasked_end_ = 0;
  bool cut_reported_ = false;  // the owed run left by the pending limit was logged
  // A download's owed numbers the window moved past, unasked: [first, end)
  // runs, oldest first; and when the latest run was kept (local ticks).
  std::deque<std::pair<uint32_t, uint32_t>> given_up_unasked_;
  int64_t given_up_kept_ = 0;
  // Local ticks of the latest packet to arrive and of the latest answer
  // (0: none yet), and the latest silence (nothing arrived from its begin to
  // its end for longer than kSilenceTicks).
  int64_t last_arrival_ = 0;
  int64_t last_answer_ = 0;
  int64_t silence_began_ = 0;
  int64_t silence_ended_ = 0;
  // Local ticks of the first request sent since nothing waited for an
  // answer (0: none waits, clear_unanswered), and the silences since then
  // (not counted against the server).
  int64_t unanswered_since_ = 0;
  int64_t unanswered_silence_ = 0;
  // Whether a packet was released, and the number and time of the last
  // one (a flag, not a reserved number: 0xFFFFFFFF numbers an MMT packet).
  bool released_any_ = false;
  uint32_t last_released_ts_ = 0;
  uint32_t last_released_seq_ = 0;
  uint32_t highest_ts_ = 0;
  uint32_t numbering_ts_ = 0;  // sender time of the first packet of the current numbering
  bool numbering_ts_valid_ = false;
  int64_t highest_now_ = 0;  // local time the packet at highest_ts_ came
  int64_t last_pass_ = 0;
  int64_t last_refill_ = 0;
  int64_t out_of_credit_since_ = 0;
  bool first_put_ = true;
  bool first_get_ = true;
  bool was_reset_ = false;
  uint32_t current_recovery_delay_;
  uint32_t time_to_drop_;
  int out_of_credit_count_ = 0;
  bool out_of_credit_ = false;
  bool aggressive_;
  bool no_requests_;
  uint32_t interval_ = 10;
  uint32_t max_latency_;
  uint32_t max_recovery_delay_;
  int max_credit_ = 0;
  uint32_t fec_wait_;
  bool out_of_order_delivery_;
  bool fixed_delay_;
  indexed_queue<buffer_ptr> queue_;
  request_list requests_;
  std::unique_ptr<requests_access> index_;
  std::vector<fec_block_metadata_t*> fec_blocks_;
  uint64_t retransmitted_window_ = 0;
  uint64_t retransmitted_bytes_window_ = 0;
  uint64_t fec_rebuilt_ = 0;
  uint32_t window_start_ = 0;
  fec_recv_stats fec_stats_;
  uint64_t fec_skipped_ = 0;
  uint64_t late_skipped_ = 0;
  bool nulls_;
  int nulls_in_gap_ = 0;
  // A live overflow gave a gap up in put: the next packet released is
  // marked as following it, after overflow_nulls_ nulls.
  bool gap_after_overflow_ = false;
  int overflow_nulls_ = 0;
  // The sender's last sequence number, from set_expected_last; and whether
  // a packet arrived since the end of the stream was last asked of FEC.
  bool last_known_ = false;
  uint32_t last_sequence_ = 0;
  bool end_fec_due_ = false;
  // The longest a live gap may wait: the window at the full rate.
  uint32_t window_ms_ = 0xFFFFFFFF;
  // The measured packet rate: numbers passed since the reference timestamp.
  bool rate_ref_valid_ = false;
  uint32_t rate_ref_ts_ = 0;
  uint64_t advanced_ = 0;
  uint64_t restarts_ = 0;
  const chain_clock* clock_ = &chain_clock::system();
};
