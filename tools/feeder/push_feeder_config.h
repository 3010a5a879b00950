#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/network/version_info.h"
#include "tools/broadcaster/link_impairment.h"

// One socket (path) of the feeder. A single push has one; a bonded push two
// or more, each with its own loss.
struct feeder_path_config {
  impairment_model first;           // first sends and FEC packets on this path
  impairment_model retransmission;  // retransmissions on this path
  // The path is given up (a disconnect on it, nothing more sent) when the
  // data packet with this index is due; -1: never.
  int64_t remove_at = -1;
};

struct push_feeder_config {
  // Where the push goes (a redirect reply may send it elsewhere).
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string local_address = "127.0.0.1";

  // Who pushes: the node name (paths after the first add "-path<n>", each
  // path being a link of its own on the receiving side), the session that
  // binds the paths of a bonded push, brand, build and version.
  std::string stream_name = "pushed";
  std::string node = "pelk-feeder";
  std::string session = "feeder-session";
  std::string brand = "pelk-feeder";
  uint16_t build = 30334;
  version_info version = version_info::current();
  uint32_t application_type = 0x0A06;
  int latency_ms = 1000;  // asked for; the receiver grants its own
  bool aggressive = false;
  bool key_agreement = true;  // offer a DH-256 public key
  // Payload encryption (AES in counter mode): with this key (16, 24 or 32
  // bytes) when it is not empty, else with the key agreed with the receiver
  // when encrypt_with_agreed_key is set (the push fails without one).
  std::vector<unsigned char> payload_key;
  bool encrypt_with_agreed_key = false;

  // The stream: transport-stream bytes sent 1316 bytes a data packet at
  // packet_rate packets a second, once.
  std::vector<unsigned char> ts;
  uint32_t packet_rate = 1000;
  uint32_t first_sequence = 0;
  // After the stream, null transport packets for this long, as a live
  // encoder goes on sending: a receiver's chain moves on with the packets
  // it gets, so the stream's last packets come out only when more follow.
  int trailing_ms = 0;

  // FEC asked for; what is sent follows what the reply grants.
  bool fec = false;
  char fec_type = 'T';
  int fec_overhead = 0;       // percent
  int fec_block_ms = 20;
  bool fec_adaptive = false;  // the adaptive (mode) flag
  bool fec_any_latency = false;  // the second enabled flag: FEC even at long latencies

  bool bonded = false;  // push 217 on the first path, 218 on the others
  // With bonded: 218 on every path, as the further paths of a bonded push
  // whose own push never arrived.
  bool links_only = false;
  std::vector<feeder_path_config> paths = std::vector<feeder_path_config>(1);

  uint64_t seed = 1;
  bool log_drops = false;  // one stdout line per dropped packet
  // The first and the last this many data packets go out unimpaired.
  int unimpaired_head = 0;
  int unimpaired_tail = 0;
  int max_redirects = 3;
};
