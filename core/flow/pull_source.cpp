/*
 * The older pull client. connect resolves the server, binds a local port found by the shared port
 * search, opens the link and sends one fixed-layout pull request. The server's answer reaches
 * handle_reply through on_Tarn_reply. handle_reply either follows a redirect, fails the source, or
 * takes the timing, the ssrc and the stream description and starts reception. Server messages in
 * on_Tarn_message carry stream information, repulls and multicast start and stop. Redirects,
 * repulls and network failures with retry all return to connect through arm_retry and the retry
 * timer. Multicast reception is left to pull_multicast, whose check runs check_multicast_status
 * under the same work lock.
 */
#include "core/flow/pull_source.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/common/logging.h"
#include "core/common/resolver.h"
#include "core/common/time_utils.h"
#include "core/common/version.h"
#include "core/network/byte_writer.h"
#include "core/network/message_types.h"
#include "core/network/protocol_errors.h"
#include "core/recovery/qos_filter.h"
#include "core/flow/pull_source_2.h"
#include "core/flow/server_limits.h"

// Shared by every pull_source, so concurrent searches keep moving one position forward. It is a
// separate counter from the one pull_source_2 objects use.
std::atomic<int> pull_source::m_port_counter{0};

namespace {

// Bytes of packet header ahead of each message body. Requests are written, and messages read, from
// data() + 12, and every offset below counts from there.
constexpr int kHeader = 12;
constexpr uint32_t kMagic = 0xBF4A111E;
// Offsets into the body of a pull reply: the stream record, the packet rate (two bytes) and the
// stream name (at most kNameMax bytes).
constexpr size_t kSourceInfoAt = 21;
constexpr size_t kReplyRateAt = 761;
constexpr size_t kReplyNameAt = 197;
constexpr size_t kNameMax = 64;
// In a multicast announcement, the group text runs from byte 12 up to the port, so it is at most
// 64 bytes; the port is two little-endian bytes at 76.
constexpr size_t kMulticastGroupAt = 12;
constexpr size_t kMulticastPortAt = 76;
// Bounds the doubling in network_failure: 2, 4, 8, 8 … seconds between reconnects.
constexpr int kRetryMaxSeconds = 8;
// The description's flag that marks packets of 1316 payload bytes (else 1420).
constexpr uint8_t kOldPayloadFlag = 2;
constexpr int kRepullDelayMs = 100;

// Reads a little-endian 32-bit value and returns 0 when the four bytes do not all lie within size.
// A short message therefore reads as zero fields: with size 14, a read at 12 needs 16 bytes and
// gives 0.
uint32_t u32_at(unsigned char const* p, size_t size, size_t at) {
  if (at + 4 > size) return 0;
  return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 | static_cast<uint32_t>(p[at + 2]) << 16 |
         static_cast<uint32_t>(p[at + 3]) << 24;
}

}  // namespace

// The redirect budget counts pulls still allowed. For example, redirect_count 3 with 1 redirect
// already used leaves 3. Each redirect lowers it, and send_pull_source refuses at 0. The multicast
// helper arms the base class's aux timer.
pull_source::pull_source(network_source_status_handler* status, std::string const& id,
                         std::string const& stream_name, boost::asio::io_context& io, unsigned& caller_ssrc,
                         int max_outputs, int redirect_count, int used_redirects, bool low_delay)
    : network_source(status, nullptr, id, io, max_outputs, false, low_delay),
      m_stream_name(stream_name),
      m_retry_timer(io),
      m_caller_ssrc(caller_ssrc),
      m_redirect_count(redirect_count),
      m_redirect_budget(redirect_count + 1 - used_redirects),
      m_multicast("pull_source", m_aux_timer) {
  PELK_LOG(2, 0) << "pull_source::pull_source() " << m_stream_id;
}

pull_source::~pull_source() { PELK_LOG(2, 0) << "pull_source::~pull_source() " << m_stream_id; }

std::shared_ptr<pull_source> pull_source::self1() { return std::static_pointer_cast<pull_source>(self()); }

