// The network source's object, configuration and life: construction, link
// and chain set-up, start and stop, the requests it sends (disconnect,
// pause, resume, seek, migrate, play rate, limit) and the chain tick.
#include "core/flow/network_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/network/byte_writer.h"
#include "core/network/keepalive_messages.h"
#include "core/network/message_header.h"
#include "core/flow/demultiplexed_source.h"
#include "core/flow/mmt_network_source_helpers.h"
#include "core/flow/pelk_network_source_helpers.h"

namespace {

// Magic word written first in every older-form message head, ahead of the length and the type
// code.
constexpr uint32_t kMagic = 0xBF4A111E;
// Bytes left free at the front of each outgoing buffer for the packet header; every message body
// is written from this offset.
constexpr int kHeader = 12;
// Type codes written into the older-form head by send_old_message.
constexpr uint32_t kPause = 104;
constexpr uint32_t kResume = 105;
constexpr uint32_t kStopOld = 103;
constexpr uint32_t kSeekPercentOld = 114;
constexpr uint32_t kPlayRate = 119;
constexpr uint32_t kSeekByteOld = 122;
constexpr uint32_t kMigrate = 124;
// Migration targets of this many characters or more are refused, so the target plus its NUL always
// fits the message's 16-bit length field.
constexpr size_t kMaxMigrateTarget = 1024;

// The older disconnect's reason byte for a data_error.
unsigned char old_disconnect_reason(data_error e) {
  // Several transport-level errors share one reason byte, and any error not listed here maps to 0.
  switch (e) {
    case data_error_timeout:
    case data_error_network:
    case data_error_overflow:
    case data_error_replaced:
      return 6;
    case data_error_authentication:
      return 1;
    case data_error_end_of_file:
      return 3;
    case data_error_stopped:
      return 4;
    case data_error_local_file:
      return 5;
    default:
      return 0;
  }
}

}  // namespace

// Builds the chain-independent parts: a pool of kPoolBuffers buffers of kPoolBufferSize bytes, the
// MMT or non-MMT helpers, and default jitter windows that init_qos later replaces. The source
// starts stopped, and the chain (m_qos) does not exist until init_qos.
network_source::network_source(network_source_status_handler* status, data_source_data_handler* data,
                               std::string const& stream_id, boost::asio::io_context& io, int max_outputs, bool mmt,
                               bool low_delay)
    : data_source(data, stream_id, max_outputs),
      m_io(io),
      m_connection_timer(io),
      m_aux_timer(io),
      m_qos_timer(io),
      m_measurement_timer(io),
      m_status_handler(status),
      m_mmt(mmt),
      m_low_delay(low_delay),
      m_steady_ms(&Utils::TimeUtils::steady_ms) {
  m_start_time = 0;
  PELK_LOG(2, 0) << "network_source::network_source id = " << m_stream_id;
  m_pool = std::make_shared<chunked_buffer_pool>(kPoolBufferSize, kPoolBuffers, false);
  m_pool->set_size(kPoolBuffers);
  if (mmt) {
    m_helpers = std::make_shared<mmt_network_source_helpers>();
  } else {
    m_helpers = std::make_shared<pelk_network_source_helpers>();
  }
  m_packet_window = std::make_shared<moving_nth_element<int>>(21);
  m_second_window = std::make_shared<moving_nth_element<int>>(8);
  m_rtt_window = std::make_shared<moving_nth_element<int>>(25);
}

// Only the connection timer is cancelled here; every pending timer wait holds a strong reference,
// so the destructor cannot run while one of those waits is outstanding.
network_source::~network_source() {
  m_connection_timer.cancel();
  PELK_LOG(2, 0) << "network_source::~network_source id = " << m_stream_id;
}

// Empty when the source is not owned by a shared_ptr, for instance during construction or
// destruction. Callers that get an empty pointer then skip starting the link or arming a timer.
std::shared_ptr<network_source> network_source::self() {
  std::shared_ptr<data_source> base = weak_from_this().lock();
  return std::static_pointer_cast<network_source>(base);
}

