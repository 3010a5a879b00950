/*
 * Answers one client's requests and resends the live stream's lost packets. The link calls
 * weak_session_handler, which hands each call on to the session only while the session still
 * exists. on_Tarn_message sends a request through answer, which picks a handler by message type.
 * Each handler fills a reply_buffer: 12 reserved header bytes, then the reply, with the payload
 * size covering both. After the reply is built, a key handed out by a key exchange is given to the
 * link. A class-0 request gets its reply sent by send_unsolicited_reply. on_message gets
 * retransmission requests and serves them from the progressive stream when one runs, otherwise
 * from the live stream's history.
 */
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
#include "tools/broadcaster/broadcaster_session_wire.h"
#include "tools/broadcaster/retransmission_request.h"

using namespace broadcaster_session_wire;

namespace {

constexpr uint32_t kPlayRateMessage = 119;

}  // namespace

// lock fails once the session is gone, and the message is then dropped.
void weak_session_handler::on_message(buffer_ptr const& packet) {
  if (auto s = session_.lock()) s->on_message(packet);
}

// No session left: an empty buffer, which means no reply.
buffer_ptr weak_session_handler::on_Tarn_message(buffer_ptr const& packet) {
  auto s = session_.lock();
  return s ? s->on_Tarn_message(packet) : buffer_ptr();
}

void weak_session_handler::on_Tarn_reply(buffer_ptr const& packet) {
  if (auto s = session_.lock()) s->on_Tarn_reply(packet);
}

// The stream is served from the broadcaster's own configuration until a pull serves a channel or a
// migration sets own_config_.
broadcaster_session::broadcaster_session(broadcaster& owner, std::shared_ptr<broadcaster_link> link)
    : owner_(owner), link_(std::move(link)), stream_config_(&owner.config_) {}

// Resetting own_config_ matters because stream_config() prefers it over stream_config_.
void broadcaster_session::serve_channel(const std::string& name) {
  own_config_.reset();
  stream_config_ = owner_.channel_config(name);
}

// The buffer is zeroed so header bytes a handler does not write stay 0; handlers write at
// kReserved and then set the payload size to kReserved plus their length.
buffer_ptr broadcaster_session::reply_buffer() {
  buffer_ptr b(new buffer_impl(kRoom));
  std::memset(b.data(), 0, kRoom);
  b.set_payload_size(kReserved);
  return b;
}

// The swap leaves pending_key_ empty, so each key is handed out once.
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

// At least 24 bytes: the reserved header plus a message head whose little-endian type sits at byte
// 8 of the message.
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
    // A seek is handled only in progressive mode; otherwise it falls through to the default bare
    // reply.
    case V2_SEEK:
      if (owner_.config_.progressive) return progressive_seek(m, n);
      break;
    case kPlayRateMessage:
      return play_rate(m, n);
    case V2_P2P_KEEP_ALIVE:
      return peer_keepalive(packet, m, n);
    case V2_STOP_MULTICAST:
    // Both are counted, each in its own counter, and acknowledged with a bare reply of result 0.
    case V2_P2P_FAILED: {
      owner_.update([type](broadcaster_stats& s) { ++(type == V2_STOP_MULTICAST ? s.stop_multicasts : s.p2p_failed); });
      buffer_ptr reply = reply_buffer();
      reply.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(reply.data() + kReserved, type, 0)));
      return reply;
    }
    // A disconnect gets no reply and stops the session's sending.
    case V2_DISCONNECT:
      PELK_LOG(2, 0) << "broadcaster_session::answer - disconnect; reason=" << disconnect_message(m, n).reason;
      owner_.update([](broadcaster_stats& s) { ++s.other_messages; });
      stop();
      return buffer_ptr();
    default:
      break;
  }
  // Any other type is counted and acknowledged with a bare reply of result 0.
  owner_.update([](broadcaster_stats& s) { ++s.other_messages; });
  buffer_ptr reply = reply_buffer();
  reply.set_payload_size(static_cast<unsigned>(kReserved + bare_reply(reply.data() + kReserved, type, 0)));
  return reply;
}

