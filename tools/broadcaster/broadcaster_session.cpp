#include "tools/broadcaster/broadcaster_session.h"

#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/openssl_dh_key_pair.h"
#include "core/common/payload_types.h"
#include "core/common/time_utils.h"
#include "core/network/encrypted_control_packet.h"
#include "core/network/keepalive_messages.h"
#include "core/network/protocol_errors.h"
#include "core/network/pull_messages.h"
#include "core/network/push_messages.h"
#include "core/network/stream_info_messages.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/broadcaster_crypto.h"
#include "tools/broadcaster/retransmission_request.h"

namespace {

constexpr size_t kReserved = 12;  // the packet header the link writes
constexpr size_t kRoom = 1500;
constexpr char kBrand[] = "pelk-broadcaster";
constexpr uint32_t kApplicationType = 0x0A06;

// The older pull request and its reply (fixed layouts).
constexpr size_t kOldRequestSize = 404;
constexpr size_t kOldReplySize = 1270;
constexpr size_t kOldSourceInfo = 21;
constexpr uint32_t kPlayRateMessage = 119;

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_le16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// A bare reply: the 16-byte header with a result.
int bare_reply(unsigned char* out, uint32_t type, uint32_t result) {
  reply_header h(static_cast<int>(type));
  h.result = result;
  return h.bufferize(out, kRoom - kReserved);
}

// A redirect (result 7) with its block naming host; 0 when it does not fit.
int redirect_reply(unsigned char* out, size_t space, uint32_t type, const std::string& host) {
  const int length = bare_reply(out, type, PROTOCOL_REDIRECT_ERROR);
  const int block = length > 0 ? redirect_info(host).bufferize(out + length, space - static_cast<size_t>(length)) : 0;
  return block > 0 ? length + block : 0;
}

// The PTS of the stream's first video PES start; 0 when there is none.
uint64_t first_video_pts(const broadcaster_config& config) {
  unsigned char p[188];
  for (uint64_t at = 0; at + 188 <= config.ts_size(); at += 188) {
    if (!config.ts_read(at, p, sizeof p)) break;
    if (p[0] != 0x47 || (p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) continue;
    const size_t h = (p[3] & 0x20) != 0 ? 5u + p[4] : 4u;
    if (h + 14 > 188) continue;
    const unsigned char* q = p + h;
    if (q[0] != 0 || q[1] != 0 || q[2] != 1 || (q[3] & 0xF0) != 0xE0 || (q[7] & 0x80) == 0) continue;
    return (uint64_t{q[9] & 0x0Eu} << 29) | (uint64_t{q[10]} << 22) | (uint64_t{q[11] & 0xFEu} << 14) |
           (uint64_t{q[12]} << 7) | (q[13] >> 1);
  }
  return 0;
}

}  // namespace

void weak_session_handler::on_message(buffer_ptr const& packet) {
  if (auto s = session_.lock()) s->on_message(packet);
}
buffer_ptr weak_session_handler::on_Tarn_message(buffer_ptr const& packet) {
  auto s = session_.lock();
  return s ? s->on_Tarn_message(packet) : buffer_ptr();
}
void weak_session_handler::on_Tarn_reply(buffer_ptr const& packet) {
  if (auto s = session_.lock()) s->on_Tarn_reply(packet);
}

broadcaster_session::broadcaster_session(broadcaster& owner, std::shared_ptr<broadcaster_link> link)
    : owner_(owner), link_(std::move(link)), stream_config_(&owner.config_) {}

void broadcaster_session::serve_channel(const std::string& name) {
  own_config_.reset();
  stream_config_ = owner_.channel_config(name);
}

buffer_ptr broadcaster_session::reply_buffer() {
  buffer_ptr b(new buffer_impl(kRoom));
  std::memset(b.data(), 0, kRoom);
  b.set_payload_size(kReserved);
  return b;
}

std::vector<unsigned char> broadcaster_session::take_pending_key() {
  std::vector<unsigned char> key;
  key.swap(pending_key_);
  return key;
}

void broadcaster_session::stop() {
  stopped_ = true;
  stream_.reset();
  progressive_.reset();
}

buffer_ptr broadcaster_session::answer(const buffer_ptr& packet) {
  const size_t size = packet ? packet.payload_size() : 0;
  if (size < kReserved + 12) return buffer_ptr();
  const unsigned char* m = packet.data() + kReserved;
  const size_t n = size - kReserved;
  const uint32_t type = le32(m + 8);
  switch (type) {
    case V2_KEY_EXCHANGE:
      return key_exchange(m, n);
    case V2_PULL_SOURCE_2:
      return pull(m, n);
    case V2_PULL_SOURCE:
      return old_pull(m, n);
    case V2_KEEP_ALIVE_2:
      return keepalive(m, n);
    case V2_CHANGE_SOURCE_2:
      return change(m, n);
    case V2_MIGRATE_REQUEST:
      return migrate(m, n);
    case V2_SEEK:
      if (owner_.config_.progressive) return progressive_seek(m, n);
      break;
    case kPlayRateMessage:
      return play_rate(m, n);
    case V2_P2P_KEEP_ALIVE:
      return peer_keepalive(packet, m, n);
    case V2_STOP_MULTICAST:
    case V2_P2P_FAILED: {
      owner_.update([type](broadcaster_stats& s) { ++(type == V2_STOP_MULTICAST ? s.stop_multicasts : s.p2p_failed); });
      buffer_ptr reply = reply_buffer();
      reply.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(reply.data() + kReserved, type, 0)));
      return reply;
    }
    case V2_DISCONNECT:
      PELK_LOG(2, 0) << "broadcaster_session::answer - disconnect; reason=" << disconnect_message(m, n).reason;
      owner_.update([](broadcaster_stats& s) { ++s.other_messages; });
      stop();
      return buffer_ptr();
    default:
      break;
  }
  owner_.update([](broadcaster_stats& s) { ++s.other_messages; });
  buffer_ptr reply = reply_buffer();
  reply.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(reply.data() + kReserved, type, 0)));
  return reply;
}

