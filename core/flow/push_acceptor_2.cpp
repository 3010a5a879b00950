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

constexpr uint8_t kIgnoreFlag = 0x02;
constexpr uint8_t kAggressiveFlag = 0x04;
constexpr uint8_t kStopOnDropFlag = 0x08;
constexpr uint8_t kMultiplexFlag = 0x02;     // flags2
constexpr uint8_t kP2pConnectedFlag = 0x04;  // flags2
constexpr int kMaxLatencyWithoutFecOptIn = 1500;
constexpr char kP2pTargetAddress[] = "127.0.0.1";
constexpr unsigned short kP2pTargetPort = 55555;

bool is_push_id(uint32_t type) {
  return type == V2_PUSH || type == V2_BONDED_PUSH || type == V2_BONDED_LINK || type == 223 || type == 224;
}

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

// One push request on its way through the steps that answer it: the
// datagram and where it came from, what it asks, the owner's answer and,
// once accepted, the settings, ssrc, secret and reply made for it.
struct push_acceptor_2::push_request {
  push_request(buffer_ptr const& message, std::shared_ptr<UDPNetwork> const& network,
               boost::asio::ip::udp::endpoint const& remote, unsigned socket_index,
               std::vector<unsigned char> const& protocol_key)
      : message(message), network(network), remote(remote), socket_index(socket_index), protocol_key(protocol_key) {}

  buffer_ptr const& message;
  std::shared_ptr<UDPNetwork> const& network;
  boost::asio::ip::udp::endpoint const& remote;
  const unsigned socket_index;
  std::vector<unsigned char> const& protocol_key;
  unsigned char const* bytes = nullptr;  // the control message, after the packet header
  size_t size = 0;

  message_header header{0};
  push_message msg;
  bool bonded_kind = false;
  data_source_info info;
  std::optional<rtmp_out_info> rtmp;

  push_acceptor_handler::push_accept_config config;
  data_error answer = data_error_unknown;

  QoSSettings settings;
  bool multiplexed = false;
  bool p2p_connected = false;
  unsigned ssrc = 0;
  bool dtls_on = false;
  std::vector<unsigned char> secret;
  push_reply accepted;  // the reply of an accepted push

  // The receiving socket, where the new source lives.
  unsigned short local_port = 0;
  std::string local_interface;
  std::string local_device;
  std::shared_ptr<chunked_buffer_pool> pool;
};

bool push_acceptor_2::on_udp_message(buffer_ptr const& message, buffer_ptr& reply,
                                     std::shared_ptr<UDPNetwork> network, boost::asio::ip::udp::endpoint remote,
                                     unsigned socket_index, bool&, std::vector<unsigned char> const& protocol_key) {
  push_request request(message, network, remote, socket_index, protocol_key);
  if (!screen_request(request)) return false;
  const bool described = describe_stream(request);
  ask_owner(request, described);
  apply_bonded_rules(request);
  if (request.answer == data_error_redirected) return refuse_with_redirect(request, reply);
  if (request.answer != data_error_none) return refuse(request, reply);
  return accept_push(request, reply);
}

// Only a push message gets an answer here: false for anything shorter than a
// control message header, of another type, or flagged to be ignored.
bool push_acceptor_2::screen_request(push_request& request) {
  buffer_ptr const& message = request.message;
  if (!message || message.payload_size() < static_cast<unsigned>(kPacketHeader + message_header::kSize)) {
    return false;
  }
  request.bytes = message.data() + kPacketHeader;
  request.size = message.payload_size() - kPacketHeader;
  request.header = message_header(request.bytes, request.size);
  if (!is_push_id(request.header.type)) return false;
  request.msg = push_message(request.bytes, request.size);
  if (request.msg.flags & kIgnoreFlag) return false;
  request.bonded_kind = request.header.type == V2_BONDED_PUSH || request.header.type == V2_BONDED_LINK;
  return true;
}

// The stream description that follows the push message, completed with what
// the push message says about its pusher; false when it cannot be read.
bool push_acceptor_2::describe_stream(push_request& request) {
  push_message const& msg = request.msg;
  data_source_info& info = request.info;
  const bool described = read_description(msg, request.bytes, request.size, info, request.rtmp);
  if (request.header.type != V2_PUSH) info.stream_ex.value = 2;
  info.stream.key.clear();
  info.stream.stream_key.clear();
  info.peer_word_high = msg.application_type >> 8;
  info.peer_word_low = msg.application_type & 0xFF;
  info.peer_build = msg.header.build;
  info.remote_addr = request.remote.address().to_string();
  return described;
}

