// The broadcaster session's requests that set up or change a stream: the
// key exchange, the pull and the older pull with their outcomes, the
// description of the stream, stream changes, migrations and peer keepalives.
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
#include "tools/broadcaster/broadcaster_session.h"
#include "tools/broadcaster/broadcaster_session_wire.h"
#include "tools/broadcaster/retransmission_request.h"

using namespace broadcaster_session_wire;

namespace {

constexpr char kBrand[] = "pelk-broadcaster";
constexpr uint32_t kApplicationType = 0x0A06;

// The older pull request and its reply (fixed layouts).
constexpr size_t kOldRequestSize = 404;
// The older reply always has this length; the offsets below that add kOldSourceInfo are counted
// from where its source information starts.
constexpr size_t kOldReplySize = 1270;
constexpr size_t kOldSourceInfo = 21;

// Writes v as four little-endian bytes.
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_le16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}


// A redirect (result 7) with its block naming host; 0 when it does not fit.
int redirect_reply(unsigned char* out, size_t space, uint32_t type, const std::string& host) {
  // Both the bare reply and the redirect block must fit; if either does not, 0 is returned and the
  // callers send no reply.
  const int length = bare_reply(out, type, PROTOCOL_REDIRECT_ERROR);
  const int block = length > 0 ? redirect_info(host).bufferize(out + length, space - static_cast<size_t>(length)) : 0;
  return block > 0 ? length + block : 0;
}

// The PTS of the stream's first video PES start; 0 when there is none.
uint64_t first_video_pts(const broadcaster_config& config) {
  // Reads the file one 188-byte transport packet at a time, in order, and stops at the first read
  // that fails.
  unsigned char p[188];
  for (uint64_t at = 0; at + 188 <= config.ts_size(); at += 188) {
    if (!config.ts_read(at, p, sizeof p)) break;
    // Skips any packet that lacks the 0x47 sync byte, the payload-unit-start bit or a payload; the
    // PID is not checked.
    if (p[0] != 0x47 || (p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) continue;
    // With an adaptation field, the payload starts after the 4-byte header, the length byte and
    // the field itself.
    const size_t h = (p[3] & 0x20) != 0 ? 5u + p[4] : 4u;
    // The PES header through the last PTS byte takes 14 bytes, so the packet must hold them after
    // the header.
    if (h + 14 > 188) continue;
    const unsigned char* q = p + h;
    // Requires a PES start code, a video stream id (0xE0 to 0xEF) and the PTS-present flag.
    if (q[0] != 0 || q[1] != 0 || q[2] != 1 || (q[3] & 0xF0) != 0xE0 || (q[7] & 0x80) == 0) continue;
    // Builds the 33-bit PTS from five bytes, dropping their marker bits.
    return (uint64_t{q[9] & 0x0Eu} << 29) | (uint64_t{q[10]} << 22) | (uint64_t{q[11] & 0xFEu} << 14) |
           (uint64_t{q[12]} << 7) | (q[13] >> 1);
  }
  return 0;
}

}  // namespace