buffer_ptr broadcaster_session::key_exchange(const unsigned char* message, size_t size) {
  key_exchange_message request(message, size);
  key_exchange_reply reply;
  openssl_dh_key_pair pair(DH_Keys_interface::DH_1024);
  std::vector<unsigned char> key = broadcaster_crypto::random_bytes(16);
  std::vector<unsigned char> wrapped = key;
  if (request.public_key.empty() || key.empty() ||
      !pair.calculate_shared_key(request.public_key.data(), static_cast<int>(request.public_key.size())) ||
      !broadcaster_crypto::wrap_protocol_key(pair.get_shared_key(), wrapped)) {
    PELK_LOG(3, 0) << "broadcaster_session::key_exchange - no key agreed";
    reply.header.result = PROTOCOL_ERROR;
  } else {
    reply.public_key = pair.get_public_key();
    reply.wrapped_key = wrapped;
    reply.brand = kBrand;
    reply.version = version_info::current();
    pending_key_ = key;
    protocol_key_ = key;
    owner_.config_.keys->add(key);
  }
  owner_.update([](broadcaster_stats& s) {
    ++s.key_exchanges;
    s.key_exchange_times_ms.push_back(broadcaster::now_us() / 1000);
  });
  buffer_ptr out = reply_buffer();
  out.set_payload_size(static_cast<unsigned>(kReserved + reply.bufferize(out.data() + kReserved, kRoom - kReserved)));
  return out;
}

