// The pull client's connect side: construction and configuration, the local
// port, the link, the key exchange or DTLS, the pull request and its reply.
#include "core/flow/pull_source_2.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "core/common/encryption.h"
#include "core/common/logging.h"
#include "core/common/openssl_dh_key_pair.h"
#include "core/common/resolver.h"
#include "core/common/time_utils.h"
#include "core/flow/server_limits.h"
#include "core/network/message_types.h"
#include "core/network/protocol_errors.h"
#include "core/network/stream_info_messages.h"
#include "core/network/wire_fields.h"

// The port-search position shared by every pull_source_2, kept apart from pull_source's counter.
std::atomic<int> pull_source_2::m_port_counter{0};
// A count of live pull_source_2 objects, logged at each construction and destruction.
std::atomic<int64_t> pull_source_2::m_active_objects{0};

namespace {

constexpr int kHeader = 12;
constexpr uint32_t kApplicationType = 0xA00 | 6;
// From this latency on, send_pull_source turns off the first FEC settings in the request; the
// second copy (fec2) keeps them.
constexpr int kLatencyWithoutFirstFec = 1501;

}  // namespace

// Maps a refusal result to the error the source reports. An authentication refusal is reported as
// such only when authentication is true; pull_source passes false and so gets unknown.
data_error pull_source_2::refusal_error(uint32_t result, bool authentication) {
  switch (result) {
    case PROTOCOL_ERROR:
    case PROTOCOL_PID_ERROR:
      return data_error_protocol;
    case PROTOCOL_SERVER_FULL_ERROR:
    case PROTOCOL_BUSY_ERROR:
      return data_error_full;
    case PROTOCOL_NOT_SUPPORTED_ERROR:
      return data_error_not_supported;
    case PROTOCOL_ALREADY_CONNECTED:
      return data_error_rejected;
    case PROTOCOL_AUTHENTICATION_ERROR:
      return authentication ? data_error_authentication : data_error_unknown;
    case PROTOCOL_NOT_FOUND:
      return data_error_no_source;
    default:
      return data_error_unknown;
  }
}

// The budget allows the first pull plus redirect_count redirects. The retransmission interval is
// -1 until a reply's round trip sets it. New headers need FEC mode 2 with a type other than 'U',
// and the reply's FEC type can turn them off again.
pull_source_2::pull_source_2(network_source_status_handler* status, pull_source_handler* adaptive,
                             std::string const& id, std::string const& stream_name, boost::asio::io_context& io,
                             unsigned& caller_ssrc, fec_info const& fec, int max_outputs, int redirect_count,
                             bool low_delay, bool mmt)
    : network_source(status, nullptr, id, io, max_outputs, mmt, low_delay),
      m_stream_name(stream_name),
      m_adaptive_handler(adaptive),
      m_retry_timer(io),
      m_caller_ssrc(caller_ssrc),
      m_redirect_count(redirect_count),
      m_redirect_budget(redirect_count + 1),
      m_fec(fec),
      m_multicast("pull_source_2", m_aux_timer),
      m_p2p_timer(io) {
  m_qos_copy.retransmission_interval = -1;
  m_qos_copy.latency_mode = 2;
  m_new_headers = fec.mode2 && fec.fec_type != 'U';
  m_v2_protocol = true;
  const int64_t count = ++m_active_objects;
  PELK_LOG(2, 0) << "pull_source_2::pull_source_2() " << m_stream_id << " objects=" << count;
}

pull_source_2::~pull_source_2() {
  const int64_t count = --m_active_objects;
  PELK_LOG(2, 0) << "pull_source_2::~pull_source_2() " << m_stream_id << " objects=" << count;
}

std::shared_ptr<pull_source_2> pull_source_2::self2() { return std::static_pointer_cast<pull_source_2>(self()); }

