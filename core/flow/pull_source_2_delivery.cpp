// The pull client's other ways of receiving: multicast beside the unicast
// link, peer-to-peer delivery from another client (with its keepalives,
// retransmission requests and check), and the stream change of a file
// transfer with its reply.
#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/common/time_utils.h"
#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/protocol_errors.h"
#include "core/network/push_messages.h"
#include "core/network/reply_header.h"
#include "core/recovery/qos_filter.h"
#include "core/flow/pull_source_2.h"

namespace {

// Each message is written after this many bytes at the start of a buffer, so the payload size is
// kHeader plus what bufferize wrote. A recovery request sent to a peer has these bytes overwritten
// in send_recovery_request.
constexpr int kHeader = 12;
// Byte 1 of a recovery request sent to a peer gets this value when m_new_headers is set, and
// kRequestTypeOld otherwise.
constexpr uint8_t kRequestTypeNew = 113;
constexpr uint8_t kRequestTypeOld = 88;

}  // namespace

// ---- multicast

bool pull_source_2::start_multicast_recv(std::string const& address, uint16_t port, std::string const& source,
                                         std::string const& local_address) {
  // The mutex is recursive, so check_multicast_status can call back in here while it already holds
  // it.
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "pull_source_2::start_multicast_recv - addr=" << address << " port=" << port << " ssm=" << source
                 << " nic=" << local_address;
  std::shared_ptr<UDPSendRecv> link = get_link();
  // Multicast receive shares the link's receive buffers and m_ssrc, so it can only start once a
  // server link and a network exist.
  if (!link || !m_network) return false;  // not connected to a server: nothing to receive for
  return m_multicast.start(m_io, link, m_network->get_recv_buffers(), m_ssrc, address, port,
                           source, local_address);
}

void pull_source_2::arm_multicast_check(int ms) {
  // The timer's callback runs check_multicast_status. It is handed self() and the work mutex.
  m_multicast.arm_check(ms, self(), m_work_mutex, [this](boost::system::error_code const& ec) { check_multicast_status(ec); });
}

void pull_source_2::check_multicast_status(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "pull_source_2::check_multicast_status - id=" << m_stream_id;
  // Multicast is kept when the wait was cancelled, when payload has been seen, or when the
  // receiver is no longer running. Only a receiver that got nothing in the wait is torn down.
  if (error == boost::asio::error::operation_aborted || m_payload_seen || !m_multicast.receiving()) return;
  // Local receive stops first, and then the server is told to stop sending the group.
  stop_multicast_recv();
  PELK_LOG(3, 0) << "pull_source_2::check_multicast_status - no packets received; id=" << m_stream_id;
  stop_multicast();
}

bool pull_source_2::stop_multicast() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // send_stop is given a way to get a buffer and a way to send it, so it builds and sends the stop
  // message over the server link.
  return m_multicast.send_stop([this] { return get_buffer(); },
                               [this](buffer_ptr const& b) { return send_protocol_message(b, true, true, false); });
}

bool pull_source_2::stop_multicast_recv() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_multicast.stop();
  return true;
}

bool pull_source_2::using_multicast_source() const { return m_multicast.receiving(); }
bool pull_source_2::pelk_multicast_source() const { return m_multicast.in_use(); }

// ---- peer-to-peer delivery

buffer_ptr pull_source_2::handle_p2p_target(unsigned char const* msg, size_t size) {
  p2p_message message(msg, size);
  take_server_latency(message.max_latency, "on_Tarn_message - V2_P2P_TARGET");
  m_fec_type = message.fec_type;
  // A FEC type of 'U' turns off new headers. That in turn picks kRequestTypeOld for recovery
  // requests sent to the peer.
  if (m_fec_type == 'U') m_new_headers = false;
  const bool same_host = (message.flags & kP2pSamePort) != 0;
  // The remote port is kept only when the same-port flag is set. A nonzero value turns on the
  // broadcast probe in send_p2p_keepalive.
  m_p2p_remote_port = same_host ? message.remote_port : 0;
  PELK_LOG(2, 0) << "pull_source_2::on_Tarn_message - V2_P2P_TARGET - id=" << m_stream_id << " same=" << same_host
                 << " remote port=" << m_p2p_remote_port;
  std::optional<data_source_info> info;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The info is copied under m_mutex, so the rest of the handler reads it without holding that
    // lock.
    info = m_info;
  }
  if (status() == data_status_connected && info) {
    // start_chain_if_none does nothing while a chain exists, so the chain is dropped first. It is
    // then rebuilt with the announced packet rate, but only when a peer host was named.
    m_qos.reset();
    if (!message.host.empty()) start_chain_if_none(checked_packet_rate(info->stream.max_packet_rate, "on_Tarn_message - V2_P2P_TARGET"));
  }
  // This runs even for an empty host. With an empty host and a zero port it only tears down the
  // current peer link.
  configure_p2p_target(message.host, message.port, message.value);
  return make_reply(V2_P2P_TARGET, PROTOCOL_OK, "pull_source_2::on_Tarn_message - V2_P2P_TARGET - NO BUFFERS!!");
}

