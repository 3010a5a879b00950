// Connection supervision and receive statistics of the network source: the
// once-a-second check, the statistics update, jitter and round-trip
// measurement, failures and the statistics queries.
#include <algorithm>

#include "core/common/logging.h"
#include "core/flow/network_source.h"

namespace {

// 45000 ticks of the 90 kHz clock is half a second, the shortest window update_stats accepts after
// its first.
constexpr int64_t kHalfSecondTicks = 45000;
// Upper bound for m_jitter_ms, applied in update_jitter_measurement.
constexpr int kMaxJitterMs = 2000;

}  // namespace

// All three values are in ms, the same unit as differences of steady_now().
int64_t network_source::silence_timeout() const {
  return std::max<int64_t>({m_keepalive_timeout, kSilenceFloorMs, m_latency_ms});
}

// Runs once a second from the connection timer. It returns without re-arming when the wait was
// cancelled or the source is offline or stopped. After a silence, it fails the source with a
// timeout. Otherwise it updates statistics, reports alerts and the one-time bitrate, sends a
// keepalive, and re-arms.
void network_source::check_connection_status(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  const int64_t now = steady_now();
  PELK_LOG(1, 0) << "network_source::check_connection_status - " << m_stream_id << " error=" << error.message()
                 << " status=" << to_string(m_status) << " stopped=" << m_stopped
                 << " last_activity=" << m_last_activity << " delta=" << (now - m_last_activity)
                 << " keepalive_timeout=" << silence_timeout();
  if (error == boost::asio::error::operation_aborted || m_status == data_status_offline || m_stopped) {
    PELK_LOG(1, 0) << "network_source::check_connection_status - " << m_stream_id << " quitting. error="
                   << error.message() << " status=" << to_string(m_status) << " stopped=" << m_stopped;
    return;
  }
  // A zero m_last_activity means nothing was heard at all, which also counts as a timeout.
  // network_failure cancels the timer, so this path does not re-arm.
  if (m_last_activity == 0 || now > m_last_activity + silence_timeout()) {
    PELK_LOG(3, 0) << "network_source::check_connection_status - TIMEOUT. stream: " << m_stream_id
                   << " last_activity[ms]=" << m_last_activity << " now[ms]=" << now
                   << " timeout[ms]=" << silence_timeout();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_last_error = data_error_timeout;
    }
    network_failure(false);
    return;
  }
  // When the pool has no free buffer, statistics and the keepalive are skipped this round, but the
  // timer is still re-armed below.
  if (buffer_ptr probe = get_buffer()) {
    probe.reset();  // only whether the pool has one
    bool report = false;
    unsigned bitrate = 0;
    bool gaps = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      update_stats();
      if (m_report_bitrate_once && m_status != data_status_offline && !m_stopped) {
        m_report_bitrate_once = false;
        report = true;
        bitrate = m_recv_network.bitrate;
        gaps = m_recv_network.gaps != 0;
      }
      PELK_LOG(1, 0) << "network_source::check_connection_status - packet-rate=" << m_recv_network.packet_rate
                     << " bit-rate=" << m_recv_network.bitrate << " id=" << m_stream_id;
    }
    // Called after m_mutex is released because report_alerts locks it itself and std::mutex is not
    // recursive. The status handler is also called outside the lock.
    report_alerts();
    if (report && m_status_handler) m_status_handler->on_network_source_bitrate(bitrate, gaps);
    send_keepalive();
  } else {
    PELK_LOG(4, 0) << "network_source::check_connection_status - no keepalive buffers; id=" << m_stream_id;
  }
  if (!m_stopped && m_status != data_status_offline) arm_connection_timer(1000);
}

// Its callers hold m_mutex. Slot values are 1 for true and 0 for false; an index past the array is
// ignored.
void network_source::sample_alert(bool condition, unsigned index) {
  if (index < m_alert_samples.size()) m_alert_samples[index] = condition ? 1 : 0;
}

