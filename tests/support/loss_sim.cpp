/*
 * Simulates a lossy, delaying link between a packet sender and the receiver's qos_filter chain,
 * one simulated millisecond per step, and reports what the chain released and what it asked for.
 * run_loss_sim sends originals on schedule and passes each through link_model, which drops or
 * delays it; it adds FEC repair packets per block and queues arrivals in a time-ordered event map.
 * sim_source records the chain's output and turns its recovery requests into sequence lists, which
 * the driver schedules toward the sender, and the sender answers them with retransmissions.
 * Packets come in three header formats whose payload carries the packet index plus bytes derived
 * from it, so damage and order can be checked on release.
 */
#include "tests/support/loss_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/common/buffer_impl.h"
#include "core/common/payload_types.h"
#include "tools/broadcaster/native_fec_encoder.h"

namespace pelk_test {

namespace {

constexpr uint32_t kTs0 = 0x7FFF0000;  // the sender's timeline wraps (31 bits) early in every run
// Header sizes in front of the payload: 12 bytes for the live and progressive formats, 14 for
// MMTP.
constexpr unsigned kNativeHeader = 12;
constexpr unsigned kMmtpHeader = 14;

// Live sequence numbers are 16 bits and wrap at 65536; the other kinds use all 32 bits.
uint32_t sequence_mask(sim_kind kind) { return kind == sim_kind::live ? 0xFFFFu : 0xFFFFFFFFu; }

// Little-endian fields serve the native headers, and big-endian fields serve MMTP.
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_be32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}

// The simulated source: collects what the chain releases and turns its
// request packets into sender work.
class sim_source final : public qos_filter_handler, public recovery_filter_handler {
 public:
  // start_ is the clock reading at construction; each time reported below is (now - start_) / 90,
  // i.e. milliseconds from 90 kHz ticks.
  sim_source(const sim_packet_format& format, bool download, sim_result& result, const sim_clock& clock)
      : format_(format), kind_(format.kind), download_(download), result_(result), clock_(clock), start_(clock.now()) {}

  // Called for each packet the chain releases: records its index, sequence, flags, release time
  // and whether its payload survived; returning true accepts it.
  bool qos_packet_ready(buffer_ptr const& packet, unsigned sequence) override {
    sim_output out;
    out.index = sim_packet_index(packet);
    out.sequence = sequence;
    out.discontinuity = packet.discontinuity();
    out.first = packet.first();
    out.at_ms = (clock_.now() - start_) / 90;
    out.intact = sim_payload_intact(format_, packet);
    if (!out.intact) result_.damaged += 1;
    // In a download, each sequence may leave only once; a failed insert marks a repeat, which is
    // counted.
    if (download_ && !released_.insert(sequence).second) result_.released_twice += 1;
    result_.output.push_back(out);
    return true;
  }
  // The chain fills a gap with a null packet, recorded as an output with only null_packet set.
  void stuff_null_packet() override {
    sim_output out;
    out.null_packet = true;
    result_.output.push_back(out);
    result_.nulls += 1;
  }
  // Each request packet is decoded into sequence numbers. requested_at_ms gets one entry per
  // number, all carrying this request's time, and requested_released counts requests for numbers
  // already released.
  bool send_recovery_request(buffer_ptr const& request) override {
    result_.request_packets += 1;
    result_.last_request_ms = (clock_.now() - start_) / 90;
    std::vector<uint32_t> seqs = parse_request(kind_, request);
    result_.requested_entries += seqs.size();
    result_.requested_sequences.insert(result_.requested_sequences.end(), seqs.begin(), seqs.end());
    result_.requested_at_ms.insert(result_.requested_at_ms.end(), seqs.size(), result_.last_request_ms);
    for (uint32_t s : seqs) result_.requested_released += released_.count(s);
    // Held for the driver, which schedules these lists toward the sender and then clears them.
    requests.push_back(std::move(seqs));
    return true;
  }

  std::vector<std::vector<uint32_t>> requests;  // taken by the driver after each call