void pull_source_2::configure(node_guid const& node, std::string const& client_id, std::string const& second_id,
                              session_guid const& session, QoSSettings const& qos, bool serialised,
                              std::string const& local_address, std::string const& local_device,
                              bool file_transfer, bool progressive, int download_index,
                              unsigned long long expected_size, unsigned long long file_size,
                              unsigned short local_port, bool init_qos_option, unsigned payload_size,
                              unsigned long long extension_value) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_client_id = client_id;
  m_session_id = session;
  m_second_id = second_id;
  m_node = node;
  m_qos_copy = qos;
  m_configured_latency = qos.max_latency;
  // A file transfer gets at least 4000 ms of latency, and that raised value also becomes the bound
  // on what a server may set.
  if (file_transfer) {
    m_qos_copy.max_latency = std::max(m_qos_copy.max_latency, 4000);
    m_configured_latency = m_qos_copy.max_latency;
  }
  // The FEC block time is at most half the requested latency; for example, 3000 ms caps it at
  // 1500. The unraised qos value is used here.
  m_fec.fec_block_ms = std::min(m_fec.fec_block_ms, qos.max_latency / 2);
  m_serialised = serialised;
  m_notify_without_info = !serialised;
  m_local_interface = local_address;
  // A non-zero local port is bound as given; 0 makes connect search for one.
  m_local_port = local_port;
  m_local_device = local_device;
  m_file_transfer_flag = file_transfer;
  m_progressive = progressive;
  m_download_index = download_index;
  m_expected_size = expected_size;
  m_file_size = file_size;
  m_extension_value = extension_value;
  m_init_qos_option = init_qos_option;
  m_payload_size = payload_size;
}

void pull_source_2::configure_offset(pelk::seek_mode mode, unsigned long long offset) {
  m_seek_mode = mode;
  m_seek_offset = offset;
}

void pull_source_2::configure_range(unsigned long long start, long long end) {
  // A byte range forces byte-offset seeking. The end is kept signed, and progressive_block
  // converts it to unsigned when the request is built.
  m_seek_mode = pelk::seek_byte_offset;
  m_seek_offset = start;
  m_range_end = end;
}

void pull_source_2::set_replace(std::string const& target, uint32_t mode, uint32_t exit_mode) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // The replacement fields go into the extension block of each pull sent from now on.
  m_replace_pending = true;
  m_replace_target = target;
  m_replace_mode = mode;
  m_replace_exit_mode = exit_mode;
}

bool pull_source_2::start(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port,
                          bool retry, unsigned ssrc, bool start_flag, bool fatal) {
  PELK_LOG(2, 0) << "pull_source_2::start id = " << m_stream_id;
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_start_flag = start_flag;
  return connect(std::move(network), host, port, retry, ssrc, fatal);
}

unsigned short pull_source_2::search_local_port(std::atomic<int>& counter,
                                                const std::function<bool(unsigned short)>& try_bind) {
  int expected = 0;
  // Only the first search sets the start point, at a time-and-random offset within 10000 ports of
  // kPortFirst; later searches continue from the shared counter.
  const int first = kPortFirst + static_cast<int>((Utils::TimeUtils::queryPerformanceMS() + std::rand()) % 10000);
  counter.compare_exchange_strong(expected, first);
  int seen = counter.load();
  // Past kPortLast the counter wraps back to kPortFirst. The compare-exchange loop lets only one
  // thread do the wrap.
  while (seen > kPortLast && !counter.compare_exchange_weak(seen, kPortFirst)) {
  }
  // The search ends when the counter comes back to where it began; a search
  // that begins at 37709 skips that port and so never tries it.
  const int start = counter.load();
  // When the counter sits on kPortSkipped it is moved one past, so that port is not tried from
  // here.
  expected = kPortSkipped;
  counter.compare_exchange_strong(expected, kPortSkipped + 1);
  for (int attempts = 0; attempts < 10000; ++attempts) {
    // fetch_add gives each caller its own port even when searches run at once. Values out of range
    // are skipped without a bind.
    const int port = counter.fetch_add(1);
    if (port >= kPortFirst && port <= kPortLast && try_bind(static_cast<unsigned short>(port))) {
      return static_cast<unsigned short>(port);
    }
    int now = counter.load();
    while (now > kPortLast && !counter.compare_exchange_weak(now, kPortFirst)) {
    }
    // One full cycle back to the start point ends the search, and so does the 10000-attempt limit;
    // 0 then means nothing was bound.
    if (counter.load() == start) break;
  }
  return 0;
}

bool pull_source_2::resolve_server(UDPNetwork const* network, std::string const& host, unsigned short port,
                                   boost::asio::ip::udp::endpoint& server, const char* who) {
  boost::system::error_code error;
  // A null network fails like an unresolvable host, and the resolver's error message is logged.
  if (network && Utils::resolver::resolve(host, port, server, error)) return true;
  PELK_LOG(4, 0) << who << " host:port = " << host << ":" << port << " failed resolving. error=" << error.message();
  return false;
}

bool pull_source_2::bind_searched_port(std::atomic<int>& counter, UDPNetwork& network, std::string const& server_text,
                                       std::string const& local_interface) {
  const char* local = local_interface.empty() ? nullptr : local_interface.c_str();
  // Each port that does not start stops the network again before the next one is tried.
  return search_local_port(counter, [&](unsigned short p) {
           if (network.start(server_text.c_str(), p, local, "", 0)) return true;
           network.stop();
           return false;
         }) != 0;
}