// Copies the samples and marks every slot -1 under the lock. Only slots written since the last
// call then reach check_alert_condition, outside the lock.
void network_source::report_alerts() {
  std::array<int8_t, 4> samples;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    samples = m_alert_samples;
    m_alert_samples.fill(-1);
  }
  for (unsigned index = 0; index < samples.size(); ++index) {
    if (samples[index] >= 0) check_alert_condition(samples[index] == 1, index);
  }
}

// With a receive chain, the filter's statistics replace all three records. Without one, rates come
// from the counters deliver_without_chain increments: 500 packets and 600000 bytes in 1000 ms give
// 500 packets/s and 4800000 bit/s.
void network_source::gather_stats() {
  if (m_qos) {
    m_qos->get_stats(m_recv_network, m_recv_arq, m_recv_fec);
    return;
  }
  const int64_t now = m_clock->query_ms();
  // Requires the clock to have advanced, so ms is never zero.
  if (m_rate_time != 0 && now > m_rate_time) {
    const int64_t ms = now - m_rate_time;
    m_recv_network.packet_rate = static_cast<uint32_t>((m_recv_network.packets - m_rate_packets) * 1000 / ms);
    m_recv_network.bitrate = static_cast<uint32_t>((m_recv_network.bytes - m_rate_bytes) * 8000 / ms);
    m_rate_time = now;
    m_rate_packets = m_recv_network.packets;
    m_rate_bytes = m_recv_network.bytes;
  }
}

// What the receive counters moved by since the last snapshot.
struct network_source::stats_deltas {
  int64_t packets = 0;
  int64_t bytes = 0;
  int64_t dropped = 0;
  int64_t fec = 0;
  int64_t arq = 0;
};

// Runs under m_mutex. Until the first timed packet sets m_last_stats_time, only the no-data alert
// is sampled. It is raised once up_time() in seconds times 1000 reaches m_max_latency.
void network_source::update_stats() {
  copy_rtt_and_jitter();
  if (m_last_stats_time == 0) {
    const bool no_data = static_cast<int64_t>(up_time()) * 1000 >= static_cast<int64_t>(m_max_latency);
    sample_alert(no_data, 1);
    PELK_LOG(2, 1) << "network_source::update_stats - no data; id=" << m_stream_id;
    return;
  }
  const int64_t now = m_clock->query_90khz();
  // Elapsed time in 90 kHz ticks, plus 45 ticks (half a ms) for rounding. It skips within ±1 ms of
  // the last update and, after the first window, under half a second; for example, 30000 ticks
  // (333 ms) are skipped.
  const int64_t elapsed = now + 45 - m_last_stats_time;
  if ((elapsed > -90 && elapsed < 90) || (elapsed < kHalfSecondTicks && !m_first_stats)) {
    PELK_LOG(2, 1) << "network_source::update_stats - delta_ms < 500; id=" << m_stream_id;
    return;
  }
  gather_stats();
  // Repeated because gather_stats may replace m_recv_network with the filter's record.
  copy_rtt_and_jitter();
  update_high_water();
  // The deltas and the unrecovered-loss alert compare against the previous window's snapshot, so
  // they must come before take_stats_snapshot replaces it.
  const stats_deltas deltas = deltas_since_snapshot();
  update_loss(deltas);
  update_delay_percentile();
  update_clock_drift();

  m_first_stats = false;
  m_last_stats_time = now;
  sample_alert(m_recv_arq.not_recovered > m_snap_arq.not_recovered, 3);
  check_delivery_rate(now);
  take_stats_snapshot();
  update_rates(deltas, elapsed);
}

void network_source::copy_rtt_and_jitter() {
  m_recv_network.rtt = m_send_network.rtt;
  m_recv_network.jitter = static_cast<uint32_t>(m_jitter_ms);
}

// The high-water mark grows with the gaps the snapshot held beyond the
// retransmissions that turned out unneeded.
void network_source::update_high_water() {
  // For example, 10 gaps with 4 unneeded retransmissions give 6, which replaces the old mark only
  // if larger.
  if (m_snap_network.gaps > m_recv_arq.unneeded) {
    m_recv_network.high_water = std::max<uint64_t>(m_snap_network.high_water, m_snap_network.gaps - m_recv_arq.unneeded);
  } else {
    m_recv_network.high_water = m_snap_network.high_water;
  }
}

