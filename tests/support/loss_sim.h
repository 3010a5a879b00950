#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/network/recv_stats.h"
#include "core/recovery/chain_clock.h"
#include "core/recovery/qos_filter.h"
#include "tools/broadcaster/native_fec_encoder.h"

// A deterministic, in-process loss simulation for the receive chain: a
// sender that numbers and stamps packets and keeps a history, a lossy link
// (i.i.d. or Gilbert-Elliott burst loss, reordering, duplication, jitter;
// retransmissions cross the same link), and a qos_filter driven packet by
// packet and by 1 ms ticks on a simulated clock. Everything random comes
// from one seeded generator; the harness logs (to stdout) what it dropped
// only when asked.
namespace pelk_test {

// Simulated local clock in 90 kHz ticks; starts at a realistic time of day.
class sim_clock : public chain_clock {
 public:
  int64_t query_ms() const override { return now_ / 90; }
  int64_t query_90khz() const override { return now_; }
  uint32_t tick_count() const override { return static_cast<uint32_t>(now_ / 90); }
  int64_t now() const { return now_; }
  void advance_ms(int64_t ms) { now_ += ms * 90; }

 private:
  int64_t now_ = int64_t{1765700000} * 90000;
};

enum class sim_kind { live, progressive, mmtp };

// One packet of the simulated stream, on the wire.
struct sim_packet_format {
  sim_kind kind = sim_kind::live;
  bool new_headers = false;  // live data type 112 instead of 86
  uint32_t payload = 16;     // bytes after the header (the first 8 hold the packet's index)
  // Payload sizes of whole TS packets (188 x 1..7 bytes, 1316 at most),
  // chosen by the packet's index, instead of `payload`.
  bool ts_sizes = false;
};

// The payload size of packet `index` in a format.
uint32_t sim_payload_size(const sim_packet_format& format, uint64_t index);
// True when the packet's payload (after its header) is exactly what
// make_sim_packet wrote for its index: size and every byte.
bool sim_payload_intact(const sim_packet_format& format, const buffer_ptr& packet);

// Builds packet `index` of a stream whose first sequence number is first_seq
// (sequence numbers wrap at 2^16 live, 2^32 otherwise). Retransmissions are
// marked as the protocol marks them (type 88, or the MMTP retransmitted
// flag).
buffer_ptr make_sim_packet(const sim_packet_format& format, uint64_t index, uint32_t sequence, uint32_t ts90k,
                           bool retransmission);
// The index the payload carries.
uint64_t sim_packet_index(const buffer_ptr& packet);
// The sequence numbers requested by one request packet of the given kind
// (native live u16 entries, native progressive u32 entries, MMT ARQ body).
std::vector<uint32_t> parse_request(sim_kind kind, const buffer_ptr& request);

// Sender-side native FEC (the broadcaster's encoder, tools/broadcaster), with
// 0x00C0FFEE in bytes 8-11 of each FEC packet.
std::vector<buffer_ptr> make_native_fec_packets(unsigned char letter, unsigned block,
                                                const std::vector<buffer_ptr>& data, int count);
using ::set_native_fec_block;

// MMT AL-FEC, sender side. A source packet: a copy of the MMTP packet with
// FEC type 1 and the 4-byte SS_ID appended after its payload; the copy's
// buffer holds `room` bytes more than that.
buffer_ptr make_mmt_source_packet(const buffer_ptr& packet, uint32_t ss_id, unsigned room = 0);
// `count` repair packets (FEC type 2, type 3, MMTP timestamp and sequence
// as given) for the source packets `source` (as made above, consecutive
// SS_IDs from ss_start): the repair FEC payload ID, then the GF(2^8) parity
// of the source packets zero-padded to the longest.
std::vector<buffer_ptr> make_mmt_fec_packets(const std::vector<buffer_ptr>& source, uint32_t ss_start, int count,
                                             uint32_t mmtp_timestamp, uint32_t sequence);

struct loss_model {
  double iid = 0.0;  // independent loss probability (good state of the burst model)
  // Gilbert-Elliott: enter the bad state with p_enter per packet, leave it
  // with p_leave; in the bad state every packet is lost.
  double burst_enter = 0.0;
  double burst_leave = 1.0;
};

struct sim_config {
  std::string name;
  sim_packet_format format;
  uint32_t packet_rate = 1000;  // packets per second (and the chain's max packet rate)
  int latency_ms = 500;
  int rtt_ms = 40;
  int retransmission_interval_ms = 60;
  uint64_t packets = 2000;
  uint32_t first_sequence = 0;
  bool set_expected_put = false;  // anchor the chain at first_sequence (as a pull reply does)
  loss_model loss;
  bool lose_retransmissions = false;  // every retransmitted packet is lost
  double reorder = 0.0;              // probability that a packet is held back
  int reorder_depth = 0;             // by up to this many packet intervals
  double duplicate = 0.0;
  int jitter_ms = 0;  // uniform extra delay, 0..jitter_ms
  bool nulls = false;
  bool recovery = true;  // false: reorder-only chain (no FEC type, latency 0)
  int drain_ms = 0;      // extra simulated time after the last send (default: 3 x latency)
  uint64_t seed = 1;
  bool verbose = false;  // log every loss to stdout
  bool no_requests = false;  // the chain asks for no retransmissions
  // Native FEC (live streams): with a letter ('T' or 'U'), the sender sends
  // fec_packets FEC packets across the link after every fec_block data
  // packets and after the last; block numbers count from fec_first_block
  // modulo 1024. The chain waits fec_wait_ms for FEC before asking.
  unsigned char fec_type = 0;
  int fec_block = 20;
  int fec_packets = 3;
  unsigned fec_first_block = 0;
  unsigned fec_wait_ms = 100;
  // MMTP streams with a letter: every original is an AL-FEC source packet
  // with SS_ID fec_first_ss_id + index, and the fec_packets sent after each
  // block are repair packets.
  uint32_t fec_first_ss_id = 0;
  // A total outage of the link (originals, FEC packets, retransmissions and
  // requests) for outage_ms from outage_start_ms of the sender's time.
  int64_t outage_start_ms = -1;
  int64_t outage_ms = 0;
  // A second such outage (a link that drops out twice), from
  // outage2_start_ms for outage2_ms.
  int64_t outage2_start_ms = -1;
  int64_t outage2_ms = 0;
  // From original reset_index on the sender numbers from reset_sequence.
  // With reset_announced the chain is reset and anchored there (a source
  // update with a first sequence number, arriving with that packet), while
  // retransmissions of the old numbering may still be on their way.
  uint64_t reset_index = 0;  // 0: no renumbering
  uint32_t reset_sequence = 0;
  bool reset_announced = true;
  // The originals from index lose_first on, lose_count of them, are lost
  // (besides the loss model).
  uint64_t lose_first = 0;
  uint64_t lose_count = 0;
  // The originals from index swap_first on arrive in swap_pairs swapped
  // pairs: the first of each pair half a packet interval after the second.
  uint64_t swap_first = 0;
  uint64_t swap_pairs = 0;
  // The sender announces its last sequence number (set_expected_last) as it
  // sends its last original; it reaches the chain one way later.
  bool announce_last = false;
  // Requests that reach the sender before answer_late_until_ms are answered
  // answer_late_ms later than the others.
  int64_t answer_late_ms = 0;
  int64_t answer_late_until_ms = 0;
  bool out_of_order_delivery = false;  // a download's late packets leave at once
  // An MMTP stream received as a download (the chain's progressive mode);
  // a native download is sim_kind::progressive.
  bool mmt_download = false;
  // The chain's tick (an empty put) comes every tick_ms simulated ms: 1 as
  // a source ticked on time, 100 as a client connection whose worker polls
  // its timers every 100 ms. Packets are put as they arrive either way.
  int tick_ms = 1;
  // The recovery delay a gap starts with; -1: the latency (a static
  // latency). The C API's other latency modes start at min(latency, 50).
  int recovery_delay_ms = -1;
  // The packet rate the chain is configured with (the server's declared
  // maximum); 0: packet_rate.
  uint32_t declared_rate = 0;
  // A share of the originals arrives delay_ms late (besides jitter and
  // reordering): a path that holds some packets back.
  double delay_share = 0.0;
  int delay_ms = 0;
  // A sender that stamps packets earlier than it sends them. With frame_ms,
  // every packet carries the time of the frame it belongs to (frames of
  // frame_ms, paced out at the packet rate), so a frame's last packets leave
  // up to frame_ms after their stamp. With stall_ms, the sender sends
  // nothing from stall_start_ms on for stall_ms, then sends the backlog,
  // stamped as it would have been, at catch_up times the packet rate until
  // it has caught up.
  int frame_ms = 0;
  int64_t stall_start_ms = -1;
  int64_t stall_ms = 0;
  int catch_up = 2;
  // The stalled sender answers nothing either: the requests that reach it
  // in its stall are answered as it ends.
  bool stall_holds_answers = false;
};

// The sequence number packet `index` carries under a config.
uint32_t sim_sequence_of(const sim_config& config, uint64_t index);

// One event at the chain's output.
struct sim_output {
  bool null_packet = false;
  uint64_t index = 0;  // the packet's index (not for nulls)
  uint32_t sequence = 0;
  bool discontinuity = false;
  bool first = false;
  int64_t at_ms = 0;      // simulated time of release
  bool intact = true;     // payload bytes as sent (not for nulls)
};

struct sim_result {
  std::vector<sim_output> output;
  uint64_t lost_on_link = 0;          // original transmissions lost
  std::vector<uint64_t> lost_indices;  // their indices, ascending
  uint64_t duplicates_sent = 0;       // extra copies the link made
  uint64_t request_packets = 0;       // request packets the chain sent
  uint64_t requested_entries = 0;     // sequence numbers in them
  int64_t last_request_ms = -1;       // simulated time of the last request packet (-1: none)
  uint64_t retransmissions_sent = 0;  // packets the sender sent again
  uint64_t retransmissions_lost = 0;
  uint64_t nulls = 0;
  network_recv_stats network;
  arq_recv_stats arq;
  fec_recv_stats fec;
  std::vector<uint32_t> requested_sequences;  // every requested entry, in order
  std::vector<int64_t> requested_at_ms;       // when each of them was asked for
  uint64_t fec_packets_sent = 0;
  uint64_t fec_packets_lost = 0;
  uint64_t trailing_lost = 0;  // originals lost after the last one that arrived (never noticed)
  // The index of the first original the chain was given (a live chain starts
  // there; originals before it that arrive later are behind its start).
  uint64_t first_arrived = 0;
  // Lost originals in blocks that FEC can rebuild (no more losses than FEC
  // packets arrived, and a loss noticed before the stream ends; not the lost
  // start of an anchored MMT stream whose SS_IDs do not start at 0 modulo
  // 2^16), and the indices of the others, ascending.
  uint64_t fec_coverable = 0;
  std::vector<uint64_t> fec_uncoverable_indices;
  uint64_t damaged = 0;             // packets released with payload bytes other than sent
  std::vector<int64_t> sent_at_ms;  // when each original was sent
  int reorder_depth = 0;            // the reorder stage's depth at the end
  // Downloads (numbers that do not repeat): requested entries whose packet
  // had already left the chain, and packets that left it more than once.
  uint64_t requested_released = 0;
  uint64_t released_twice = 0;
  // The last good number the chain reports at the end (get_last_good).
  uint32_t last_good = 0;
};

// Runs one simulation; deterministic for a config (seed included).
sim_result run_loss_sim(const sim_config& config);
// True when the packets (nulls aside) came out in ascending index order.
bool output_in_order(const sim_result& result);
// How many packets came out, nulls left out.
uint64_t packets_out(const sim_result& result);

}  // namespace pelk_test