buffer_ptr broadcaster_session::pull(const unsigned char* message, size_t size) {
  pull_message request(message, size);
  pull_message_ex ex;
  progressive_download_info progressive;
  size_t offset = 0;
  if (blocks_after(request.header.length, size, offset)) {
    if ((request.flags & kPullProgressive) != 0) {
      const int taken = progressive.debuffer(message + offset, size - offset);
      offset += static_cast<size_t>(taken > 0 ? taken : 0);
    }
    if (offset < size) ex.debuffer(message + offset, size - offset);
  }
  owner_.update([&](broadcaster_stats& s) {
    ++s.pulls;
    s.redirect_hops.push_back(request.redirect_hop);
    s.channels.push_back(request.channel);
    s.pull_times_ms.push_back(broadcaster::now_us() / 1000);
  });
  PELK_LOG(2, 0) << "broadcaster_session::pull - channel=" << request.channel
                 << " hop=" << static_cast<int>(request.redirect_hop);

  pull_outcome outcome = owner_.next_outcome();
  if (outcome.kind == pull_outcome::silent) return buffer_ptr();
  const broadcaster_config& config = owner_.config_;
  if (outcome.kind == pull_outcome::success && !config.channel.empty() && request.channel != config.channel) {
    outcome.kind = pull_outcome::refuse;
    outcome.result = PROTOCOL_NOT_FOUND;
  }
  if (outcome.kind == pull_outcome::success && !stream_) serve_channel(request.channel);
  if (ex.replace_mode != 0) {
    announce_switch_ = true;
    owner_.update([&](broadcaster_stats& s) { s.replace_targets.push_back(ex.replace_target); });
  }
  buffer_ptr out = reply_buffer();
  unsigned char* at = out.data() + kReserved;
  const size_t space = kRoom - kReserved;
  int length = 0;
  switch (outcome.kind) {
    case pull_outcome::silent:  // not answered (above)
      break;
    case pull_outcome::redirect:
      length = redirect_reply(at, space, V2_PULL_SOURCE_2, outcome.redirect_host);
      break;
    case pull_outcome::adaptive: {
      length = bare_reply(at, V2_PULL_SOURCE_2, PROTOCOL_ADAPTIVE);
      adaptive_info list;
      list.bitrates = outcome.bitrates;
      const int block = list.bufferize(at + length, space - length);
      length = block > 0 ? length + block : 0;
      break;
    }
    case pull_outcome::refuse:
    case pull_outcome::old_request: {
      pull_reply reply;
      reply.header.result = outcome.kind == pull_outcome::old_request ? PROTOCOL_NOT_SUPPORTED_ERROR : outcome.result;
      reply.build = config.server_build;
      reply.request_time = request.request_time;
      reply.reason = outcome.reason;
      length = reply.bufferize(at, space);
      break;
    }
    case pull_outcome::success: {
      if (ssrc_ == 0) ssrc_ = owner_.new_ssrc();
      const unsigned char fec = config.fec_type;
      openssl_dh_key_pair pair(DH_Keys_interface::DH_256);
      std::vector<unsigned char> secret;
      if (!request.public_key.empty() &&
          pair.calculate_shared_key(request.public_key.data(), static_cast<int>(request.public_key.size()))) {
        secret = pair.get_shared_key();
      }
      pull_reply reply;
      reply.build = config.server_build;
      reply.ssrc = ssrc_;
      reply.request_time = request.request_time;
      reply.flags = kReplyStreamInfo | (fec == 'U' ? kReplyOldFec : 0);
      if (config.file_transfer && !config.refuse_stream_change) reply.flags |= kReplyStreamChange;
      reply.max_latency = static_cast<uint32_t>(config.latency_ms);
      if (!secret.empty()) reply.public_key = pair.get_public_key();
      reply.application_type = kApplicationType;
      reply.brand = kBrand;
      reply.version = version_info::current();
      reply.fec_type = fec;
      reply.qos.max_latency = config.latency_ms;
      reply.qos.fec_block_time =
          fec != 0 ? static_cast<int32_t>(uint64_t{static_cast<uint32_t>(config.fec_block)} * 1000 /
                                          std::max<uint32_t>(config.packet_rate, 1))
                   : -1;
      stream_info_run run = describe_stream();
      const bool multicast = !config.multicast_group.empty() && config.multicast_in_reply;
      if (multicast) reply.flags |= kReplyMulticast;
      std::vector<unsigned char> stream_key;
      if (config.encrypt && !config.withheld_stream_key.empty()) {
        stream_key = config.withheld_stream_key;
      } else if (config.encrypt && !secret.empty()) {
        stream_key = broadcaster_crypto::random_bytes(static_cast<size_t>(config.stream_key_bytes));
        run.info.iv = broadcaster_crypto::random_bytes(16);
        run.info.key = stream_key;
        if (stream_key.empty() || !broadcaster_crypto::wrap_stream_key(secret, run.info.iv, run.info.key)) {
          PELK_LOG(4, 0) << "broadcaster_session::pull - stream key not wrapped; sending in the clear";
          stream_key.clear();
          run.info.key.clear();
          run.info.iv.clear();
        }
      } else if (config.encrypt) {
        PELK_LOG(3, 0) << "broadcaster_session::pull - no session secret; the stream goes in the clear";
      }
      length = reply.bufferize(at, space);
      const bool extended = config.server_build > stream_info_run::kExtendedAfterBuild;
      // The multicast block sits between the blocks the flags name and the
      // extended one.
      const int blocks =
          length > 0 ? run.bufferize(at + length, space - static_cast<size_t>(length), extended && !multicast) : 0;
      length = blocks > 0 ? length + blocks : 0;
      if (length > 0 && multicast) {
        multicast_info group;
        group.group = config.multicast_group;
        group.port = config.multicast_port;
        const int g = group.bufferize(at + length, space - static_cast<size_t>(length));
        const int e = g > 0 && extended ? run.extended.bufferize(at + length + g, space - static_cast<size_t>(length + g)) : 0;
        length = g > 0 && (e > 0 || !extended) ? length + g + e : 0;
      }
      const bool new_headers = ex.fec2.mode2 && ex.fec2.fec_type != 'U' && fec == 'T';
      if (config.mmt.enabled) {
        // The MMT session that the client's first MMTP packet opens serves it.
      } else if (config.progressive) {
        if (!progressive_) start_progressive(progressive_offset(progressive.seek_mode, progressive.start));
      } else {
        // A repeated pull keeps the running stream, and its start stays told.
        if (!stream_) announce_start_ = config.announce_first_sequence;
        start_stream(new_headers, stream_key, fec);
      }
      break;
    }
  }
  if (length <= 0) {
    PELK_LOG(4, 0) << "broadcaster_session::pull - reply does not fit";
    return buffer_ptr();
  }
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length)));
  return out;
}