void pull_source::configure(node_guid const& node, session_guid const& session, QoSSettings const& qos,
                            bool serialised, float seek_position, std::string const& local_address,
                            std::string const& local_device, bool file_transfer, bool progressive,
                            int download_index, int duration_ms) {
  // m_configured_latency keeps the latency asked for, which later bounds the latency a server
  // reply may set. A serialised source does not report a reply that lacks stream information (see
  // handle_reply).
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_node = node;
  m_client_id = node.to_string();
  m_session_id = session;
  m_qos_copy = qos;
  m_configured_latency = qos.max_latency;
  m_serialised = serialised;
  m_notify_without_info = !serialised;
  m_seek_position = seek_position;
  m_local_interface = local_address;
  m_local_device = local_device;
  m_file_transfer_flag = file_transfer;
  m_progressive = progressive;
  m_download_index = download_index;
  m_duration_ms = duration_ms;
}

bool pull_source::start(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port,
                        bool retry, unsigned ssrc, bool start_flag) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Stored for send_pull_source, which writes it into byte 265 of the request.
  m_start_flag = start_flag;
  return connect(std::move(network), host, port, retry, ssrc);
}

bool pull_source::connect(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port,
                          bool retry, unsigned ssrc) {
  // Also reentered from reconnect with the current network, host and caller ssrc. The work lock is
  // recursive, so start may hold it already.
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_source_stopped = false;
  m_retry = retry;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = data_status_connecting;
  }
  // m_caller_ssrc refers to the caller's counter. When the requested ssrc equals it, the counter
  // moves on, so the next source the caller opens gets a different one.
  if (ssrc != 0 && ssrc == m_caller_ssrc) ++m_caller_ssrc;
  // The previous network is stopped before it is replaced, so a reconnect does not leave the old
  // socket open.
  if (m_network) m_network->stop();
  m_network = network;
  // Failures here are not fatal: the source is failed with the error, and connect returns false.
  auto fail = [&](data_error e) {
    fail_source(e, false);
    return false;
  };
  boost::asio::ip::udp::endpoint server;
  if (!pull_source_2::resolve_server(network.get(), host, port, server, "pull_source::connect")) {
    return fail(data_error_resolve);
  }
  if (!pull_source_2::bind_searched_port(m_port_counter, *network, server.address().to_string(), m_local_interface)) {
    return fail(data_error_network);
  }
  m_server_host = host;
  m_server_port = port;
  // The interval goes back to 2 seconds only on a fresh connect. A reconnect made while m_retrying
  // is set keeps the doubled value from network_failure.
  if (retry && !m_retrying) m_retry_interval = 2;
  PELK_LOG(3, 0) << "pull_source::connect host:port = " << host << ":" << port << " id=" << m_stream_id
                 << " reconnect=" << retry;
  // open_link uses ssrc, or the tick count when it is 0, as the link's ssrc and registers the link
  // with this source. The older client never asks for MMT.
  std::shared_ptr<UDPSendRecv> link = pull_source_2::open_link(*this, m_io, network, server, false, m_serialised, ssrc);
  // The request is queued before gogo starts the network. When it fails, the source has already
  // been failed inside send_pull_source.
  if (!send_pull_source()) {
    PELK_LOG(4, 0) << "pull_source::start send_pull_source failed.";
    return false;
  }
  unsigned short local_port = 0;
  link->getLocalEndpoint(&local_port);
  m_local_port = local_port;
  network->gogo();
  return true;
}