 private:
  sim_packet_format format_;
  sim_kind kind_;
  bool download_;
  sim_result& result_;
  const sim_clock& clock_;
  int64_t start_;
  std::unordered_set<uint32_t> released_;  // downloads: the numbers that left the chain
};

// The payload byte at offset i (from 8 on) of packet `index`.
unsigned char payload_byte(uint64_t index, uint32_t i) {
  // Mixes the index and the offset with multiplications and xor-shifts, so the same pair always
  // yields the same byte and a payload can be checked without keeping a copy.
  uint64_t x = index * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<unsigned char>(x ^ (x >> 17));
}

// One scheduled item: an arriving packet, a request carrying sequences for the sender, a
// renumbering reset, or the last-sequence announcement; the flags choose which.
struct event {
  bool request = false;
  buffer_ptr packet;
  std::vector<uint32_t> sequences;
  bool reset = false;  // the source update of a renumbering
  bool last = false;   // the announcement of the last sequence number
  bool original = false;  // the packet is an original data packet
};

// Decides each packet's fate from the config and the shared generator; for a given seed, the order
// of calls into rng_ fixes every result.
class link_model {
 public:
  link_model(const sim_config& config, std::mt19937_64& rng) : config_(config), rng_(rng) {}

  void set_time(int64_t ms) { now_ms_ = ms; }
  bool in_outage() const {
    // Two independent outage windows; a negative start disables a window.
    return within(config_.outage_start_ms, config_.outage_ms) || within(config_.outage2_start_ms, config_.outage2_ms);
  }
  // Two-state burst model. In the bad state every packet is lost until burst_leave fires; in the
  // good state, burst_enter may switch to bad, losing that packet, and otherwise each packet is
  // lost with probability iid. During an outage the state is left alone.
  bool lose() {
    if (in_outage()) return true;
    const loss_model& m = config_.loss;
    if (bad_) {
      if (chance(m.burst_leave)) bad_ = false;
    } else if (m.burst_enter > 0 && chance(m.burst_enter)) {
      bad_ = true;
    }
    if (bad_) return true;
    return chance(m.iid);
  }
  // A probability of zero or less draws no random number, so disabled features leave every other
  // draw of the run unchanged.
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int64_t jitter() {
    // Uniform from 0 to jitter_ms inclusive.
    return config_.jitter_ms > 0 ? std::uniform_int_distribution<int64_t>(0, config_.jitter_ms)(rng_) : 0;
  }
  // With probability delay_share, a packet is held a fixed delay_ms longer.
  int64_t extra_delay() { return config_.delay_ms > 0 && chance(config_.delay_share) ? config_.delay_ms : 0; }
  // Holds a packet for k packet intervals, k uniform in 1..reorder_depth, rounded up to whole ms;
  // e.g. k = 3 gives 3 ms at 1000 packets a second and (3000 + 299) / 300 = 10 ms at 300.
  int64_t reorder_hold() {
    if (config_.reorder_depth <= 0 || !chance(config_.reorder)) return 0;
    const int64_t k = std::uniform_int_distribution<int64_t>(1, config_.reorder_depth)(rng_);
    return (k * 1000 + config_.packet_rate - 1) / config_.packet_rate;
  }

 private:
  bool within(int64_t start_ms, int64_t span_ms) const {
    // The window is [start_ms, start_ms + span_ms).
    return start_ms >= 0 && now_ms_ >= start_ms && now_ms_ < start_ms + span_ms;
  }

  const sim_config& config_;
  std::mt19937_64& rng_;
  bool bad_ = false;
  int64_t now_ms_ = 0;
};

}  // namespace