buffer_ptr broadcaster_session::old_pull(const unsigned char* message, size_t size) {
  buffer_ptr out = reply_buffer();
  unsigned char* at = out.data() + kReserved;
  if (size < kOldRequestSize) {
    owner_.update([](broadcaster_stats& s) { ++s.old_pulls; });
    out.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(at, V2_PULL_SOURCE, PROTOCOL_ERROR)));
    return out;
  }
  std::string channel(reinterpret_cast<const char*>(message + 184), 64);
  channel.resize(std::strlen(channel.c_str()));
  // Counted with its channel in one step: a waiter on the count reads both.
  owner_.update([&](broadcaster_stats& s) {
    ++s.old_pulls;
    s.channels.push_back(channel);
    s.pull_times_ms.push_back(broadcaster::now_us() / 1000);
  });
  pull_outcome outcome = owner_.next_outcome();
  if (outcome.kind == pull_outcome::silent) return buffer_ptr();
  const broadcaster_config& config = owner_.config_;
  if (outcome.kind == pull_outcome::success && !config.channel.empty() && channel != config.channel) {
    outcome.kind = pull_outcome::refuse;
    outcome.result = PROTOCOL_NOT_FOUND;
  }
  if (outcome.kind == pull_outcome::redirect) {
    const size_t host = std::min<size_t>(outcome.redirect_host.size(), kRoom - kReserved - 17);
    bare_reply(at, V2_PULL_SOURCE, PROTOCOL_REDIRECT_ERROR);
    std::memcpy(at + 16, outcome.redirect_host.data(), host);
    at[16 + host] = 0;
    put_le32(at + 4, static_cast<uint32_t>(17 + host));
    out.set_payload_size(static_cast<unsigned>(kReserved + 17 + host));
    return out;
  }
  if (outcome.kind != pull_outcome::success) {
    const uint32_t result = outcome.kind == pull_outcome::refuse ? outcome.result : PROTOCOL_ERROR;
    out.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(at, V2_PULL_SOURCE, result)));
    return out;
  }
  if (ssrc_ == 0) ssrc_ = owner_.new_ssrc();
  bare_reply(at, V2_PULL_SOURCE, PROTOCOL_OK);
  put_le32(at + 4, kOldReplySize);
  put_le32(at + 16, ssrc_);
  at[20] = 1;  // the source information follows
  std::memcpy(at + kOldSourceInfo + 176, channel.data(), std::min<size_t>(channel.size(), 64));
  put_le16(at + kOldSourceInfo + 740, static_cast<uint16_t>(std::min<uint32_t>(config.packet_rate, 65535)));
  at[kOldSourceInfo + 1239] = config.stream_type;
  put_le32(at + 1261, le32(message + 260));  // the request's send time, echoed
  at[1265] = 0;                               // not progressive
  put_le32(at + 1266, static_cast<uint32_t>(config.latency_ms));
  out.set_payload_size(static_cast<unsigned>(kReserved + kOldReplySize));
  start_stream(false, {}, 0);
  return out;
}

buffer_ptr broadcaster_session::keepalive(const unsigned char* message, size_t size) {
  keepalive_message request(message, size);
  owner_.update([](broadcaster_stats& s) { ++s.keepalives; });
  keepalive_reply reply;
  reply.network.packets = sent_packets_;
  reply.network.bytes = sent_bytes_;
  reply.network.counter_3 = retransmitted_;
  reply.network.counter_4 = fec_sent_;
  reply.network.rtt = measure_round_trip(request);
  reply.arq.counter_1 = requested_;
  reply.arq.counter_2 = retransmitted_;
  reply.fec.counter_1 = fec_sent_;
  buffer_ptr out = reply_buffer();
  out.set_payload_size(static_cast<unsigned>(kReserved + reply.bufferize(out.data() + kReserved, kRoom - kReserved)));
  return out;
}

uint32_t broadcaster_session::measure_round_trip(const keepalive_message& request) {
  const uint32_t now = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF;
  round_trips_.sample(request.network.packets, request.clock, now);
  // Nothing measured yet: the round trip the broadcaster's own impairment
  // makes (the delay there and back), the part of it this server knows.
  const uint32_t rtt = round_trips_.rtt_ms(static_cast<uint32_t>(std::max(owner_.config_.first.delay_ms, 0) * 2));
  if (round_trips_.measured()) owner_.update([rtt](broadcaster_stats& s) { s.reported_rtt_ms.push_back(rtt); });
  return rtt;
}