bool pull_source::send_pull_source() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  auto fail = [&](data_error e) {
    fail_source(e, false);
    return false;
  };
  // Each redirect spends one unit of the budget; with none left, the pull ends as redirected.
  if (m_redirect_budget <= 0) return fail(data_error_redirected);
  buffer_ptr b = get_buffer();
  std::shared_ptr<UDPSendRecv> link = get_link();
  // The buffer must hold the header plus all 404 request bytes, because the layout below writes at
  // fixed offsets up to the end.
  if (!b || !link || b.size() < kHeader + kRequestSize) {
    PELK_LOG(4, 0) << "pull_source::send_pull_source - NO BUFFERS!!";
    return fail(data_error_error);
  }
  PELK_LOG(2, 0) << "pull_source::send_pull_source redirects_count=" << (m_redirect_count + 1 - m_redirect_budget)
                 << " max=" << m_redirect_count << " remain=" << m_redirect_budget;
  unsigned char* m = b.data() + kHeader;
  // Zeroing means every field not written below, and the unused tail of each text field, goes out
  // as zero.
  std::memset(m, 0, kRequestSize);
  auto at32 = [&](size_t at, uint32_t v) { byte_writer(m + at, 4).u32le(v); };
  auto at16 = [&](size_t at, uint16_t v) { byte_writer(m + at, 2).u16le(v); };
  at32(0, kMagic);
  at32(4, kRequestSize);
  at32(8, V2_PULL_SOURCE);
  at32(12, 2);
  // The server is told half the retransmission interval plus one, or 5 when none is set. For
  // example, 40 gives 21.
  at32(16, m_qos_copy.retransmission_interval > 0 ? static_cast<uint32_t>(m_qos_copy.retransmission_interval / 2 + 1)
                                                   : 5);
  at32(20, static_cast<uint32_t>(m_qos_copy.max_latency));
  const std::string client = m_client_id.substr(0, 128);
  // The client id fills at most 128 bytes, 24 to 151, and stops where the session field begins.
  std::memcpy(m + 24, client.data(), client.size());
  char session[128];
  // The session is rendered as text once. Its first 32 bytes go at 152 and all 128 at 276, which
  // ends exactly at kRequestSize (276 + 128 = 404).
  m_session_id.to(session, sizeof session);
  std::memcpy(m + 152, session, 32);
  const std::string name = m_stream_name.substr(0, kNameMax);
  std::memcpy(m + 184, name.data(), name.size());
  m[248] = m_serialised ? 2 : 0;
  at32(249, m_caller_ssrc);
  // The old caller value has been written. From here on the caller's counter follows this link's
  // ssrc.
  m_caller_ssrc = link->get_ssrc();
  // The float's raw bits are sent only for a positive seek position; otherwise the field stays
  // zero.
  if (m_seek_position > 0) {
    uint32_t bits = 0;
    std::memcpy(&bits, &m_seek_position, 4);
    at32(253, bits);
  }
  at16(258, static_cast<uint16_t>(m_qos_copy.max_latency));
  at32(260, static_cast<uint32_t>(Utils::TimeUtils::queryPerformanceMS()));
  m[264] = m_progressive ? 1 : 0;
  m[265] = m_start_flag ? 1 : 0;
  m[266] = m_file_transfer_flag ? 1 : 0;
  at32(267, static_cast<uint32_t>(m_download_index));
  // The duration goes out in whole seconds, rounded to nearest: 1499 ms gives 1 and 1500 ms gives
  // 2.
  at16(271, static_cast<uint16_t>((m_duration_ms + 500) / 1000));
  at16(273, static_cast<uint16_t>(GetBuild()));
  // The redirect hop, which is the redirects used so far. It is 0 when the last redirect kept the
  // same host. For example, count 3 with budget 2 gives 2.
  m[275] = static_cast<unsigned char>(m_same_host ? 0 : m_redirect_count + 1 - m_redirect_budget);
  std::memcpy(m + 276, session, 128);
  b.set_payload_size(static_cast<unsigned>(kHeader + kRequestSize));
  send_protocol_message(b, true, true, false);
  return true;
}

void pull_source::on_Tarn_reply(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Needs the header plus 16 body bytes, so the type at 8 and the result at 12 can be read.
  // Replies to other message types go to the base class.
  if (!packet || packet.payload_size() < static_cast<uint32_t>(kHeader + 16)) return;
  unsigned char const* msg = packet.data() + kHeader;
  const size_t size = packet.payload_size() - kHeader;
  if (u32_at(msg, size, 8) != V2_PULL_SOURCE) {
    network_source::on_Tarn_reply(packet);
    return;
  }
  handle_reply(msg, size);
}

