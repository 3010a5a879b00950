// The pull client in operation: the server's messages and replies it handles
// itself, re-pulls, redirects and retries with their back-off, bitrate and
// limit requests, pause and stop.
#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>

#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/network/MMTP_v1.h"
#include "core/network/byte_writer.h"
#include "core/network/keepalive_messages.h"
#include "core/network/message_types.h"
#include "core/network/protocol_errors.h"
#include "core/network/reply_header.h"
#include "core/network/stream_info_messages.h"
#include "core/recovery/qos_filter.h"
#include "core/recovery/sequencer.h"
#include "core/flow/clock_source.h"
#include "core/flow/pull_source_2.h"

namespace {

constexpr int kHeader = 12;
constexpr uint32_t kMagic = 0xBF4A111E;
constexpr size_t kRepullHost = 12;
constexpr size_t kRepullName = 76;
constexpr size_t kRepullFlag = 140;
constexpr size_t kNameMax = 64;
constexpr size_t kSourceInfoRate = 753;
constexpr size_t kMulticastGroup = 12;
constexpr size_t kMulticastPort = 76;
// How far behind a stream's newest packet one of its late packets can still
// be stamped: twice the latency, and at least this.
constexpr int kLateDataSpanMs = 2000;

uint32_t u32_at(unsigned char const* p, size_t size, size_t at) {
  if (at + 4 > size) return 0;
  return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 | static_cast<uint32_t>(p[at + 2]) << 16 |
         static_cast<uint32_t>(p[at + 3]) << 24;
}

// A zero-terminated text of at most max bytes at p[at], within size.
std::string text_at(unsigned char const* p, size_t size, size_t at, size_t max) {
  if (at >= size) return std::string();
  const size_t room = std::min(size - at, max);
  const auto* begin = reinterpret_cast<const char*>(p + at);
  return std::string(begin, strnlen(begin, room));
}

}  // namespace

void pull_source_2::on_Tarn_reply(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (!packet || packet.payload_size() < static_cast<uint32_t>(kHeader + 16)) return;
  unsigned char const* msg = packet.data() + kHeader;
  const size_t size = packet.payload_size() - kHeader;
  const uint32_t type = u32_at(msg, size, 8);
  PELK_LOG(1, 0) << "pull_source_2::on_Tarn_reply - messageid=" << type;
  switch (type) {
    case V2_KEEP_ALIVE_2:
      if (p2p_active()) return;
      network_source::on_Tarn_reply(packet);
      return;
    case V2_BITRATE:
      return;
    case V2_CHANGE_SOURCE_2:
      handle_change_reply(msg, size);
      return;
    case V2_P2P_KEEP_ALIVE:
      handle_p2p_keepalive_reply(msg, size);
      return;
    case V2_PULL_SOURCE_2:
      handle_pull_reply(msg, size);
      return;
    case V2_KEY_EXCHANGE:
      handle_key_exchange_reply(msg, size);
      return;
    case V2_REFLECTOR_CONFIG:
      PELK_LOG(4, 0) << "pull_source_2::on_Tarn_message V2_REFLECTOR_CONFIG id = " << m_stream_id
                     << " unsupported message";
      return;
    default:
      network_source::on_Tarn_reply(packet);
  }
}

buffer_ptr pull_source_2::old_reply(uint32_t type, uint32_t result, const char* no_buffer_line) {
  buffer_ptr b = get_buffer();
  if (!b) {
    PELK_LOG(4, 0) << no_buffer_line;
    return buffer_ptr();
  }
  byte_writer w(b.data() + kHeader, b.size() - kHeader);
  w.u32le(kMagic);
  w.u32le(16);
  w.u32le(type);
  w.u32le(result);
  b.set_payload_size(static_cast<unsigned>(kHeader + w.position()));
  return b;
}

void pull_source_2::start_chain_if_none(unsigned max_packet_rate) {
  if (m_qos) return;
  init_qos(m_qos_copy, max_packet_rate, false, -1, m_fec_type, m_init_qos_option, m_fec.fec_block_ms,
           m_network ? m_network->get_recv_buffers() : nullptr, false);
}