void pull_source_2::configure_p2p_target(std::string const& address, uint16_t port, unsigned ssrc) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "pull_source_2::configure_p2p_target - host=" << address << " port=" << port
                 << " remote=" << m_p2p_remote_port;
  // The swap is atomic because send_recovery_request and send_p2p_keepalive load m_p2p_link
  // without the work mutex. They see either the old link or none.
  std::shared_ptr<P2PSendRecv> old = std::atomic_exchange(&m_p2p_link, std::shared_ptr<P2PSendRecv>());
  if (old) old->stop();
  // Raising the generation makes any pending check callback return without acting.
  ++m_p2p_generation;
  m_p2p_timer.cancel();
  // An empty address with port 0 means tear down only. stop and check_p2p_status use it this way.
  if (address.empty() && port == 0) return;
  // A numeric address only: the target comes from the server, and a name
  // would make the client resolve whatever it was told.
  boost::system::error_code error;
  const boost::asio::ip::address peer = boost::asio::ip::make_address(address, error);
  if (error || !m_network) {
    PELK_LOG(3, 0) << "pull_source_2::configure_p2p_target - not a numeric address: " << address;
    return;
  }
  m_p2p_endpoint = boost::asio::ip::udp::endpoint(peer, port);
  auto link = std::make_shared<P2PSendRecv>(m_io, m_network, m_p2p_endpoint, m_serialised);
  link->set_ssrc(ssrc);
  link->start(std::static_pointer_cast<sendrecv_handler>(self()), true);
  // The link is published only after it has started. The check is then armed, and it fails the
  // peer path if no payload arrives in time.
  std::atomic_store(&m_p2p_link, link);
  arm_p2p_check(kP2pCheckMs);
}

void pull_source_2::arm_p2p_check(int ms) {
  std::shared_ptr<pull_source_2> me = self2();
  // Without an owning pointer no timer is armed, so the peer check never runs.
  if (!me) return;
  // The callback holds me, which keeps the object alive until the wait ends. Any later arm or
  // configure raises the counter, and that makes this callback stale.
  const uint64_t generation = ++m_p2p_generation;
  m_p2p_timer.expires_after(std::chrono::milliseconds(ms));
  m_p2p_timer.async_wait([me, generation](boost::system::error_code const& ec) {
    std::lock_guard<std::recursive_mutex> work(me->m_work_mutex);
    if (generation != me->m_p2p_generation) return;  // cancelled or replaced
    me->check_p2p_status(ec);
  });
}

void pull_source_2::check_p2p_status(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (error == boost::asio::error::operation_aborted) return;
  bool has_info = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    has_info = m_info.has_value();
  }
  // Until stream information arrives, the check is re-armed rather than judged, so a slow pull
  // reply does not fail the peer path.
  if (!has_info) {
    PELK_LOG(2, 0) << "pull_source_2::check_p2p_status - no info, check again later; id=" << m_stream_id
                   << " received=" << m_payload_seen;
    arm_p2p_check(kP2pCheckMs);
    return;
  }
  PELK_LOG(2, 0) << "pull_source_2::check_p2p_status - id=" << m_stream_id << " received=" << m_payload_seen;
  if (m_payload_seen) return;
  // No payload was seen in time: the peer link is dropped and the latency goes back to the
  // configured value.
  configure_p2p_target("", 0, 0);
  m_qos_copy.max_latency = m_configured_latency;
  // The server is told with V2_P2P_FAILED. Nothing is sent when there is no server link or buffer,
  // or when the message does not fit.
  if (!get_link()) return;
  buffer_ptr b = get_buffer();
  if (!b) return;
  message_header failed(V2_P2P_FAILED);
  const int n = failed.bufferize(b.data() + kHeader, b.size() - kHeader);
  if (n <= 0) return;
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  send_protocol_message(b, true, true, false);
}