void network_source::set_clocks(const chain_clock* clock, std::function<int64_t()> steady_ms) {
  set_clock(clock);
  // An empty function keeps the steady clock already set, which is the library steady clock given
  // in the constructor.
  if (steady_ms) m_steady_ms = std::move(steady_ms);
}

buffer_ptr network_source::get_buffer() {
  buffer_ptr b = m_pool->GetBuffer();
  // A recycled pool buffer may still carry an old payload size, so it is reset to 0 before use.
  if (b) b.set_payload_size(0);
  return b;
}

void network_source::set_status_handler(network_source_status_handler* handler) { m_status_handler = handler; }

void network_source::init_network(unsigned ssrc, std::shared_ptr<UDPSendRecv> link) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "network_source::init_network - id = " << m_stream_id << " ssrc=" << ssrc;
  // The swap is atomic, so readers using atomic_load (get_link, dtls_protected) see either the old
  // link or the new one. The old link is stopped only after it has been replaced.
  std::shared_ptr<UDPSendRecv> previous = std::atomic_exchange(&m_link, link);
  if (previous) previous->stop();
  if (link) {
    link->set_ssrc(ssrc);
    std::shared_ptr<network_source> me = self();
    // The aliasing shared_ptr shares ownership with the source but points at its sendrecv_handler
    // base, so the link keeps the whole source alive. If self() is empty, the link gets its ssrc
    // but is never started.
    if (me) link->start(std::shared_ptr<sendrecv_handler>(me, static_cast<sendrecv_handler*>(this)), false);
  }
  m_ssrc = ssrc;
}

bool network_source::init_qos(QoSSettings const& settings, unsigned max_packet_rate, bool progressive,
                              int expected_sequence, unsigned char fec_type, bool aggressive, int fec_wait,
                              std::shared_ptr<chunked_buffer_pool> const& pool, bool) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "network_source::init_qos id = " << m_stream_id << " ssrc=" << m_ssrc
                 << " max_packet_rate=" << max_packet_rate << " expected_sequence=" << expected_sequence;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_max_packet_rate = max_packet_rate;
    // A negative latency setting is held at 0.
    m_max_latency = static_cast<uint32_t>(std::max(settings.max_latency, 0));
    m_progressive = progressive;
    m_fec_type = fec_type;
    m_recv_network.latency = m_max_latency;
  }
  // The packet window has min(rate, 20) + 1 slots: a rate of 5 gives 6 slots, and a rate of 100
  // gives 21.
  const int window = static_cast<int>(std::min<unsigned>(max_packet_rate, 20)) + 1;
  m_packet_window = std::make_shared<moving_nth_element<int>>(window);
  m_second_window = std::make_shared<moving_nth_element<int>>(8);
  m_rtt_window = std::make_shared<moving_nth_element<int>>(25);
  // An existing chain is reset and reused, while the clock source is always rebuilt and its
  // started flag cleared.
  if (m_qos) {
    m_qos->reset();
  } else {
    m_qos = std::make_shared<qos_filter>(this, m_clock);
  }
  m_clock_source = std::make_shared<clock_source>(this, m_clock);
  m_clock_is_started = false;
  configure_qos(settings, aggressive, fec_wait, pool);
  m_latency_ms = settings.max_latency;
  reset_jitter();
  // A negative expected sequence means none is known, and the chain keeps its own starting point.
  if (expected_sequence >= 0) m_qos->set_expected_put(static_cast<unsigned>(expected_sequence));
  // Starts the periodic tick (check_qos_buffers), which then re-arms itself every 1 or 20 ms.
  arm_qos_timer(100);
  return true;
}