buffer_ptr pull_source_2::on_Tarn_message(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (!packet || packet.payload_size() < static_cast<uint32_t>(kHeader + 12)) return buffer_ptr();
  unsigned char const* msg = packet.data() + kHeader;
  const size_t size = packet.payload_size() - kHeader;
  const uint32_t type = u32_at(msg, size, 8);
  PELK_LOG(1, 0) << "pull_source_2::on_Tarn_message - messageid=" << type << " id=" << m_stream_id;
  if (status() != data_status_connected) {
    PELK_LOG(3, 0) << "pull_source_2::on_Tarn_message - not connected! id=" << m_stream_id;
    return buffer_ptr();
  }
  switch (type) {
    case V2_SOURCE_INFO:
      forget_stream_data();
      start_chain_for_source_info(msg, size);
      return network_source::on_Tarn_message(packet);
    case V2_SOURCE_UPDATE:
      if (hold_repeated_update(msg, size)) {
        return make_reply(V2_SOURCE_UPDATE, PROTOCOL_OK,
                          "network_source::on_Tarn_message - V2_SOURCE_UPDATE - NO BUFFERS!!");
      }
      forget_stream_data();
      start_chain_for_source_update(msg, size);
      return network_source::on_Tarn_message(packet);
    case V2_REPULL_SOURCE:
      return repull(msg, size);
    case V2_STOP_MULTICAST:
      m_multicast.end();
      return old_reply(V2_STOP_MULTICAST, PROTOCOL_OK,
                       "pull_source_2::on_Tarn_message - V2_STOP_MULTICAST - NO BUFFERS!!");
    case V2_CONFIG_MULTICAST:
      return config_multicast(msg, size);
    case V2_CONFIG_MULTICAST_NEW:
      return config_multicast_new(msg, size);
    case V2_P2P_TARGET:
      return handle_p2p_target(msg, size);
    case V2_P2P_PING:
      m_payload_seen = true;
      return make_reply(V2_P2P_PING, PROTOCOL_OK, "push_sink_2::on_Tarn_message - V2_P2P_PING - NO BUFFERS!!");
    case V2_FILE_INFO_UPDATE:
      return update_file_info(msg, size);
    default:
      return network_source::on_Tarn_message(packet);
  }
}

// Older-form stream information: the receive chain starts with the packet
// rate it announces, when none runs yet.
void pull_source_2::start_chain_for_source_info(unsigned char const* msg, size_t size) {
  if (size > kHeader && msg[kHeader] != 0 && size >= kSourceInfoRate + 2) {
    start_chain_if_none(
        checked_packet_rate(msg[kSourceInfoRate] | msg[kSourceInfoRate + 1] << 8, "on_Tarn_message - V2_SOURCE_INFO"));
  }
}

// A source update that carries stream information starts the receive chain
// with its packet rate, when none runs yet.
void pull_source_2::start_chain_for_source_update(unsigned char const* msg, size_t size) {
  stream_message message(msg, size);
  size_t offset = 0;
  stream_info info;
  if (!m_qos && message.has_stream_info() && blocks_after(message.header.length, size, offset) &&
      info.debuffer(msg + offset, size - offset) > 0) {
    start_chain_if_none(checked_packet_rate(info.max_packet_rate, "on_Tarn_message - V2_SOURCE_UPDATE"));
  }
}

namespace {

// Whether two descriptions name the same stream: every field of the update's
// blocks but the live block's first sequence (and a stream key the update
// does not carry) as the held description has it.
bool same_stream(data_source_info const& held, stream_info_run const& run) {
  const stream_info& a = held.stream;
  const stream_info& b = run.info;
  if (a.flags != b.flags || a.packet_rate_16 != b.packet_rate_16 || a.bitrate_word != b.bitrate_word ||
      a.payload_size != b.payload_size || a.stream_type != b.stream_type || a.max_packet_rate != b.max_packet_rate ||
      a.bitrate != b.bitrate) {
    return false;
  }
  if (!b.key.empty() && (a.key != b.key || a.iv != b.iv)) return false;
  if (held.live.value != run.live.value || held.live.flags != run.live.flags ||
      held.live.value64 != run.live.value64) {
    return false;
  }
  if (held.progressive.value != run.progressive.value || held.progressive.value2 != run.progressive.value2) {
    return false;
  }
  if (held.file_download.file_size != run.file_download.file_size ||
      held.file_download.resume_seq != run.file_download.resume_seq ||
      held.file_download.value != run.file_download.value) {
    return false;
  }
  return !run.has_extended || held.stream_ex.value == run.extended.value;
}

}  // namespace