stream_info_run broadcaster_session::describe_stream() const {
  const broadcaster_config& config = stream_config();
  stream_info_run run;
  // Live packets carry the payload header, and the description says so.
  run.info.flags = config.file_transfer ? kInfoFileDownload : (kInfoLive | kInfoPayloadHeader);
  if (config.progressive) {
    run.info.flags = config.progressive_file_transfer ? kInfoFileDownload : (kInfoProgressive | kInfoPayloadHeader);
  }
  run.info.stream_type = config.stream_type;
  run.info.packet_rate_16 = static_cast<uint16_t>(std::min<uint32_t>(config.packet_rate, 65535));
  run.info.bitrate_word = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{config.packet_rate} * broadcaster_stream::kPayloadBytes * 8, 0xFFFFFFFE));
  run.info.payload_size = 1420;
  run.info.max_packet_rate = config.packet_rate;
  run.live.flags = 1;
  run.live.next_seq = config.first_sequence & 0xFFFF;
  if (announce_switch_) {
    run.live.flags |= 2;
    run.live.value64 = first_video_pts(config);
  }
  run.file_download.file_size = config.ts_size();
  if (config.progressive) {
    run.info.payload_size = config.progressive_unit;
    run.progressive.value = config.progressive_duration_s;
  }
  return run;
}

buffer_ptr broadcaster_session::change(const unsigned char* message, size_t size) {
  pull_message request(message, size);
  owner_.update([&](broadcaster_stats& s) {
    ++s.changes;
    s.channels.push_back(request.channel);
  });
  PELK_LOG(2, 0) << "broadcaster_session::change - channel=" << request.channel << " ssrc=" << request.ssrc;
  const pull_outcome outcome = owner_.next_outcome();
  buffer_ptr out = reply_buffer();
  unsigned char* at = out.data() + kReserved;
  const size_t space = kRoom - kReserved;
  int length = 0;
  switch (outcome.kind) {
    case pull_outcome::redirect:
      length = redirect_reply(at, space, V2_CHANGE_SOURCE_2, outcome.redirect_host);
      break;
    case pull_outcome::success: {
      length = bare_reply(at, V2_CHANGE_SOURCE_2, PROTOCOL_OK);
      const int blocks = describe_stream().bufferize(at + length, space - static_cast<size_t>(length), false);
      length = blocks > 0 ? length + blocks : 0;
      // The new stream, from its start, under the ssrc the client chose.
      std::vector<unsigned char> key = stream_ ? stream_->stream_key() : std::vector<unsigned char>();
      stream_.reset();
      ssrc_ = request.ssrc;
      link_->set_ssrc(ssrc_);
      start_stream(new_headers_, key, fec_type_);
      break;
    }
    default:
      length = bare_reply(at, V2_CHANGE_SOURCE_2,
                          outcome.kind == pull_outcome::refuse ? outcome.result : PROTOCOL_NOT_SUPPORTED_ERROR);
      break;
  }
  if (length <= 0) return buffer_ptr();
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length)));
  return out;
}

buffer_ptr broadcaster_session::migrate(const unsigned char* message, size_t size) {
  // After the 12-byte head: sequence u32, smooth u8, maximum bitrate u32,
  // index u8, target length u16, a 4, ssrc u32, the target with its NUL.
  constexpr size_t kTarget = 29;
  buffer_ptr out = reply_buffer();
  unsigned char* at = out.data() + kReserved;
  if (size < kTarget + 1) {
    out.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(at, V2_MIGRATE_REQUEST, PROTOCOL_ERROR)));
    return out;
  }
  const bool smooth = message[16] != 0;
  const uint32_t ssrc = le32(message + 25);
  const size_t length = std::min<size_t>(le16(message + 22), size - kTarget);
  std::string target(reinterpret_cast<const char*>(message + kTarget), length);
  target.resize(std::strlen(target.c_str()));
  owner_.update([&](broadcaster_stats& s) { s.migrations.push_back(target); });
  const served_channel* channel = owner_.find_channel(target);
  PELK_LOG(2, 0) << "broadcaster_session::migrate - to " << target << " smooth=" << smooth
                 << (channel ? "" : " (unknown)");
  if (!channel) {
    out.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(at, V2_MIGRATE_REQUEST, PROTOCOL_NOT_FOUND)));
    return out;
  }
  bare_reply(at, V2_MIGRATE_REQUEST, PROTOCOL_OK);
  constexpr uint32_t kReplySize = 25;
  put_le32(at + 4, kReplySize);
  put_le32(at + 16, 0);  // interval: the client derives it from the bitrate
  put_le32(at + 20, channel->bitrate);
  at[24] = static_cast<unsigned char>(channel->index);
  out.set_payload_size(static_cast<unsigned>(kReserved + kReplySize));
  // The new channel's stream from its start, its sequence numbers running on.
  auto next = std::make_unique<broadcaster_config>(*owner_.channel_config(target));
  next->first_sequence = stream_ ? stream_->sequence_of(next_index_) : next->first_sequence;
  std::vector<unsigned char> key = stream_ ? stream_->stream_key() : std::vector<unsigned char>();
  stream_.reset();
  own_config_ = std::move(next);
  // Not smooth: the data goes on under the ssrc the client chose; control
  // messages keep the link's.
  if (!smooth && ssrc != 0) ssrc_ = ssrc;
  start_stream(new_headers_, key, fec_type_);
  return out;
}