bool pull_source_2::send_recovery_request(buffer_ptr const& request) {
  std::shared_ptr<P2PSendRecv> p2p = std::atomic_load(&m_p2p_link);
  // With no peer link, recovery requests take the base class path.
  if (!p2p) return network_source::send_recovery_request(request);
  if (!request || request.payload_size() < static_cast<uint32_t>(kHeader)) return false;
  unsigned char* p = request.data();
  // The header is zeroed and then filled in: the type goes in byte 1 and m_ssrc goes little-endian
  // from byte 8. For example, ssrc 0x11223344 gives p[8]=0x44 and p[9]=0x33. When is_new is false
  // for the type, bytes 10 and 11 also get 0x22 and 0x11.
  std::memset(p, 0, kHeader);
  p[1] = m_new_headers ? kRequestTypeNew : kRequestTypeOld;
  p[8] = static_cast<unsigned char>(m_ssrc);
  p[9] = static_cast<unsigned char>(m_ssrc >> 8);
  if (!PAYLOAD_TYPES::is_new(p[1])) {
    p[10] = static_cast<unsigned char>(m_ssrc >> 16);
    p[11] = static_cast<unsigned char>(m_ssrc >> 24);
  }
  return p2p->send_message(request, buffer_ptr(), true);
}

bool pull_source_2::send_p2p_keepalive() {
  std::shared_ptr<P2PSendRecv> p2p = std::atomic_load(&m_p2p_link);
  if (!p2p) return false;
  // Each call builds a fresh keepalive. It returns an empty buffer when none is free or the
  // message does not fit.
  auto make = [this]() {
    buffer_ptr b = get_buffer();
    if (!b) {
      PELK_LOG(4, 0) << "pull_source_2::send_keepalive - no p2p keepalive buffers";
      return b;
    }
    keepalive_message message(V2_P2P_KEEP_ALIVE);
    prepare_keepalive_msg(message);
    const int n = message.bufferize(b.data() + kHeader, b.size() - kHeader);
    if (n <= 0) return buffer_ptr();
    b.set_payload_size(static_cast<unsigned>(kHeader + n));
    return b;
  };
  if (!m_payload_seen && m_p2p_remote_port != 0) {
    // A peer on this host's network that has not been heard yet may sit
    // behind another address: ask every host on the segment once.
    if (buffer_ptr probe = make()) {
      // The peer endpoint is switched to broadcast for this one send and then restored. The probe
      // repeats on each keepalive until payload is seen.
      p2p->setEndpoint(boost::asio::ip::address_v4::broadcast(), m_p2p_remote_port);
      p2p->send_Tarn_message(probe, true, true, false);
      p2p->setEndpoint(m_p2p_endpoint.address(), m_p2p_endpoint.port());
    }
  }
  if (buffer_ptr b = make()) p2p->send_Tarn_message(b, true, true, false);
  // True is returned whenever a peer link exists, even when no keepalive could be built.
  send_pull_source(true, false);
  return true;
}

bool pull_source_2::send_keepalive() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  send_p2p_keepalive();
  // The peer keepalive's result is ignored; only the server keepalive's result is returned.
  return network_source::send_keepalive();
}

void pull_source_2::handle_p2p_keepalive_reply(unsigned char const* msg, size_t size) {
  PELK_LOG(1, 0) << "pull_source_2::on_Tarn_reply V2_P2P_KEEP_ALIVE id = " << m_stream_id;
  keepalive_reply reply(msg, size);
  std::lock_guard<std::mutex> lock(m_mutex);
  // These are stored under m_mutex because get_peer_send_stats reads them from other threads.
  m_peer_send_network = reply.network;
  m_peer_send_arq = reply.arq;
}

void pull_source_2::get_peer_send_stats(network_send_stats* network, arq_send_stats* arq) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A null pointer skips that copy.
  if (network) *network = m_peer_send_network;
  if (arq) *arq = m_peer_send_arq;
}

