/*
 * Builds one path's push control message. feeder_push_message fills the push_message fields from
 * the configuration. feeder_push_request serialises that message, then a stream_info block, then a
 * live_info block, each through append into one byte vector.
 */
#include "tools/feeder/feeder_push_message.h"

#include <algorithm>

#include "core/network/stream_info_messages.h"

namespace {

constexpr size_t kSpace = 1400;          // what a control message may take after the packet header
constexpr uint32_t kPayloadSize = 1420;  // bytes a data packet may carry
// Seven 188-byte transport packets (7 x 188 = 1316), the share of a data packet that the bitrate
// estimate counts.
constexpr unsigned kTsPayload = 1316;

template <class R>
bool append(std::vector<unsigned char>& out, const R& record) {
  // Each record is serialised into a 1400-byte block first; a failed or empty serialisation makes
  // the whole request fail.
  unsigned char block[kSpace];
  const int n = record.bufferize(block, sizeof block);
  if (n <= 0) return false;
  out.insert(out.end(), block, block + n);
  return true;
}

}  // namespace

std::string feeder_path_node(const push_feeder_config& config, size_t path) {
  // Example: node "n" gives "n" for path 0 and "n-path2" for path 2.
  return path == 0 ? config.node : config.node + "-path" + std::to_string(path);
}

push_message feeder_push_message(const push_feeder_config& config, int type, size_t path,
                                 const std::vector<unsigned char>& public_key) {
  push_message m(type);
  m.header.build = config.build;
  m.application_type = config.application_type;
  m.node = node_guid(feeder_path_node(config, path));
  m.session = session_guid(config.session);
  // Bit 0x04 marks an aggressive push; no other flag bit is ever set.
  m.flags = static_cast<uint8_t>(config.aggressive ? 0x04 : 0);
  m.qos.retransmission_base = 10;
  m.qos.max_latency = config.latency_ms;
  m.qos.fec_requested = config.fec ? 1 : 0;
  m.stream_name = config.stream_name;
  m.public_key = public_key;
  m.latency_mode = 2;
  m.fec.enabled = config.fec;
  m.fec.fec_content_aware = false;
  m.fec.mode2 = config.fec_adaptive;
  m.fec.enabled_copy = config.fec_any_latency;
  m.fec.fec_overhead = config.fec_overhead;
  m.fec.fec_block_ms = config.fec_block_ms;
  m.fec.fec_type = config.fec_type;
  m.brand = config.brand;
  m.version = config.version;
  return m;
}

std::vector<unsigned char> feeder_push_request(const push_feeder_config& config, int type, size_t path,
                                               const std::vector<unsigned char>& public_key) {
  std::vector<unsigned char> out;
  stream_info info;
  info.flags = kInfoLive | kInfoPayloadHeader;
  info.packet_rate_16 = static_cast<uint16_t>(std::min<uint32_t>(config.packet_rate, 65535));
  // Example: 1000 packets a second gives 1000 x 1316 x 8 = 10,528,000. The product is taken in 64
  // bits and capped at 0xFFFFFFFE.
  info.bitrate_word = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{config.packet_rate} * kTsPayload * 8, 0xFFFFFFFE));
  info.payload_size = kPayloadSize;
  info.max_packet_rate = config.packet_rate;
  live_info live;
  live.flags = 1;
  // Only the low 16 bits of the first sequence fit the live block.
  live.next_seq = config.first_sequence & 0xFFFF;
  // The three blocks together must also fit in 1400 bytes; otherwise the caller gets an empty
  // vector.
  if (!append(out, feeder_push_message(config, type, path, public_key)) || !append(out, info) ||
      !append(out, live) || out.size() > kSpace) {
    return {};
  }
  return out;
}