// Asks the owner whether the push may come in; a push whose description
// cannot be read goes no further and keeps the unknown answer.
void push_acceptor_2::ask_owner(push_request& request, bool described) {
  push_message const& msg = request.msg;
  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message - checking new source - " << msg.stream_name;
  if (described && m_accept_handler) {
    request.answer = m_accept_handler->on_push_can_accept(request.remote, msg,
                                                          static_cast<unsigned>(request.info.stream.bitrate),
                                                          request.rtmp, msg.brand, request.config);
  } else if (!described) {
    PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message - malformed push; stream description unreadable - "
                   << msg.stream_name;
  }
  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message - accepting new source - " << msg.stream_name
                 << " accept_error=" << to_string(request.answer);
}

// The bonded-push rules: a P2P-only owner refuses bonded pushes, and a
// bonded push is never offered P2P.
void push_acceptor_2::apply_bonded_rules(push_request& request) {
  if (!request.bonded_kind) return;
  if (request.config.p2p_only) {
    request.answer = data_error_not_supported;
  } else {
    request.config.offer_p2p = false;
  }
}

// The redirect reply: the refusal with the redirect result followed by the
// target; a plain refusal when the target does not fit.
bool push_acceptor_2::refuse_with_redirect(push_request const& request, buffer_ptr& reply) {
  push_reply r;
  r.header.result = PROTOCOL_REDIRECT_ERROR;
  r.node = request.config.node_id;
  int written = 0;
  if (!write_reply(reply, r, false, written)) return false;
  const size_t used = static_cast<size_t>(kPacketHeader + written);
  const int block = redirect_info(request.config.redirect).bufferize(reply.data() + used, reply.size() - used);
  if (block <= 0) {
    PELK_LOG(3, 0) << "push_acceptor_2::on_udp_message - redirect target does not fit; stream="
                   << request.msg.stream_name;
    return write_refusal(reply, request.config.node_id, PROTOCOL_ERROR);
  }
  reply.set_payload_size(static_cast<unsigned>(used + static_cast<size_t>(block)));
  return true;
}

// The refusal of a push the owner did not accept, its result after the answer.
bool push_acceptor_2::refuse(push_request const& request, buffer_ptr& reply) {
  switch (request.answer) {
    case data_error_full:
      return reject(request, reply, PROTOCOL_SERVER_FULL_ERROR,
                    "push_acceptor_2::on_udp_message - source rejected; server full. stream=");
    case data_error_rejected:
      return reject(request, reply, PROTOCOL_ALREADY_CONNECTED,
                    "push_acceptor_2::on_udp_message - source rejected; already connected. stream=");
    case data_error_authentication:
      return reject(request, reply, PROTOCOL_AUTHENTICATION_ERROR,
                    "push_acceptor_2::on_udp_message - source rejected; auth error. stream=");
    case data_error_limit:
      return reject(request, reply, PROTOCOL_SERVER_FULL_ERROR,
                    "push_acceptor_2::on_udp_message - source rejected; limit. stream=");
    default:
      return reject(request, reply, PROTOCOL_ERROR,
                    "push_acceptor_2::on_udp_message - source rejected; unknown. stream=");
  }
}

// Logs line with who pushed what, and writes the refusal with result.
bool push_acceptor_2::reject(push_request const& request, buffer_ptr& reply, uint32_t result, const char* line) {
  push_message const& msg = request.msg;
  PELK_LOG(2, 0) << line << msg.stream_name << " from=" << request.remote.address().to_string()
                 << " brand=" << msg.brand << " ver=" << version_text(msg.version) << " type=" << msg.application_type;
  return write_refusal(reply, request.config.node_id, result);
}

// The acceptance: the reply with the agreed key and FEC, then the source.
bool push_acceptor_2::accept_push(push_request& request, buffer_ptr& reply) {
  set_receive_settings(request);
  choose_ssrc(request);
  prepare_accept_reply(request);
  if (!agree_key(request)) {
    return reject(request, reply, PROTOCOL_ERROR,
                  "push_acceptor_2::on_udp_message - source rejected; key agreement failed. stream=");
  }
  negotiate_reply_fec(request);

  push_message const& msg = request.msg;
  int written = 0;
  if (!write_reply(reply, request.accepted, msg.header.build >= push_reply::kExtendedFromBuild, written)) return false;
  if (request.config.offer_p2p && !append_p2p_target(request, reply)) {
    return write_refusal(reply, request.config.node_id, PROTOCOL_ERROR);
  }

  PELK_LOG(3, 0) << "push_acceptor_2::on_udp_message - accepting new source - " << msg.stream_name << " from - "
                 << request.remote.address().to_string() << " p2p_connected=" << request.p2p_connected
                 << " version=" << to_string(msg.version);
  return start_source(request, reply);
}