buffer_ptr broadcaster_session::peer_keepalive(const buffer_ptr& packet, const unsigned char* message, size_t size) {
  if (!owner_.config_.peer) {
    owner_.update([](broadcaster_stats& s) { ++s.other_messages; });
    return buffer_ptr();
  }
  keepalive_message request(message, size);
  const unsigned char* p = packet.data();
  const uint32_t ssrc = static_cast<uint32_t>(p[8] | p[9] << 8 | p[10] << 16) | static_cast<uint32_t>(p[11]) << 24;
  if (!stream_) {
    ssrc_ = ssrc;
    start_stream(false, {}, 0);
  }
  owner_.update([](broadcaster_stats& s) { ++s.p2p_keepalives; });
  keepalive_reply reply;
  reply.header.type = V2_P2P_KEEP_ALIVE;
  reply.network.packets = sent_packets_;
  reply.network.bytes = sent_bytes_;
  reply.network.counter_3 = retransmitted_;
  reply.arq.counter_1 = requested_;
  reply.arq.counter_2 = retransmitted_;
  buffer_ptr out = reply_buffer();
  out.set_payload_size(static_cast<unsigned>(kReserved + reply.bufferize(out.data() + kReserved, kRoom - kReserved)));
  return out;
}

void broadcaster_session::send_stream_start() {
  stream_message update;
  update.flags = 1;  // the stream information follows
  buffer_ptr out = reply_buffer();
  unsigned char* at = out.data() + kReserved;
  const size_t space = kRoom - kReserved;
  const int length = update.bufferize(at, space);
  // The description of the pull reply without its stream key (the client
  // keeps the one it has), its live block naming the first packet.
  const int blocks = length > 0 ? describe_stream().bufferize(at + length, space - static_cast<size_t>(length),
                                                               update.header.build > stream_info_run::kExtendedAfterBuild)
                                : 0;
  if (blocks <= 0) {
    PELK_LOG(4, 0) << "broadcaster_session::send_stream_start - update does not fit";
    return;
  }
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length + blocks)));
  // Counted before it leaves, so a client that has it sees it counted.
  owner_.update([](broadcaster_stats& s) { ++s.stream_starts_announced; });
  link_->set_ssrc(ssrc_);
  link_->send_Tarn_message(out, true, true, false);
}

void broadcaster_session::send_stream_end(uint32_t last) {
  last_packet_message message;
  message.seq = last;
  buffer_ptr out = reply_buffer();
  const int length = message.bufferize(out.data() + kReserved, kRoom - kReserved);
  if (length <= 0) return;
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length)));
  // Counted before it leaves, so a client that has it sees it counted.
  owner_.update([](broadcaster_stats& s) { ++s.stream_ends_announced; });
  link_->set_ssrc(ssrc_);
  link_->send_Tarn_message(out, true, true, false);
}

void broadcaster_session::end_on_lost_source() {
  PELK_LOG(4, 0) << "broadcaster_session::end_on_lost_source - the served file became shorter; ssrc=" << ssrc_;
  stopped_ = true;
  buffer_ptr out = reply_buffer();
  const int length = disconnect_message(data_error_remote_file).bufferize(out.data() + kReserved, kRoom - kReserved);
  if (length > 0) {
    out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length)));
    link_->set_ssrc(ssrc_);
    link_->send_Tarn_message(out, false, false, false);
  }
  owner_.update([](broadcaster_stats& s) { ++s.source_lost_ends; });
}

void broadcaster_session::send_p2p_target() {
  const broadcaster_config& config = owner_.config_;
  p2p_message target;
  target.port = config.p2p_port;
  target.host = config.p2p_host;
  target.value = ssrc_;
  target.max_latency = static_cast<uint32_t>(config.latency_ms);
  target.flags = config.p2p_remote_port != 0 ? kP2pSamePort : 0;
  target.remote_port = config.p2p_remote_port;
  buffer_ptr out = reply_buffer();
  const int n = target.bufferize(out.data() + kReserved, kRoom - kReserved, true);
  if (n <= 0) return;
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(n)));
  link_->set_ssrc(ssrc_);
  link_->send_Tarn_message(out, true, true, false);
  p2p_sent_ = true;
  owner_.update([](broadcaster_stats& s) { ++s.p2p_targets_sent; });
}

boost::asio::ip::udp::endpoint broadcaster_session::data_destination() const {
  const broadcaster_config& config = owner_.config_;
  if (config.multicast_group.empty()) return link_->peer();
  return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(config.multicast_group), config.multicast_port);
}