std::shared_ptr<UDPSendRecv> pull_source_2::open_link(network_source& source, boost::asio::io_context& io,
                                                      std::shared_ptr<UDPNetwork> const& network,
                                                      boost::asio::ip::udp::endpoint const& server, bool mmt,
                                                      bool serialised, unsigned ssrc) {
  auto link = std::make_shared<UDPSendRecv>(io, network, server, mmt, 0, serialised);
  // An ssrc of 0 means none was asked for, so the tick count is used; the link and the source are
  // given the same value.
  const unsigned link_ssrc = ssrc != 0 ? ssrc : Utils::TimeUtils::getTickCount();
  link->set_ssrc(link_ssrc);
  source.init_network(link_ssrc, link);
  return link;
}

std::string pull_source_2::host_port() const { return m_server_host + ":" + std::to_string(m_server_port); }

bool pull_source_2::connect(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port,
                            bool retry, unsigned ssrc, bool fatal) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  m_source_stopped = false;
  m_retry = retry;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = data_status_connecting;
  }
  // As in pull_source: when the requested ssrc equals the caller's shared counter, the counter
  // moves on so the next source differs.
  if (ssrc != 0 && ssrc == m_caller_ssrc) ++m_caller_ssrc;
  if (m_network) m_network->stop();
  m_network = network;
  boost::asio::ip::udp::endpoint server;
  if (!resolve_server(network.get(), host, port, server, "pull_source_2::connect")) {
    fail_source(data_error_resolve, fatal);
    return false;
  }
  // Certificate checks apply to this host unless skipping was configured, for when the link uses
  // TLS or DTLS.
  network->set_tls_certificate_verification(!m_skip_certificate_check, host);
  // The socket buffer grows with the expected size, one 160th of it, between 1 MiB and 1 GiB. For
  // example, 1 000 000 000 bytes gives 6 250 000.
  network->set_receive_buffer_size(
      static_cast<int>(std::max<unsigned long long>(1048576, std::min<unsigned long long>(m_expected_size / 160, 1 << 30))));
  const std::string server_text = server.address().to_string();
  const char* local = m_local_interface.empty() ? nullptr : m_local_interface.c_str();
  bool opened = false;
  // A configured port is tried once, with no search. A failure is logged and then fails the
  // source.
  if (m_local_port != 0) {
    opened = network->start(server_text.c_str(), m_local_port, local, "", 0);
    if (!opened) {
      PELK_LOG(4, 0) << "pull_source_2::connect network start failed. localport=" << m_local_port
                     << " localip=" << m_local_interface;
    }
  } else {
    opened = bind_searched_port(m_port_counter, *network, server_text, m_local_interface);
  }
  if (!opened) {
    fail_source(data_error_network, fatal);
    return false;
  }
  m_server_host = host;
  m_server_port = port;
  if (retry && !m_retrying) m_retry_interval = kRetryStartSeconds;
  PELK_LOG(2, 0) << "pull_source_2::connect host:port = " << host << ":" << port << " id=" << m_stream_id;

  open_link(*this, m_io, network, server, m_mmt, m_serialised, ssrc);
  PELK_LOG(2, 0) << "pull_source_2::connect init_network done. host:port = " << host << ":" << port
                 << " id=" << m_stream_id;
  // Without a session key the key exchange goes first, and the pull follows from
  // key_exchange_done. With a key from an earlier connect, the pull goes out at once.
  if (m_session_key.empty()) {
    if (!send_key_exchange(fatal)) {
      PELK_LOG(4, 0) << "pull_source_2::start send_key_exchange failed.";
      return false;
    }
  } else if (!send_pull_source(false, fatal)) {
    PELK_LOG(4, 0) << "pull_source_2::start send_pull_source failed.";
    return false;
  }
  network->gogo();
  return true;
}

bool pull_source_2::send_key_exchange(bool fatal) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  buffer_ptr b = get_buffer();
  std::shared_ptr<UDPSendRecv> link = get_link();
  if (!b || !link) {
    fail_source(data_error_error, fatal);
    PELK_LOG(4, 0) << "pull_source_2::send_key_exchange - NO BUFFERS!!";
    return false;
  }
  // The key pair is kept until the exchange reply, which drops it.
  m_exchange_keys = std::make_shared<openssl_dh_key_pair>(DH_Keys_interface::DH_1024);
  key_exchange_message message;
  message.public_key = m_exchange_keys->get_public_key();
  const int n = message.bufferize(b.data() + kHeader, b.size() - kHeader);
  if (n <= 0) return false;
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  // The key exchange travels with ssrc 0; key_exchange_done puts m_ssrc back before the pull.
  link->set_ssrc(0);
  PELK_LOG(2, 0) << "pull_source_2::send_key_exchange to " << get_remote_addr_gui() << " id=" << m_stream_id;
  send_protocol_message(b, true, true, false);
  return true;
}