void network_source::configure_qos(QoSSettings const& settings, bool aggressive, int fec_wait,
                                   std::shared_ptr<chunked_buffer_pool> const& pool) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Does nothing before init_qos has created the chain. Only the reported receive latency changes
  // here, while m_max_latency keeps the value from init_qos.
  if (!m_qos) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recv_network.latency = static_cast<uint32_t>(std::max(settings.max_latency, 0));
  }
  // Packets may be released out of order for file transfers, before any stream information
  // arrives, and for streams whose information lacks the live flag.
  const bool out_of_order = m_file_transfer || !m_info || (m_info->stream.flags & kInfoLive) == 0;
  // With no latency budget and no FEC, the chain is told to send no recovery requests.
  const bool no_requests = m_max_latency == 0 && m_fec_type == 0;
  // In latency mode 2 the recovery delay is the full latency rather than the configured recovery
  // delay.
  const int recovery_delay = settings.latency_mode == 2 ? settings.max_latency : settings.recovery_delay;
  m_qos->configure(this, m_max_packet_rate, m_progressive, out_of_order, aggressive, m_fec_type,
                   static_cast<unsigned>(std::max(fec_wait, 0)), settings.max_latency,
                   chain_retransmission_interval(settings.retransmission_interval), no_requests, false, pool,
                   m_new_headers, settings.stuff_null_on_unrecovered, m_mmt, settings.fixed_end_to_end_delay,
                   recovery_delay);
}

int network_source::chain_retransmission_interval(int interval) {
  // The multiplication is done in 64 bits because interval * 5 could overflow an int. For example,
  // 7 becomes 35 / 4 = 8, and 100 becomes 125.
  const int64_t scaled = static_cast<int64_t>(interval) * 5 / 4;
  return static_cast<int>(
      std::clamp<int64_t>(scaled, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void network_source::make_aggressive(bool aggressive) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_qos) m_qos->set_aggressive(aggressive);
}

bool network_source::start(std::optional<unsigned> multiplex_count) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Returns false when the source is already running, so a second start changes nothing.
  if (!m_stopped) return false;
  PELK_LOG(2, 0) << "network_source::start id = " << m_stream_id;
  m_stopped = false;
  m_seen_encrypted = false;
  m_start_steady = steady_now();
  // Silence is measured from the start, so a peer that never answers is still detected by the
  // connection check.
  m_last_activity = m_start_steady;
  m_multiplex_count = multiplex_count;
  // The first connection check runs 500 ms after start.
  arm_connection_timer(500);
  return true;
}

void network_source::arm_connection_timer(int ms) {
  std::shared_ptr<network_source> me = self();
  if (!me) return;
  // Each arm bumps the generation, so only the newest wait acts. An older handler that already
  // fired, or was aborted by expires_after or cancel, returns at the generation check without
  // touching the source.
  const uint64_t generation = ++m_connection_generation;
  m_connection_timer.expires_after(std::chrono::milliseconds(ms));
  m_connection_timer.async_wait([me, generation](boost::system::error_code const& ec) {
    // The handler takes the work lock before the generation check, so it cannot interleave with
    // stop, which bumps the generation under the same lock.
    std::lock_guard<std::recursive_mutex> work(me->m_work_mutex);
    if (generation != me->m_connection_generation) return;
    me->check_connection_status(ec);
  });
}

void network_source::arm_qos_timer(int ms) {
  std::shared_ptr<network_source> me = self();
  if (!me) return;
  const uint64_t generation = ++m_qos_generation;
  m_qos_timer.expires_after(std::chrono::milliseconds(ms));
  m_qos_timer.async_wait([me, generation](boost::system::error_code const& ec) {
    std::lock_guard<std::recursive_mutex> work(me->m_work_mutex);
    if (generation != me->m_qos_generation) return;
    me->check_qos_buffers(ec);
  });
}

