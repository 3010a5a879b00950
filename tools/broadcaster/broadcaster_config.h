#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "tools/broadcaster/link_impairment.h"
#include "tools/broadcaster/mapped_file.h"

// What the broadcaster answers to one pull request (210 or 101).
struct pull_outcome {
  enum kind_t {
    success,      // result 0 with the stream information; the stream starts
    redirect,     // result 7 with a redirect block naming redirect_host
    adaptive,     // result 12 with an adaptive block listing bitrates
    refuse,       // the result code `result`, with `reason` in the reply's own field
    old_request,  // result 4 to a 210: the client falls back to the older request 101
    silent,       // no answer: the client's request stays waiting, as on a slow server
  };
  kind_t kind = success;
  std::string redirect_host;
  std::vector<uint32_t> bitrates;
  uint32_t result = 0;
  uint32_t reason = 0;
};

// A control message the broadcaster sends to a client once its stream runs.
struct server_message {
  int at_ms = 0;                         // after the stream started (negative: before)
  std::vector<unsigned char> message;    // the control message, from its magic on
  bool tracked = true;                   // a class-1 request (resent until answered); else class 0
  bool first_stream_only = false;        // sent in the first stream this broadcaster serves only
};

// Protocol keys handed out by key exchanges, shared by the broadcasters of
// one test so that a client that keeps its key across a redirect is
// understood by the next server too. Any thread (own lock).
class protocol_key_store {
 public:
  void add(const std::vector<unsigned char>& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(key);
  }
  std::vector<std::vector<unsigned char>> keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<unsigned char>> keys_;
};

// One channel of a channel list or rendition of an adaptive ladder, served
// by name in place of the configured stream: its own transport stream and
// packet rate; bitrate and index are what a migrate reply reports for it.
struct served_channel {
  std::string name;
  std::vector<unsigned char> ts;
  uint32_t packet_rate = 1000;
  uint32_t bitrate = 0;
  int index = 0;
};

// One MPU the MMT mode serves.
struct mmt_mpu {
  uint32_t sequence = 0;
  uint64_t presentation_ntp = 0;     // 64-bit NTP, announced in a package access message
  std::vector<buffer_ptr> payloads;  // as mpu_packager makes them (a leading byte, the MPU header, bytes)
};

// A measurement configuration the MMT mode sends, at_ms after its stream
// started: mode 0 measures for window_ms from now, mode 1 every period_ms,
// mode 3 asks for one report at once.
struct mmt_measurement {
  int at_ms = 0;
  int mode = 3;
  int period_ms = 0;
  int window_ms = 0;
};

// The MMT mode: a client whose first datagram is an MMTP packet (or whose
// first MMTP packet follows its native key exchange and pull) is served
// these MPUs as MMTP packets (packet_id = the client's packet_id, its ssrc),
// each after a package access message with its presentation time, at
// packet_rate packets a second, with AL-FEC and ARQ answers; the impairments,
// the seed, the drop log and unimpaired_head/_tail apply to them as to a
// transport stream.
struct mmt_serving {
  bool enabled = false;
  std::vector<mmt_mpu> mpus;  // in sending order
  uint32_t first_sequence = 0;
  bool al_fec = true;
  uint32_t first_ss_id = 0;
  int source_symbols = 10;
  int repair_symbols = 1;
  std::vector<mmt_measurement> measurements;
};

struct broadcaster_config {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: the system chooses
  // DTLS 1.2 server mode with this certificate and key (PEM); plain otherwise.
  bool dtls = false;
  std::string certificate_file;
  std::string key_file;

  // The stream: transport-stream bytes sent 1316 bytes (seven 188-byte
  // packets) a data packet, at packet_rate packets a second, once or looped.
  std::vector<unsigned char> ts;
  // A file served in place of ts: its bytes are read where they are sent,
  // not before, and the copies of this configuration share them.
  std::shared_ptr<const mapped_file> ts_file;
  // The length of the transport stream served: ts_file's when there is one
  // (as it was opened), else ts's.
  uint64_t ts_size() const { return ts_file ? ts_file->size() : ts.size(); }
  // n bytes of it from offset into out; false when they lie past its end or
  // its file no longer holds them (the file became shorter while served).
  bool ts_read(uint64_t offset, unsigned char* out, size_t n) const {
    if (ts_file) return ts_file->read(offset, out, n);
    if (offset > ts.size() || n > ts.size() - offset) return false;
    if (n > 0) std::memcpy(out, ts.data() + offset, n);
    return true;
  }
  uint32_t packet_rate = 1000;
  // Instead of packet_rate, each data packet goes out when the stream's PCR
  // clock reaches its last 188-byte packet, as a live encoder's output
  // arrives (packet_rate stays what is announced; a stream with fewer than
  // two PCRs is sent at packet_rate).
  bool pace_by_pcr = false;
  bool loop = false;
  int latency_ms = 1000;          // announced; the history keeps latency x rate packets and more
  uint32_t first_sequence = 0;    // 16-bit sequence number of the first data packet
  // After a successful pull of a live stream, before its first data packet,
  // a stream information update (204) whose live block names first_sequence
  // as the packet to expect: the client then asks for a lost first packet
  // instead of starting at the first one that arrives. The client takes the
  // update as a new description of the stream (its stream callback runs
  // again), so tests that count those leave it off.
  bool announce_first_sequence = false;
  // With announce_first_sequence: the data waits until the client has
  // answered the update (for at most start_answer_wait_ms), so that no data
  // packet can overtake it on the way; the stream is paced from then on.
  // Off: the data follows the update at once, as an older server sends it.
  bool hold_data_until_start_answered = true;
  int start_answer_wait_ms = 2000;
  // Once the last data packet of a stream that does not loop went out, a
  // last packet message (240) naming its sequence number: the client then
  // asks for lost packets at the end, which no later packet would show it.
  // A progressive stream announces its last packet too, after the delay its
  // data packets get (the message does not overtake the packets it names).
  bool announce_last_sequence = false;
  std::string channel;            // empty: any channel name is served
  uint8_t stream_type = 0;        // the stream information's stream-type byte (the older
                                  // reply's source-information flag byte)

