/*
 * A per-stream source for one stream of a multiplexed feed. It starts out connected and
 * error-free, with the stream info it was given and a counting window opened at the clock's
 * current time. on_demultiplexed_data adds each packet to the window counters and then delivers it
 * through the common path. get_recv_stats turns the window into rates and running totals once the
 * window is long enough. stop drops the parent. After that, each method that forwards to the
 * parent returns its empty value (false, 0 or an empty string), and get_recv_stats returns false.
 */
#include "core/flow/demultiplexed_source.h"

#include "core/common/logging.h"

demultiplexed_source::demultiplexed_source(data_source_info const& info, std::string const& stream_id, int max_outputs,
                                           std::optional<rtmp_out_info> rtmp_out, std::shared_ptr<data_source> parent)
    : data_source(nullptr, stream_id, max_outputs),
      m_parent(std::move(parent)),
      m_rtmp_out(std::move(rtmp_out)),
      m_window_start(m_clock->query_ms()) {
  m_v2_protocol = true;
  m_info = info;
  m_status = data_status_connected;
  m_last_error = data_error_none;
  PELK_LOG(2, 0) << "demultiplexed_source::demultiplexed_source id=" << m_stream_id;
}

demultiplexed_source::~demultiplexed_source() {
  PELK_LOG(2, 0) << "demultiplexed_source::~demultiplexed_source id=" << m_stream_id;
}

bool demultiplexed_source::stop() {
  // The exchange is atomic, so a concurrent parent() sees either the old pointer, holding its own
  // reference, or null. Releasing old here may destroy the parent if this was its last reference.
  // Calling stop again just swaps null for null and still returns true.
  std::shared_ptr<data_source> old = std::atomic_exchange(&m_parent, std::shared_ptr<data_source>());
  old.reset();
  return true;
}

bool demultiplexed_source::on_demultiplexed_data(buffer_ptr const& header, buffer_ptr const& payload, int sequence,
                                                 unsigned timestamp, bool random_access,
                                                 std::optional<long long> increasing_90khz_time_to_send,
                                                 std::optional<long long> max_90khz_time_to_send) {
  {
    // Counted under the lock, delivered after it: the handler may query.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_window_packets += 1;
    // Bytes in front of the payload (its offset) are counted with it; the header buffer is not
    // counted.
    if (payload) m_window_bytes += payload.payload_size() + static_cast<uint64_t>(payload.offset());
  }
  return deliver_data(header, payload, sequence, timestamp, random_access, increasing_90khz_time_to_send,
                      max_90khz_time_to_send);
}

void demultiplexed_source::on_custom_message(custom_message const& message) {
  if (m_data_handler) m_data_handler->on_data_source_custom_message(shared_from_this(), message.value, message.payload);
}

bool demultiplexed_source::get_recv_stats(network_recv_stats* network, arq_recv_stats*, fec_recv_stats*) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Once stopped, the window is neither rolled nor reported, and *network is left as it was.
  if (!parent()) return false;
  const int64_t now = m_clock->query_ms();
  const int64_t elapsed = now - m_window_start;
  // Adding elapsed/2 rounds to the nearest integer. For example, 500 packets and 700000 bytes over
  // 1000 ms give a packet_rate of (500000+500)/1000 = 500 and a bitrate of (5600000000+500)/1000 =
  // 5600000 bits/s. A window of 500 ms or less stays open, and the previous figures are returned
  // unchanged.
  if (elapsed > kMinWindowMs) {
    m_recv_stats.packet_rate =
        static_cast<uint32_t>((static_cast<int64_t>(m_window_packets) * 1000 + elapsed / 2) / elapsed);
    m_recv_stats.bitrate = static_cast<uint32_t>((static_cast<int64_t>(m_window_bytes) * 8000 + elapsed / 2) / elapsed);
    m_recv_stats.packets += m_window_packets;
    m_recv_stats.bytes += m_window_bytes;
    m_window_packets = 0;
    m_window_bytes = 0;
    m_window_start = now;
  }
  // A null network pointer is allowed; the window is still rolled.
  if (network) *network = m_recv_stats;
  return true;
}

void demultiplexed_source::set_clock(const chain_clock* clock) {
  std::lock_guard<std::mutex> lock(m_mutex);
  data_source::set_clock(clock);
  // The window counts are not cleared, so packets counted on the old clock fall into the window
  // started on the new one.
  m_window_start = m_clock->query_ms();
}

// The value given at construction; this one is not asked of the parent.
std::optional<rtmp_out_info> demultiplexed_source::get_rtmp_out() { return m_rtmp_out; }

bool demultiplexed_source::disconnect(data_error reason) {
  // Each forwarder takes its own reference first, so the parent outlives the call even if stop
  // runs at the same time.
  std::shared_ptr<data_source> p = parent();
  return p ? p->disconnect(reason) : false;
}

bool demultiplexed_source::get_send_stats(network_send_stats* network, arq_send_stats* arq, fec_send_stats* fec) {
  std::shared_ptr<data_source> p = parent();
  return p ? p->get_send_stats(network, arq, fec) : false;
}

bool demultiplexed_source::reset_recv_stats() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->reset_recv_stats() : false;
}

std::string demultiplexed_source::get_remote_addr() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->get_remote_addr() : std::string();
}

std::pair<std::string, uint16_t> demultiplexed_source::get_remote_endpoint() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->get_remote_endpoint() : std::pair<std::string, uint16_t>(std::string(), 0);
}

std::string demultiplexed_source::get_remote_ip() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->get_remote_ip() : std::string();
}

bool demultiplexed_source::query_qos(QoSSettings& settings, unsigned* value, bool* flag) {
  std::shared_ptr<data_source> p = parent();
  return p ? p->query_qos(settings, value, flag) : false;
}

unsigned demultiplexed_source::max_latency() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->max_latency() : 0;
}

unsigned demultiplexed_source::max_packet_rate() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->max_packet_rate() : 0;
}

unsigned demultiplexed_source::get_ssrc() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->get_ssrc() : 0;
}

unsigned demultiplexed_source::up_time() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->up_time() : 0;
}

int demultiplexed_source::max_outputs() {
  std::shared_ptr<data_source> p = parent();
  return p ? p->max_outputs() : 0;
}