bool network_source::stop() {
  std::vector<std::shared_ptr<demultiplexed_source>> demultiplexed;
  bool was_running = false;
  {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    // Bumping both generations before cancelling makes any handler already queued by the
    // io_context return without acting or re-arming.
    ++m_connection_generation;
    ++m_qos_generation;
    m_connection_timer.cancel();
    m_qos_timer.cancel();
    m_aux_timer.cancel();
    std::shared_ptr<UDPSendRecv> link = std::atomic_exchange(&m_link, std::shared_ptr<UDPSendRecv>());
    if (link) link->stop();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Statistics are gathered before the stream information is dropped, while both are still
      // consistent under the data mutex.
      gather_stats();
      m_info.reset();
      m_start_time = 0;
    }
    // The chain is dropped even when the source was already stopped, so init_qos must run again
    // before the next start.
    m_qos.reset();
    if (!m_stopped) {
      was_running = true;
      m_stopped = true;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = data_status_offline;
        for (auto& entry : m_demultiplexed) {
          if (entry.second) demultiplexed.push_back(entry.second);
        }
      }
      PELK_LOG(2, 0) << "network_source::stop id = " << m_stream_id;
    }
  }
  // Demultiplexed sources are collected under the mutex but stopped only after every lock is
  // released, which keeps their own locking out of this source's lock order.
  for (auto& d : demultiplexed) d->stop();
  // True only for the stop that ends a running source; repeated stops return false.
  return was_running;
}

bool network_source::disconnect(data_error reason) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) return false;
    // The reason is kept as the last error even when sending the disconnect fails.
    m_last_error = reason;
  }
  return send_disconnect(reason);
}

bool network_source::send_disconnect(data_error reason) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // The disconnect is sent five times, and the method returns false at the first buffer, encoding
  // or buffer-space failure.
  for (int i = 0; i < 5; ++i) {
    buffer_ptr b = get_buffer();
    if (!b) return false;
    if (m_v2_protocol) {
      disconnect_message message(reason);
      const int n = message.bufferize(b.data() + kHeader, b.size() - kHeader);
      if (n <= 0) return false;
      b.set_payload_size(static_cast<unsigned>(kHeader + n));
      send_protocol_message(b, false, false, true);
    } else {
      // Releases the buffer fetched above, because send_old_message takes its own from the pool.
      b.reset();
      const unsigned char body[1] = {old_disconnect_reason(reason)};
      if (!send_old_message(kStopOld, body, sizeof body, false, false, true, nullptr)) return false;
    }
  }
  return true;
}

bool network_source::send_old_message(uint32_t type, unsigned char const* body, size_t body_size, bool first,
                                      bool second, bool third, const char* no_buffer_line) {
  buffer_ptr b = get_buffer();
  // The buffer must hold the header room, the 12-byte head and the body. For example, if size() is
  // 1452, the body can be at most 1428 bytes.
  if (!b || body_size + kHeader + 12 > b.size()) {
    if (no_buffer_line) PELK_LOG(4, 0) << no_buffer_line;
    return false;
  }
  byte_writer w(b.data() + kHeader, b.size() - kHeader);
  w.u32le(kMagic);
  // The length field counts the 12-byte head as well, so an empty body gives 12.
  w.u32le(static_cast<uint32_t>(12 + body_size));
  w.u32le(type);
  w.bytes(body, body_size);
  b.set_payload_size(static_cast<unsigned>(kHeader + w.position()));
  send_protocol_message(b, first, second, third);
  return true;
}

bool network_source::pause() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopped) return false;
  // Sent with no body; the first two send flags are set.
  if (!send_old_message(kPause, nullptr, 0, true, true, false, "network_source::pause - NO BUFFERS!!")) return false;
  if (m_qos) {
    std::optional<unsigned> last = m_qos->get_last_sequence();
    // Remembers the newest sequence the chain has seen. check_qos_buffers reports it to the data
    // handler once delivery reaches it.
    if (last) m_pending_last_sequence = *last;
  }
  return true;
}

bool network_source::resume() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopped) return false;
  return send_old_message(kResume, nullptr, 0, true, true, false, "network_source::resume - NO BUFFERS!!");
}

bool network_source::set_bitrate(unsigned long long) { return false; }

