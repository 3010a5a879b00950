/*
 * Drives one client's MMT stream on a clock. The constructor lays out a schedule of steps, tick
 * sends whatever is due and returns when to call again, and handleReceive records the client's
 * feedback and answers its ARQ requests. Each MPU's package access message is followed by that
 * MPU's payloads, paced at the configured packet rate, and the first tick announces AL-FEC when it
 * is enabled. Data and retransmissions go through the owner's send_data, while signalling goes
 * straight to the owner's network. Once every step has gone out, one tick appends the end-of-file
 * packet and flushes the packetizer.
 */
#include "tools/broadcaster/broadcaster_mmt_session.h"

#include <algorithm>
#include <climits>

#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/network/MMTP_v1.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/mmt_signalling_writer.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

constexpr int kArqRequestId = 0x0207;
constexpr int kRqfId = 0x0208;
constexpr int kArqfId = 0x020A;
constexpr size_t kPackageAccess = SIZE_MAX;

mmtp_packetizer::options packetizer_options(const mmt_serving& c, uint16_t packet_id) {
  mmtp_packetizer::options o;
  o.packet_id = packet_id;
  o.first_sequence = c.first_sequence;
  o.al_fec = c.al_fec;
  o.first_ss_id = c.first_ss_id;
  o.source_symbols = c.source_symbols;
  o.repair_symbols = c.repair_symbols;
  return o;
}

// 1/65536 s to the wire's 32 bits, from milliseconds.
uint32_t ms_to_64khz(int ms) { return static_cast<uint32_t>(int64_t{std::max(ms, 0)} * 65536 / 1000); }

}  // namespace

broadcaster_mmt_session::broadcaster_mmt_session(broadcaster& owner, endpoint peer, uint16_t packet_id)
    : owner_(owner),
      config_(owner.config_.mmt),
      peer_(std::move(peer)),
      packet_id_(packet_id),
      packetizer_(packetizer_options(owner.config_.mmt, packet_id)) {
  // Each MPU adds a package access step and then one step per payload: two MPUs of 3 and 2
  // payloads give 7 steps and a data_total_ of 6, counting the end-of-file packet.
  for (size_t m = 0; m < config_.mpus.size(); ++m) {
    steps_.push_back({m, kPackageAccess});
    for (size_t p = 0; p < config_.mpus[m].payloads.size(); ++p) steps_.push_back({m, p});
    data_total_ += config_.mpus[m].payloads.size();
  }
  ++data_total_;  // the end-of-file packet
}

uint32_t broadcaster_mmt_session::now_64khz() const {
  return static_cast<uint32_t>(Utils::TimeUtils::queryPerformance64Khz());
}

bool broadcaster_mmt_session::handleReceive(const boost::system::error_code& error, unsigned long length,
                                            const buffer_ptr& packet, bool receive_failed, std::optional<unsigned>) {
  if (error || receive_failed || !packet || stopped_) return true;
  // Reads no further than the smaller of the received length and the buffer's payload size.
  const size_t size = std::min<size_t>(length, packet.payload_size());
  const unsigned char* p = packet.data();
  const int id = mmt_signalling_message_id(p, size);
  if (id != kArqRequestId && id != kRqfId && id != kArqfId) return true;
  // Feedback that arrives before the first tick is logged at 0 ms.
  const int64_t at_ms = start_us_ == 0 ? 0 : (broadcaster::now_us() - start_us_) / 1000;
  owner_.update([&](broadcaster_stats& s) { s.feedback.push_back({at_ms, id}); });
  // RQF and ARQF reports are only logged; only ARQ requests get an answer.
  if (id != kArqRequestId) return true;
  std::vector<buffer_ptr> answers;
  size_t requested = 0;
  const size_t answered = packetizer_.answer_arq_request(p, size, answers, &requested);
  owner_.update([&](broadcaster_stats& s) {
    ++s.request_packets;
    s.requested += requested;
    // Requested packets the packetizer could not supply are counted as not in history.
    s.not_in_history += requested - answered;
  });
  for (const buffer_ptr& a : answers) {
    const uint32_t seq = MMTP_v1::get_sequence(a.data(), a.payload_size());
    owner_.send_data(peer_, a, packet_class::retransmission, static_cast<uint16_t>(seq), seq);
  }
  return true;
}

void broadcaster_mmt_session::send_signalling(const std::vector<uint8_t>& message) {
  // Signalling goes out unimpaired: the client has no way to ask for it again.
  buffer_ptr packet = make_mmt_signalling_packet(packet_id_, now_64khz(), signalling_sequence_++, message);
  // Sent on socket 0 directly through the network rather than through send_data.
  owner_.network_->send(peer_, 0, packet, buffer_ptr(), buffer_ptr());
  owner_.update([](broadcaster_stats& s) { ++s.mmt_signalling_sent; });
}

