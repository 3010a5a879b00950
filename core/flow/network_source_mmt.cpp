// The network source's MMT signalling: package access (MPU presentation
// times), AL-FEC and measurement configuration messages, and the
// reception-quality reports (RQF, ARQF) it sends back.
#include <algorithm>
#include <chrono>
#include <list>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/network/MMTP_v1.h"
#include "core/network/MMT_signalling_tables.h"
#include "core/flow/network_source.h"

namespace {

// Message ids compared with the id read from each reply's message header in on_mmt_reply; replies
// with any other id are dropped there.
constexpr int kPackageAccess = 0x0000;
constexpr int kAlFec = 0x0203;
constexpr int kMeasurementConfiguration = 0x0205;
constexpr int kMpTable = 0x20;
constexpr int kSignalling = 2;
constexpr unsigned kReportSize = 1500;
constexpr unsigned kMaxWindow = 0xA0000;  // 10 s of 1/65536 s

// Truncated to 32 bits. Callers mask their differences against it to 31 bits, so a stop time
// slightly in the past gives a huge window, not a negative one.
uint32_t now_64khz() { return static_cast<uint32_t>(Utils::TimeUtils::queryPerformance64Khz()); }

// 1/65536 s to milliseconds, as the timers take them.
long long to_ms(unsigned units) { return static_cast<long long>(units) * 200 / 13107; }

}  // namespace

// Removes the MMTP header and then the signalling payload header. If either size is not positive,
// or nothing is left behind them, the packet is dropped before any activity is recorded.
void network_source::on_mmt_reply(buffer_ptr const& packet) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (!packet) return;
  const unsigned char* p = packet.data();
  const size_t size = packet.payload_size();
  const int header = MMTP_v1::get_size(p, size);
  if (header <= 0 || static_cast<size_t>(header) >= size) return;
  const int signalling = MMTP_payload_signalling::get_size(p + header, size - static_cast<size_t>(header));
  const size_t at = static_cast<size_t>(header) + static_cast<size_t>(signalling);
  if (signalling <= 0 || at >= size) return;
  const unsigned char* msg = p + at;
  const size_t msg_size = size - at;
  const int id = MMT_message_header::get_message_id(msg, msg_size);
  PELK_LOG(1, 0) << "network_source::on_mmt_reply messadeid=" << id;
  // check_connection_status compares this time with the silence timeout, so every parsed
  // signalling reply counts as the peer being heard.
  m_last_activity = steady_now();
  switch (id) {
    case kPackageAccess:
      PELK_LOG(1, 0) << "network_source::on_Tarn_reply MMT PA message id = " << m_stream_id;
      handle_mmt_PA_message(msg, msg_size);
      break;
    case kAlFec: {
      PELK_LOG(1, 0) << "network_source::on_Tarn_reply MMT AL_FEC message id = " << m_stream_id;
      AL_FEC_message message(msg, msg_size);
      (void)message;
      break;
    }
    case kMeasurementConfiguration:
      PELK_LOG(1, 0) << "network_source::on_Tarn_reply MMT MC message id = " << m_stream_id;
      handle_mmt_MC_message(msg, msg_size);
      break;
    default:
      break;
  }
}

// The size is clamped because find_table takes an int. Each MPU timestamp entry of every asset is
// appended as a (sequence number, presentation time) pair under m_mpu_mutex. The oldest pairs are
// dropped, so the list never holds more than kMaxMpuTimes.
void network_source::handle_mmt_PA_message(unsigned char const* message, size_t size) {
  int table_length = 0;
  const unsigned char* table =
      PA_message_low_delay::find_table(message, static_cast<int>(std::min<size_t>(size, INT32_MAX)), kMpTable,
                                       &table_length);
  if (table == nullptr) return;
  MP_table_pelk mp(table, table_length);
  if (!mp.valid()) return;
  std::lock_guard<std::mutex> lock(m_mpu_mutex);
  for (const asset_data& asset : mp.assets()) {
    for (const auto& descriptor : asset.mpu_timestamps()) {
      if (!descriptor) continue;
      for (const MPU_timestamp& entry : descriptor->entries()) {
        m_mpu_times.emplace_back(entry.mpu_sequence_number, entry.mpu_presentation_time);
        while (m_mpu_times.size() > kMaxMpuTimes) m_mpu_times.pop_front();
      }
    }
  }
}