void pull_source_2::on_dtls_report_status(bool is_dtls, bool cert_ok) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  network_source::on_dtls_report_status(is_dtls, cert_ok);
  // Only a DTLS server on a source that is not offline skips the key exchange.
  if (!is_dtls || status() == data_status_offline) return;
  PELK_LOG(2, 0) << "pull_source_2::on_dtls_report_status - server is DTLS, skipping key exchange";
  skip_key_exchange();
}

void pull_source_2::skip_key_exchange() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  std::shared_ptr<UDPSendRecv> link = get_link();
  // The link restarts and gets the empty key, so the key exchange is skipped and the pull follows
  // at once.
  if (link) link->restart();
  m_exchange_keys.reset();
  m_session_key.clear();
  if (link) link->set_protocol_key(m_session_key);
  key_exchange_done();
}

bool pull_source_2::key_exchange_done() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // A source that went offline meanwhile sends no pull.
  if (status() == data_status_offline) return false;
  PELK_LOG(2, 0) << "pull_source_2::key_exchange_done with " << get_remote_addr_gui() << " id=" << m_stream_id;
  if (std::shared_ptr<UDPSendRecv> link = get_link()) link->set_ssrc(m_ssrc);
  // Not fatal: a failure here fails the source without the fatal flag.
  return send_pull_source(false, false);
}

void pull_source_2::handle_key_exchange_reply(unsigned char const* msg, size_t size) {
  // A late exchange reply on a connected source is ignored.
  if (status() == data_status_connected) return;
  key_exchange_reply reply(msg, size);
  std::shared_ptr<pull_source_2> me = self2();
  if (reply.header.result != PROTOCOL_OK) {
    PELK_LOG(2, 0) << "pull_source_2::on_Tarn_reply - (V2_KEY_EXCHANGE) id = " << m_stream_id
                   << " error=" << to_string(static_cast<PROTOCOL_ERRORS>(reply.header.result));
    // A refused key exchange still leads to the pull. It is posted, with a strong reference, to
    // run after this handler returns.
    if (me) boost::asio::post(m_io, [me] { me->key_exchange_done(); });
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_remote_brand = reply.brand;
  }
  if (m_exchange_keys && !reply.public_key.empty()) {
    // The shared secret from both public keys decrypts the wrapped session key. When either step
    // fails, m_session_key keeps the value it had.
    if (!m_exchange_keys->calculate_shared_key(reply.public_key.data(), static_cast<int>(reply.public_key.size()))) {
      PELK_LOG(4, 0) << "pull_source_2::on_Tarn_reply - failed to calculate session key (V2_KEY_EXCHANGE); id = "
                     << m_stream_id;
    } else {
      std::vector<unsigned char> key = reply.wrapped_key;
      if (!key.empty() &&
          encryption::decrypt_key_dh_new(key, std::vector<unsigned char>(16, 0), m_exchange_keys->get_shared_key())) {
        m_session_key = key;
      } else {
        PELK_LOG(4, 0) << "pull_source_2::on_Tarn_reply - (V2_KEY_EXCHANGE) id = " << m_stream_id
                       << " Failed to decrypt key. session key: " << (m_session_key.empty() ? "none" : "present");
      }
    }
  }
  // The key pair is dropped on every path, and the link takes whatever session key there now is.
  m_exchange_keys.reset();
  PELK_LOG(2, 0) << "pull_source_2::on_Tarn_reply - (V2_KEY_EXCHANGE) id = " << m_stream_id << " error=none";
  if (std::shared_ptr<UDPSendRecv> link = get_link()) link->set_protocol_key(m_session_key);
  if (me) boost::asio::post(m_io, [me] { me->key_exchange_done(); });
}