// Builds a packet with its format's header, then the 8-byte little-endian index and payload bytes
// from payload_byte. A retransmission changes byte 1 only: a different type value in native
// headers, or 0x20 in MMTP.
buffer_ptr make_sim_packet(const sim_packet_format& format, uint64_t index, uint32_t sequence, uint32_t ts90k,
                           bool retransmission) {
  const unsigned header = format.kind == sim_kind::mmtp ? kMmtpHeader : kNativeHeader;
  const unsigned payload = sim_payload_size(format, index);
  buffer_ptr packet(new buffer_impl(header + payload));
  unsigned char* p = packet.data();
  std::memset(p, 0, header + payload);
  // Stamps are kept to 31 bits in every format.
  ts90k &= 0x7FFFFFFF;
  switch (format.kind) {
    case sim_kind::live:
      // Live: byte 1 tells an original from a retransmission, bytes 2-3 hold the 16-bit sequence
      // little-endian, then come the stamp and a fixed word.
      p[1] = retransmission ? 88 : (format.new_headers ? 112 : 86);
      p[2] = static_cast<unsigned char>(sequence);
      p[3] = static_cast<unsigned char>(sequence >> 8);
      put_le32(p + 4, ts90k);
      put_le32(p + 8, 0x00C0FFEE);
      break;
    case sim_kind::progressive:
      // The composite number: bits 0-15 at bytes 2..3, 16-23 byte 0, bit 24
      // in bit 7 of byte 1, bit 25 in bit 7 of byte 7, bits 26-31 in byte 11.
      put_le32(p + 4, ts90k);
      // E.g. sequence 0x03000001 gives bytes 2-3 = 01 00, byte 0 = 00, bit 7 set in bytes 1 and 7,
      // and byte 11 = 0.
      p[0] = static_cast<unsigned char>(sequence >> 16);
      p[1] = static_cast<unsigned char>((retransmission ? 88 : 97) | ((sequence >> 24) & 1) << 7);
      p[2] = static_cast<unsigned char>(sequence);
      p[3] = static_cast<unsigned char>(sequence >> 8);
      // Byte 7 is the stamp's top byte written above; after the 31-bit mask its bit 7 is always
      // clear, so the OR cannot corrupt the stamp.
      p[7] = static_cast<unsigned char>(p[7] | ((sequence >> 25) & 1) << 7);
      p[8] = 0xEE;
      p[9] = 0xFF;
      p[10] = 0xC0;
      p[11] = static_cast<unsigned char>((sequence >> 26) & 0x3F);
      break;
    // MMTP: big-endian stamp and sequence, and for this format the buffer's own 90 kHz stamp is
    // set as well.
    case sim_kind::mmtp:
      p[0] = 0x40;
      p[1] = retransmission ? 0x20 : 0x00;
      p[2] = 0x01;
      put_be32(p + 4, ts90k);
      put_be32(p + 8, sequence);
      packet.set_timestamp_90Khz(ts90k);
      break;
  }
  // The first 8 payload bytes carry the index, read back by sim_packet_index.
  for (int i = 0; i < 8; ++i) p[header + i] = static_cast<unsigned char>(index >> (8 * i));
  for (uint32_t i = 8; i < payload; ++i) p[header + i] = payload_byte(index, i);
  packet.set_payload_size(header + payload);
  return packet;
}

uint32_t sim_payload_size(const sim_packet_format& format, uint64_t index) {
  // TS-sized payloads are 1 to 7 packets of 188 bytes chosen by hashing the index, so 188 to 1316
  // bytes; otherwise the configured size applies, raised to 8 so the index fits.
  if (format.ts_sizes) return 188 * (1 + static_cast<uint32_t>((index * 2654435761u >> 7) % 7));
  return format.payload < 8 ? 8 : format.payload;
}

bool sim_payload_intact(const sim_packet_format& format, const buffer_ptr& packet) {
  const unsigned header = format.kind == sim_kind::mmtp ? kMmtpHeader : kNativeHeader;
  const uint64_t index = sim_packet_index(packet);
  // An all-ones index means the packet is too short to hold one.
  if (index == ~uint64_t{0}) return false;
  const uint32_t payload = sim_payload_size(format, index);
  // A wrong length, such as a truncated or padded packet, fails before any byte is compared.
  if (packet.payload_size() != header + payload) return false;
  const unsigned char* p = packet.data() + header;
  for (uint32_t i = 8; i < payload; ++i) {
    if (p[i] != payload_byte(index, i)) return false;
  }
  return true;
}

uint32_t sim_sequence_of(const sim_config& config, uint64_t index) {
  const uint32_t mask = sequence_mask(config.format.kind);
  // Renumbering: from reset_index on, numbers continue from reset_sequence, and a reset_index of 0
  // means no renumbering. E.g. live with first_sequence 65530, index 10 gives 65540 & 0xFFFF = 4.
  if (config.reset_index != 0 && index >= config.reset_index) {
    return static_cast<uint32_t>((config.reset_sequence + (index - config.reset_index)) & mask);
  }
  return static_cast<uint32_t>((config.first_sequence + index) & mask);
}