network_source::stats_deltas network_source::deltas_since_snapshot() const {
  stats_deltas d;
  // reset_recv_stats zeroes the snapshots together with the counters, so these unsigned
  // differences stay non-negative.
  d.packets = static_cast<int64_t>(m_recv_network.packets - m_snap_network.packets);
  d.bytes = static_cast<int64_t>(m_recv_network.bytes - m_snap_network.bytes);
  d.dropped = static_cast<int64_t>(m_recv_network.gaps - m_snap_network.gaps);
  d.fec = static_cast<int64_t>(m_recv_fec.fec_packets_total - m_snap_fec.fec_packets_total);
  d.arq = static_cast<int64_t>(m_recv_arq.retransmitted - m_snap_arq.retransmitted);
  return d;
}

// Loss in thousandths of a percent of the packets the stream sent: the
// packet count includes FEC and retransmitted packets, which are taken out.
void network_source::update_loss(stats_deltas const& d) {
  // For example, 5 dropped, 1000 packets, 100 FEC and 5 retransmitted give a denominator of 900
  // and a loss of 500000 / 900 = 555, that is 0.555 %.
  const int64_t denominator = d.dropped + d.packets - d.fec - d.arq;
  if (denominator > 0) {
    const int64_t loss = d.dropped * 100000 / denominator;
    if (loss > 100000) {
      PELK_LOG(1, 1) << "network_source::update_stats - suspiciously high loss percentage. loss percentx1000: "
                     << loss << " dPackets: " << d.packets << " dDropped: " << d.dropped << " dFec: " << d.fec
                     << " dArq: " << d.arq;
    }
    m_recv_network.loss = static_cast<uint32_t>(std::max<int64_t>(loss, 0));
  } else {
    m_recv_network.loss = 0;
    PELK_LOG(1, 1) << "network_source::update_stats - no packet loss. delta_packets: " << d.packets
                   << " delta_dropped: " << d.dropped << " delta_fec: " << d.fec << " delta_arq: " << d.arq
                   << " id: " << m_stream_id;
  }
}

// The 10th-percentile delay of the window's samples, in ms.
void network_source::update_delay_percentile() {
  if (m_delay_samples.empty()) {
    m_recv_network.delay_p10 = 0;
    return;
  }
  // k = size / 10, so 25 samples give k = 2, the third smallest. That value is divided by 90 to
  // get ms, and the samples are cleared for the next window.
  const size_t k = m_delay_samples.size() / 10;
  std::nth_element(m_delay_samples.begin(), m_delay_samples.begin() + static_cast<std::ptrdiff_t>(k),
                   m_delay_samples.end());
  const int v = m_delay_samples[k] / 90;
  m_recv_network.delay_p10 = static_cast<uint32_t>(std::max(v, 0));
  m_delay_samples.clear();
}

// The drift between the sender's timestamps and the local clock over the
// window, in units of 1/10000.
void network_source::update_clock_drift() {
  // s is the local time span in 90 kHz ticks, truncated to 32 bits. s == -1 would make the divisor
  // below zero.
  const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(m_last_timed_local - m_first_timed_local));
  if (s == -1) {
    m_recv_network.clock_drift = 0;
    return;
  }
  const int64_t span = ts_diff31(m_highest_ts, m_lowest_ts);
  // For example, s = 900000 (10 s) and a timestamp span of 899100 give 900 * 10000 / 900001 = 9.
  m_recv_network.clock_drift = static_cast<int16_t>((static_cast<int64_t>(s) - span) * 10000 / (static_cast<int64_t>(s) + 1));
}