void network_source::handle_mmt_MC_message(unsigned char const* message, size_t size) {
  const int version = MMT_message_header::get_version(message, size);
  // A message with the version handled last time is ignored, so a resent configuration does not
  // restart a running measurement.
  if (version == m_mc_version) return;
  m_mc_version = version;
  unsigned period = 0;
  unsigned time1 = 0;
  unsigned time2 = 0;
  const int mode = MC_message::get_measurement_period_mode(message, size, period, time1, time2);
  m_measurement_start = time1;
  // An explicit stop time bounds the window; otherwise the period does. The measurement repeats
  // only when a period comes without a stop time.
  m_stop_MC_time = time2 != 0 ? time2 : period;
  m_periodic_measurement = time2 == 0 && period != 0;
  switch (mode) {
    case 0:
      start_MC_measurement();
      m_measuring = true;
      break;
    case 1: {
      // A periodic measurement waits one period; otherwise it waits time2 minus now, within 31
      // bits. For example, time2 = now + 65536 waits 1000 ms, while time2 = now - 1 gives
      // 0x7FFFFFFF, which exceeds kMaxWindow and is ignored.
      const unsigned delay = m_periodic_measurement ? m_stop_MC_time : ((time2 - now_64khz()) & 0x7FFFFFFF);
      if (delay <= kMaxWindow) {
        std::shared_ptr<network_source> me = self();
        // expires_after cancels any wait already pending on this timer, and that handler then sees
        // operation_aborted.
        m_measurement_timer.expires_after(std::chrono::milliseconds(to_ms(delay)));
        m_measurement_timer.async_wait(
            [me](boost::system::error_code const& ec) { me->timed_start_MC_measurement(ec); });
        m_measuring = true;
      } else {
        PELK_LOG(3, 0) << "network_source::handle_mmt_MC_message - just ignored MC message with mode " << 1
                       << "time1 is " << time1 << " period is too long (NTP clock)" << delay;
      }
      break;
    }
    case 2:
      PELK_LOG(3, 0) << "network_source::handle_mmt_MC_message - just ignored MC message with mode 2 - not supported";
      break;
    case 3: {
      // Periodic mode is cleared before the report so send_RQF_message does not start a new
      // window. m_measuring is cleared only after it, so this last report still carries the ARQF
      // message.
      m_periodic_measurement = false;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        send_RQF_message();
      }
      m_measuring = false;
      break;
    }
    default:
      PELK_LOG(1, 0) << "network_source::handle_mmt_MC_message mode is invalid";
      break;
  }
}

// Resets the delay accumulators that account_mmt_delay feeds; the minimum starts at the largest
// uint32, so the first sample sets it. When a stop time is known, it arms a timer that sends the
// report at the window's end. A window over kMaxWindow arms nothing.
void network_source::start_MC_measurement() {
  const uint32_t now = now_64khz();
  m_measurement_start = now;
  m_delay_sum = 0;
  m_delay_min = 0xFFFFFFFF;
  m_delay_max = 0;
  m_delay_count = 0;
  if (m_stop_MC_time == 0) return;
  const unsigned window = m_periodic_measurement ? m_stop_MC_time : ((m_stop_MC_time - now) & 0x7FFFFFFF);
  if (window > kMaxWindow) {
    PELK_LOG(3, 0) << "network_source::start_MC_measurement - stop time is too far - now =  " << now
                   << "m_stop_MC_time is " << m_stop_MC_time;
    return;
  }
  std::shared_ptr<network_source> me = self();
  if (!me) return;
  m_measurement_timer.expires_after(std::chrono::milliseconds(to_ms(window)));
  m_measurement_timer.async_wait([me](boost::system::error_code const& ec) { me->timed_send_RQF_message(ec); });
}

// Timer callbacks take m_work_mutex, as the packet handlers do. A cancelled wait, or a source that
// is offline or stopped, does nothing and returns false.
bool network_source::timed_start_MC_measurement(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (error == boost::asio::error::operation_aborted || m_status == data_status_offline || m_stopped) return false;
  start_MC_measurement();
  return true;
}

bool network_source::timed_send_RQF_message(boost::system::error_code const& error) {
  std::lock_guard<std::recursive_mutex> work(m_work_mutex);
  if (error == boost::asio::error::operation_aborted || m_status == data_status_offline || m_stopped) return false;
  // send_RQF_message runs with m_mutex held on every path shown.
  std::lock_guard<std::mutex> lock(m_mutex);
  return send_RQF_message();
}

// Writes the MMTP header into a kReportSize buffer: packet id from the low 16 bits of m_ssrc,
// timestamp now, and m_flow as flow label only when there is a receive chain and a non-negative
// flow. An empty signalling payload header follows. out and room are left past both, and the
// caller sets the payload size from out.
buffer_ptr network_source::make_mmt_report_buffer(unsigned char*& out, int& room) {
  buffer_ptr b(new buffer_impl(kReportSize, 0));
  out = b.data();
  room = static_cast<int>(kReportSize);
  const unsigned char flow_label = m_qos && m_flow >= 0 ? static_cast<unsigned char>(m_flow) : 0;
  MMTP_v1 header(false, FEC_type_none, false, false, kSignalling, static_cast<unsigned short>(m_ssrc), now_64khz(), 0,
                 0, flow_label, 0, 0, 255, 255);
  header.serialize(&out, room);
  MMTP_payload_signalling(0, 0).serialize(&out, room);
  return b;
}