bool pull_source_2::send_pull_source(bool unsaved, bool fatal) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  auto fail = [&](data_error e) {
    fail_source(e, fatal);
    return false;
  };
  if (m_redirect_budget <= 0) return fail(data_error_redirected);
  buffer_ptr b = get_buffer();
  std::shared_ptr<UDPSendRecv> link = get_link();
  if (!b) {
    PELK_LOG(4, 0) << "pull_source_2::send_pull_source - NO BUFFERS!!";
    return fail(data_error_error);
  }
  if (!link) {
    PELK_LOG(1, 0) << "pull_source_2::send_pull_source - no sendrecv";
    return fail(data_error_error);
  }
  if (!m_network) {
    PELK_LOG(1, 0) << "pull_source_2::send_pull_source - no network";
    return fail(data_error_error);
  }
  // A fresh key pair for each pull: its public key goes in the request, and agree_session_key
  // combines it with the server's.
  m_pull_keys = std::make_shared<openssl_dh_key_pair>(DH_Keys_interface::DH_256);
  // The caller's shared counter follows the link's ssrc, as in the older client.
  m_own_ssrc = link->get_ssrc();
  m_caller_ssrc = m_own_ssrc;

  pull_message message;
  fill_pull_message(message);
  const bool progressive = m_file_transfer_flag || m_progressive;
  message.public_key = m_pull_keys->get_public_key();
  message.ssrc = m_own_ssrc;

  unsigned char* out = b.data() + kHeader;
  const size_t space = b.size() - kHeader;
  size_t at = 0;
  // Each block is written at the running offset, and a block that writes 0 or less stops the
  // chain. For example, a 300-byte pull then a 40-byte block leaves the next at 340.
  auto put = [&](int n) {
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
    return true;
  };
  bool ok = put(message.bufferize(out, space));
  if (ok && progressive) {
    // The block kind is 2 for a file transfer and 1 for progressive download.
    ok = put(progressive_block(m_file_transfer_flag ? 2 : 1, static_cast<uint16_t>(m_payload_size))
                 .bufferize(out + at, space - at));
  }
  pull_message_ex ex;
  ex.fec = m_fec;
  if (m_qos_copy.max_latency >= kLatencyWithoutFirstFec) ex.fec.enabled = false;
  ex.options = (m_fec.enabled ? kPullExFecEnabled : 0) | kPullExPlaybackFollows | (unsaved ? kPullExSendFlag : 0) |
               (m_extension_flag ? kPullExClientFlag : 0);
  ex.session_id = m_client_id;
  ex.second_text = m_second_id;
  ex.latency_mode = static_cast<uint32_t>(m_qos_copy.latency_mode);
  ex.fec2 = m_fec;
  // The replacement goes out only after set_replace has run.
  if (m_replace_pending) {
    ex.replace_mode = m_replace_mode;
    ex.replace_target = m_replace_target;
    ex.replace_exit_mode = m_replace_exit_mode;
  }
  ex.config_value = m_extension_value;
  ok = ok && put(ex.bufferize(out + at, space - at));
  playback_info playback;
  playback.seek_mode = m_seek_mode;
  playback.start = m_seek_offset;
  ok = ok && put(playback.bufferize(out + at, space - at));
  if (!ok) {
    PELK_LOG(4, 0) << "pull_source_2::send_pull_source - request does not fit; id=" << m_stream_id;
    return fail(data_error_error);
  }
  // The payload covers the header and every block written.
  b.set_payload_size(static_cast<unsigned>(kHeader + at));
  // The request names the channel and carries identifiers; neither is a
  // secret, but the session identifier is: it is not logged.
  PELK_LOG(2, 0) << "pull_source_2::send_pull_source - channel=" << m_stream_name
                 << " hop=" << static_cast<int>(message.redirect_hop) << " session=*** id=" << m_stream_id;
  // An unsaved request clears the first two send flags that a normal pull sets.
  send_protocol_message(b, !unsaved, !unsaved, false);
  return true;
}

void pull_source_2::fill_pull_message(pull_message& message) const {
  message.application_type = kApplicationType;
  message.node = m_node;
  message.session = m_session_id;
  message.request_time = static_cast<uint32_t>(Utils::TimeUtils::queryPerformanceMS());
  // The hop is the number of redirects used, or 0 when the last redirect kept the same host. For
  // example, count 2 with budget 1 gives 2.
  message.redirect_hop = static_cast<uint8_t>(m_same_host ? 0 : m_redirect_count + 1 - m_redirect_budget);
  const bool progressive = m_file_transfer_flag || m_progressive;
  message.flags = kPullAlwaysSet | (progressive ? kPullProgressive : 0) | (m_start_flag ? kPullStartFlag : 0);
  message.qos.max_latency = m_qos_copy.max_latency;
  message.channel = m_stream_name;
  // The port the network is bound to, or 0 without a network.
  message.local_port = m_network ? m_network->getPort(0) : 0;
}