buffer_ptr broadcaster_session::keepalive(const unsigned char* message, size_t size) {
  keepalive_message request(message, size);
  owner_.update([](broadcaster_stats& s) { ++s.keepalives; });
  keepalive_reply reply;
  // The client gets this session's send counters; retransmitted_ fills both counter_3 and
  // arq.counter_2.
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
  // The 90 kHz clock is masked to 31 bits, the same clock progressive_tick stamps on packets.
  const uint32_t now = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF;
  round_trips_.sample(request.network.packets, request.clock, now);
  // Nothing measured yet: the round trip the broadcaster's own impairment
  // makes (the delay there and back), the part of it this server knows.
  const uint32_t rtt = round_trips_.rtt_ms(static_cast<uint32_t>(std::max(owner_.config_.first.delay_ms, 0) * 2));
  // Only measured values are recorded; the fallback (for example 40 ms of delay gives 80 ms) is
  // not.
  if (round_trips_.measured()) owner_.update([rtt](broadcaster_stats& s) { s.reported_rtt_ms.push_back(rtt); });
  return rtt;
}

buffer_ptr broadcaster_session::on_Tarn_message(buffer_ptr const& packet) {
  buffer_ptr reply = answer(packet);
  // This comes after answer, because a key exchange inside answer is what sets the pending key.
  std::vector<unsigned char> key = take_pending_key();
  if (!key.empty()) link_->set_protocol_key(key);  // the reply to this plain request still goes plain
  // A request whose 16-bit field at byte 2 is 0 is not answered by the link, so the reply goes out
  // here and the link gets an empty buffer.
  if (reply && packet.payload_size() >= kReserved && le16(packet.data() + 2) == 0) {
    send_unsolicited_reply(packet, reply);
    return buffer_ptr();
  }
  return reply;
}

void broadcaster_session::send_unsolicited_reply(const buffer_ptr& request, const buffer_ptr& reply) {
  const unsigned char* p = request.data();
  // The reply reuses the request's counter (top bit cleared) and ssrc.
  const uint32_t counter = le32(p + 4) & 0x7FFFFFFFu;
  const uint32_t ssrc = le32(p + 8);
  if (PAYLOAD_TYPES::payload_type(p) == encrypted_control_packet::kPayloadType && !protocol_key_.empty()) {
    std::unique_ptr<encryption> cipher = broadcaster_crypto::control_cipher(protocol_key_);
    buffer_ptr header;
    buffer_ptr body;
    // If there is no cipher or sealing fails, no reply is sent; the function never falls back to
    // the clear.
    if (cipher && encrypted_control_packet::seal(reply, *cipher, 4, counter, ssrc, header, body)) {
      link_->send_message(header, body, false);
    }
    return;
  }
  // The plain header is written into the reserved 12 bytes at the start of the reply.
  sendrecv_logic::write_header(reply.data(), sendrecv_logic::kPlainType, 4, counter, ssrc);
  link_->send_message(reply, buffer_ptr(), false);
}

void broadcaster_session::on_Tarn_reply(buffer_ptr const& packet) {
  owner_.update([](broadcaster_stats& s) { ++s.replies_received; });
  // Every reply is counted, but only a source update (type at byte 8 after the header) releases
  // data held back for the start announcement.
  if (awaiting_start_answer_ && packet && packet.payload_size() >= kReserved + 12 &&
      le32(packet.data() + kReserved + 8) == V2_SOURCE_UPDATE) {
    release_held_start(broadcaster::now_us());
  }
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
  // The count the reader gives is replaced by the number of sequences actually parsed.
  count = sequences.size();
  uint64_t missing = 0;
  uint64_t resent = 0;
  for (const uint16_t sequence : sequences) {
    uint64_t index = 0;
    // Sequences no longer in the history are counted as missing; each one found goes out with the
    // stream index the history returns.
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