bool network_source::set_playrate(float rate) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopped) return false;
  float clamped = rate;
  // Rates outside 0..1 are clamped: 1.5 is sent as 1.0, and -2 or NaN are sent as 0.
  if (!(clamped >= 0.0f)) clamped = 0.0f;  // NaN too
  if (clamped > 1.0f) clamped = 1.0f;
  unsigned char body[8];
  uint32_t bits = 0;
  // The float's raw IEEE bits are sent little-endian, followed by an all-ones word.
  std::memcpy(&bits, &clamped, sizeof bits);
  byte_writer w(body, sizeof body);
  w.u32le(bits);
  w.u32le(0xFFFFFFFF);
  return send_old_message(kPlayRate, body, sizeof body, false, false, false,
                          "network_source::set_playrate - NO BUFFERS!!");
}

bool network_source::migrate(std::string const& target, int sequence, bool smooth, int value, int value2) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(1, 0) << "network_source::migrate to " << target << " seq=" << sequence << " smooth=" << smooth;
  if (m_stopped) return false;
  if (target.size() >= kMaxMigrateTarget) {
    PELK_LOG(3, 0) << "network_source::migrate - target too long; length=" << target.size() << " id=" << m_stream_id;
    return false;
  }
  // A non-smooth migration with a running chain takes a fresh ssrc from the system tick count,
  // which is then written into the request.
  if (m_qos && !smooth) m_ssrc = chain_clock::system().tick_count();
  // The body is 17 fixed bytes, then the target and a NUL. For a 3-character target that is 21
  // bytes, with a length field of 4.
  std::vector<unsigned char> body(4 + 1 + 4 + 1 + 2 + 1 + 4 + target.size() + 1, 0);
  byte_writer w(body.data(), body.size());
  w.u32le(static_cast<uint32_t>(sequence));
  w.u8(smooth ? 1 : 0);
  w.u32le(static_cast<uint32_t>(value));
  w.u8(static_cast<uint8_t>(value2));
  w.u16le(static_cast<uint16_t>(target.size() + 1));
  w.u8(4);
  w.u32le(m_ssrc);
  w.bytes(target.data(), target.size());  // the NUL after it is already there
  const bool sent = send_old_message(kMigrate, body.data(), body.size(), true, true, false,
                                     "network_source::migrate - NO BUFFERS!!");
  // The new channel's data comes under the new ssrc: the link must take it
  // (it keeps accepting the previous one), as after a seek.
  if (sent && m_qos && !smooth) {
    if (std::shared_ptr<UDPSendRecv> link = get_link()) link->set_ssrc(m_ssrc);
  }
  return sent;
}

bool network_source::config_max_limit(unsigned long long limit) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Only the v2 protocol has this message, and a link is needed to send it. Without either, the
  // method returns false before taking a buffer.
  if (!m_v2_protocol) return false;
  if (!get_link()) return false;
  buffer_ptr b = get_buffer();
  if (!b) return false;
  client_limit_update message(static_cast<long long>(limit));
  const int n = message.bufferize(b.data() + kHeader, b.size() - kHeader);
  if (n <= 0) return false;
  b.set_payload_size(static_cast<unsigned>(kHeader + n));
  send_protocol_message(b, true, true, false);
  return true;
}

bool network_source::change_stream(std::string const&, unsigned long long, unsigned long long, long long) {
  return false;
}

bool network_source::send_protocol_message(buffer_ptr const& message, bool first, bool second, bool third) {
  std::shared_ptr<UDPSendRecv> link = get_link();
  if (!link) return false;
  // The link receives the flags as second, first, third, in that order.
  return link->send_Tarn_message(message, second, first, third);
}

unsigned network_source::get_redirects() { return 0; }
bool network_source::using_multicast_source() const { return false; }
bool network_source::pelk_multicast_source() const { return false; }
void network_source::set_file_transfer(bool file_transfer) { m_file_transfer = file_transfer; }
// Stored inverted: turning the check on clears the skip flag.
void network_source::set_dtls_certificate_check(bool check) { m_skip_certificate_check = !check; }