progressive_download_info pull_source_2::progressive_block(uint8_t kind, uint16_t payload_size) const {
  progressive_download_info p;
  p.kind = kind;
  p.seek_mode = m_seek_mode;
  p.start = m_seek_offset;
  // The download index goes into the block's cache-size field as it stands.
  p.cache_size = static_cast<uint32_t>(m_download_index);
  p.payload_size = payload_size;
  p.config_value = m_file_size;
  p.total = m_expected_size;
  p.range_end = static_cast<uint64_t>(m_range_end);
  return p;
}

void pull_source_2::redirect_to(unsigned char const* msg, size_t size, const char* what) {
  PELK_LOG(2, 0) << "pull_source_2::on_Tarn_reply " << what << " id = " << m_stream_id << " redirect.";
  // The budget drops even when the redirect turns out to carry no target.
  --m_redirect_budget;
  reply_header header(msg, size);
  size_t offset = 0;
  redirect_info target;
  // The target is a block after the reply header; a missing block or host fails the source as a
  // protocol error.
  if (!blocks_after(header.length, size, offset) || target.debuffer(msg + offset, size - offset) == 0 ||
      target.host.empty()) {
    PELK_LOG(3, 0) << "pull_source_2::on_Tarn_reply - redirect without a target; id=" << m_stream_id;
    fail_source(data_error_protocol, false);
    return;
  }
  // The comparison uses the old host before it is replaced; the pull goes out again after
  // kRedirectDelayMs.
  m_same_host = target.host == m_server_host;
  m_server_host = target.host;
  arm_retry(kRedirectDelayMs);
}

void pull_source_2::handle_pull_reply(unsigned char const* msg, size_t size) {
  // A reply that waited on the work lock while stop ran is dropped.
  if (m_source_stopped || status() == data_status_connected) return;
  reply_header header(msg, size);
  const uint32_t result = header.result;
  // An adaptive reply lists bitrates for the handler to choose from and leaves the source
  // unconnected. Without a handler the source fails.
  if (result == PROTOCOL_ADAPTIVE) {
    if (!m_adaptive_handler) {
      fail_source(data_error_adaptive_stream, false);
      return;
    }
    size_t offset = 0;
    adaptive_info list;
    if (blocks_after(header.length, size, offset)) list.debuffer(msg + offset, size - offset);
    m_adaptive_handler->on_adaptive_info(std::vector<unsigned>(list.bitrates.begin(), list.bitrates.end()));
    return;
  }
  if (result == PROTOCOL_REDIRECT_ERROR) {
    redirect_to(msg, size, "V2_PULL_SOURCE_2");
    return;
  }
  pull_reply reply(msg, size);
  if (result != PROTOCOL_OK) {
    PELK_LOG(2, 0) << "pull_source_2::on_Tarn_reply V2_PULL_SOURCE_2 id = " << m_stream_id << " error - "
                   << to_string(static_cast<PROTOCOL_ERRORS>(result));
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The reply's own reason when it names a known error; the table otherwise.
      m_last_error = reply.reason != 0 && reply.reason <= data_error_unsupported_encoding
                         ? static_cast<data_error>(reply.reason)
                         : refusal_error(result, true);
    }
    // The error is set first, then the refusal goes through network_failure rather than
    // fail_source.
    network_failure(false);
    return;
  }
  handle_pull_success(reply, msg, size);
}

void pull_source_2::handle_pull_success(pull_reply const& reply, unsigned char const* msg, size_t size) {
  PELK_LOG(2, 0) << "pull_source_2::on_Tarn_reply V2_PULL_SOURCE_2 id = " << m_stream_id << " ssrc=" << reply.ssrc
                 << " all ok.";
  take_reply_settings(reply);
  measure_round_trip(reply);
  take_reply_ssrc(reply);
  const bool with_info = (reply.flags & kReplyStreamInfo) != 0;
  // A serialised source with no stream information ends here without connecting.
  if (!with_info && !m_notify_without_info) {
    end_without_source();
    return;
  }
  set_connected_status();
  // The session key comes before the stream information, because unwrap_stream_key needs it to
  // open an encrypted stream's key.
  agree_session_key(reply);
  forget_stream_data();
  std::optional<data_source_info> described;
  if (!with_info) {
    start_without_stream_info(reply, msg, size);
  } else if (!start_with_stream_info(reply, msg, size, described)) {
    return;
  }
  if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), described);
  m_keepalive_timeout = std::max(10000, m_qos_copy.max_latency);
}