// A source update that repeats the description of the live stream this
// client receives and the first sequence it had, when the receive chain
// has already put packets at or past that sequence, is one of two things:
// a late copy of an update taken before (data overtook it on the way, or it
// arrived before the pull reply, went unanswered and was resent), or a
// restart of the stream from the same number with the same settings.
// Taken as a copy it would reset the chain and deliver the stream from its
// start again; left as a restart it would lose the restarted stream. The
// update is answered and held; the data that follows settles it. Before
// any data since the chain started, taking it loses nothing and it is
// taken. Every other update keeps its meaning: one that describes another
// stream or names another first sequence, or comes before the chain has
// put that sequence.
bool pull_source_2::hold_repeated_update(unsigned char const* msg, size_t size) {
  if (m_progressive || m_file_transfer || !m_newest_stamp) return false;
  stream_message message(msg, size);
  if (!message.has_stream_info()) return false;
  size_t offset = 0;
  stream_info_run run;
  if (!blocks_after(message.header.length, size, offset) ||
      !run.debuffer(msg + offset, size - offset, message.header.build > stream_info_run::kExtendedAfterBuild)) {
    return false;
  }
  if ((run.info.flags & kInfoLive) == 0 || !run.live.has_next_seq()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_info || !m_qos) return false;
  const std::optional<unsigned> passed = m_qos->get_last_sequence();
  if (!passed || !same_stream(*m_info, run) || m_info->live.next_seq != run.live.next_seq) return false;
  if (sequence_diff(run.live.next_seq, *passed) > 0) return false;
  PELK_LOG(2, 0) << "pull_source_2::on_Tarn_message V2_SOURCE_UPDATE id = " << m_stream_id
                 << " repeats the running stream; first=" << run.live.next_seq << " passed=" << *passed
                 << ", held until the data shows a restart";
  m_held_update = held_update{std::vector<unsigned char>(msg, msg + size), *passed, *m_newest_stamp};
  return true;
}

void pull_source_2::note_stream_data(buffer_ptr const& packet) {
  if (!packet || m_progressive || m_file_transfer || !m_helpers) return;
  unsigned char const* p = packet.data();
  const size_t size = packet.payload_size();
  // Original data of this session only: retransmissions repeat old packets.
  if (size < 12) return;
  if (m_mmt ? !MMTP_v1::ver1(p, size) || !m_helpers->is_data(p, size) : !PAYLOAD_TYPES::is_data(p)) return;
  if (!m_accept_any_ssrc && !m_helpers->is_ssrc_ok(packet, m_ssrc)) return;
  uint32_t sequence = 0;
  uint32_t stamp = 0;
  if (m_mmt) {
    sequence = MMTP_v1::get_sequence(p, size);
    stamp = MMTP_v1::get_timestamp(p, size);
  } else {
    sequence = sequencer<LiveHeader, 16>::read(p, size);
    stamp = (static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 | static_cast<uint32_t>(p[6]) << 16 |
             static_cast<uint32_t>(p[7]) << 24) &
            0x7FFFFFFF;
  }
  if (stamp == 0) return;  // stands for the last timestamp: tells nothing
  if (m_held_update) settle_held_update(sequence, stamp);
  if (!m_newest_stamp || stamp_diff(stamp, *m_newest_stamp) > 0) m_newest_stamp = stamp;
}

