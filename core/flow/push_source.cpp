// The push source: a network source started by the push acceptor with the
// link, ssrc, keys and FEC it agreed with the feeder.
#include "core/flow/push_source.h"

#include <algorithm>
#include <chrono>

#include "core/common/logging.h"
#include "core/network/message_header.h"
#include "core/network/message_types.h"
#include "core/network/push_messages.h"

namespace {

// Bytes before the message header in each protocol buffer; a packet shorter than this is passed to
// network_source without being parsed here.
constexpr int kHeader = 12;
// Message type whose failed send on_send_failed only logs, so it never reaches network_source's
// failure handling.
constexpr uint32_t kReflectorConfig = 703;
// Floor for the keepalive timeout: a max_latency of 2000 ms gives 10000 ms, one of 15000 ms gives
// 15000 ms.
constexpr int kMinKeepaliveTimeoutMs = 10000;
// Live sequence numbers fit 16 bits; announced_first_sequence refuses any announced number above
// this, e.g. 70000 gives -1.
constexpr uint32_t kLiveSequenceMask = 0xFFFF;

// The message types that on_Tarn_message drops while the feeder is P2P-connected; every other type
// still goes on to network_source.
bool is_push_id(uint32_t type) { return type == 202 || type == 217 || type == 218 || type == 223 || type == 224; }

}  // namespace

// Only stores the stream description, session key and local socket details for start; nothing is
// opened or sent until start.
push_source::push_source(network_source_status_handler* status, boost::asio::io_context& io,
                         data_source_info const& info, std::string const& stream_id,
                         std::vector<unsigned char> const& session_key, int max_outputs, std::string const&,
                         std::optional<rtmp_out_info> rtmp_out, unsigned short local_port,
                         std::string const& local_interface, std::string const& local_device, bool no_qos_timer)
    : network_source(status, nullptr, stream_id, io, max_outputs, false, false),
      m_rtmp_out(std::move(rtmp_out)),
      m_no_qos_timer(no_qos_timer) {
  PELK_LOG(2, 0) << "push_source::push_source() id=" << stream_id << " max_out=" << max_outputs
                 << " p2p=" << m_p2p;
  m_info = info;
  m_session_key = session_key;
  m_local_port = local_port;
  m_local_interface = local_interface;
  m_local_device = local_device;
}

push_source::~push_source() { PELK_LOG(2, 0) << "push_source::~push_source()"; }

// Only records the two flags and always returns true; get_type and force_p2p read them back.
bool push_source::configure_p2p(bool p2p, bool force) {
  m_p2p = p2p;
  m_force_p2p = force;
  return true;
}

bool push_source::force_p2p() { return m_force_p2p; }
bool push_source::bonded() { return false; }
// The argument-less start always refuses; a push source runs only through the full start with
// link, ssrc and keys.
bool push_source::start() { return false; }
// 6 while in P2P mode, 23 otherwise; on_p2p_abort switches it back to 23.
int push_source::get_type() { return m_p2p ? 6 : 23; }
std::optional<rtmp_out_info> push_source::get_rtmp_out() { return m_rtmp_out; }
std::string push_source::get_remote_addr() { return m_remote_address.to_string(); }

bool push_source::start(node_guid const& remote, pelk_guid<128, session_guid_t> const& session,
                        std::shared_ptr<UDPSendRecv> link, unsigned ssrc, QoSSettings& settings,
                        unsigned max_packet_rate, fec_info const& fec, unsigned short, bool aggressive,
                        std::vector<reflector::node> const&, std::shared_ptr<chunked_buffer_pool> const& pool,
                        std::optional<unsigned> multiplex_count) {
  // The work lock is held through the whole start, so neither a packet nor stop can run between
  // the network, QoS and status steps.
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // New headers are used with multiplexing, or with adaptive FEC of any type but 'U'; adaptive 'U'
  // FEC without multiplexing leaves the flag as it was.
  if (multiplex_count || (fec.mode2 && fec.fec_type != 'U')) m_new_headers = true;
  PELK_LOG(2, 0) << "push_source::start() stream=" << m_stream_id << " remote=" << remote.to_string()
                 << " session=***" << " fec.enable=" << fec.enabled
                 << " fec.overhead=" << fec.fec_overhead << " fec.type=" << static_cast<int>(fec.fec_type)
                 << " fec.adaptive=" << fec.mode2;
  int first_sequence = -1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start_time = m_clock->query_ms();
    m_client_id = remote.to_string();
    m_session_id = session;
    m_max_packet_rate = max_packet_rate;
    // Read under m_mutex, as announced_first_sequence requires.
    first_sequence = announced_first_sequence();
  }
  // A null link leaves the remote address and local port as they were.
  if (link) {
    link->getEndpoint(&m_remote_address, &m_remote_port);
    link->getLocalEndpoint(&m_local_port);
  }
  init_network(ssrc, link);
  // FEC that is enabled but has 0 overhead gives type 0, so init_qos runs without FEC.
  const unsigned char fec_type =
      fec.enabled && fec.fec_overhead > 0 ? static_cast<unsigned char>(fec.fec_type) : static_cast<unsigned char>(0);
  // On failure the status is never set to connected.
  if (!init_qos(settings, max_packet_rate, false, first_sequence, fec_type, aggressive, fec.fec_block_ms, pool,
                false)) {
    return false;
  }
  m_keepalive_timeout = std::max(settings.max_latency, kMinKeepaliveTimeoutMs);
  // The status becomes connected only after network_source has started.
  if (!network_source::start(multiplex_count)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = data_status_connected;
  return true;
}