// The reply's flag, FEC type, brand and the latency and FEC settings the
// server asks for.
void pull_source_2::take_reply_settings(pull_reply const& reply) {
  m_reply_flag = (reply.flags & kReplyStreamChange) != 0;
  m_progressive = false;
  // When the source keeps its own FEC type, the reply's type is ignored. A reply type of 'U' or 0
  // turns new headers off.
  if (!m_keep_own_fec_type) {
    m_fec_type = reply.fec_type;
    if (m_fec_type == 'U' || m_fec_type == 0) m_new_headers = false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_remote_brand = reply.brand;
  }
  // The reply's latency is applied first. When the QoS block gives a positive latency, that one
  // replaces it and the block's limits and FEC block time are taken too; each value is bounded by
  // the configured latency.
  take_server_latency(reply.max_latency, "on_Tarn_reply V2_PULL_SOURCE_2");
  if (reply.qos.max_latency > 0) {
    take_server_latency(reply.qos.max_latency, "on_Tarn_reply V2_PULL_SOURCE_2");
    m_qos_copy.optional_2 = reply.qos.first_limit;
    m_qos_copy.optional_1 = reply.qos.second_limit;
    m_fec.fec_block_ms = reply.qos.fec_block_time;
  }
}

// The round trip from the request's echoed send time; it also becomes the
// retransmission interval. The pull has been answered: no retry is pending.
void pull_source_2::measure_round_trip(pull_reply const& reply) {
  const uint32_t now = static_cast<uint32_t>(Utils::TimeUtils::queryPerformanceMS());
  // An echo that is not ours (from the future, or older than any answer
  // could be) would make a round trip of days: it counts as the longest one
  // taken seriously.
  const unsigned rtt = std::clamp<uint32_t>(now - reply.request_time, 2, kMaxRoundTripMs);
  m_qos_copy.retransmission_interval = static_cast<int>(rtt);
  m_send_network.rtt = rtt;
  m_measured_rtt = rtt;
  m_retrying = false;
}

void pull_source_2::take_reply_ssrc(pull_reply const& reply) {
  // The server's ssrc replaces the link's, the source's, the own and the caller's values.
  if (std::shared_ptr<UDPSendRecv> link = get_link()) link->set_ssrc(reply.ssrc);
  m_ssrc = reply.ssrc;
  m_own_ssrc = reply.ssrc;
  m_caller_ssrc = reply.ssrc;
}

// The session key from the server's public key, when the pull carried ours;
// the key pair is not needed afterwards.
void pull_source_2::agree_session_key(pull_reply const& reply) {
  if (m_pull_keys && !reply.public_key.empty()) {
    // When the calculation fails, m_session_key keeps its earlier value, which may be the key
    // exchange's.
    if (m_pull_keys->calculate_shared_key(reply.public_key.data(), static_cast<int>(reply.public_key.size()))) {
      m_session_key = m_pull_keys->get_shared_key();
    } else {
      PELK_LOG(4, 0) << "pull_source_2::on_Tarn_reply - failed to calculate session key. V2_PULL_SOURCE_2 id = "
                     << m_stream_id << " ssrc=" << reply.ssrc;
    }
  }
  m_pull_keys.reset();
}

// Without stream information the source runs without a receive chain until
// the first stream information arrives; a multicast group may follow.
void pull_source_2::start_without_stream_info(pull_reply const& reply, unsigned char const* msg, size_t size) {
  // The base starts with no description; a group block follows the header only when the reply's
  // multicast flag is set.
  network_source::start(std::nullopt);
  multicast_info group;
  size_t offset = 0;
  if ((reply.flags & kReplyMulticast) != 0 && blocks_after(reply.header.length, size, offset) &&
      group.debuffer(msg + offset, size - offset) > 0) {
    start_multicast_recv(group.group, group.port, group.source, m_local_interface);
    arm_multicast_check(kMulticastCheckAfterReplyMs);
  }
}