// ---- stream change

bool pull_source_2::change_stream(std::string const& name, unsigned long long file_size, unsigned long long offset,
                                  long long range_end) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // A stream change is only possible on a progressive file transfer.
  if (!m_file_transfer_flag || !m_progressive) return false;
  if (m_qos) {
    // When a chain runs, the changed stream gets a new ssrc taken from the tick count, and the
    // chain is reset.
    m_ssrc = Utils::TimeUtils::getTickCount();
    reset_qos(false);
  }
  std::shared_ptr<UDPSendRecv> link = get_link();
  buffer_ptr b = link ? get_buffer() : buffer_ptr();
  if (!b) {
    PELK_LOG(4, 0) << "pull_source_2::change_stream - NO BUFFERS!!";
    return false;
  }
  // The stream fields change only once a buffer is in hand, so a missing link or buffer leaves
  // them as they were.
  m_stream_name = name;
  m_file_size = file_size;
  m_seek_offset = offset;
  m_range_end = range_end;
  pull_message message(V2_CHANGE_SOURCE_2);
  fill_pull_message(message);
  message.ssrc = m_ssrc;
  unsigned char* out = b.data() + kHeader;
  const size_t space = b.size() - kHeader;
  const int n = message.bufferize(out, space);
  // The progressive block is appended only if the pull message fit. p stays at 0 or below when
  // either part fails, and the request is then dropped.
  const int p = n > 0 ? progressive_block(2, kChangePayloadSize).bufferize(out + n, space - static_cast<size_t>(n)) : 0;
  if (p <= 0) {
    PELK_LOG(4, 0) << "pull_source_2::change_stream - request does not fit; id=" << m_stream_id;
    return false;
  }
  b.set_payload_size(static_cast<unsigned>(kHeader + n + p));
  // The link's current ssrc is recorded as the caller ssrc that reconnect passes to connect. The
  // request still goes out under that old ssrc, and only after sending do the link and the
  // multicast receiver switch to m_ssrc.
  m_own_ssrc = link->get_ssrc();
  m_caller_ssrc = m_own_ssrc;
  PELK_LOG(2, 0) << "pull_source_2::change_stream - channel=" << m_stream_name << " id=" << m_stream_id;
  send_protocol_message(b, true, true, false);
  link->set_ssrc(m_ssrc);
  m_multicast.set_ssrc(m_ssrc);
  return true;
}

void pull_source_2::handle_change_reply(unsigned char const* msg, size_t size) {
  reply_header header(msg, size);
  // A redirect reply is handed to redirect_to.
  if (header.result == PROTOCOL_REDIRECT_ERROR) {
    redirect_to(msg, size, "V2_CHANGE_SOURCE_2");
    return;
  }
  if (header.result != PROTOCOL_OK) {
    PELK_LOG(2, 0) << "pull_source_2::on_Tarn_reply V2_CHANGE_SOURCE_2 id = " << m_stream_id << " error - "
                   << to_string(static_cast<PROTOCOL_ERRORS>(header.result));
    // Any other refusal fails the source with the mapped error.
    fail_source(refusal_error(header.result, false), false);
    return;
  }
  PELK_LOG(2, 0) << "pull_source_2::on_Tarn_reply V2_CHANGE_SOURCE_2 id = " << m_stream_id << " all ok.";
  stream_info_run run;
  // An OK reply must carry readable stream information; otherwise the source fails with a protocol
  // error.
  if (!read_stream_info(msg, size, header.length, false, false, run, nullptr)) {
    PELK_LOG(3, 0) << "pull_source_2::on_Tarn_reply V2_CHANGE_SOURCE_2 id = " << m_stream_id
                   << " stream information unreadable";
    fail_source(data_error_protocol, false);
    return;
  }
  data_source_info info(run, get_remote_addr());
  // After a seek, the chain is told which sequence it should put next.
  if (m_qos && m_seek_sequence >= 0) m_qos->set_expected_put(static_cast<unsigned>(m_seek_sequence));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start_time = Utils::TimeUtils::queryPerformanceMS();
    m_info = info;
  }
  // The handler is called outside m_mutex with the copy that was just stored.
  if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), info);
}