bool network_source::send_RQF_message() {
  unsigned char* out = nullptr;
  int room = 0;
  buffer_ptr report = make_mmt_report_buffer(out, room);
  // Read back from the header just written, so the RQF message carries the same timestamp as its
  // packet.
  const uint32_t timestamp = MMTP_v1::get_timestamp(report.data(), kReportSize);
  unsigned average = 0;
  if (m_delay_count != 0) {
    // The mean delay in 1/65536 s. With no samples it stays 0, and rtt and the retransmission
    // interval are left unchanged.
    average = static_cast<unsigned>(m_delay_sum / m_delay_count);
    // The clock follows the sender's from the fastest packets, so the
    // average is the delay packets take beyond the fastest one, not the
    // path's one-way delay: twice it stands for the round trip only where
    // none was measured, and never lowers one that was.
    const uint32_t from_delay = static_cast<uint32_t>(static_cast<uint64_t>(average) * 2000 / 65536);
    m_send_network.rtt = std::max(m_measured_rtt, from_delay);
    PELK_LOG(1, 0) << "network_source::send_RQF_message id = " << m_stream_id
                   << "measured rtt = " << m_send_network.rtt;
    if (m_qos) {
      // Two thirds of the jitter plus rtt: jitter 30 ms and rtt 100 ms give 120 ms.
      m_qos->set_retransmission_interval(static_cast<unsigned>(m_jitter_ms) * 2 / 3 + m_send_network.rtt,
                                         m_min_rtt / 2);
    }
  }
  // Loss is scaled by 256/1000 and only its low 8 bits are sent, so 500 gives 128. delay_p10 goes
  // from ms to 1/65536 s, so 10 ms gives 655.
  const unsigned loss = static_cast<unsigned>(static_cast<uint64_t>(m_recv_network.loss) * 256 / 1000);
  const unsigned delay = static_cast<unsigned>(static_cast<uint64_t>(m_recv_network.delay_p10) * 65536 / 1000);
  RQF_message(0, loss & 0xFF, delay, m_delay_max, m_delay_min, average, timestamp).serialize(&out, room);
  report.set_payload_size(static_cast<unsigned>(out - report.data()));
  std::shared_ptr<UDPSendRecv> link = get_link();
  bool ok = link && link->send_message(report, buffer_ptr(), false);

  // The delay accumulators are reset only on this path, so reports sent outside a measurement let
  // them keep accumulating.
  if (m_measuring) {
    buffer_ptr second = make_mmt_report_buffer(out, room);
    const network_recv_stats& n = m_recv_network;
    const arq_recv_stats& a = m_recv_arq;
    // Passing through uint16_t turns a negative drift into a large value. Entry 12 is 0 when the
    // drift is 0, which avoids dividing by zero.
    const unsigned drift = static_cast<unsigned>(static_cast<uint16_t>(n.clock_drift));
    const unsigned jitter = static_cast<unsigned>(std::max(m_jitter_ms, 0));
    // Entry 11 is the jitter in 1/65536 s within 23 bits: 30 ms gives 1966.
    std::list<std::pair<unsigned short, unsigned>> entries = {
        {0, n.bitrate},
        {13, static_cast<unsigned>(a.recovered)},
        {1, static_cast<unsigned>(a.not_recovered)},
        {14, static_cast<unsigned>(a.late_requests)},
        {6, static_cast<unsigned>(a.very_late)},
        {15, static_cast<unsigned>(a.requested)},
        {7, static_cast<unsigned>(a.dropped)},
        {10, static_cast<unsigned>(a.burst_loss)},
        {2, static_cast<unsigned>(n.packets)},
        {9, n.packet_rate},
        {3, static_cast<unsigned>(n.bytes)},
        {4, static_cast<unsigned>(n.reorder_total)},
        {5, static_cast<unsigned>(n.gaps)},
        {8, n.reserved},
        {11, (jitter * 65536 / 1000) & 0x7FFFFF},
        {12, drift != 0 ? jitter / drift : 0},
        {16, static_cast<unsigned>(m_recv_fec.fec_rebuilt)},
        {17, m_qos ? m_qos->get_last_good() : 0},
    };
    ARQF_message(0, std::move(entries)).serialize(&out, room);
    second.set_payload_size(static_cast<unsigned>(out - second.data()));
    m_delay_sum = 0;
    m_delay_min = 0xFFFFFFFF;
    m_delay_max = 0;
    m_delay_count = 0;
    // ok stays true only if both sends succeeded; a missing link counts as a failed send.
    ok = (link && link->send_message(second, buffer_ptr(), false)) && ok;
    // Starts the next window at once, which resets the accumulators and re-arms the timer.
    if (m_periodic_measurement) start_MC_measurement();
  }
  return ok;
}