bool network_source::dtls_protected() const {
  std::shared_ptr<UDPSendRecv> link = std::atomic_load(&m_link);
  return link ? link->dtls_protected() : false;
}

certificate_details network_source::get_dtls_certificate_description() const {
  std::shared_ptr<UDPSendRecv> link = std::atomic_load(&m_link);
  return link ? link->dtls_certificate_description() : certificate_details::no_details();
}

unsigned network_source::get_ssrc() { return m_ssrc; }
std::string network_source::get_local_device() const { return m_local_device; }
std::string network_source::get_local_interface() const { return m_local_interface; }
unsigned network_source::get_local_port() const { return m_local_port; }
bool network_source::encrypted() const { return m_seen_encrypted; }

void network_source::get_qos_info(unsigned& latency, unsigned& time_to_drop, unsigned& recovery_delay) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  latency = m_max_latency;
  // Time-to-drop defaults to the latency. recovery_delay is left untouched when there is no chain.
  time_to_drop = m_max_latency;
  if (m_qos) {
    time_to_drop = m_qos->get_time_to_drop();
    recovery_delay = m_qos->get_current_recovery_delay();
  }
}

void network_source::reset_jitter() {
  if (m_packet_window) m_packet_window->reset();
  if (m_second_window) m_second_window->reset();
  if (m_rtt_window) m_rtt_window->reset();
  m_jitter_sample_time = 0;
  m_last_second_step = 0;
}

void network_source::reset_qos(bool new_seek) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  reset_jitter();
  // The seek counter cycles through 0..3.
  if (new_seek) m_seek_counter = (m_seek_counter + 1) % 4;
  if (m_qos) m_qos->reset();
  if (m_clock_source) m_clock_source->reset();
}

bool network_source::seek(pelk::seek_mode mode, unsigned long long position) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  // A stopped source reports success without sending anything, unlike the other requests, which
  // return false.
  if (m_stopped) return true;
  buffer_ptr b = get_buffer();
  if (!b) {
    PELK_LOG(4, 0) << "network_source::seek - NO BUFFERS!!";
    return false;
  }
  unsigned char* p = b.data() + kHeader;
  if (m_v2_protocol) {
    // Each v2 seek moves to a new ssrc, so data for the new position can be told apart from data
    // still in flight.
    ++m_ssrc;
    if (m_qos) {
      reset_jitter();
      m_qos->reset();
      if (m_clock_source) m_clock_source->reset();
      const uint32_t packet_size = m_info ? m_info->stream.payload_size : 0;
      if (mode == pelk::seek_byte_offset && packet_size != 0) {
        // The expected sequence is the packet index of the byte offset. For example, position
        // 13160 with 1316-byte payloads gives sequence 10, which the chain then expects next.
        m_seek_sequence = static_cast<int>(position / packet_size);
        m_qos->set_expected_put(static_cast<unsigned>(m_seek_sequence));
      } else {
        if (mode == pelk::seek_byte_offset) {
          PELK_LOG(3, 0) << "network_source::seek - no packet size in the stream information; id=" << m_stream_id;
        }
        // -1 marks that no sequence is expected after this seek.
        m_seek_sequence = -1;
      }
    }
    seek_message message(static_cast<uint8_t>(mode), position, m_ssrc);
    const int n = message.bufferize(p, b.size() - kHeader);
    if (n <= 0) return false;
    b.set_payload_size(static_cast<unsigned>(kHeader + n));
  } else {
    reset_jitter();
    // The older protocol resets the jitter windows, chain and clock and bumps the seek counter,
    // but keeps the ssrc.
    m_seek_counter = (m_seek_counter + 1) % 4;
    if (m_qos) m_qos->reset();
    if (m_clock_source) m_clock_source->reset();
    byte_writer w(p, b.size() - kHeader);
    w.u32le(kMagic);
    if (mode == pelk::seek_percent) {
      // The length is the 12-byte head plus a 4-byte float.
      w.u32le(16);
      w.u32le(kSeekPercentOld);
      // Positions are given in hundredths of a percent: 2550 is sent as 25.5.
      const float percent = static_cast<float>(position / 100.0);
      uint32_t bits = 0;
      std::memcpy(&bits, &percent, sizeof bits);
      w.u32le(bits);
    } else {
      // Byte offset; the older protocol knows no other position.
      w.u32le(20);
      w.u32le(kSeekByteOld);
      w.u64le(position);
    }
    b.set_payload_size(static_cast<unsigned>(kHeader + w.position()));
  }
  send_protocol_message(b, true, true, false);
  PELK_LOG(2, 0) << "network_source::seek - new ssrs=" << m_ssrc;
  // The link adopts the ssrc after the request is sent; for the older protocol it is unchanged.
  if (std::shared_ptr<UDPSendRecv> link = get_link()) link->set_ssrc(m_ssrc);
  return true;
}

