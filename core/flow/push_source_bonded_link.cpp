// One path of a bonded push: the bonded header, packet checks, refused
// control messages, the managed chain and the path's keepalives.
#include "core/flow/push_source_bonded_link.h"

#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/network/byte_writer.h"
#include "core/network/keepalive_messages.h"
#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/reply_header.h"
#include "core/flow/push_source_bonded.h"

namespace {

// Size of the bonded header in front of every datagram on a path; inner packets, replies and
// keepalives are written this many bytes in.
constexpr int kHeader = 12;

// Message types that a path answers itself with PROTOCOL_NOT_SUPPORTED_ERROR in on_Tarn_message,
// instead of passing them to push_source.
bool refused_on_a_path(uint32_t type) {
  return type == 106 || type == 115 || type == 118 || type == 204 || type == 231 || type == 270;
}

// The datagram's ssrc: 16 bits in the newer layouts, else 32.
uint32_t packet_ssrc(unsigned char const* p) {
  // Bytes 8 and 9 are read little-endian, so 0x34 then 0x12 gives 0x1234; older payload types add
  // bytes 10 and 11 as the upper half.
  uint32_t ssrc = static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8;
  if (!PAYLOAD_TYPES::is_new(PAYLOAD_TYPES::payload_type(p))) {
    ssrc |= static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24;
  }
  return ssrc;
}

// A handle on the same bytes with its start moved past the bonded header.
buffer_ptr inner_of(buffer_ptr const& packet) {
  buffer_ptr inner = packet;
  inner.set_offset(inner.offset() + kHeader);
  return inner;
}

}  // namespace

// A path has no session key, outputs, session text or RTMP output of its own; those belong to the
// bonded source.
push_source_bonded_link::push_source_bonded_link(network_source_status_handler* status, boost::asio::io_context& io,
                                                 data_source_info const& info, std::string const& stream_id,
                                                 unsigned short local_port, std::string const& local_interface,
                                                 std::string const& local_device, bool no_qos_timer)
    : push_source(status, io, info, stream_id, std::vector<unsigned char>(), 0, std::string(), std::nullopt,
                  local_port, local_interface, local_device, no_qos_timer) {
  // Passed to the chain as its header-layout flag in configure_qos.
  m_new_headers = true;
}

push_source_bonded_link::~push_source_bonded_link() = default;

int push_source_bonded_link::get_type() { return 15; }
// Paths never switch to peer-to-peer; the request is refused.
bool push_source_bonded_link::configure_p2p(bool, bool) { return false; }
// The chain's ready packets are accepted and dropped here, because inner packets reach the bonded
// source through handle_network_packet.
bool push_source_bonded_link::qos_packet_ready(buffer_ptr const&, unsigned) { return true; }
// Left empty so the base timer does nothing; supervision of a path runs only through
// really_check_connection_status.
void push_source_bonded_link::check_connection_status(boost::system::error_code const&) {}

void push_source_bonded_link::set_main_source(std::shared_ptr<push_source_bonded> main) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_main_source = std::move(main);
}

// Returns a copy of the pointer, so callers can use the bonded source after the work lock is
// released.
std::shared_ptr<push_source_bonded> push_source_bonded_link::main_source() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  return m_main_source;
}

bool push_source_bonded_link::start(node_guid const& remote, pelk_guid<128, session_guid_t> const& session,
                                    std::shared_ptr<UDPSendRecv> link, unsigned ssrc, QoSSettings& settings,
                                    unsigned max_packet_rate, fec_info const&, unsigned short port2, bool,
                                    std::vector<reflector::node> const& reflectors,
                                    std::shared_ptr<chunked_buffer_pool> const& pool, std::optional<unsigned>) {
  // The base start takes the settings by non-const reference, so it gets a copy and the caller's
  // settings stay as they were.
  QoSSettings copy = settings;
  // Paths run without FEC, without aggressive mode and without multiplexing, whatever the caller
  // passed.
  fec_info no_fec;
  return push_source::start(remote, session, std::move(link), ssrc, copy, max_packet_rate, no_fec, port2, false,
                            reflectors, pool, std::nullopt);
}