void broadcaster_session::start_stream(bool new_headers, std::vector<unsigned char> stream_key,
                                       unsigned char fec_type) {
  if (stream_) return;
  stopped_ = false;
  new_headers_ = new_headers;
  fec_type_ = fec_type;
  done_reported_ = false;
  stream_ = std::make_unique<broadcaster_stream>(stream_config(), ssrc_, new_headers, std::move(stream_key), fec_type);
  pacing_.reset();
  if (stream_config().pace_by_pcr) {
    // The PCRs of the whole stream (a file's read here, for the pacing only).
    const broadcaster_config& config = stream_config();
    std::vector<unsigned char> file;
    if (config.ts_file) {
      file.resize(static_cast<size_t>(config.ts_size()));
      if (!config.ts_read(0, file.data(), file.size())) file.clear();
    }
    pacing_ = std::make_unique<pcr_pacing>(config.ts_file ? std::span<const unsigned char>(file)
                                                          : std::span<const unsigned char>(config.ts),
                                           broadcaster_stream::kPayloadBytes);
    if (!pacing_->usable()) {
      PELK_LOG(3, 0) << "broadcaster_session::start_stream - no PCRs to pace by, sending at the packet rate";
      pacing_.reset();
    }
  }
  // A little after the reply, so that it arrives first.
  start_us_ = broadcaster::now_us() + int64_t{owner_.config_.stream_start_delay_ms} * 1000;
  const int64_t start = start_us_;
  owner_.update([&](broadcaster_stats& s) {
    first_stream_ = s.stream_start_us.empty();
    start_stat_index_ = s.stream_start_us.size();
    s.stream_start_us.push_back(start);
  });
  awaiting_start_answer_ = false;
  next_index_ = 0;
  next_message_ = 0;
  PELK_LOG(2, 0) << "broadcaster_session::start_stream - ssrc=" << ssrc_ << " packets=" << stream_->packet_count()
                 << " fec=" << static_cast<int>(fec_type) << " new_headers=" << new_headers;
}

buffer_ptr broadcaster_session::on_Tarn_message(buffer_ptr const& packet) {
  buffer_ptr reply = answer(packet);
  std::vector<unsigned char> key = take_pending_key();
  if (!key.empty()) link_->set_protocol_key(key);  // the reply to this plain request still goes plain
  if (reply && packet.payload_size() >= kReserved && le16(packet.data() + 2) == 0) {
    send_unsolicited_reply(packet, reply);
    return buffer_ptr();
  }
  return reply;
}

void broadcaster_session::send_unsolicited_reply(const buffer_ptr& request, const buffer_ptr& reply) {
  const unsigned char* p = request.data();
  const uint32_t counter = le32(p + 4) & 0x7FFFFFFFu;
  const uint32_t ssrc = le32(p + 8);
  if (PAYLOAD_TYPES::payload_type(p) == encrypted_control_packet::kPayloadType && !protocol_key_.empty()) {
    std::unique_ptr<encryption> cipher = broadcaster_crypto::control_cipher(protocol_key_);
    buffer_ptr header;
    buffer_ptr body;
    if (cipher && encrypted_control_packet::seal(reply, *cipher, 4, counter, ssrc, header, body)) {
      link_->send_message(header, body, false);
    }
    return;
  }
  sendrecv_logic::write_header(reply.data(), sendrecv_logic::kPlainType, 4, counter, ssrc);
  link_->send_message(reply, buffer_ptr(), false);
}

void broadcaster_session::on_Tarn_reply(buffer_ptr const& packet) {
  owner_.update([](broadcaster_stats& s) { ++s.replies_received; });
  if (awaiting_start_answer_ && packet && packet.payload_size() >= kReserved + 12 &&
      le32(packet.data() + kReserved + 8) == V2_SOURCE_UPDATE) {
    release_held_start(broadcaster::now_us());
  }
}

void broadcaster_session::release_held_start(int64_t now_us) {
  awaiting_start_answer_ = false;
  start_us_ = now_us;
  const size_t index = start_stat_index_;
  owner_.update([index, now_us](broadcaster_stats& s) {
    if (index < s.stream_start_us.size()) s.stream_start_us[index] = now_us;
  });
}

void broadcaster_session::on_message(buffer_ptr const& packet) {
  if (progressive_) {
    progressive_retransmissions(packet);
    return;
  }
  std::vector<uint16_t> sequences;
  size_t count = 0;
  if (!read_retransmission_request(packet, sequences, count)) {
    PELK_LOG(1, 0) << "broadcaster_session::on_message - not a retransmission request; size="
                   << (packet ? packet.payload_size() : 0);
    return;
  }
  count = sequences.size();
  uint64_t missing = 0;
  uint64_t resent = 0;
  for (const uint16_t sequence : sequences) {
    uint64_t index = 0;
    buffer_ptr again = stream_ ? stream_->retransmission(sequence, index) : buffer_ptr();
    if (!again) {
      ++missing;
      continue;
    }
    ++resent;
    owner_.send_data(link_->peer(), again, packet_class::retransmission, sequence, index);
  }
  requested_ += count;
  retransmitted_ += resent;
  owner_.update([&](broadcaster_stats& s) {
    ++s.request_packets;
    s.requested += count;
    s.not_in_history += missing;
  });
}