void network_source::check_qos_buffers(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  // Aborted waits and stopped sources end the tick without re-arming it.
  if (error == boost::asio::error::operation_aborted || m_stopped) return;
  if (m_pending_last_sequence) {
    // Compared modulo 2^16, so wrap-around works. A pending sequence of 100 against a released 98
    // gives 2 and waits. A released 100 gives 0 and is reported once, as is a pending 0xFFFF
    // against a released 0x10002, which gives -3.
    const int16_t d = static_cast<int16_t>(*m_pending_last_sequence - m_last_released_sequence);
    if (d <= 0) {
      const unsigned pending = *m_pending_last_sequence;
      m_pending_last_sequence.reset();
      if (m_data_handler) m_data_handler->on_data_source_last_sequence(pending);
    }
  }
  if (m_qos && m_clock_source) {
    unsigned local_ts = 0;
    long long local_time = 0;
    m_clock_source->get(local_ts, local_time);
    std::shared_ptr<qos_filter> qos = m_qos;  // a handler may stop the source inside put
    // An empty put lets the chain release or give up packets by time even when no packet arrives.
    qos->put(buffer_ptr(), local_ts, local_time, 0);
  }
  if (m_deliver_ticks && !m_stopped) {
    // With ticks enabled, the data path also gets an empty delivery on every tick.
    deliver_data(buffer_ptr(), buffer_ptr(), 0, 0, false, std::nullopt, std::nullopt);
  }
  // Re-arms only while running: every 1 ms in low-delay mode, otherwise every 20 ms.
  if (!m_stopped) arm_qos_timer(m_low_delay ? 1 : 20);
}

std::vector<std::shared_ptr<data_source>> network_source::get_dependent_sources() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::shared_ptr<data_source>> out;
  // Empty until start has set a multiplex count.
  if (!m_multiplex_count) return out;
  // A non-zero count holds the list back until that many demultiplexed sources exist. A count of 0
  // returns whatever exists at that moment.
  if (*m_multiplex_count != 0 && m_demultiplexed.size() < *m_multiplex_count) return out;
  for (auto& entry : m_demultiplexed) {
    if (entry.second) out.push_back(entry.second);
  }
  return out;
}

uint64_t network_source::get_mpu_presentation_time(unsigned mpu_sequence) {
  std::lock_guard<std::mutex> lock(m_mpu_mutex);
  // Searched from the back, so the back-most entry for a number wins.
  for (auto it = m_mpu_times.rbegin(); it != m_mpu_times.rend(); ++it) {
    // The descriptor holds 64-bit NTP (32.32 seconds); the MPU tool counts in
    // 1/65536 s, the unit of the MMTP timestamps: the middle bits.
    if (it->first == mpu_sequence) return it->second >> 16;
  }
  // An MPU number not held in the list yields 0.
  return 0;
}