void pull_source::handle_reply(unsigned char const* msg, size_t size) {
  // A reply that waited on the work lock while stop ran is dropped.
  if (m_source_stopped || status() == data_status_connected) return;
  // Fields are read only within both the declared and the received length. A reply that declares
  // 2000 bytes but brings 1300 is read as 1300, and fields past that read as 0.
  const uint32_t declared = u32_at(msg, size, 4);
  const size_t length = std::min<size_t>(declared, size);  // read only what both cover
  const uint32_t result = u32_at(msg, length, 12);
  if (result == PROTOCOL_REDIRECT_ERROR) {
    follow_redirect(msg, length);
    return;
  }
  if (result != PROTOCOL_OK) {
    PELK_LOG(2, 0) << "pull_source::on_Tarn_reply V2_PULL_SOURCE id = " << m_stream_id << " error - "
                   << to_string(static_cast<PROTOCOL_ERRORS>(result));
    fail_source(pull_source_2::refusal_error(result, false), false);
    return;
  }
  PELK_LOG(2, 0) << "pull_source::on_Tarn_reply V2_PULL_SOURCE id = " << m_stream_id << " all ok.";
  take_reply_timing(msg, length);
  take_reply_ssrc(msg, length);
  // The stream-information flag byte is at body offset 20. A reply too short to carry it counts as
  // having no information.
  const bool with_info = length > 20 && msg[20] != 0;
  // A serialised source with no stream information ends here without connecting.
  if (!with_info && !m_notify_without_info) {
    end_without_source();
    return;
  }
  set_connected_status();
  std::optional<data_source_info> described;
  if (with_info) described = describe_stream(msg, length);
  // The server is expected to send something at least every 10 seconds, or every max latency when
  // that is longer.
  m_keepalive_timeout = std::max(10000, m_qos_copy.max_latency);
  network_source::start(std::nullopt);
  // A multicast group announced before this reply can start only now, because it needs the
  // connected link.
  start_pending_multicast();
  if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), described);
}

// The server sends the pull elsewhere: the target host is a text right
// after the reply header; the pull goes out again from the retry timer.
void pull_source::follow_redirect(unsigned char const* msg, size_t length) {
  PELK_LOG(2, 0) << "pull_source::on_Tarn_reply V2_PULL_SOURCE id = " << m_stream_name << " redirect.";
  // The budget drops before the new pull, so a chain of redirects stops when send_pull_source
  // finds it at 0.
  --m_redirect_budget;
  std::string target;
  if (length > 16) {
    const auto* p = reinterpret_cast<const char*>(msg + 16);
    // The target host is text after the 16-byte reply header, cut at its terminator or at the end
    // of the reply.
    target.assign(p, strnlen(p, length - 16));
  }
  // An empty target, or the same host, counts as same-host, so the next request's hop byte is 0;
  // only a non-empty target replaces the host.
  m_same_host = target.empty() || target == m_server_host;
  if (!target.empty()) m_server_host = target;
  arm_retry(100);
}

// The round trip from the echoed send time (200 ms when the reply is too
// short to carry it), the progressive flag and the server's latency. The
// pull has been answered: no retry is pending.
void pull_source::take_reply_timing(unsigned char const* msg, size_t length) {
  m_progressive = false;
  unsigned rtt = 200;
  // The echo needs five bytes: the four-byte send time the request carried at 260, and a
  // progressive flag after it.
  if (length >= kReplyEchoAt + 5) {
    const uint32_t now = static_cast<uint32_t>(Utils::TimeUtils::queryPerformanceMS());
    // The subtraction is unsigned, so an echo from the future wraps to a huge value and is
    // clamped. For example, now 5000 and echo 4950 give 50 ms; the floor is 2.
    rtt = std::clamp<uint32_t>(now - u32_at(msg, length, kReplyEchoAt), 2, pull_source_2::kMaxRoundTripMs);
    m_measured_rtt = rtt;
    m_progressive = msg[kReplyEchoAt + 4] != 0;
  }
  if (length >= kReplyLatencyAt + 4) {
    m_qos_copy.max_latency = server_limits::take_latency(u32_at(msg, length, kReplyLatencyAt), m_configured_latency,
                                                         "pull_source::on_Tarn_reply V2_PULL_SOURCE id = " + m_stream_id);
  }
  // The round trip, measured or the 200 ms default, becomes the retransmission interval.
  m_qos_copy.retransmission_interval = static_cast<int>(rtt);
  m_send_network.rtt = rtt;
  m_retrying = false;
}