std::vector<buffer_ptr> make_native_fec_packets(unsigned char letter, unsigned block,
                                                const std::vector<buffer_ptr>& data, int count) {
  // Passes the same fixed word that the live header writes at bytes 8-11.
  return ::make_native_fec_packets(letter, block, data, count, 0x00C0FFEE);
}

// Appends a big-endian SS_ID after the packet and leaves room spare bytes beyond the payload size;
// bits 3-4 of byte 0 are set to 01.
buffer_ptr make_mmt_source_packet(const buffer_ptr& packet, uint32_t ss_id, unsigned room) {
  const unsigned size = packet.payload_size();
  buffer_ptr out(new buffer_impl(size + 4 + room));
  unsigned char* p = out.data();
  std::memset(p, 0, size + 4 + room);
  std::memcpy(p, packet.data(), size);
  p[0] = static_cast<unsigned char>((p[0] & ~0x18) | 0x08);
  put_be32(p + size, ss_id);
  out.set_payload_size(size + 4);
  // Keeps the source packet's 90 kHz stamp.
  out.set_timestamp_90Khz(packet.get()->timestamp);
  return out;
}

std::vector<buffer_ptr> make_mmt_fec_packets(const std::vector<buffer_ptr>& source, uint32_t ss_start, int count,
                                             uint32_t mmtp_timestamp, uint32_t sequence) {
  // Repair header template: byte 0 sets 0x10 on top of 0x40, and bytes 4-11 take the MMTP time and
  // the sequence.
  unsigned char header[kMmtpHeader] = {0x40 | 0x10, 0x03, 0x01, 0x01};
  put_be32(header + 4, mmtp_timestamp);
  put_be32(header + 8, sequence);
  std::vector<buffer_ptr> out = make_mmt_repair_packets(source, ss_start, count, header, kMmtpHeader);
  // The 1/65536 s MMTP time converted to 90 kHz, e.g. 65536 becomes 90000.
  for (buffer_ptr& packet : out)
    packet.set_timestamp_90Khz(static_cast<uint32_t>(static_cast<uint64_t>(mmtp_timestamp) * 90000 / 65536));
  return out;
}

uint64_t sim_packet_index(const buffer_ptr& packet) {
  const unsigned char* p = packet.data();
  // The header size depends on whether the packet reads as MMT, so the index is looked for at byte
  // 12 or byte 14.
  const unsigned header = PAYLOAD_TYPES::is_mmt(p) ? kMmtpHeader : kNativeHeader;
  if (packet.payload_size() < header + 8) return ~uint64_t{0};
  uint64_t index = 0;
  for (int i = 0; i < 8; ++i) index |= static_cast<uint64_t>(p[header + i]) << (8 * i);
  return index;
}

// Decodes a request from the chain into sequence numbers; a request too short for its declared
// content yields none.
std::vector<uint32_t> parse_request(sim_kind kind, const buffer_ptr& request) {
  std::vector<uint32_t> out;
  const unsigned char* p = request.data();
  const uint32_t size = request.payload_size();
  if (kind == sim_kind::mmtp) {
    // MMT: the body starts at byte 27, with a 32-bit big-endian first number at offsets 3-6, a
    // byte count m at 7, then m bitmap bytes whose bits, most significant first, mark first + i.
    // E.g. first 100, m 1 and byte 0xA0 request 100 and 102.
    constexpr uint32_t kBody = 27;
    if (size < kBody + 8) return out;
    const unsigned char* b = p + kBody;
    const uint32_t first = static_cast<uint32_t>(b[3]) << 24 | static_cast<uint32_t>(b[4]) << 16 |
                           static_cast<uint32_t>(b[5]) << 8 | b[6];
    const uint32_t m = b[7];
    if (size < kBody + 8 + m) return out;
    for (uint32_t i = 0; i < 8 * m; ++i) {
      if (b[8 + (i >> 3)] & (0x80 >> (i & 7))) out.push_back(first + i);
    }
    return out;
  }
  // Native: a 16-bit little-endian count at bytes 12-13, then that many little-endian entries from
  // byte 16, 2 bytes each for live and 4 for progressive.
  if (size < 16) return out;
  const uint32_t count = p[12] | static_cast<uint32_t>(p[13]) << 8;
  const uint32_t width = kind == sim_kind::live ? 2 : 4;
  if (size < 16 + count * width) return out;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 16 + i * width;
    uint32_t v = 0;
    for (uint32_t k = 0; k < width; ++k) v |= static_cast<uint32_t>(e[k]) << (8 * k);
    out.push_back(v);
  }
  return out;
}