void push_source_bonded_link::configure_qos(QoSSettings const& settings, bool aggressive, int fec_wait,
                                            std::shared_ptr<chunked_buffer_pool> const& pool) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Without a chain there is nothing to configure.
  if (!m_qos) return;
  // The chain accepts out-of-order delivery unless stream info exists and marks the stream live.
  const bool out_of_order = !m_info || (m_info->stream.flags & kInfoLive) == 0;
  // With no latency budget and no FEC, the chain is told to send no recovery requests.
  const bool no_requests = m_max_latency == 0 && m_fec_type == 0;
  m_qos->configure(this, m_max_packet_rate, m_progressive, out_of_order, aggressive, m_fec_type,
                   static_cast<unsigned>(std::max(fec_wait, 0)), settings.max_latency,
                   chain_retransmission_interval(settings.retransmission_interval), no_requests, true, pool,
                   m_new_headers, false, m_mmt, settings.fixed_end_to_end_delay, settings.max_latency);
}

bool push_source_bonded_link::add_recovery_request(unsigned sequence) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Called by the bonded source so that this path's sender is asked for a sequence number; false
  // when the path has no chain.
  return m_qos ? m_qos->add_recovery_request(sequence) : false;
}

bool push_source_bonded_link::remove_recovery_request(unsigned sequence) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  return m_qos ? m_qos->remove_recovery_request(sequence) : false;
}

void push_source_bonded_link::on_message(buffer_ptr const& packet) {
  if (!packet) return;
  // Fewer than 12 bytes cannot hold the bonded header, whose SSRC ends at byte 11.
  if (packet.payload_size() <= 11) {
    PELK_LOG(4, 1) << "push_source_bonded_link::on_message - packet fragment";
    return;
  }
  unsigned char const* p = packet.data();
  const unsigned pt = PAYLOAD_TYPES::payload_type(p);
  if (!PAYLOAD_TYPES::is_bonded(pt)) {
    PELK_LOG(2, 1) << "push_source_bonded_link::on_message - incorrect packet type; pt=0x" << std::hex << pt
                   << std::dec;
    return;
  }
  const uint32_t received = packet_ssrc(p);
  // Datagrams whose SSRC differs from the one this path holds are dropped.
  if (received != m_ssrc) {
    PELK_LOG(2, 1) << "push_source_bonded_link::on_message - wrong SSRC received=" << received
                   << " expected=" << m_ssrc;
    return;
  }
  // Data packets go through the path's own chain so that losses are recovered per path.
  if (pt == kBondedData) {
    std::vector<buffer_ptr> inner;
    {
      std::lock_guard<std::recursive_mutex> work(m_work_mutex);
      // While this flag is set, handle_network_packet queues inner packets instead of calling the
      // bonded source. Calling it here would take the bonded source's lock under this link's work
      // lock, the reverse of the bonded source's order.
      m_collect_inner = true;
      push_source::on_message(packet);
      m_collect_inner = false;
      inner.swap(m_collected_inner);
    }
    // The hand-over happens after the lock is released, in arrival order.
    hand_over(inner);
    return;
  }
  // Other bonded types skip the chain and go straight up without their bonded header.
  std::shared_ptr<push_source_bonded> main = main_source();
  if (main) main->handle_link_packet(inner_of(packet));
}

void push_source_bonded_link::handle_network_packet(buffer_ptr const& packet, unsigned local_ts,
                                                    long long local_time) {
  // The base accounting runs first, even for packets too short to pass on.
  network_source::handle_network_packet(packet, local_ts, local_time);
  // Both headers must be present: 12 bonded bytes plus 12 bytes of the inner header, whose bytes 2
  // and 3 are logged.
  if (packet.payload_size() < static_cast<unsigned>(2 * kHeader)) return;
  buffer_ptr inner = inner_of(packet);
  unsigned char const* p = packet.data();
  unsigned char const* q = inner.data();
  PELK_LOG(1, 1) << "push_source_bonded_link::handle_network_packet - packet ready; this=" << this
                 << " link=" << (p[2] | p[3] << 8) << " stream=" << (q[2] | q[3] << 8);
  {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    // Inside on_message the packet is only queued; calls outside that collection hand it over at
    // once.
    if (m_collect_inner) {
      m_collected_inner.push_back(inner);
      return;
    }
  }
  hand_over({inner});
}

// Takes the main-source pointer under the lock and calls the bonded source without holding it.
void push_source_bonded_link::hand_over(std::vector<buffer_ptr> const& inner) {
  if (inner.empty()) return;
  std::shared_ptr<push_source_bonded> main = main_source();
  if (!main) return;
  for (auto const& packet : inner) main->handle_link_packet(packet);
}