// Every max(latency + 1 s, 10 s): whether anything was delivered at all,
// and whether more was delivered than the stream's packet rate allows.
void network_source::check_delivery_rate(int64_t now) {
  // For example, 12000 ms with 1200 packets delivered gives 100 packets/s, which is compared with
  // m_max_packet_rate. Nothing delivered raises alert 1.
  const int64_t since_rate_check_ms = (now - m_last_rate_check) / 90;
  if (since_rate_check_ms <= std::max<int64_t>(static_cast<int64_t>(m_max_latency) + 1000, 10000)) return;
  const uint64_t delivered = m_delivered_packets - m_rate_check_delivered;
  sample_alert(delivered == 0, 1);
  sample_alert(static_cast<int64_t>(delivered) * 1000 / since_rate_check_ms >
                            static_cast<int64_t>(m_max_packet_rate),
                        2);
  m_rate_check_delivered = m_delivered_packets;
  m_last_rate_check = now;
}

void network_source::take_stats_snapshot() {
  m_snap_network = m_recv_network;
  m_snap_arq = m_recv_arq;
  m_snap_fec = m_recv_fec;
  // The next window's timestamp range starts at the last highest timestamp, and the next timed
  // packet sets m_first_timed_local again.
  m_lowest_ts = m_highest_ts;
  m_first_timed_local = 0;
}

void network_source::update_rates(stats_deltas const& d, int64_t elapsed) {
  // At least 1 ms, so the division is defined; negative deltas count as 0.
  const int64_t elapsed_ms = std::max<int64_t>(elapsed / 90, 1);
  m_recv_network.packet_rate = static_cast<uint32_t>(std::max<int64_t>(d.packets, 0) * 1000 / elapsed_ms);
  m_recv_network.bitrate = static_cast<uint32_t>(std::max<int64_t>(d.bytes, 0) * 8000 / elapsed_ms);
}

void network_source::clock_started() { m_clock_is_started = true; }

// Does nothing until clock_started has been called. Otherwise it records one delay sample and
// recomputes jitter from the two windows, changing the retransmission interval only when the
// jitter changes.
void network_source::update_jitter_measurement(unsigned ts, unsigned local_ts, long long local_time) {
  if (!m_clock_is_started) return;
  // The local timestamp minus the sender's, in 90 kHz ticks. It is pushed under m_mutex because
  // update_stats reads m_delay_samples under that lock.
  const int d = ts_diff31(local_ts, ts);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delay_samples.push_back(d);
  }
  m_packet_window->put(d);
  // Once per 90000 ticks (1 s), this steps the second window and the rtt window. m_min_rtt becomes
  // the rtt window's nth_element at size() - 1, clamped to 0.
  if (local_time - m_last_second_step > 90000) {
    m_second_window->put(m_packet_window->nth_element(2));
    m_rtt_window->put(static_cast<int>(m_send_network.rtt));
    const unsigned old_min = m_min_rtt;
    m_min_rtt = static_cast<unsigned>(std::max(m_rtt_window->nth_element(m_rtt_window->size() - 1), 0));
    PELK_LOG(1, 1) << "network_source::update_jitter_measurement - new min rtt old=" << old_min
                   << " new=" << m_min_rtt;
    m_last_second_step = local_time;
  }
  const int per_second = m_second_window->nth_element(2);
  // The larger of the two windows' values, converted to ms and capped at kMaxJitterMs.
  int jitter = std::max(per_second, m_packet_window->nth_element(2)) / 90;
  if (jitter > kMaxJitterMs) jitter = kMaxJitterMs;
  if (jitter == m_jitter_ms) return;
  PELK_LOG(1, 1) << "network_source::update_jitter_measurement - new jitter; old=" << m_jitter_ms << " new=" << jitter
                 << " maxlong=" << per_second / 90 << " ts=" << ts << " id=" << m_client_id;
  m_jitter_ms = jitter;
  // File transfer uses a third of the jitter, other streams two thirds. Jitter 30 ms and rtt 40 ms
  // give 60 ms, or 50 ms for file transfer.
  const unsigned jitter_part =
      m_file_transfer ? static_cast<unsigned>(std::max(jitter, 0)) / 3 : static_cast<unsigned>(std::max(jitter, 0)) * 2 / 3;
  commit_retransmission_interval(jitter_part + m_send_network.rtt, m_min_rtt / 2);
}

void network_source::commit_retransmission_interval(unsigned interval, unsigned delay) {
  if (m_qos) m_qos->set_retransmission_interval(interval, delay);
}