// Drives one run. Each millisecond t it sends the originals due, handles every event due by t,
// ticks the chain and schedules the chain's requests; after end it collects the chain's statistics
// and estimates which losses FEC could cover.
sim_result run_loss_sim(const sim_config& config) {
  sim_result result;
  std::mt19937_64 rng(config.seed);
  link_model link(config, rng);
  sim_clock clock;
  // Progressive runs and MMT download runs use download mode, which also checks for sequences
  // released twice.
  const bool download = config.format.kind == sim_kind::progressive || config.mmt_download;
  sim_source source(config.format, download, result, clock);
  qos_filter chain(&source, &clock);
  const bool recovery = config.recovery;
  const bool mmt = config.format.kind == sim_kind::mmtp;
  // FEC applies only to live or MMTP with a nonzero block size; progressive never gets it.
  const bool fec = config.fec_type != 0 && (config.format.kind == sim_kind::live || mmt) && config.fec_block > 0;
  auto ss_id_of = [&](uint64_t index) { return static_cast<uint32_t>(config.fec_first_ss_id + index); };
  // With recovery off, both latency and recovery delay are 0; a negative recovery_delay_ms falls
  // back to latency_ms, and a positive declared_rate replaces the true rate the chain is told.
  chain.configure(&source, config.declared_rate > 0 ? config.declared_rate : config.packet_rate, download,
                  config.out_of_order_delivery, false,
                  fec ? config.fec_type : 0, fec ? config.fec_wait_ms : 0, recovery ? config.latency_ms : 0,
                  config.retransmission_interval_ms, config.no_requests, false, nullptr,
                  config.format.new_headers, config.nulls, config.format.kind == sim_kind::mmtp, false,
                  !recovery ? 0 : config.recovery_delay_ms >= 0 ? config.recovery_delay_ms : config.latency_ms);
  chain.set_retransmission_interval(static_cast<unsigned>(config.retransmission_interval_ms), 0);
  if (config.set_expected_put) chain.set_expected_put(config.first_sequence);

  auto sequence_of = [&](uint64_t index) { return sim_sequence_of(config, index); };
  // The sender's history: the latest original sent with each number.
  std::unordered_map<uint32_t, uint64_t> sent_with;
  // When the sender sends original `index` (ms) and the time it stamps on
  // it (90 kHz).
  auto send_ms_of = [&](uint64_t index) {
    // During a stall nothing leaves; afterwards the backlog goes out catch_up times faster until
    // it meets the schedule. E.g. a stall at 100 ms for 50 ms with catch_up 2 sends the packet due
    // at 120 ms at 150 + 10 = 160 ms, and the schedule is met at 200 ms.
    const int64_t nominal = static_cast<int64_t>(index * 1000 / config.packet_rate);
    if (config.stall_start_ms < 0 || nominal < config.stall_start_ms) return nominal;
    const int64_t backlog = config.stall_start_ms + config.stall_ms +
                            (nominal - config.stall_start_ms) / std::max(config.catch_up, 1);
    return std::max(nominal, backlog);
  };
  auto ts_of = [&](uint64_t index) {
    uint64_t at = index * 90000 / config.packet_rate;
    // Rounds each stamp down to a frame_ms boundary, so the packets of one frame share a stamp.
    if (config.frame_ms > 0) at -= at % (static_cast<uint64_t>(config.frame_ms) * 90);
    // Offset by kTs0 and masked to 31 bits, so the stamps wrap early in the run.
    return static_cast<uint32_t>(kTs0 + at) & 0x7FFFFFFF;
  };
  // MMT AL-FEC packets carry their MMTP timestamp in 1/65536 s, from which
  // the FEC receiver dates a rebuilt packet relative to its repair packet;
  // taken from the unwrapped 90 kHz time so that it runs on with it.
  auto mmtp_time_of = [&](uint64_t index) {
    // kTs0 is added before the conversion and no 31-bit mask is applied.
    const uint64_t ts90k = kTs0 + index * 90000 / config.packet_rate;
    return static_cast<uint32_t>(ts90k * 65536 / 90000);
  };
  // Wraps a packet as an MMT source packet with its SS_ID, and writes the MMTP time over the 90
  // kHz stamp at bytes 4-7.
  auto mmt_source = [&](const buffer_ptr& packet, uint64_t index) {
    buffer_ptr out = make_mmt_source_packet(packet, ss_id_of(index));
    put_be32(out.data() + 4, mmtp_time_of(index));
    return out;
  };

  // Events by simulated millisecond, in the order they were scheduled.
  std::map<std::tuple<int64_t, uint64_t>, event> events;
  uint64_t serial = 0;
  auto schedule = [&](int64_t at, event e) { events.emplace(std::make_tuple(at, serial++), std::move(e)); };
  // Half the round trip each way; an odd rtt_ms rounds down.
  const int64_t one_way = config.rtt_ms / 2;

  // Sending ends after the later of the nominal and the stall-delayed last send time; the run then
  // drains for drain_ms, or by default for three latencies plus one round trip.
  const int64_t send_end =
      std::max(static_cast<int64_t>(config.packets * 1000 / config.packet_rate),
               config.packets > 0 ? send_ms_of(config.packets - 1) : 0) + 1;
  const int64_t end = send_end + (config.drain_ms > 0 ? config.drain_ms : 3 * config.latency_ms + config.rtt_ms);
  auto block_of = [&](uint64_t index) {
    // Block numbers are 10 bits wide and wrap after 1023.
    return static_cast<unsigned>((config.fec_first_block + index / static_cast<uint64_t>(config.fec_block)) & 1023);
  };
  // The sender's FEC block in progress: its packets as sent and its losses;
  // for every block sent, its losses and how many of its FEC packets crossed.
  std::vector<buffer_ptr> block_packets;
  std::vector<uint64_t> block_lost;
  struct sent_block {
    uint64_t first = 0;  // index of its first data packet
    uint64_t last = 0;
    std::vector<uint64_t> lost;
    uint64_t arrived = 0;  // FEC packets that crossed the link
  };
  std::vector<sent_block> fec_blocks;
  uint64_t last_arrived = 0;
  bool any_arrived = false;

  uint64_t next_index = 0;
  for (int64_t t = 0; t <= end; ++t) {
    // Receiver time for the chain: 90 kHz from kTs0, masked to 31 bits.
    const unsigned stream_time = (kTs0 + static_cast<uint32_t>(t * 90)) & 0x7FFFFFFF;
    link.set_time(t);
    // The sender's originals due by now.
    while (next_index < config.packets && send_ms_of(next_index) <= t) {
      const uint64_t index = next_index++;
      // A later original with the same number, after a wrap or a renumbering, replaces the earlier
      // one, so a retransmission resends the latest.
      sent_with[sequence_of(index)] = index;
      result.sent_at_ms.push_back(t);
      // An announced renumbering reaches the receiver one way later as a reset event.
      if (config.reset_index != 0 && index == config.reset_index && config.reset_announced) {
        schedule(t + one_way, event{false, buffer_ptr(), {}, true});
      }
      buffer_ptr original;
      // With FEC the packet is built even when it will be lost, because the repair packets are
      // computed over every member of the block.
      if (fec) {
        original = make_sim_packet(config.format, index, sequence_of(index), ts_of(index), false);
        if (mmt) {
          original = mmt_source(original, index);
        } else {
          set_native_fec_block(original, block_of(index));
        }
        block_packets.push_back(original);
      }
      // Forced losses cover indices lose_first to lose_first + lose_count - 1; for these the ||
      // skips link.lose(), so no random number is drawn.
      const bool in_lost_run = index >= config.lose_first && index - config.lose_first < config.lose_count;
      if (in_lost_run || link.lose()) {
        result.lost_on_link += 1;
        result.lost_indices.push_back(index);
        if (fec) block_lost.push_back(index);
        if (config.verbose) std::printf("sim %s: lost index=%llu\n", config.name.c_str(), (unsigned long long)index);
      } else {
        last_arrived = index;
        buffer_ptr packet =
            fec ? original : make_sim_packet(config.format, index, sequence_of(index), ts_of(index), false);
        // The first of a swapped pair comes half a packet interval after the
        // second, which is sent one interval later.
        const bool swapped = index >= config.swap_first && index - config.swap_first < 2 * config.swap_pairs &&
                             (index - config.swap_first) % 2 == 0;
        // One packet interval in whole ms, rounded up, e.g. 4 ms at 300 packets a second.
        const int64_t interval = (1000 + config.packet_rate - 1) / config.packet_rate;
        // The held packet waits one interval plus half an interval, at least 1 ms, e.g. 1 + 1 = 2
        // ms at 1000 packets a second.
        const int64_t swap_hold = swapped ? interval + std::max<int64_t>(interval / 2, 1) : 0;
        const int64_t at = t + one_way + link.jitter() + link.reorder_hold() + swap_hold + link.extra_delay();
        event arrival{false, packet, {}};
        arrival.original = true;
        schedule(at, std::move(arrival));
        // A duplicate is a clone arriving at least 1 ms after the packet it copies.
        if (link.chance(config.duplicate)) {
          result.duplicates_sent += 1;
          schedule(at + link.jitter() + 1, event{false, packet.clone(), {}});
        }
      }
      if (config.announce_last && index + 1 == config.packets) {
        event announce;
        announce.last = true;
        schedule(t + one_way, std::move(announce));
      }
      // A block closes after fec_block originals or at the last packet, so the final block may be
      // shorter; block_first is derived from how many packets were collected.
      if (fec && ((index + 1) % static_cast<uint64_t>(config.fec_block) == 0 || index + 1 == config.packets)) {
        uint64_t arrived = 0;
        const uint64_t block_first = index + 1 - block_packets.size();
        const std::vector<buffer_ptr> repairs =
            mmt ? make_mmt_fec_packets(block_packets, ss_id_of(block_first), config.fec_packets, mmtp_time_of(index),
                                       0)
                : make_native_fec_packets(config.fec_type, block_of(index), block_packets, config.fec_packets);
        // MMT repair packets are restamped with the closing packet's 90 kHz time, replacing the
        // stamp derived from the MMTP time.
        if (mmt) {
          for (const buffer_ptr& f : repairs) f.set_timestamp_90Khz(ts_of(index));
        }
        for (const buffer_ptr& f : repairs) {
          result.fec_packets_sent += 1;
          if (link.lose()) {
            result.fec_packets_lost += 1;
            continue;
          }
          arrived += 1;
          schedule(t + one_way + link.jitter(), event{false, f, {}});
        }
        // Keeps what the estimate at the end needs: the block's range, its losses and how many
        // repair packets crossed.
        fec_blocks.push_back(sent_block{index + 1 - block_packets.size(), index, std::move(block_lost), arrived});
        block_packets.clear();
        block_lost.clear();
      }
    }
    // Arrivals at the receiver and requests at the sender.
    while (!events.empty() && std::get<0>(events.begin()->first) <= t) {
      // Events are taken earliest first; handling one may schedule more, including some due now,
      // and this loop handles those as well.
      event e = std::move(events.begin()->second);
      events.erase(events.begin());
      if (e.reset) {
        // A renumbering: the chain restarts and expects reset_sequence next.
        chain.reset();
        chain.set_expected_put(config.reset_sequence);
      } else if (e.last) {
        chain.set_expected_last(sequence_of(config.packets - 1));
      } else if (e.request && config.stall_holds_answers && config.stall_start_ms >= 0 && t >= config.stall_start_ms &&
                 t < config.stall_start_ms + config.stall_ms) {
        // With stall_holds_answers, requests reaching the sender during a stall wait until the
        // stall ends.
        schedule(config.stall_start_ms + config.stall_ms, std::move(e));
      } else if (e.request) {
        // Before answer_late_until_ms, every answer is delayed by answer_late_ms.
        const int64_t late = t < config.answer_late_until_ms ? config.answer_late_ms : 0;
        for (uint32_t s : e.sequences) {
          const auto sent = sent_with.find(s);
          if (sent == sent_with.end()) continue;  // never sent
          const uint64_t index = sent->second;
          result.retransmissions_sent += 1;
          // lose_retransmissions drops every answer without drawing a random number.
          if (config.lose_retransmissions || link.lose()) {
            result.retransmissions_lost += 1;
            continue;
          }
          // Rebuilt with the original's index and stamp but the retransmission mark, and given the
          // same FEC framing as the original.
          buffer_ptr again = make_sim_packet(config.format, index, s, ts_of(index), true);
          if (fec && mmt) again = mmt_source(again, index);
          if (fec && !mmt) set_native_fec_block(again, block_of(index));
          schedule(t + one_way + late + link.jitter(), event{false, again, {}});
        }
      } else {
        // Only packets flagged original count for first_arrived, so duplicates, repair packets and
        // retransmissions never set it.
        if (e.original && !any_arrived) {
          any_arrived = true;
          result.first_arrived = sim_packet_index(e.packet);
        }
        chain.put(e.packet, stream_time, clock.now(), 0);
      }
      // Requests the chain made during this put head for the sender; during an outage they are
      // discarded, not delayed.
      for (auto& seqs : source.requests) {
        if (!link.in_outage()) schedule(t + one_way, event{true, buffer_ptr(), std::move(seqs)});
      }
      source.requests.clear();
    }
    // An empty put ticks the chain's timers every tick_ms, or every millisecond when tick_ms is 1
    // or less.
    if (config.tick_ms <= 1 || t % config.tick_ms == 0) chain.put(buffer_ptr(), stream_time, clock.now(), 0);
    for (auto& seqs : source.requests) {
      if (!link.in_outage()) schedule(t + one_way, event{true, buffer_ptr(), std::move(seqs)});
    }
    source.requests.clear();
    // The clock advances only after the step, so every event of millisecond t sees the same now.
    clock.advance_ms(1);
  }
  chain.get_stats(result.network, result.arq, result.fec);
  result.last_good = chain.get_last_good();
  if (chain.reorder() != nullptr) result.reorder_depth = chain.reorder()->depth();
  for (uint64_t index : result.lost_indices) {
    // trailing_lost counts losses after the last original that crossed; no later arrival can
    // reveal them as a gap.
    if (index > last_arrived) result.trailing_lost += 1;
  }
  // A block is rebuilt when it has at least as many FEC packets as losses and
  // the recovery filter asks for it: it asks for every missing packet of a
  // gap it notices (a later original arrives). The losses before the first
  // original that arrived are asked for under the wrong SS_ID when an MMT
  // chain anchored by set_expected_put does not know their SS_ID yet (it
  // learns the SS_ID from the first packet it releases), unless the
  // stream's SS_IDs start at 0 modulo 2^16: they are never rebuilt.
  uint64_t unaskable_end = 0;
  // unaskable_end becomes the length of the run of losses starting at index 0; lost_indices is
  // filled in send order, so the binary search works on sorted data.
  if (mmt && config.set_expected_put && (config.fec_first_ss_id & 0xFFFFu) != 0) {
    while (std::binary_search(result.lost_indices.begin(), result.lost_indices.end(), unaskable_end)) ++unaskable_end;
  }
  for (const sent_block& b : fec_blocks) {
    // Enough means at least as many repair packets arrived as packets were lost; a block without
    // losses contributes nothing.
    const bool enough = !b.lost.empty() && b.lost.size() <= b.arrived;
    // Asked means at least one loss of the block is askable and comes before the last arrival.
    const bool asked = std::any_of(b.lost.begin(), b.lost.end(),
                                   [&](uint64_t i) { return i >= unaskable_end && i < last_arrived; });
    for (uint64_t i : b.lost) {
      // Every other loss is listed as uncoverable, including unaskable losses inside an otherwise
      // coverable block.
      if (enough && asked && i >= unaskable_end) {
        result.fec_coverable += 1;
      } else {
        result.fec_uncoverable_indices.push_back(i);
      }
    }
  }
  return result;
}

uint64_t packets_out(const sim_result& result) {
  // Counts released packets and leaves out null fillers.
  return static_cast<uint64_t>(
      std::count_if(result.output.begin(), result.output.end(), [](const sim_output& o) { return !o.null_packet; }));
}

// True when released indices strictly increase; nulls are skipped, and a repeated index counts as
// out of order.
bool output_in_order(const sim_result& result) {
  bool any = false;
  uint64_t previous = 0;
  for (const sim_output& o : result.output) {
    if (o.null_packet) continue;
    if (any && o.index <= previous) return false;
    previous = o.index;
    any = true;
  }
  return true;
}

}  // namespace pelk_test