buffer_ptr broadcaster_session::key_exchange(const unsigned char* message, size_t size) {
  key_exchange_message request(message, size);
  key_exchange_reply reply;
  // The client's public key gives a shared secret, which wraps a fresh random 16-byte protocol key
  // for the reply.
  openssl_dh_key_pair pair(DH_Keys_interface::DH_1024);
  std::vector<unsigned char> key = broadcaster_crypto::random_bytes(16);
  std::vector<unsigned char> wrapped = key;
  if (request.public_key.empty() || key.empty() ||
      !pair.calculate_shared_key(request.public_key.data(), static_cast<int>(request.public_key.size())) ||
      !broadcaster_crypto::wrap_protocol_key(pair.get_shared_key(), wrapped)) {
    PELK_LOG(3, 0) << "broadcaster_session::key_exchange - no key agreed";
    // On failure the reply carries PROTOCOL_ERROR and no key is kept or handed to the link.
    reply.header.result = PROTOCOL_ERROR;
  } else {
    reply.public_key = pair.get_public_key();
    reply.wrapped_key = wrapped;
    reply.brand = kBrand;
    reply.version = version_info::current();
    // pending_key_ goes to the link only after this reply leaves in the clear (on_Tarn_message).
    // protocol_key_ seals unsolicited replies, and the owner's key set is told the key as well.
    pending_key_ = key;
    protocol_key_ = key;
    owner_.config_.keys->add(key);
  }
  // The exchange is counted whether or not a key was agreed.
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
  // The progressive block is read only when the flag names it, and the extended block follows it.
  // If the progressive block fails to parse, the extended block is read from the same offset.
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

  // A silent outcome sends no reply, but the pull has already been counted above.
  pull_outcome outcome = owner_.next_outcome();
  if (outcome.kind == pull_outcome::silent) return buffer_ptr();
  const broadcaster_config& config = owner_.config_;
  // A success turns into a NOT_FOUND refusal only when the broadcaster names a channel and the
  // request asks for another one.
  if (outcome.kind == pull_outcome::success && !config.channel.empty() && request.channel != config.channel) {
    outcome.kind = pull_outcome::refuse;
    outcome.result = PROTOCOL_NOT_FOUND;
  }
  // Only a pull with no stream running picks the channel, so a repeated pull keeps the
  // configuration in use.
  if (outcome.kind == pull_outcome::success && !stream_) serve_channel(request.channel);
  // A replace block makes describe_stream set live flag 2 and carry the first video PTS.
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
      // If the bitrate list does not fit, the length becomes 0 and no reply is sent.
      const int block = list.bufferize(at + length, space - length);
      length = block > 0 ? length + block : 0;
      break;
    }
    case pull_outcome::refuse:
    case pull_outcome::old_request: {
      pull_reply reply;
      // An old-request outcome is answered as not supported; a refusal carries the scripted
      // result.
      reply.header.result = outcome.kind == pull_outcome::old_request ? PROTOCOL_NOT_SUPPORTED_ERROR : outcome.result;
      reply.build = config.server_build;
      reply.request_time = request.request_time;
      reply.reason = outcome.reason;
      length = reply.bufferize(at, space);
      break;
    }
    case pull_outcome::success: {
      // The ssrc is chosen once, so repeated pulls keep the same one.
      if (ssrc_ == 0) ssrc_ = owner_.new_ssrc();
      const unsigned char fec = config.fec_type;
      // This secret is used only to wrap a stream key; a missing or unusable client key leaves it
      // empty.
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
      // The FEC block time is the packets in one block divided by the packet rate, in ms: 100
      // packets at 500 per second gives 200 ms. A packet rate of 0 counts as 1, and -1 means no
      // FEC.
      reply.qos.fec_block_time =
          fec != 0 ? static_cast<int32_t>(uint64_t{static_cast<uint32_t>(config.fec_block)} * 1000 /
                                          std::max<uint32_t>(config.packet_rate, 1))
                   : -1;
      stream_info_run run = describe_stream();
      const bool multicast = !config.multicast_group.empty() && config.multicast_in_reply;
      if (multicast) reply.flags |= kReplyMulticast;
      std::vector<unsigned char> stream_key;
      // A withheld key is used for the stream but never placed in the description. Otherwise a
      // random key is wrapped with the secret; if wrapping fails, or there is no secret, the
      // stream goes in the clear.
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
      // The extended block is written only for server builds after kExtendedAfterBuild. With
      // multicast, it is written after the group block instead.
      const bool extended = config.server_build > stream_info_run::kExtendedAfterBuild;
      // The multicast block sits between the blocks the flags name and the
      // extended one.
      const int blocks =
          length > 0 ? run.bufferize(at + length, space - static_cast<size_t>(length), extended && !multicast) : 0;
      length = blocks > 0 ? length + blocks : 0;
      // If the group block or the needed extended block does not fit, the whole reply length
      // becomes 0.
      if (length > 0 && multicast) {
        multicast_info group;
        group.group = config.multicast_group;
        group.port = config.multicast_port;
        const int g = group.bufferize(at + length, space - static_cast<size_t>(length));
        const int e = g > 0 && extended ? run.extended.bufferize(at + length + g, space - static_cast<size_t>(length + g)) : 0;
        length = g > 0 && (e > 0 || !extended) ? length + g + e : 0;
      }
      // New headers are used only when the client asks for mode2 with a FEC type other than 'U'
      // and this server's FEC type is 'T'.
      const bool new_headers = ex.fec2.mode2 && ex.fec2.fec_type != 'U' && fec == 'T';
      if (config.mmt.enabled) {
        // The MMT session that the client's first MMTP packet opens serves it.
      } else if (config.progressive) {
        // A progressive stream starts once, at the offset the progressive block asks for; a
        // repeated pull leaves it where it is.
        if (!progressive_) start_progressive(progressive_offset(progressive.seek_mode, progressive.start));
      } else {
        // A repeated pull keeps the running stream, and its start stays told.
        if (!stream_) announce_start_ = config.announce_first_sequence;
        start_stream(new_headers, stream_key, fec);
      }
      break;
    }
  }
  // A reply that does not fit is dropped, but any stream started above keeps running.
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
  // A request shorter than the fixed layout is counted and answered with PROTOCOL_ERROR.
  if (size < kOldRequestSize) {
    owner_.update([](broadcaster_stats& s) { ++s.old_pulls; });
    out.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(at, V2_PULL_SOURCE, PROTOCOL_ERROR)));
    return out;
  }
  // The channel is a 64-byte field cut at its first NUL; with no NUL, all 64 bytes are kept.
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
  // The redirect host is cut to fit the buffer and ends with a NUL. The reply's length field is 17
  // plus the host's length.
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
    // A refusal carries its scripted result; any other outcome that is not a success gets
    // PROTOCOL_ERROR.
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
  // The older pull's stream never uses new headers, a stream key or FEC.
  start_stream(false, {}, 0);
  return out;
}