// Live sequence numbers are 16 bits wide, MMTP packet sequence numbers 32.
int64_t pull_source_2::sequence_diff(uint32_t a, uint32_t b) const {
  return m_mmt ? static_cast<int32_t>(a - b) : static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

// Native timestamps count 90 kHz ticks in 31 bits, MMTP timestamps
// 1/65536 s in 32 bits; each is compared on its own circle.
int64_t pull_source_2::stamp_diff(uint32_t a, uint32_t b) const {
  return m_mmt ? static_cast<int32_t>(a - b) : ts_diff31(a, b);
}

int64_t pull_source_2::stamp_units(int64_t ms) const { return m_mmt ? ms * 65536 / 1000 : ms * 90; }

// A restart's packets come again from its first sequence, at or behind
// where the chain stood when the update came, with timestamps of their own:
// ahead of the old stream's newest, or further behind it than a late packet
// of the old stream can be. Such a packet takes the update, before it
// enters the chain; a late packet of the old stream settles nothing. A late
// copy is followed by the stream going on: once the data has passed that
// point by more than the reorder stage holds back, no packet of the old
// stream can still be on its way ahead of a restart, and the update is
// dropped.
void pull_source_2::settle_held_update(uint32_t sequence, uint32_t stamp) {
  held_update const& held = *m_held_update;
  const int64_t ahead = sequence_diff(sequence, held.passed);
  if (ahead > 0) {
    std::shared_ptr<qos_filter> qos = m_qos;
    const int reorder_depth = qos && qos->reorder() ? qos->reorder()->max_depth() : 0;
    if (ahead <= reorder_depth) return;
    PELK_LOG(2, 0) << "pull_source_2::settle_held_update id = " << m_stream_id << " seq=" << sequence
                   << ": the stream goes on, the held update was a late copy; left";
    m_held_update.reset();
    return;
  }
  const int64_t late_span = stamp_units(std::max(2 * m_qos_copy.max_latency, kLateDataSpanMs));
  const int64_t behind = stamp_diff(held.newest, stamp);
  if (behind >= 0 && behind <= late_span) return;  // a late packet of the old stream
  const held_update restart = std::move(*m_held_update);
  m_held_update.reset();
  if (status() != data_status_connected) return;
  PELK_LOG(2, 0) << "pull_source_2::settle_held_update id = " << m_stream_id << " seq=" << sequence
                 << " ts=" << stamp << " newest=" << restart.newest << ": the stream restarted; update taken";
  forget_stream_data();
  take_source_update(restart.message.data(), restart.message.size());
}

void pull_source_2::forget_stream_data() {
  m_held_update.reset();
  m_newest_stamp.reset();
}

// The older multicast offer: a group address text and a port.
buffer_ptr pull_source_2::config_multicast(unsigned char const* msg, size_t size) {
  const std::string group = text_at(msg, size, kMulticastGroup, kMulticastPort - kMulticastGroup);
  const uint16_t port = size >= kMulticastPort + 2 ? static_cast<uint16_t>(msg[kMulticastPort] | msg[kMulticastPort + 1] << 8) : 0;
  PELK_LOG(2, 0) << "pull_source_2::on_Tarn_message - V2_CONFIG_MULTICAST; addr=" << group << " port=" << port;
  start_multicast_recv(group, port, "", m_local_interface);
  arm_multicast_check(kMulticastCheckMs);
  return old_reply(V2_CONFIG_MULTICAST, PROTOCOL_OK,
                   "pull_source_2::on_Tarn_message - V2_CONFIG_MULTICAST - NO BUFFERS!!");
}

// The newer multicast offer, which may name a source address.
buffer_ptr pull_source_2::config_multicast_new(unsigned char const* msg, size_t size) {
  multicast_info_message message(msg, size);
  start_multicast_recv(message.info.group, message.info.port, message.info.source, m_local_interface);
  arm_multicast_check(kMulticastCheckMs);
  return make_reply(V2_CONFIG_MULTICAST_NEW, PROTOCOL_OK,
                    "push_sink_2::on_Tarn_message - V2_CONFIG_MULTICAST_NEW - NO BUFFERS!!");
}

// New progressive and file-download blocks for the stream's description;
// the data handler gets the updated description.
buffer_ptr pull_source_2::update_file_info(unsigned char const* msg, size_t size) {
  file_info_message message(msg, size);
  size_t offset = 0;
  if (blocks_after(message.header.length, size, offset)) {
    std::optional<data_source_info> info;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_info) {
        if ((message.flags & kProgressiveFollows) != 0 && offset < size) {
          const int n = m_info->progressive.debuffer(msg + offset, size - offset);
          offset += static_cast<size_t>(std::max(n, 0));
        }
        if ((message.flags & kFileDownloadFollows) != 0 && offset < size) {
          m_info->file_download.debuffer(msg + offset, size - offset);
        }
      }
      info = m_info;
    }
    if (m_data_handler) m_data_handler->on_data_source_info_update(shared_from_this(), info);
  }
  return make_reply(V2_FILE_INFO_UPDATE, PROTOCOL_OK,
                    "pull_source_2::on_Tarn_message - V2_FILE_INFO_UPDATE - NO BUFFERS!!");
}

pull_source_2::repull_request pull_source_2::read_repull(unsigned char const* msg, size_t size) {
  repull_request r;
  r.host = text_at(msg, size, kRepullHost, kRepullName - kRepullHost);
  r.longer = u32_at(msg, size, 4) > kRepullFlag && size > kRepullFlag;
  if (r.longer) {
    r.stream_name = text_at(msg, size, kRepullName, kNameMax);
    r.flag = msg[kRepullFlag] != 0;
  }
  return r;
}

void pull_source_2::follow_repull_host(repull_request const& request, std::string& server_host, bool& same_host) {
  same_host = request.host.empty() || request.host == server_host;
  if (!same_host) server_host = request.host;
}

void pull_source_2::announce_repull(repull_request const& request, std::string const& server_host,
                                    std::string& stream_name, network_source_status_handler* status) {
  if (!request.longer) return;
  stream_name = request.stream_name;
  if (status) status->on_network_source_redirect(server_host, stream_name, request.flag);
}

