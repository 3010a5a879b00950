// The push acceptor: screening, the owner's answer, the reply, the key
// agreement, FEC negotiation and the new push source.
#include "core/flow/push_acceptor_2.h"

#include <algorithm>
#include <tuple>

#include "core/common/logging.h"
#include "core/common/openssl_dh_key_pair.h"
#include "core/common/payload_types.h"
#include "core/common/time_utils.h"
#include "core/network/UDPNetwork.h"
#include "core/network/UDPSendRecv.h"
#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/protocol_errors.h"
#include "core/network/pull_messages.h"
#include "core/recovery/qos_filter.h"
#include "core/flow/data_source_info.h"
#include "core/flow/push_source.h"
#include "core/flow/push_source_bonded.h"
#include "core/flow/push_source_bonded_link.h"

namespace {

constexpr uint32_t kBondedPush = 217;
constexpr uint32_t kBondedLink = 218;
constexpr uint8_t kIgnoreFlag = 0x02;
constexpr uint8_t kAggressiveFlag = 0x04;
constexpr uint8_t kStopOnDropFlag = 0x08;
constexpr uint8_t kMultiplexFlag = 0x02;     // flags2
constexpr uint8_t kP2pConnectedFlag = 0x04;  // flags2
constexpr int kMaxLatencyWithoutFecOptIn = 1500;
constexpr char kP2pTargetAddress[] = "127.0.0.1";
constexpr unsigned short kP2pTargetPort = 55555;

bool is_push_id(uint32_t type) { return type == 202 || type == 217 || type == 218 || type == 223 || type == 224; }

std::string version_text(version_info const& v) {
  return std::to_string(v.major_version) + "." + std::to_string(v.minor_version) + "." +
         std::to_string(v.minor_minor_version) + "." + std::to_string(v.build);
}

// The pushers up to 1.7.1.14599 know only the older FEC flavour.
bool older_fec_only(version_info const& v) {
  return std::make_tuple(v.major_version, v.minor_version, v.minor_minor_version, v.build) <=
         std::make_tuple(uint8_t{1}, uint8_t{7}, uint8_t{1}, uint32_t{14599});
}

// Writes a reply into the caller's buffer after the packet header's room;
// false when it does not fit.
bool write_reply(buffer_ptr& reply, push_reply const& r, bool extended, int& written) {
  if (!reply || reply.size() <= static_cast<uint32_t>(push_acceptor_2::kPacketHeader)) return false;
  written = r.bufferize(reply.data() + push_acceptor_2::kPacketHeader,
                        reply.size() - push_acceptor_2::kPacketHeader, extended);
  if (written <= 0) return false;
  reply.set_payload_size(static_cast<unsigned>(push_acceptor_2::kPacketHeader + written));
  return true;
}

// The default reply of a refused or redirected push.
bool write_refusal(buffer_ptr& reply, node_guid const& node, uint32_t result) {
  push_reply r;
  r.header.result = result;
  r.node = node;
  int written = 0;
  return write_reply(reply, r, false, written);
}

// The stream description that follows the push message: the description
// block, the live block and, when announced, the RTMP output block, each
// whole within the bytes at hand; false when one is missing or cut.
bool read_description(push_message const& msg, unsigned char const* bytes, size_t size, data_source_info& info,
                      std::optional<rtmp_out_info>& rtmp) {
  size_t offset = 0;
  if (!blocks_after(msg.header.length, size, offset)) return false;
  auto whole = [&](int block_size) {
    if (block_size <= 0 || static_cast<size_t>(block_size) > size - offset) return false;
    offset += static_cast<size_t>(block_size);
    return true;
  };
  if (!whole(info.stream.debuffer(bytes + offset, size - offset))) return false;
  if (!whole(info.live.debuffer(bytes + offset, size - offset))) return false;
  if (msg.has_rtmp_out()) {
    rtmp_out_info block;
    if (!whole(block.debuffer(bytes + offset, size - offset))) return false;
    rtmp = block;
  }
  return true;
}

}  // namespace

push_acceptor_2::push_acceptor_2(push_acceptor_handler* handler, io_service_provider* provider, bool no_qos_timer)
    : m_accept_handler(handler), m_io_provider(provider), m_no_qos_timer(no_qos_timer) {}