int64_t broadcaster_session::tick(int64_t now_us) {
  if (progressive_) return stopped_ ? 0 : progressive_tick(now_us);
  if (!stream_ || stopped_) return 0;
  if (announce_start_) {
    // After the pull reply (sent when the pull was answered), before the data.
    announce_start_ = false;
    send_stream_start();
    if (owner_.config_.hold_data_until_start_answered) {
      awaiting_start_answer_ = true;
      start_wait_until_us_ = now_us + int64_t{std::max(owner_.config_.start_answer_wait_ms, 0)} * 1000;
    }
  }
  if (awaiting_start_answer_) {
    // The data must not overtake the announcement: it waits for the
    // client's answer (a lost answer or update is resent), or goes once the
    // wait is over, as to a client that does not answer.
    if (now_us < start_wait_until_us_) return start_wait_until_us_;
    PELK_LOG(3, 0) << "broadcaster_session::tick - start announcement unanswered; sending the data";
    release_held_start(now_us);
  }
  int64_t next = 0;
  const std::vector<server_message>& messages = owner_.config_.messages;
  while (next_message_ < messages.size()) {
    const server_message& m = messages[next_message_];
    const int64_t due = start_us_ + int64_t{m.at_ms} * 1000;
    if (due > now_us) {
      next = due;
      break;
    }
    if (m.first_stream_only && !first_stream_) {
      ++next_message_;
      continue;
    }
    buffer_ptr out = reply_buffer();
    const size_t n = std::min(m.message.size(), kRoom - kReserved);
    std::memcpy(out.data() + kReserved, m.message.data(), n);
    out.set_payload_size(static_cast<unsigned>(kReserved + n));
    link_->set_ssrc(ssrc_);
    link_->send_Tarn_message(out, m.tracked, m.tracked, false);
    ++next_message_;
  }
  const broadcaster_config& config = owner_.config_;
  if (config.p2p_at_ms >= 0 && !p2p_sent_) {
    const int64_t due = start_us_ + int64_t{config.p2p_at_ms} * 1000;
    if (due <= now_us) {
      send_p2p_target();
      return 0;  // the peer sends from now on
    }
    next = next == 0 ? due : std::min(next, due);
  }
  if (p2p_sent_) return 0;
  const uint32_t rate = std::max<uint32_t>(stream_config().packet_rate, 1);
  while (!stream_->done(next_index_)) {
    const int64_t due = start_us_ + (pacing_ ? pacing_->due_us(next_index_)
                                             : static_cast<int64_t>(next_index_ * 1000000 / rate));
    if (due > now_us) return next == 0 ? due : std::min(next, due);
    const uint32_t ts = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF;
    if (next_index_ < owner_.config_.record_send_lateness) {
      const int64_t late = broadcaster::now_us() - due;
      owner_.update([late](broadcaster_stats& s) { s.send_late_us.push_back(late); });
    }
    buffer_ptr packet = stream_->make_packet(next_index_, ts);
    if (!packet && stream_->source_lost()) {
      end_on_lost_source();
      return 0;
    }
    if (!packet) break;
    ++sent_packets_;
    sent_bytes_ += packet.payload_size();
    const uint64_t count = stream_->packet_count();
    const bool tail =
        next_index_ < static_cast<uint64_t>(std::max(owner_.config_.unimpaired_head, 0)) ||
        (count != 0 && next_index_ + static_cast<uint64_t>(std::max(owner_.config_.unimpaired_tail, 0)) >= count);
    owner_.send_data(data_destination(), packet, packet_class::first_send, stream_->sequence_of(next_index_),
                     next_index_, tail);
    const std::vector<buffer_ptr> fec = stream_->fec_after(next_index_);
    const unsigned block = stream_->fec_block_of(next_index_);
    for (const buffer_ptr& f : fec) {
      ++fec_sent_;
      owner_.send_data(data_destination(), f, packet_class::fec, le16(f.data() + 2), block);
    }
    ++next_index_;
  }
  if (stream_->done(next_index_) && !done_reported_) {
    done_reported_ = true;
    owner_.update([](broadcaster_stats& s) { s.stream_done = true; });
    if (stream_config().announce_last_sequence && next_index_ > 0) send_stream_end(stream_->sequence_of(next_index_ - 1));
  }
  return next;
}