stream_info_run broadcaster_session::describe_stream() const {
  // Reads stream_config(), so after a pull for a channel or a migration it describes that stream
  // rather than the broadcaster's default.
  const broadcaster_config& config = stream_config();
  stream_info_run run;
  // Live packets carry the payload header, and the description says so.
  run.info.flags = config.file_transfer ? kInfoFileDownload : (kInfoLive | kInfoPayloadHeader);
  if (config.progressive) {
    run.info.flags = config.progressive_file_transfer ? kInfoFileDownload : (kInfoProgressive | kInfoPayloadHeader);
  }
  run.info.stream_type = config.stream_type;
  run.info.packet_rate_16 = static_cast<uint16_t>(std::min<uint32_t>(config.packet_rate, 65535));
  // The announced bitrate is packets per second times payload bytes times 8, capped so it stays
  // below 0xFFFFFFFF.
  run.info.bitrate_word = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{config.packet_rate} * broadcaster_stream::kPayloadBytes * 8, 0xFFFFFFFE));
  run.info.payload_size = 1420;
  run.info.max_packet_rate = config.packet_rate;
  run.live.flags = 1;
  // Only the low 16 bits of the first sequence are announced.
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
      // The change reply never carries the extended block.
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
      // A refusal carries its scripted result; every other outcome is answered as not supported.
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
  // A message too short to hold even one byte of the target gets PROTOCOL_ERROR.
  if (size < kTarget + 1) {
    out.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(at, V2_MIGRATE_REQUEST, PROTOCOL_ERROR)));
    return out;
  }
  const bool smooth = message[16] != 0;
  const uint32_t ssrc = le32(message + 25);
  // The target length is capped at the bytes actually present, and the name is cut at its first
  // NUL.
  const size_t length = std::min<size_t>(le16(message + 22), size - kTarget);
  std::string target(reinterpret_cast<const char*>(message + kTarget), length);
  target.resize(std::strlen(target.c_str()));
  owner_.update([&](broadcaster_stats& s) { s.migrations.push_back(target); });
  const served_channel* channel = owner_.find_channel(target);
  PELK_LOG(2, 0) << "broadcaster_session::migrate - to " << target << " smooth=" << smooth
                 << (channel ? "" : " (unknown)");
  // A channel the broadcaster does not serve gets NOT_FOUND, and the running stream is left alone.
  if (!channel) {
    out.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(at, V2_MIGRATE_REQUEST, PROTOCOL_NOT_FOUND)));
    return out;
  }
  bare_reply(at, V2_MIGRATE_REQUEST, PROTOCOL_OK);
  constexpr uint32_t kReplySize = 25;
  // The reply has a fixed 25 bytes: the bare header, the interval, the channel's bitrate and its
  // index.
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
  // Outside peer mode, this keep-alive is only counted and gets no reply.
  if (!owner_.config_.peer) {
    owner_.update([](broadcaster_stats& s) { ++s.other_messages; });
    return buffer_ptr();
  }
  keepalive_message request(message, size);
  const unsigned char* p = packet.data();
  // The ssrc is read little-endian from bytes 8 to 11 of the packet header.
  const uint32_t ssrc = static_cast<uint32_t>(p[8] | p[9] << 8 | p[10] << 16) | static_cast<uint32_t>(p[11]) << 24;
  // Only the first peer keep-alive starts the stream; later ones just get the reply.
  if (!stream_) {
    ssrc_ = ssrc;
    start_stream(false, {}, 0);
  }
  owner_.update([](broadcaster_stats& s) { ++s.p2p_keepalives; });
  keepalive_reply reply;
  // Unlike the client keep-alive reply, this one leaves the FEC counters unset.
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