// With stream information: the stream's description and key, multicast
// when the server offers it, and the receive chain. False when the
// information cannot be read (the source has failed).
bool pull_source_2::start_with_stream_info(pull_reply const& reply, unsigned char const* msg, size_t size,
                                           std::optional<data_source_info>& described) {
  const bool multicast = (reply.flags & kReplyMulticast) != 0;
  multicast_info group;
  stream_info_run run;
  // Newer builds carry extended stream fields. The port starts at 0, so a group block that fails
  // to parse leaves no usable port.
  const bool extended = reply.build > stream_info_run::kExtendedAfterBuild;
  group.port = 0;
  if (!read_stream_info(msg, size, reply.header.length, extended, multicast, run, &group)) {
    PELK_LOG(3, 0) << "pull_source_2::on_Tarn_reply V2_PULL_SOURCE_2 id = " << m_stream_id
                   << " stream information unreadable";
    fail_source(data_error_protocol, false);
    return false;
  }
  data_source_info info(run, get_remote_addr());
  info.peer_build = reply.build;
  // The application type is split into its low byte and the remaining bits.
  info.peer_word_low = reply.application_type & 0xFF;
  info.peer_word_high = reply.application_type >> 8;
  unwrap_stream_key(run, reply);
  // Multicast starts only when offered and a group was read, and is checked after 15 s.
  if (multicast && !group.group.empty()) {
    start_multicast_recv(group.group, group.port, group.source, m_local_interface);
    arm_multicast_check(kMulticastCheckAfterReplyMs);
  }
  {
    // The start time and the info are set under the data mutex, because getters may read them from
    // other threads.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start_time = Utils::TimeUtils::queryPerformanceMS();
    m_info = info;
  }
  described = info;
  network_source::start(std::nullopt);
  // The receive chain starts after the base, with the checked packet rate, the seek sequence and
  // the network's receive buffers.
  init_qos(m_qos_copy, checked_packet_rate(run.info.max_packet_rate, "on_Tarn_reply V2_PULL_SOURCE_2"), m_progressive,
           m_seek_sequence, m_fec_type, m_init_qos_option, m_fec.fec_block_ms,
           m_network ? m_network->get_recv_buffers() : nullptr, m_owner_init_qos);
  return true;
}

// An encrypted stream's key comes wrapped in the session key.
void pull_source_2::unwrap_stream_key(stream_info_run& run, pull_reply const& reply) {
  // An empty key means the stream is not encrypted. When unwrapping fails, m_stream_key keeps its
  // earlier value.
  if (run.info.key.empty()) return;
  if (run.info.unwrap_key(m_session_key)) {
    m_stream_key = run.info.stream_key;
    PELK_LOG(3, 0) << "pull_source_2::on_Tarn_reply V2_PULL_SOURCE_2 id = " << m_stream_id << " ssrc=" << reply.ssrc
                   << " decrypted key";
  } else {
    PELK_LOG(4, 0) << "pull_source_2::on_Tarn_reply V2_PULL_SOURCE_2 id = " << m_stream_id << " ssrc=" << reply.ssrc
                   << " Failed to decrypt key. session key: " << (m_session_key.empty() ? "none" : "present");
  }
}

void pull_source_2::take_server_latency(int64_t wire, const char* where) {
  m_qos_copy.max_latency =
      server_limits::take_latency(wire, m_configured_latency, std::string("pull_source_2::") + where + " id = " + m_stream_id);
}

unsigned pull_source_2::checked_packet_rate(uint64_t wire, const char* where) const {
  return get_max_packet_rate(static_cast<int>(
      server_limits::take_packet_rate(wire, std::string("pull_source_2::") + where + " id = " + m_stream_id)));
}

bool pull_source_2::read_stream_info(unsigned char const* msg, size_t size, uint32_t length, bool extended,
                                     bool multicast, stream_info_run& run, multicast_info* group) {
  size_t offset = 0;
  // With multicast, the extended fields are not read with the run, because they follow the group
  // block and are read after it below.
  if (!blocks_after(length, size, offset) || !run.debuffer(msg + offset, size - offset, extended && !multicast)) {
    return false;
  }
  if (multicast && group) {
    // The group block starts where the run's blocks end, and the extended fields follow only when
    // a group was read.
    size_t at = offset + run.blocks_end;
    const int n = at < size ? group->debuffer(msg + at, size - at) : 0;
    if (n > 0) at += static_cast<size_t>(n);
    if (extended && n > 0 && at < size) run.has_extended = run.extended.debuffer(msg + at, size - at) > 0;
  }
  m_progressive = (run.info.flags & (kInfoProgressive | kInfoFileDownload)) != 0;
  m_seek_sequence = -1;
  if (m_file_transfer_flag && m_seek_mode == pelk::seek_byte_offset && run.info.payload_size != 0) {
    // A byte offset becomes a packet sequence: 1 000 000 bytes at 1316 per packet gives 759. A
    // file download's non-zero resume sequence takes precedence.
    m_seek_sequence = static_cast<int>(m_seek_offset / run.info.payload_size);
  }
  if ((run.info.flags & kInfoFileDownload) != 0 && run.file_download.resume_seq != 0) {
    m_seek_sequence = static_cast<int>(run.file_download.resume_seq);
  }
  // The stream's own payload size becomes the largest payload, in place of the older client's 1316
  // or 1420.
  m_largest_payload = run.info.payload_size;
  return true;
}