void pull_source::take_reply_ssrc(unsigned char const* msg, size_t length) {
  // The server's ssrc is at body offset 16, or 0 when the reply is too short. The link, the source
  // and the caller's counter all take it.
  const uint32_t ssrc = u32_at(msg, length, 16);
  if (std::shared_ptr<UDPSendRecv> link = get_link()) link->set_ssrc(ssrc);
  m_ssrc = ssrc;
  m_caller_ssrc = ssrc;
}

// The stream information in the reply: the receive chain starts afresh
// with its packet rate, and the description, the stream name and the
// largest payload are taken from it.
data_source_info pull_source::describe_stream(unsigned char const* msg, size_t length) {
  // The receive chain is reset and started again with the packet rate the reply carries (0 when
  // too short), as checked by server_limits.
  reset_qos(false);
  const unsigned rate = length >= kReplyRateAt + 2 ? (msg[kReplyRateAt] | msg[kReplyRateAt + 1] << 8) : 0;
  init_qos(m_qos_copy,
           get_max_packet_rate(static_cast<int>(server_limits::take_packet_rate(
               rate, "pull_source::on_Tarn_reply V2_PULL_SOURCE id = " + m_stream_id))),
           m_progressive, -1, 0, false, -1, nullptr, false);
  // The stream record starts at byte 21 and is given only the bytes that remain, none when the
  // reply ends before it.
  data_source_info info(msg + kSourceInfoAt, length > kSourceInfoAt ? length - kSourceInfoAt : 0, m_server_host);
  if (length > kReplyNameAt) {
    const auto* p = reinterpret_cast<const char*>(msg + kReplyNameAt);
    m_stream_name.assign(p, strnlen(p, std::min(kNameMax, length - kReplyNameAt)));
  }
  // The description's flag decides the largest payload: 1316 bytes when set, 1420 otherwise.
  m_largest_payload = (info.stream.flags & kOldPayloadFlag) != 0 ? 1316 : 1420;
  {
    // The start time and the info are set under the data mutex, because the getters may read them
    // from other threads.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start_time = Utils::TimeUtils::queryPerformanceMS();
    m_info = info;
  }
  return info;
}

// A multicast group a server message announced before the reply.
void pull_source::start_pending_multicast() {
  if (m_pending_group.empty()) return;
  // The pending port is decimal text. A value of 0, an unparseable value or one above 65535 starts
  // nothing.
  const unsigned long port = std::strtoul(m_pending_port.c_str(), nullptr, 10);
  if (port > 0 && port <= 0xFFFF) {
    start_multicast_recv(m_pending_group, static_cast<uint16_t>(port), "", m_local_interface);
    // After a reply the check waits 15 seconds, longer than the 8 seconds used for an announcement
    // on a connected source.
    arm_multicast_check(kMulticastCheckAfterReplyMs);
  }
}