void push_acceptor_2::fec_cap(fec_info const& limits) { m_fec_limits = limits; }

void push_acceptor_2::on_network_source_fatal_error(std::shared_ptr<network_source> source) {
  if (source) source->stop();
}

fec_info push_acceptor_2::negotiate_fec(push_message const& request, int max_latency) const {
  fec_info fec = request.fec;
  fec.enabled = request.fec.enabled && (max_latency <= kMaxLatencyWithoutFecOptIn || request.fec.enabled_copy);
  fec.fec_block_ms = std::min(request.fec.fec_block_ms, max_latency / 2);
  if (m_fec_limits) {
    if (!m_fec_limits->enabled) fec.enabled = false;
    if (!m_fec_limits->fec_content_aware) fec.fec_content_aware = false;
    if (m_fec_limits->fec_type == 'U') fec.fec_type = 'U';
    fec.fec_overhead = std::min(fec.fec_overhead, m_fec_limits->fec_overhead);
    fec.fec_block_ms = std::min(fec.fec_block_ms, m_fec_limits->fec_block_ms);
  }
  if (older_fec_only(request.version)) fec.fec_type = 'U';
  return fec;
}

bool push_acceptor_2::on_udp_message(buffer_ptr const& message, buffer_ptr& reply,
                                     std::shared_ptr<UDPNetwork> network, boost::asio::ip::udp::endpoint remote,
                                     unsigned socket_index, bool&, std::vector<unsigned char> const& protocol_key) {
  // 1. Screening.
  if (!message || message.payload_size() < static_cast<unsigned>(kPacketHeader + message_header::kSize)) {
    return false;
  }
  unsigned char const* packet = message.data();
  unsigned char const* bytes = packet + kPacketHeader;
  const size_t size = message.payload_size() - kPacketHeader;
  message_header header(bytes, size);
  if (!is_push_id(header.type)) return false;
  push_message msg(bytes, size);
  if (msg.flags & kIgnoreFlag) return false;

  // 2. Stream description.
  data_source_info info;
  std::optional<rtmp_out_info> rtmp;
  const bool described = read_description(msg, bytes, size, info, rtmp);
  if (header.type != V2_PUSH) info.stream_ex.value = 2;
  info.stream.key.clear();
  info.stream.stream_key.clear();
  info.peer_word_high = msg.application_type >> 8;
  info.peer_word_low = msg.application_type & 0xFF;
  info.peer_build = msg.header.build;
  info.remote_addr = remote.address().to_string();

  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message - checking new source - " << msg.stream_name;

  // 3. Ask the owner; a push whose description cannot be read goes no further.
  push_acceptor_handler::push_accept_config config;
  data_error answer = data_error_unknown;
  if (described && m_accept_handler) {
    answer = m_accept_handler->on_push_can_accept(remote, msg, static_cast<unsigned>(info.stream.bitrate), rtmp,
                                                  msg.brand, config);
  } else if (!described) {
    PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message - malformed push; stream description unreadable - "
                   << msg.stream_name;
  }
  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message - accepting new source - " << msg.stream_name
                 << " accept_error=" << to_string(answer);

  // 4. Bonded restriction.
  const bool bonded_kind = header.type == kBondedPush || header.type == kBondedLink;
  if (bonded_kind) {
    if (config.p2p_only) {
      answer = data_error_not_supported;
    } else {
      config.offer_p2p = false;
    }
  }

  // 5. Redirect.
  if (answer == data_error_redirected) {
    push_reply r;
    r.header.result = PROTOCOL_REDIRECT_ERROR;
    r.node = config.node_id;
    int written = 0;
    if (!write_reply(reply, r, false, written)) return false;
    const size_t used = static_cast<size_t>(kPacketHeader + written);
    const int block = redirect_info(config.redirect).bufferize(reply.data() + used, reply.size() - used);
    if (block <= 0) {
      PELK_LOG(3, 0) << "push_acceptor_2::on_udp_message - redirect target does not fit; stream="
                     << msg.stream_name;
      return write_refusal(reply, config.node_id, PROTOCOL_ERROR);
    }
    reply.set_payload_size(static_cast<unsigned>(used + static_cast<size_t>(block)));
    return true;
  }

  // 6. Rejection.
  const version_info& v = msg.version;
  auto rejected = [&](uint32_t result, const char* line) {
    PELK_LOG(2, 0) << line << msg.stream_name << " from=" << remote.address().to_string() << " brand=" << msg.brand
                   << " ver=" << version_text(v) << " type=" << msg.application_type;
    return write_refusal(reply, config.node_id, result);
  };
  switch (answer) {
    case data_error_none:
      break;
    case data_error_full:
      return rejected(PROTOCOL_SERVER_FULL_ERROR,
                      "push_acceptor_2::on_udp_message - source rejected; server full. stream=");
    case data_error_rejected:
      return rejected(PROTOCOL_ALREADY_CONNECTED,
                      "push_acceptor_2::on_udp_message - source rejected; already connected. stream=");
    case data_error_authentication:
      return rejected(PROTOCOL_AUTHENTICATION_ERROR,
                      "push_acceptor_2::on_udp_message - source rejected; auth error. stream=");
    case data_error_limit:
      return rejected(PROTOCOL_SERVER_FULL_ERROR, "push_acceptor_2::on_udp_message - source rejected; limit. stream=");
    default:
      return rejected(PROTOCOL_ERROR, "push_acceptor_2::on_udp_message - source rejected; unknown. stream=");
  }

  // 7. Acceptance: receive settings.
  QoSSettings settings;
  settings.retransmission_interval = msg.qos.retransmission_base;
  settings.max_latency = config.max_latency;
  settings.recovery_delay = 0;
  settings.optional_1 = msg.qos.first_limit;
  settings.optional_2 = msg.qos.second_limit;
  settings.latency_mode = static_cast<int>(msg.latency_mode);

  // Synchronisation source.
  const bool multiplexed = (msg.flags2 & kMultiplexFlag) != 0;
  const bool p2p_connected = (msg.flags2 & kP2pConnectedFlag) != 0;
  unsigned ssrc = Utils::TimeUtils::getTickCount();
  if (multiplexed || bonded_kind) ssrc &= 0xFFFF;
  if (p2p_connected) {
    ssrc = static_cast<unsigned>(packet[8]) | static_cast<unsigned>(packet[9]) << 8;
    if (!PAYLOAD_TYPES::is_new(PAYLOAD_TYPES::payload_type(packet))) {
      ssrc |= static_cast<unsigned>(packet[10]) << 16 | static_cast<unsigned>(packet[11]) << 24;
    }
  }

  // The reply.
  push_reply r;
  r.ssrc = ssrc;
  r.node = config.node_id;
  r.p2p = config.offer_p2p ? 1 : 0;
  r.qos = msg.qos;
  r.qos.retransmission_base = 10;
  r.qos.max_latency = config.max_latency;

  // Key agreement, unless DTLS protects the session. A feeder that offered a
  // key gets an agreed one or is refused: never accepted in the clear.
  std::vector<unsigned char> secret;
  const bool dtls_on = network && network->get_DTLS_handler(remote) != nullptr;
  if (!dtls_on && !msg.public_key.empty()) {
    openssl_dh_key_pair keys(DH_Keys_interface::DH_256);
    if (!keys.calculate_shared_key(msg.public_key.data(), static_cast<int>(msg.public_key.size()))) {
      return rejected(PROTOCOL_ERROR, "push_acceptor_2::on_udp_message - source rejected; key agreement failed. stream=");
    }
    secret = keys.get_shared_key();
    r.public_key = keys.get_public_key();
  }
  r.flag = config.reflectors.empty() ? 0 : 1;
  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message AUTO ENC; source - " << msg.stream_name
                 << " msg=" << msg.public_key.size() << " reply=" << r.public_key.size()
                 << " secret=" << secret.size();
  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message FEC request; source - " << msg.stream_name
                 << " qos.fec=" << static_cast<int>(msg.qos.fec_requested) << " enable=" << msg.fec.enabled
                 << " overhead=" << msg.fec.fec_overhead << " block=" << msg.fec.fec_block_ms;

  // FEC negotiation.
  if (msg.qos.fec_requested != 0) {
    r.fec = negotiate_fec(msg, config.max_latency);
    PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message FEC reply: enable=" << r.fec.enabled
                   << " overhead=" << r.fec.fec_overhead << " block=" << r.fec.fec_block_ms
                   << " content=" << r.fec.fec_content_aware << " type=" << r.fec.fec_type
                   << " request: overhead=" << msg.fec.fec_overhead << " block=" << msg.fec.fec_block_ms
                   << " content=" << msg.fec.fec_content_aware << " type=" << msg.fec.fec_type;
  }

  int written = 0;
  if (!write_reply(reply, r, msg.header.build >= push_reply::kExtendedFromBuild, written)) return false;
  if (config.offer_p2p) {
    p2p_target target;
    target.address = kP2pTargetAddress;
    target.port = kP2pTargetPort;
    target.ssrc = ssrc;
    const size_t used = reply.payload_size();
    const int block = target.bufferize(reply.data() + used, reply.size() - used, false);
    if (block <= 0) return write_refusal(reply, config.node_id, PROTOCOL_ERROR);
    reply.set_payload_size(static_cast<unsigned>(used + static_cast<size_t>(block)));
  }

  PELK_LOG(3, 0) << "push_acceptor_2::on_udp_message - accepting new source - " << msg.stream_name << " from - "
                 << remote.address().to_string() << " p2p_connected=" << p2p_connected
                 << " version=" << to_string(msg.version);

  // The source.
  unsigned short local_port = 0;
  std::string local_interface;
  std::string local_device;
  std::shared_ptr<chunked_buffer_pool> pool;
  if (network) {
    local_port = network->get_local_port(static_cast<int>(socket_index));
    local_interface = network->get_local_interface(static_cast<int>(socket_index));
    local_device = network->get_local_device(static_cast<int>(socket_index));
    pool = network->get_recv_buffers();
  }
  if (!m_io_provider) return write_refusal(reply, config.node_id, PROTOCOL_NOT_SUPPORTED_ERROR);
  boost::asio::io_context& io = m_io_provider->get_io_service_for_new_source();
  std::shared_ptr<push_source> source;
  if (header.type == kBondedPush) {
    source = std::make_shared<push_source_bonded>(this, io, info, msg.stream_name, secret, config.max_outputs,
                                                  msg.session.to_string(), rtmp, local_port, local_interface,
                                                  local_device, m_no_qos_timer);
  } else if (header.type == kBondedLink) {
    source = std::make_shared<push_source_bonded_link>(this, io, info, msg.stream_name, local_port, local_interface,
                                                       local_device, m_no_qos_timer);
  } else {
    source = std::make_shared<push_source>(this, io, info, msg.stream_name, secret, config.max_outputs,
                                           msg.session.to_string(), rtmp, local_port, local_interface, local_device,
                                           m_no_qos_timer);
  }
  source->set_v2_protocol(true);
  source->remote_brand(msg.brand);
  source->set_p2p_connected(p2p_connected);
  source->set_stream_key(secret);
  source->set_stop_on_drop_enabled((msg.flags & kStopOnDropFlag) != 0);

  auto link = std::make_shared<UDPSendRecv>(io, network, remote, false, socket_index, true);
  link->set_protocol_key(protocol_key);
  link->addReply(message, reply);
  if (dtls_on) {
    link->dtls_report_status(true, network->query_dtls_certificate_description(remote));
  } else {
    link->dtls_report_status(false, certificate_details::no_details());
  }
  source->configure_p2p(config.offer_p2p || p2p_connected, p2p_connected || config.p2p_only);

  fec_info fec;
  if (msg.qos.fec_requested != 0) fec = r.fec;
  std::optional<unsigned> multiplex_count;
  if (multiplexed) multiplex_count = msg.multiplex_count;
  source->start(msg.node, msg.session, link, ssrc, settings,
                get_max_packet_rate(static_cast<int>(info.stream.max_packet_rate)), fec, msg.p2p_port,
                (msg.flags & kAggressiveFlag) != 0, config.reflectors, pool, multiplex_count);

  if (!m_accept_handler->on_push_accepted(source)) {
    source->stop();
    write_refusal(reply, config.node_id, PROTOCOL_NOT_SUPPORTED_ERROR);
  }
  return true;
}