void broadcaster_mmt_session::send_packets(const std::vector<buffer_ptr>& packets) {
  for (const buffer_ptr& packet : packets) {
    const uint32_t seq = MMTP_v1::get_sequence(packet.data(), packet.payload_size());
    // Repair packets go out as FEC and are not counted in data_sent_, so the head and tail rule
    // applies to the other packets.
    if (MMTP_v1::get_FEC_type(packet.data(), packet.payload_size()) == FEC_type_repair) {
      owner_.send_data(peer_, packet, packet_class::fec, static_cast<uint16_t>(seq), seq);
      continue;
    }
    // A client learns where the stream starts from its first packet and
    // notices a loss only before a later one: both ends may go out whole.
    const bool whole = data_sent_ < static_cast<uint64_t>(std::max(owner_.config_.unimpaired_head, 0)) ||
                       data_sent_ + static_cast<uint64_t>(std::max(owner_.config_.unimpaired_tail, 0)) >= data_total_;
    owner_.send_data(peer_, packet, packet_class::first_send, static_cast<uint16_t>(seq), seq, whole);
    ++data_sent_;
  }
}

void broadcaster_mmt_session::send_step(const step& s) {
  const mmt_mpu& mpu = config_.mpus[s.mpu];
  if (s.payload == kPackageAccess) {
    mmt_asset_entry asset;
    asset.asset_type = 0x6D707520;  // 'mpu '
    asset.mpu_times.push_back({mpu.sequence, mpu.presentation_ntp});
    // The message carries the MPU's sequence and presentation time, and the MPU's index cut to 8
    // bits.
    send_signalling(make_package_access_message("pelk", {asset}, static_cast<uint8_t>(s.mpu)));
    return;
  }
  const buffer_ptr& payload = mpu.payloads[s.payload];
  // The MPU's metadata opens it: a random access point.
  const bool rap = mpu_packager::is_metadata(payload);
  std::vector<buffer_ptr> out;
  // A failed packetization is logged and skipped; tick has already moved past this step, so it is
  // not retried.
  if (!packetizer_.mpu_packet(payload, now_64khz(), rap, out)) {
    PELK_LOG(3, 0) << "broadcaster_mmt_session::send_step - payload too short; mpu=" << mpu.sequence;
    return;
  }
  send_packets(out);
}

void broadcaster_mmt_session::send_measurement(size_t index) {
  const mmt_measurement& m = config_.measurements[index];
  const uint32_t now = now_64khz();
  uint32_t period = 0, start = 0, stop = 0;
  // Mode 0 opens a window from now to now plus window_ms, for example 250 ms ending 16384 ticks
  // later. Mode 1 sets a period starting now. Any other mode leaves period, start and stop at 0.
  if (m.mode == 0) {
    start = now;
    stop = now + ms_to_64khz(m.window_ms);
  } else if (m.mode == 1) {
    period = ms_to_64khz(m.period_ms);
    start = now;
  }
  // Each configuration a version of its own: the client ignores a repeated one.
  const std::vector<uint8_t> message =
      make_measurement_configuration_message(static_cast<uint8_t>(index + 1), m.mode, period, start, stop);
  // An empty message is neither sent nor recorded.
  if (message.empty()) return;
  send_signalling(message);
  const int64_t at_ms = (broadcaster::now_us() - start_us_) / 1000;
  owner_.update([&](broadcaster_stats& s) { s.measurement_sent_ms.push_back(at_ms); });
}

int64_t broadcaster_mmt_session::tick(int64_t now_us) {
  if (stopped_) return 0;
  if (start_us_ == 0) {
    start_us_ = now_us;
    // A start_us_ of 0 marks a session not yet started, so the AL-FEC announcement goes out on the
    // first tick.
    if (config_.al_fec) {
      send_signalling(make_al_fec_message(0, packet_id_, config_.source_symbols, config_.repair_symbols));
    }
  }
  int64_t next = 0;
  // next keeps the earliest due time seen, with 0 meaning none yet.
  auto sooner = [&next](int64_t due) { next = next == 0 ? due : std::min(next, due); };
  while (next_measurement_ < config_.measurements.size()) {
    // Each measurement is due at_ms after the start; every overdue one goes out in this tick.
    const int64_t due = start_us_ + int64_t{config_.measurements[next_measurement_].at_ms} * 1000;
    if (due > now_us) {
      sooner(due);
      break;
    }
    send_measurement(next_measurement_++);
  }
  const uint32_t rate = std::max<uint32_t>(owner_.config_.packet_rate, 1);
  while (next_step_ < steps_.size()) {
    // Step i is due i/rate seconds after the start: at 100 per second, step 3 is due 30000 us in.
    const int64_t due = start_us_ + static_cast<int64_t>(next_step_ * 1000000 / rate);
    if (due > now_us) {
      // Returning here holds back the end-of-file packet until every step has been sent.
      sooner(due);
      return next;
    }
    send_step(steps_[next_step_++]);
  }
  if (!flushed_) {
    // Set first so the tail is produced once; after this, tick returns only pending measurement
    // times or 0.
    flushed_ = true;
    std::vector<buffer_ptr> tail;
    packetizer_.end_of_file_packet(now_64khz(), tail);
    packetizer_.flush(now_64khz(), tail);
    send_packets(tail);
    owner_.update([](broadcaster_stats& s) { s.stream_done = true; });
  }
  return next;
}