// Only the first call acts; a source that is already offline returns at once. Clearing
// m_data_handler makes qos_packet_ready stop handing packets on. m_work_mutex is taken before
// m_mutex, as in the other methods here.
void network_source::network_failure(bool quiet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "network_source::network_failure id = " << m_stream_id << " status=" << to_string(m_status)
                 << " error=" << to_string(m_last_error);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_status == data_status_offline) return;
    m_status = data_status_offline;
    m_data_handler = nullptr;
  }
  ++m_connection_generation;
  m_connection_timer.cancel();
  if (!quiet && m_status_handler) m_status_handler->on_network_source_fatal_error(self());
}

// The error is stored before the failure so a handler reading the last error sees it.
void network_source::fail_source(data_error error, bool quiet) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_error = error;
  }
  network_failure(quiet);
}

void network_source::set_connected_status() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = data_status_connected;
  m_last_error = data_error_none;
}

void network_source::end_without_source() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_error = data_error_no_source;
  }
  // The peer is told before the source goes offline.
  send_disconnect(data_error_no_source);
  network_failure(false);
}

void network_source::on_recv_failed(sendrecv_handler::SR_SendError error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "network_source::on_recv_failed id = " << m_stream_id << " error = " << error;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_error = data_error_network;
  }
  network_failure(false);
}

void network_source::on_dtls_report_status(bool is_dtls, bool cert_ok) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  PELK_LOG(2, 0) << "network_source::on_dtls_report_status id=" << m_stream_id << " is_dtls=" << is_dtls
                 << " cert_ok=" << cert_ok << " ignore_cert=" << m_skip_certificate_check;
  // Skipping the certificate check accepts a completed handshake with an
  // unverified peer; a handshake that failed or expired after the peer spoke
  // DTLS ends the source all the same (nothing goes out in the clear).
  std::shared_ptr<UDPSendRecv> link = get_link();
  const bool handshake_complete = link && link->dtls_protected();
  // The source fails only for DTLS with a bad certificate, and then only if the check is not
  // skipped or the handshake did not complete.
  if (is_dtls && !cert_ok && (!m_skip_certificate_check || !handshake_complete)) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_last_error = data_error_certificate;
    }
    network_failure(false);
  }
}

// Copies under m_mutex, skips null targets and always returns true.
bool network_source::get_recv_stats(network_recv_stats* network, arq_recv_stats* arq, fec_recv_stats* fec) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (network) *network = m_recv_network;
  if (arq) *arq = m_recv_arq;
  if (fec) *fec = m_recv_fec;
  return true;
}

bool network_source::get_send_stats(network_send_stats* network, arq_send_stats* arq, fec_send_stats* fec) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (network) *network = m_send_network;
  if (arq) *arq = m_send_arq;
  if (fec) *fec = m_send_fec;
  return true;
}

// The latency survives the reset. Snapshots are zeroed with the counters, and m_rate_time returns
// to 0 so deliver_without_chain sets a new rate base.
bool network_source::reset_recv_stats() {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_qos) m_qos->reset_stats();
  const uint32_t latency = m_recv_network.latency;
  m_recv_network = network_recv_stats();
  m_recv_network.latency = latency;
  m_recv_arq = arq_recv_stats();
  m_recv_fec = fec_recv_stats();
  m_snap_network = network_recv_stats();
  m_snap_arq = arq_recv_stats();
  m_snap_fec = fec_recv_stats();
  m_delivered_packets = 0;
  m_rate_check_delivered = 0;
  m_lowest_ts = m_highest_ts;
  m_first_timed_local = 0;
  m_last_timed_local = 0;
  m_rate_time = 0;
  m_rate_packets = 0;
  m_rate_bytes = 0;
  m_start_time = m_clock->query_ms();
  return true;
}

unsigned network_source::life_time() {
  // Whole seconds, rounded: 2499 ms gives 2 and 2500 ms gives 3. It is 0 before any activity or
  // without a start time.
  if (m_last_activity == 0 || m_start_steady == 0) return 0;
  return static_cast<unsigned>((m_last_activity - m_start_steady + 500) / 1000);
}
