#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The classes of packets the broadcaster sends, each impaired on its own.
enum class packet_class { first_send = 0, retransmission = 1, fec = 2 };
const char* to_string(packet_class c);

// One packet the broadcaster's impairment threw away.
struct drop_record {
  packet_class cls = packet_class::first_send;
  uint16_t sequence = 0;  // data packets: their sequence number; FEC: the block's first
  uint64_t index = 0;     // data packets: index in the stream; FEC: the block number
  bool burst = false;     // lost in the bad state of the burst model
};

// A message an MMT client sent back (RQF 0x0208, ARQF 0x020A, ARQ 0x0207),
// ms after its stream started.
struct mmt_feedback {
  int64_t at_ms = 0;
  int id = 0;
};

// What the broadcaster did, for tests to compare with what a client saw.
struct broadcaster_stats {
  uint64_t key_exchanges = 0;
  uint64_t pulls = 0;       // 210 requests answered (repeats of one request not counted)
  uint64_t old_pulls = 0;   // 101 requests answered
  uint64_t replaced_sessions = 0;  // sessions ended by a new one from the same address and port
  std::vector<uint32_t> redirect_hops;  // the redirect-hop byte of each 210
  std::vector<std::string> channels;    // the channel of each pull
  std::vector<int64_t> pull_times_ms;   // steady clock, when each pull (210 or 101) was answered
  std::vector<int64_t> key_exchange_times_ms;  // steady clock, when each key exchange was answered
  std::vector<int64_t> stream_start_us;  // steady clock, when each stream's first data packet is due
  // Microseconds each first send went out (and took its timestamp) after
  // its schedule, by packet index, one stream after the other, when the
  // configuration asks for it.
  std::vector<int64_t> send_late_us;
  uint64_t keepalives = 0;
  // The round trip each keep-alive reply reported once one was measured (ms).
  std::vector<uint32_t> reported_rtt_ms;
  uint64_t other_messages = 0;
  uint64_t replies_received = 0;  // answers to the broadcaster's own messages
  uint64_t stream_starts_announced = 0;  // stream information updates naming a stream's first packet
  uint64_t stream_ends_announced = 0;    // last packet messages naming a stream's last packet
  uint64_t source_lost_ends = 0;         // streams ended because their file became shorter while served
  uint64_t changes = 0;           // stream changes (211) answered
  uint64_t stop_multicasts = 0;   // clients that said multicast brought nothing (118)
  uint64_t p2p_failed = 0;        // clients that said peer-to-peer brought nothing (221)
  uint64_t p2p_keepalives = 0;    // peer keepalives (220) answered as a peer
  uint64_t p2p_targets_sent = 0;  // peer-to-peer targets (203) sent
  std::vector<std::string> migrations;       // the target channel of each migrate request (124)
  std::vector<std::string> replace_targets;  // the replaced client id of each pull with a replace block
  uint64_t capped = 0;                       // packets dropped by the bandwidth limit

  std::vector<float> play_rates;  // play rates (119) asked for, in order
  // Seeks (205) served and the byte offsets progressive streams started at
  // (the pull's, then one per seek).
  std::vector<uint64_t> progressive_starts;
  uint64_t seeks = 0;

  uint64_t first_sent = 0;  // data packets offered to the impairment (first sends)
  uint64_t first_dropped = 0;
  uint64_t request_packets = 0;   // retransmission requests received
  uint64_t requested = 0;         // sequence numbers in them
  uint64_t retransmitted = 0;     // retransmissions offered to the impairment
  uint64_t retransmit_dropped = 0;
  uint64_t not_in_history = 0;    // requested but no longer (or never) kept
  uint64_t fec_sent = 0;
  uint64_t fec_dropped = 0;
  uint64_t duplicates = 0;        // extra copies made
  uint64_t plain_dropped_in_dtls = 0;  // datagrams in the clear refused in DTLS mode
  bool stream_done = false;       // every data packet of a stream that does not loop went out
  std::vector<drop_record> drops;

  // MMT mode (data, repair and retransmitted packets are counted above).
  uint64_t mmt_sessions = 0;
  uint64_t mmt_signalling_sent = 0;  // package access, AL-FEC and measurement messages
  std::vector<int64_t> measurement_sent_ms;  // when each measurement configuration went out
  std::vector<mmt_feedback> feedback;
};