// The number of the first packet, when the feeder's live block names it
// (its flag bit 0): the chain starts there, so that a lost first packet is
// asked for like any other. Without it (-1) the chain starts at whichever
// packet comes first. A number wider than a live stream's 16 bits is
// refused. Called with m_mutex held.
int push_source::announced_first_sequence() const {
  if (!m_info || !m_info->live.has_next_seq()) return -1;
  if (m_info->live.next_seq > kLiveSequenceMask) {
    PELK_LOG(3, 0) << "push_source::start() - first sequence out of range, refused; seq=" << m_info->live.next_seq
                   << " id=" << m_stream_id;
    return -1;
  }
  return static_cast<int>(m_info->live.next_seq);
}

// stop_locked is the same work for callers already holding the work lock, as
// push_source_bonded::stop does.
bool push_source::stop() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  return stop_locked();
}

bool push_source::stop_locked() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start_time = 0;
  }
  return network_source::stop();
}

void push_source::update_stats() {
  // Statistics are not updated while in P2P mode.
  if (m_p2p) return;
  network_source::update_stats();
}

void push_source::on_message(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  network_source::on_message(packet);
}

buffer_ptr push_source::on_Tarn_message(buffer_ptr const& packet) {
  // An empty buffer is returned for the dropped types instead of network_source's answer.
  if (m_p2p_connected && packet && packet.payload_size() >= static_cast<unsigned>(kHeader)) {
    message_header header(packet.data() + kHeader, packet.payload_size() - kHeader);
    if (is_push_id(header.type)) return buffer_ptr();
  }
  return network_source::on_Tarn_message(packet);
}

void push_source::on_send_failed(buffer_ptr const& message, sendrecv_handler::SR_SendError error) {
  if (message && message.payload_size() >= static_cast<unsigned>(kHeader)) {
    message_header header(message.data() + kHeader, message.payload_size() - kHeader);
    if (header.type == kReflectorConfig) {
      PELK_LOG(2, 0) << "push_source::on_send_failed - remote side doesn't support reflectors. connection_id="
                     << m_remote_address.to_string() << ":" << m_remote_port;
      return;
    }
  }
  network_source::on_send_failed(message, error);
}

// Leaves P2P mode and tells the feeder an empty target with port 0, the current ssrc and default
// FEC; always returns 1.
unsigned push_source::on_p2p_abort() {
  m_p2p = false;
  fec_info defaults;
  set_p2p_target(std::string(), 0, 0, m_ssrc, defaults);
  return 1;
}

void push_source::set_p2p_target(std::string const& address, unsigned short port, unsigned short port2,
                                 unsigned ssrc, fec_info const& fec) {
  buffer_ptr b = get_buffer();
  // Without a buffer nothing is sent and the ssrc stays as it was.
  if (!b) {
    PELK_LOG(4, 0) << "push_source::set_p2p_target - NO BUFFERS!!";
    return;
  }
  p2p_message m;
  m.port = port;
  m.host = address;
  m.value = ssrc;
  m.max_latency = 0;
  // Old-FEC flag when FEC is on; same-port flag when the target address equals the feeder's
  // current address.
  m.flags = static_cast<uint8_t>((fec.enabled ? kP2pOldFec : 0) | (address == get_remote_addr() ? kP2pSamePort : 0));
  m.remote_port = port2;
  m.fec_type = static_cast<uint8_t>(fec.fec_type);
  m.fec = fec;
  const int n = m.bufferize(b.data() + kHeader, b.size() - kHeader, true);
  // A message that does not fit is dropped, and the ssrc is then left unchanged too.
  if (n <= 0) return;
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  send_protocol_message(b, true, true, false);
  // An ssrc of 0 keeps the session's current one; any other value is set on this source and on its
  // link.
  if (ssrc != 0) {
    m_ssrc = ssrc;
    std::shared_ptr<UDPSendRecv> link = get_link();
    if (link) link->set_ssrc(ssrc);
  }
}

void push_source::check_qos_buffers(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // The timer is not rearmed after an error, after stop, or when the owner asked for no QoS timer.
  if (error || m_stopped || m_no_qos_timer) return;
  if (m_deliver_ticks && m_data_handler) {
    // An empty tick only; the chain itself moves on with packets or heartbeat.
    m_data_handler->on_data_source_new_data(buffer_ptr(), buffer_ptr(), 0, 0, false, std::nullopt, std::nullopt);
  }
  // Rearms every 1 ms in low-delay mode, otherwise every 20 ms.
  arm_qos_timer(m_low_delay ? 1 : 20);
}

void push_source::heartbeat() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (m_stopped || !m_qos || !m_clock_source) return;
  unsigned local_ts = 0;
  long long local_time = 0;
  m_clock_source->get(local_ts, local_time);
  // The local copy keeps the filter alive for the put even if m_qos is replaced.
  std::shared_ptr<qos_filter> qos = m_qos;
  qos->put(buffer_ptr(), local_ts, local_time, 0);
}