buffer_ptr pull_source::on_Tarn_message(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Needs 12 body bytes so the type at 8 can be read; shorter packets get no reply.
  if (!packet || packet.payload_size() < static_cast<uint32_t>(kHeader + 12)) return buffer_ptr();
  unsigned char const* msg = packet.data() + kHeader;
  const size_t size = packet.payload_size() - kHeader;
  const uint32_t type = u32_at(msg, size, 8);
  if (type == V2_SOURCE_INFO) {
    // The stream-information flag is the byte right after the 12-byte body header.
    const bool with_info = size > kHeader && msg[kHeader] != 0;
    // The receive chain is set up here only when the reply did not already create one. The packet
    // rate is two little-endian bytes at 753.
    if (!m_qos && with_info) {
      const unsigned rate = size >= 755 ? (msg[753] | msg[754] << 8) : 0;
      init_qos(m_qos_copy,
               get_max_packet_rate(static_cast<int>(server_limits::take_packet_rate(
                   rate, "pull_source::on_Tarn_message - V2_SOURCE_INFO id = " + m_stream_id))),
               false, -1, 0, false, -1, nullptr, false);
    }
    // With information the keepalive is 5 seconds, without it 10; either is raised to the max
    // latency when that is longer.
    m_keepalive_timeout = std::max(with_info ? 5000 : 10000, m_qos_copy.max_latency);
  }
  if (type == V2_REPULL_SOURCE) {
    // The stream description and the receive chain stay; the new pull goes
    // out from the retry timer.
    const pull_source_2::repull_request request = pull_source_2::read_repull(msg, size);
    PELK_LOG(2, 0) << "pull_source::on_Tarn_message - V2_REPULL_SOURCE new_host=" << request.host;
    pull_source_2::follow_repull_host(request, m_server_host, m_same_host);
    pull_source_2::announce_repull(request, m_server_host, m_stream_name, m_status_handler);
    // Acknowledged at once, while the new pull goes out 100 ms later from the retry timer.
    arm_retry(kRepullDelayMs);
    return make_reply(V2_REPULL_SOURCE, PROTOCOL_OK, "pull_source::on_Tarn_message - V2_REPULL_SOURCE - NO BUFFERS!!");
  }
  if (type == V2_CONFIG_MULTICAST) {
    std::string group;
    if (size > kMulticastGroupAt) {
      const auto* p = reinterpret_cast<const char*>(msg + kMulticastGroupAt);
      group.assign(p, strnlen(p, std::min(size, kMulticastPortAt) - kMulticastGroupAt));
    }
    const uint16_t port =
        size >= kMulticastPortAt + 2 ? static_cast<uint16_t>(msg[kMulticastPortAt] | msg[kMulticastPortAt + 1] << 8) : 0;
    PELK_LOG(2, 0) << "pull_source::on_Tarn_message - V2_CONFIG_MULTICAST; addr=" << group << " port=" << port;
    // On a connected source reception starts now with the 8 s check. Before that, group and port
    // wait as text for start_pending_multicast after the reply.
    if (status() == data_status_connected) {
      start_multicast_recv(group, port, "", m_local_interface);
      arm_multicast_check(kMulticastCheckMs);
    } else {
      m_pending_group = group;
      m_pending_port = std::to_string(port);
    }
    return make_reply(V2_CONFIG_MULTICAST, PROTOCOL_OK, "pull_source::on_Tarn_message - V2_CONFIG_MULTICAST - NO BUFFERS!!");
  }
  if (type == V2_STOP_MULTICAST) {
    // Cancels any pending check and stops the receiver; the in-use record stays.
    m_multicast.end();
    return make_reply(V2_STOP_MULTICAST, PROTOCOL_OK, "pull_source::on_Tarn_message - V2_STOP_MULTICAST - NO BUFFERS!!");
  }
  return network_source::on_Tarn_message(packet);
}

bool pull_source::pause() {
  // Multicast is ended only when the base pause succeeded.
  if (!network_source::pause()) return false;
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_multicast.end();
  return true;
}

bool pull_source::start_multicast_recv(std::string const& address, uint16_t port, std::string const& source,
                                       std::string const& local_address) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "pull_source::start_multicast_recv - addr=" << address << " port=" << port
                 << " nic=" << local_address;
  std::shared_ptr<UDPSendRecv> link = get_link();
  if (!link || !m_network) return false;  // not connected to a server: nothing to receive for
  // Datagrams from the group go into the network's receive buffers and are stamped with the
  // server's ssrc before they reach the unicast link.
  return m_multicast.start(m_io, link, m_network->get_recv_buffers(), m_ssrc, address, port,
                           source, local_address);
}