// The receive settings of the new source, from the pusher's settings block
// and the latency the owner granted.
void push_acceptor_2::set_receive_settings(push_request& request) {
  push_message const& msg = request.msg;
  QoSSettings& settings = request.settings;
  settings.retransmission_interval = msg.qos.retransmission_base;
  settings.max_latency = request.config.max_latency;
  settings.recovery_delay = 0;
  settings.optional_1 = msg.qos.first_limit;
  settings.optional_2 = msg.qos.second_limit;
  settings.latency_mode = static_cast<int>(msg.latency_mode);
}

// The synchronisation source: the tick count, 16 bits for a multiplexed or
// bonded push; a P2P-connected pusher's own ssrc from its packet header.
void push_acceptor_2::choose_ssrc(push_request& request) {
  request.multiplexed = (request.msg.flags2 & kMultiplexFlag) != 0;
  request.p2p_connected = (request.msg.flags2 & kP2pConnectedFlag) != 0;
  unsigned ssrc = Utils::TimeUtils::getTickCount();
  if (request.multiplexed || request.bonded_kind) ssrc &= 0xFFFF;
  if (request.p2p_connected) {
    unsigned char const* packet = request.message.data();
    ssrc = static_cast<unsigned>(packet[8]) | static_cast<unsigned>(packet[9]) << 8;
    if (!PAYLOAD_TYPES::is_new(PAYLOAD_TYPES::payload_type(packet))) {
      ssrc |= static_cast<unsigned>(packet[10]) << 16 | static_cast<unsigned>(packet[11]) << 24;
    }
  }
  request.ssrc = ssrc;
}

// The accepting reply before key and FEC: ssrc, node, P2P offer, and the
// pusher's settings block with this side's retransmission base and latency.
void push_acceptor_2::prepare_accept_reply(push_request& request) {
  push_reply& r = request.accepted;
  r.ssrc = request.ssrc;
  r.node = request.config.node_id;
  r.p2p = request.config.offer_p2p ? 1 : 0;
  r.qos = request.msg.qos;
  r.qos.retransmission_base = 10;
  r.qos.max_latency = request.config.max_latency;
}

// Key agreement, unless DTLS protects the session. A feeder that offered a
// key gets an agreed one or is refused: never accepted in the clear. False
// when the agreement failed.
bool push_acceptor_2::agree_key(push_request& request) {
  push_message const& msg = request.msg;
  push_reply& r = request.accepted;
  request.dtls_on = request.network && request.network->get_DTLS_handler(request.remote) != nullptr;
  if (!request.dtls_on && !msg.public_key.empty()) {
    openssl_dh_key_pair keys(DH_Keys_interface::DH_256);
    if (!keys.calculate_shared_key(msg.public_key.data(), static_cast<int>(msg.public_key.size()))) return false;
    request.secret = keys.get_shared_key();
    r.public_key = keys.get_public_key();
  }
  r.flag = request.config.reflectors.empty() ? 0 : 1;
  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message AUTO ENC; source - " << msg.stream_name
                 << " msg=" << msg.public_key.size() << " reply=" << r.public_key.size()
                 << " secret=" << request.secret.size();
  return true;
}

// The FEC the reply grants, when the pusher asked for FEC at all.
void push_acceptor_2::negotiate_reply_fec(push_request& request) const {
  push_message const& msg = request.msg;
  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message FEC request; source - " << msg.stream_name
                 << " qos.fec=" << static_cast<int>(msg.qos.fec_requested) << " enable=" << msg.fec.enabled
                 << " overhead=" << msg.fec.fec_overhead << " block=" << msg.fec.fec_block_ms;
  if (msg.qos.fec_requested == 0) return;
  fec_info& fec = request.accepted.fec;
  fec = negotiate_fec(msg, request.config.max_latency);
  PELK_LOG(2, 0) << "push_acceptor_2::on_udp_message FEC reply: enable=" << fec.enabled
                 << " overhead=" << fec.fec_overhead << " block=" << fec.fec_block_ms
                 << " content=" << fec.fec_content_aware << " type=" << fec.fec_type
                 << " request: overhead=" << msg.fec.fec_overhead << " block=" << msg.fec.fec_block_ms
                 << " content=" << msg.fec.fec_content_aware << " type=" << msg.fec.fec_type;
}