  // FEC: letter 'T' (payload type 84) or 'U' (85), 0 for none; fec_block
  // data packets per block, FEC packets per block = ceil(block x overhead / 100).
  unsigned char fec_type = 0;
  int fec_overhead = 0;
  int fec_block = 20;
  // Payload encryption with a stream key of this many bytes (16, 24 or 32),
  // wrapped in the stream information with the session secret.
  bool encrypt = false;
  int stream_key_bytes = 16;
  // With encrypt: this key encrypts the stream and the stream information
  // carries none (the client must be given it).
  std::vector<unsigned char> withheld_stream_key;

  // One outcome per pull request, in order; the last one repeats. Empty: success.
  std::vector<pull_outcome> outcomes;
  std::vector<server_message> messages;

  // Impairments, each class with its own generator derived from seed.
  impairment_model first;
  impairment_model retransmission;
  impairment_model fec;
  uint64_t seed = 1;
  // The first and the last this many first sends go out unimpaired: a
  // client learns the stream's start from its first packet and notices a
  // loss only before a later one, so tests that compare everything keep
  // both ends whole.
  int unimpaired_head = 0;
  int unimpaired_tail = 0;
  bool log_drops = false;  // one stdout line per dropped packet

  // The data starts this long after the pull reply (scripted messages with a
  // negative at_ms go out before it).
  int stream_start_delay_ms = 20;
  // Records, for the first this many data packets of each stream, how late
  // each went out against its schedule (broadcaster_stats::send_late_us).
  unsigned record_send_lateness = 0;
  // Described as a file download (the client may then change streams with
  // message 211, which restarts the data from the beginning under the
  // request's ssrc and consumes the next outcome).
  bool file_transfer = false;

  // Progressive serving: the stream is a recorded file sent faster than real time
  // in packets of progressive_unit bytes, numbered by 32-bit progressive
  // sequences (payload type 97; retransmissions as late progressive packets,
  // type 98), from the offset the pull or a seek asks for; the play rate the
  // client asks for scales packet_rate (0 pauses). As a file transfer (a
  // download) the packets carry the two-byte transfer header and the stream
  // information a file-download block; otherwise (a recorded stream) the
  // payload header with a progressive block of progressive_duration_s, and
  // each server seek moves the stream index on (the client renumbers the
  // video continuity counters across it).
  bool progressive = false;
  bool progressive_file_transfer = true;
  uint32_t progressive_unit = 1316;
  uint32_t progressive_duration_s = 0;  // 0: unknown; a percentage seek is refused

  // Multicast: first sends and FEC packets go to multicast_group:port
  // (retransmissions stay unicast). Announced in the pull reply when
  // multicast_in_reply, otherwise by a scripted message (115 or 242).
  std::string multicast_group;
  uint16_t multicast_port = 0;
  bool multicast_in_reply = false;

  // Peer-to-peer: p2p_at_ms after the stream started, tell the client to take
  // the stream from p2p_host:p2p_port (message 203, with the session's ssrc
  // and, when p2p_remote_port is set, the same-host flag and that port), and
  // send no more data. A broadcaster with peer set serves whoever sends it a
  // peer keepalive (220) as a peer would, with the keepalive's ssrc.
  int p2p_at_ms = -1;
  std::string p2p_host;
  uint16_t p2p_port = 0;
  uint16_t p2p_remote_port = 0;
  bool peer = false;

  // Channels served by name (a pull or a migrate request naming one gets its
  // stream); a pull that carries a replace block is answered with the
  // switch-start flag and the stream's first video PTS in the live block.
  std::vector<served_channel> channels;
  // Send no stream change flag in the pull reply of a file transfer.
  bool refuse_stream_change = false;

  mmt_serving mmt;

  uint16_t server_build = 30334;
  std::shared_ptr<protocol_key_store> keys;  // made when absent
};