buffer_ptr push_source_bonded_link::on_Tarn_message(buffer_ptr const& packet) {
  // The buffer needs the bonded header plus 12 more bytes before a message header is read; shorter
  // ones go to push_source.
  if (packet && packet.payload_size() >= static_cast<unsigned>(kHeader + 12)) {
    message_header header(packet.data() + kHeader, packet.payload_size() - kHeader);
    if (refused_on_a_path(header.type)) {
      buffer_ptr b = get_buffer();
      if (!b) {
        PELK_LOG(4, 0) << "push_source_bonded_link::on_Tarn_message - not supported message; id=" << header.type
                       << " - NO BUFFERS!!";
        // With no free buffer there is no refusal to send, and an empty buffer is returned.
        return buffer_ptr();
      }
      reply_header reply(static_cast<int>(header.type));
      reply.result = PROTOCOL_NOT_SUPPORTED_ERROR;
      reply.bufferize(b.data() + kHeader, b.size() - kHeader);
      // The reply sits behind the bonded-header space, so the payload is 12 bytes plus the reply
      // header.
      b.set_payload_size(static_cast<unsigned>(kHeader + reply_header::kSize));
      return b;
    }
  }
  return push_source::on_Tarn_message(packet);
}

void push_source_bonded_link::gather_stats() {
  // Statistics are gathered only while the path is attached to a bonded source.
  if (m_main_source) network_source::gather_stats();
}

bool push_source_bonded_link::send_bonded_message(buffer_ptr const& b1, buffer_ptr const& b2, bool flag) {
  std::shared_ptr<UDPSendRecv> link = get_link();
  // Without a link nothing is sent, and the call still reports true.
  if (!link) return true;
  buffer_ptr header(new buffer_impl(kHeader, 0));
  unsigned char* h = header.data();
  // Header layout: byte 1 holds kBondedOther, bytes 4 to 7 the 90 kHz clock masked to 31 bits and
  // little-endian, bytes 8 and 9 the low 16 bits of the SSRC, and every other byte is zero.
  std::memset(h, 0, kHeader);
  h[1] = static_cast<unsigned char>(kBondedOther);
  const uint32_t clock = static_cast<uint32_t>(m_clock->query_90khz()) & 0x7FFFFFFF;
  byte_writer w(h + 4, 4);
  w.u32le(clock);
  h[8] = static_cast<unsigned char>(m_ssrc & 0xFF);
  // Only 16 bits are written: SSRC 0x00012345 gives bytes 0x45 and 0x23.
  h[9] = static_cast<unsigned char>((m_ssrc >> 8) & 0xFF);
  header.set_payload_size(kHeader);
  return link->send_message_3(header, b1, b2, flag);
}

void push_source_bonded_link::really_check_connection_status() {
  // Runs the base supervision step with an empty error code, as a timer expiry without error
  // would.
  network_source::check_connection_status(boost::system::error_code());
}

// Sends two keepalives: a plain one on this path, then an alternate one through the bonded source.
// Returns false if a buffer is missing, if either message fails to serialize, or if no bonded
// source is attached.
bool push_source_bonded_link::send_keepalive() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  buffer_ptr b = get_buffer();
  if (!b) {
    PELK_LOG(4, 0) << "push_source_bonded_link::send_keepalive - no keepalive buffers";
    return false;
  }
  keepalive_message keepalive;
  prepare_keepalive_msg(keepalive);
  const int n = keepalive.bufferize(b.data() + kHeader, b.size() - kHeader);
  if (n <= 0) return false;
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  // The plain keepalive is skipped without a link, but the alternate one is still built and sent.
  if (get_link()) send_protocol_message(b, false, true, false);
  buffer_ptr alt = get_buffer();
  if (!alt) {
    PELK_LOG(4, 0) << "push_source_bonded_link::send_keepalive - no keepalive buffers";
    return false;
  }
  bonded_alt_keepalive_message message;
  // The alternate message repeats the same keepalive and adds this path's client id.
  message.keepalive = keepalive;
  message.client_id = get_client_id();
  const int m = message.bufferize(alt.data() + kHeader, alt.size() - kHeader);
  if (m <= 0) return false;
  alt.set_payload_size(static_cast<unsigned>(kHeader + m));
  PELK_LOG(2, 1) << "push_source_bonded_link::send_keepalive sending alt keepalive, link=" << get_client_id()
                 << " bitrate=" << keepalive.network.bitrate;
  std::shared_ptr<push_source_bonded> main = m_main_source;
  // send_bonded_link_Tarn_message is called here while the work lock taken at the top of this
  // method is still held.
  return main ? main->send_bonded_link_Tarn_message(alt, false, false, false) : false;
}