// Appends the peer-to-peer target to the written reply; false when it does
// not fit.
bool push_acceptor_2::append_p2p_target(push_request const& request, buffer_ptr& reply) {
  p2p_target target;
  target.address = kP2pTargetAddress;
  target.port = kP2pTargetPort;
  target.ssrc = request.ssrc;
  const size_t used = reply.payload_size();
  const int block = target.bufferize(reply.data() + used, reply.size() - used, false);
  if (block <= 0) return false;
  reply.set_payload_size(static_cast<unsigned>(used + static_cast<size_t>(block)));
  return true;
}

// Makes the source, its link, starts it and hands it to the owner; a source
// the owner turns down is stopped and the reply becomes a refusal.
bool push_acceptor_2::start_source(push_request& request, buffer_ptr& reply) {
  find_local_socket(request);
  if (!m_io_provider) return write_refusal(reply, request.config.node_id, PROTOCOL_NOT_SUPPORTED_ERROR);
  boost::asio::io_context& io = m_io_provider->get_io_service_for_new_source();
  std::shared_ptr<push_source> source = create_source(request, io);
  configure_source(request, *source);
  std::shared_ptr<UDPSendRecv> link = create_link(request, io, reply);
  source->configure_p2p(request.config.offer_p2p || request.p2p_connected,
                        request.p2p_connected || request.config.p2p_only);

  push_message const& msg = request.msg;
  fec_info fec;
  if (msg.qos.fec_requested != 0) fec = request.accepted.fec;
  std::optional<unsigned> multiplex_count;
  if (request.multiplexed) multiplex_count = msg.multiplex_count;
  source->start(msg.node, msg.session, link, request.ssrc, request.settings,
                get_max_packet_rate(static_cast<int>(request.info.stream.max_packet_rate)), fec, msg.p2p_port,
                (msg.flags & kAggressiveFlag) != 0, request.config.reflectors, request.pool, multiplex_count);

  if (!m_accept_handler->on_push_accepted(source)) {
    source->stop();
    write_refusal(reply, request.config.node_id, PROTOCOL_NOT_SUPPORTED_ERROR);
  }
  return true;
}

// The receiving socket's port, interface and device, and the network's
// receive buffers, for the new source.
void push_acceptor_2::find_local_socket(push_request& request) {
  if (!request.network) return;
  const int index = static_cast<int>(request.socket_index);
  request.local_port = request.network->get_local_port(index);
  request.local_interface = request.network->get_local_interface(index);
  request.local_device = request.network->get_local_device(index);
  request.pool = request.network->get_recv_buffers();
}

// The kind of push source the message id asks for, with this acceptor as its
// status handler.
std::shared_ptr<push_source> push_acceptor_2::create_source(push_request const& request, boost::asio::io_context& io) {
  push_message const& msg = request.msg;
  auto const& config = request.config;
  if (request.header.type == V2_BONDED_PUSH) {
    return std::make_shared<push_source_bonded>(this, io, request.info, msg.stream_name, request.secret,
                                                config.max_outputs, msg.session.to_string(), request.rtmp,
                                                request.local_port, request.local_interface, request.local_device,
                                                m_no_qos_timer);
  }
  if (request.header.type == V2_BONDED_LINK) {
    return std::make_shared<push_source_bonded_link>(this, io, request.info, msg.stream_name, request.local_port,
                                                     request.local_interface, request.local_device, m_no_qos_timer);
  }
  return std::make_shared<push_source>(this, io, request.info, msg.stream_name, request.secret, config.max_outputs,
                                       msg.session.to_string(), request.rtmp, request.local_port,
                                       request.local_interface, request.local_device, m_no_qos_timer);
}

// The new source's protocol, pusher brand, P2P state, key and drop rule.
void push_acceptor_2::configure_source(push_request const& request, push_source& source) {
  source.set_v2_protocol(true);
  source.remote_brand(request.msg.brand);
  source.set_p2p_connected(request.p2p_connected);
  source.set_stream_key(request.secret);
  source.set_stop_on_drop_enabled((request.msg.flags & kStopOnDropFlag) != 0);
}

// The per-peer link, which answers a repeated push message with the same
// reply and knows whether DTLS protects it.
std::shared_ptr<UDPSendRecv> push_acceptor_2::create_link(push_request const& request, boost::asio::io_context& io,
                                                          buffer_ptr const& reply) {
  auto link = std::make_shared<UDPSendRecv>(io, request.network, request.remote, false, request.socket_index, true);
  link->set_protocol_key(request.protocol_key);
  link->addReply(request.message, reply);
  if (request.dtls_on) {
    link->dtls_report_status(true, request.network->query_dtls_certificate_description(request.remote));
  } else {
    link->dtls_report_status(false, certificate_details::no_details());
  }
  return link;
}