buffer_ptr pull_source_2::repull(unsigned char const* msg, size_t size) {
  const repull_request request = read_repull(msg, size);
  PELK_LOG(2, 0) << "pull_source_2::on_Tarn_message - V2_REPULL_SOURCE new_host=" << request.host;
  follow_repull_host(request, m_server_host, m_same_host);
  forget_stream_data();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.reset();
  }
  if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), std::nullopt);
  announce_repull(request, m_server_host, m_stream_name, m_status_handler);
  m_qos.reset();
  buffer_ptr reply = old_reply(V2_REPULL_SOURCE, PROTOCOL_OK,
                               "pull_source_2::on_Tarn_message - V2_REPULL_SOURCE - NO BUFFERS!!");
  // The link answers the message once this returns; the reconnect that
  // replaces the link runs right after, as a job of its own.
  std::shared_ptr<pull_source_2> me = self2();
  if (me) boost::asio::post(m_io, [me] { me->reconnect(boost::system::error_code()); });
  return reply;
}

void pull_source_2::arm_retry(int ms) {
  std::shared_ptr<pull_source_2> me = self2();
  if (!me || m_source_stopped) return;  // a message handled after stop pulls nothing again
  const uint64_t generation = ++m_retry_generation;
  m_retry_timer.expires_after(std::chrono::milliseconds(ms));
  m_retry_timer.async_wait([me, generation](boost::system::error_code const& ec) {
    std::lock_guard<std::recursive_mutex> work(me->m_work_mutex);
    if (generation != me->m_retry_generation) return;  // cancelled, or replaced by a later wait
    me->reconnect(ec);
  });
}

void pull_source_2::reconnect(boost::system::error_code const& error) {
  if (error == boost::asio::error::operation_aborted) return;
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (status() == data_status_offline && !m_retrying) return;  // stopped meanwhile
  PELK_LOG(2, 0) << "pull_source_2::reconnect - " << host_port() << "/" << m_stream_id;
  connect(m_network, m_server_host, m_server_port, m_retry, m_caller_ssrc, false);
}

void pull_source_2::network_failure(bool quiet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (!m_retry) {
    network_source::network_failure(quiet);
    return;
  }
  m_stopped = true;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = data_status_reconnecting;
  }
  m_retrying = true;
  PELK_LOG(2, 0) << "pull_source_2::network_failure id = " << m_stream_id << " error=" << to_string(m_last_error)
                 << " retry in " << m_retry_interval << " s";
  arm_retry(m_retry_interval * 1000);
  m_retry_interval = std::min(m_retry_interval * 2, kRetryMaxSeconds);
}

bool pull_source_2::stop() {
  {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    m_source_stopped = true;
    ++m_retry_generation;
    m_retry_timer.cancel();
    m_retrying = false;
    m_retry = false;
    if (m_network) m_network->stop();
    configure_p2p_target("", 0, 0);
    m_multicast.end();
  }
  return network_source::stop();
}

bool pull_source_2::pause() {
  if (!network_source::pause()) return false;
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_multicast.end();
  return true;
}

bool pull_source_2::set_bitrate(unsigned long long bitrate) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (!m_file_transfer) return false;
  if (m_stopped) return true;
  buffer_ptr b = get_buffer();
  if (!b) {
    PELK_LOG(4, 0) << "pull_source_2::set_bitrate - NO BUFFERS!!";
    return false;
  }
  bitrate_message message(bitrate);
  const int n = message.bufferize(b.data() + kHeader, b.size() - kHeader);
  if (n <= 0) return false;
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  send_protocol_message(b, true, true, false);
  return true;
}

bool pull_source_2::config_max_limit(unsigned long long value) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (value == m_extension_value) return true;
  m_extension_value = value;
  return network_source::config_max_limit(value);
}

std::string pull_source_2::get_remote_addr_gui() { return host_port(); }
std::string pull_source_2::get_remote_addr() { return m_server_host; }
std::pair<std::string, uint16_t> pull_source_2::get_remote_endpoint() { return {m_server_host, m_server_port}; }
unsigned pull_source_2::get_redirects() {
  return static_cast<unsigned>(std::max(m_redirect_count + 1 - m_redirect_budget, 0));
}

void pull_source_2::on_message(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  note_stream_data(packet);
  network_source::on_message(packet);
}

void pull_source_2::check_qos_buffers(boost::system::error_code const& error) {
  if (error == boost::asio::error::operation_aborted || m_stopped) return;
  network_source::check_qos_buffers(error);
}