void pull_source::arm_multicast_check(int ms) {
  // self() is held until the wait ends, so the source outlives a pending check; the check runs
  // under the work lock.
  m_multicast.arm_check(ms, self(), m_work_mutex, [this](boost::system::error_code const& ec) { check_multicast_status(ec); });
}

void pull_source::check_multicast_status(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "pull_source::check_multicast_status";
  // Nothing is done when the wait was cancelled, when payload has arrived, or when no receiver
  // runs. Otherwise the receiver stops and the server is told the group brought nothing.
  if (error == boost::asio::error::operation_aborted || m_payload_seen || !m_multicast.receiving()) return;
  PELK_LOG(3, 0) << "pull_source::check_multicast_status - no packets received";
  stop_multicast_recv();
  stop_multicast();
}

bool pull_source::stop_multicast() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  return m_multicast.send_stop([this] { return get_buffer(); },
                               [this](buffer_ptr const& b) { return send_protocol_message(b, true, true, false); });
}

bool pull_source::stop_multicast_recv() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_multicast.stop();
  return true;
}

void pull_source::arm_retry(int ms) {
  std::shared_ptr<pull_source> me = self1();
  // Once stop has run, a message handled afterwards sends no new pull.
  if (!me || m_source_stopped) return;  // a message handled after stop pulls nothing again
  // Each arm gets a new generation. If a wait is armed at 4 and then again at 5, the first one
  // wakes, sees 4 ≠ 5 and does nothing. stop also raises the generation to void a pending wait.
  const uint64_t generation = ++m_retry_generation;
  m_retry_timer.expires_after(std::chrono::milliseconds(ms));
  // The handler holds a strong reference, so the source lives until the wait completes.
  m_retry_timer.async_wait([me, generation](boost::system::error_code const& ec) {
    std::lock_guard<std::recursive_mutex> work(me->m_work_mutex);
    if (generation != me->m_retry_generation) return;
    me->reconnect(ec);
  });
}

void pull_source::reconnect(boost::system::error_code const& error) {
  if (error == boost::asio::error::operation_aborted) return;
  PELK_LOG(2, 0) << "pull_source::reconnect - " << m_server_host << ":" << m_server_port << "/" << m_stream_id;
  // The pull goes to the current host, which a redirect or repull may have changed, on the same
  // network and with the caller's ssrc.
  connect(m_network, m_server_host, m_server_port, m_retry, m_caller_ssrc);
}

void pull_source::network_failure(bool) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "pull_source::network_failure id = " << m_stream_id << " status=" << to_string(m_status)
                 << " error=" << to_string(m_last_error) << " reconnect=" << m_retry;
  // Without retry, the base class handles the failure.
  if (!m_retry) {
    network_source::network_failure(false);  // the owner is always told
    return;
  }
  m_stopped = true;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = data_status_reconnecting;
  }
  m_retrying = true;
  // The current interval is used, then doubled for the next failure, up to 8 seconds.
  arm_retry(m_retry_interval * 1000);
  m_retry_interval = std::min(m_retry_interval * 2, kRetryMaxSeconds);
}

bool pull_source::stop() {
  {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    // The flag blocks arm_retry, the generation voids a wait already queued, and cancel ends the
    // one pending.
    m_source_stopped = true;
    ++m_retry_generation;
    m_retry_timer.cancel();
    m_retry = false;
    m_retrying = false;
    if (m_network) m_network->stop();
    // The receiver's reads hold it alive: it is stopped here rather than
    // left to the source's end, which they would otherwise delay.
    m_multicast.end();
  }
  // The base stop runs after the work lock is released.
  return network_source::stop();
}

std::string pull_source::get_remote_addr_gui() { return m_server_host + ":" + std::to_string(m_server_port); }
std::string pull_source::get_remote_addr() { return m_server_host; }
std::pair<std::string, uint16_t> pull_source::get_remote_endpoint() { return {m_server_host, m_server_port}; }
