// The broadcaster session's sending: the start and end announcements, the
// end of a stream whose file became shorter, the peer-to-peer target, the
// start of the stream and its paced data, FEC and scripted messages.
#include <algorithm>
#include <cstring>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/openssl_dh_key_pair.h"
#include "core/common/payload_types.h"
#include "core/common/time_utils.h"
#include "core/network/encrypted_control_packet.h"
#include "core/network/keepalive_messages.h"
#include "core/network/protocol_errors.h"
#include "core/network/pull_messages.h"
#include "core/network/push_messages.h"
#include "core/network/stream_info_messages.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/broadcaster_crypto.h"
#include "tools/broadcaster/broadcaster_session.h"
#include "tools/broadcaster/broadcaster_session_wire.h"
#include "tools/broadcaster/retransmission_request.h"

using namespace broadcaster_session_wire;

void broadcaster_session::send_stream_start() {
  stream_message update;
  update.flags = 1;  // the stream information follows
  buffer_ptr out = reply_buffer();
  unsigned char* at = out.data() + kReserved;
  const size_t space = kRoom - kReserved;
  const int length = update.bufferize(at, space);
  // The description of the pull reply without its stream key (the client
  // keeps the one it has), its live block naming the first packet.
  const int blocks = length > 0 ? describe_stream().bufferize(at + length, space - static_cast<size_t>(length),
                                                               update.header.build > stream_info_run::kExtendedAfterBuild)
                                : 0;
  if (blocks <= 0) {
    PELK_LOG(4, 0) << "broadcaster_session::send_stream_start - update does not fit";
    return;
  }
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length + blocks)));
  // Counted before it leaves, so a client that has it sees it counted.
  owner_.update([](broadcaster_stats& s) { ++s.stream_starts_announced; });
  link_->set_ssrc(ssrc_);
  link_->send_Tarn_message(out, true, true, false);
}

void broadcaster_session::send_stream_end(uint32_t last) {
  last_packet_message message;
  message.seq = last;
  buffer_ptr out = reply_buffer();
  const int length = message.bufferize(out.data() + kReserved, kRoom - kReserved);
  if (length <= 0) return;
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length)));
  // Counted before it leaves, so a client that has it sees it counted.
  owner_.update([](broadcaster_stats& s) { ++s.stream_ends_announced; });
  link_->set_ssrc(ssrc_);
  link_->send_Tarn_message(out, true, true, false);
}

void broadcaster_session::end_on_lost_source() {
  PELK_LOG(4, 0) << "broadcaster_session::end_on_lost_source - the served file became shorter; ssrc=" << ssrc_;
  stopped_ = true;
  buffer_ptr out = reply_buffer();
  const int length = disconnect_message(data_error_remote_file).bufferize(out.data() + kReserved, kRoom - kReserved);
  if (length > 0) {
    out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length)));
    link_->set_ssrc(ssrc_);
    link_->send_Tarn_message(out, false, false, false);
  }
  owner_.update([](broadcaster_stats& s) { ++s.source_lost_ends; });
}

void broadcaster_session::send_p2p_target() {
  const broadcaster_config& config = owner_.config_;
  p2p_message target;
  target.port = config.p2p_port;
  target.host = config.p2p_host;
  target.value = ssrc_;
  target.max_latency = static_cast<uint32_t>(config.latency_ms);
  target.flags = config.p2p_remote_port != 0 ? kP2pSamePort : 0;
  target.remote_port = config.p2p_remote_port;
  buffer_ptr out = reply_buffer();
  const int n = target.bufferize(out.data() + kReserved, kRoom - kReserved, true);
  if (n <= 0) return;
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(n)));
  link_->set_ssrc(ssrc_);
  link_->send_Tarn_message(out, true, true, false);
  p2p_sent_ = true;
  owner_.update([](broadcaster_stats& s) { ++s.p2p_targets_sent; });
}

boost::asio::ip::udp::endpoint broadcaster_session::data_destination() const {
  const broadcaster_config& config = owner_.config_;
  if (config.multicast_group.empty()) return link_->peer();
  return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(config.multicast_group), config.multicast_port);
}

void broadcaster_session::start_stream(bool new_headers, std::vector<unsigned char> stream_key,
                                       unsigned char fec_type) {
  if (stream_) return;
  stopped_ = false;
  new_headers_ = new_headers;
  fec_type_ = fec_type;
  done_reported_ = false;
  end_waiting_ = false;
  stream_ = std::make_unique<broadcaster_stream>(stream_config(), ssrc_, new_headers, std::move(stream_key), fec_type);
  pacing_.reset();
  if (stream_config().pace_by_pcr) {
    // The PCRs of the whole stream (a file's read here, for the pacing only).
    const broadcaster_config& config = stream_config();
    std::vector<unsigned char> file;
    if (config.ts_file) {
      file.resize(static_cast<size_t>(config.ts_size()));
      if (!config.ts_read(0, file.data(), file.size())) file.clear();
    }
    pacing_ = std::make_unique<pcr_pacing>(config.ts_file ? std::span<const unsigned char>(file)
                                                          : std::span<const unsigned char>(config.ts),
                                           broadcaster_stream::kPayloadBytes);
    if (!pacing_->usable()) {
      PELK_LOG(3, 0) << "broadcaster_session::start_stream - no PCRs to pace by, sending at the packet rate";
      pacing_.reset();
    }
  }
  // A little after the reply, so that it arrives first.
  start_us_ = broadcaster::now_us() + int64_t{owner_.config_.stream_start_delay_ms} * 1000;
  const int64_t start = start_us_;
  owner_.update([&](broadcaster_stats& s) {
    first_stream_ = s.stream_start_us.empty();
    start_stat_index_ = s.stream_start_us.size();
    s.stream_start_us.push_back(start);
  });
  awaiting_start_answer_ = false;
  next_index_ = 0;
  next_message_ = 0;
  PELK_LOG(2, 0) << "broadcaster_session::start_stream - ssrc=" << ssrc_ << " packets=" << stream_->packet_count()
                 << " fec=" << static_cast<int>(fec_type) << " new_headers=" << new_headers;
}

void broadcaster_session::release_held_start(int64_t now_us) {
  awaiting_start_answer_ = false;
  start_us_ = now_us;
  const size_t index = start_stat_index_;
  owner_.update([index, now_us](broadcaster_stats& s) {
    if (index < s.stream_start_us.size()) s.stream_start_us[index] = now_us;
  });
}

int64_t broadcaster_session::tick(int64_t now_us) {
  if (progressive_) return stopped_ ? 0 : progressive_tick(now_us);
  if (!stream_ || stopped_) return 0;
  if (announce_start_) {
    // After the pull reply (sent when the pull was answered), before the data.
    announce_start_ = false;
    send_stream_start();
    if (owner_.config_.hold_data_until_start_answered) {
      awaiting_start_answer_ = true;
      start_wait_until_us_ = now_us + int64_t{std::max(owner_.config_.start_answer_wait_ms, 0)} * 1000;
    }
  }
  if (awaiting_start_answer_) {
    // The data must not overtake the announcement: it waits for the
    // client's answer (a lost answer or update is resent), or goes once the
    // wait is over, as to a client that does not answer.
    if (now_us < start_wait_until_us_) return start_wait_until_us_;
    PELK_LOG(3, 0) << "broadcaster_session::tick - start announcement unanswered; sending the data";
    release_held_start(now_us);
  }
  int64_t next = 0;
  const std::vector<server_message>& messages = owner_.config_.messages;
  while (next_message_ < messages.size()) {
    const server_message& m = messages[next_message_];
    const int64_t due = start_us_ + int64_t{m.at_ms} * 1000;
    if (due > now_us) {
      next = due;
      break;
    }
    if (m.first_stream_only && !first_stream_) {
      ++next_message_;
      continue;
    }
    buffer_ptr out = reply_buffer();
    const size_t n = std::min(m.message.size(), kRoom - kReserved);
    std::memcpy(out.data() + kReserved, m.message.data(), n);
    out.set_payload_size(static_cast<unsigned>(kReserved + n));
    link_->set_ssrc(ssrc_);
    link_->send_Tarn_message(out, m.tracked, m.tracked, false);
    ++next_message_;
  }
  const broadcaster_config& config = owner_.config_;
  if (config.p2p_at_ms >= 0 && !p2p_sent_) {
    const int64_t due = start_us_ + int64_t{config.p2p_at_ms} * 1000;
    if (due <= now_us) {
      send_p2p_target();
      return 0;  // the peer sends from now on
    }
    next = next == 0 ? due : std::min(next, due);
  }
  if (p2p_sent_) return 0;
  const uint32_t rate = std::max<uint32_t>(stream_config().packet_rate, 1);
  while (!stream_->done(next_index_)) {
    const int64_t due = start_us_ + (pacing_ ? pacing_->due_us(next_index_)
                                             : static_cast<int64_t>(next_index_ * 1000000 / rate));
    if (due > now_us) return next == 0 ? due : std::min(next, due);
    const uint32_t ts = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF;
    if (next_index_ < owner_.config_.record_send_lateness) {
      const int64_t late = broadcaster::now_us() - due;
      owner_.update([late](broadcaster_stats& s) { s.send_late_us.push_back(late); });
    }
    buffer_ptr packet = stream_->make_packet(next_index_, ts);
    if (!packet && stream_->source_lost()) {
      end_on_lost_source();
      return 0;
    }
    if (!packet) break;
    ++sent_packets_;
    sent_bytes_ += packet.payload_size();
    const uint64_t count = stream_->packet_count();
    const bool tail =
        next_index_ < static_cast<uint64_t>(std::max(owner_.config_.unimpaired_head, 0)) ||
        (count != 0 && next_index_ + static_cast<uint64_t>(std::max(owner_.config_.unimpaired_tail, 0)) >= count);
    owner_.send_data(data_destination(), packet, packet_class::first_send, stream_->sequence_of(next_index_),
                     next_index_, tail);
    const std::vector<buffer_ptr> fec = stream_->fec_after(next_index_);
    const unsigned block = stream_->fec_block_of(next_index_);
    for (const buffer_ptr& f : fec) {
      ++fec_sent_;
      owner_.send_data(data_destination(), f, packet_class::fec, le16(f.data() + 2), block);
    }
    ++next_index_;
  }
  if (stream_->done(next_index_) && !done_reported_) {
    done_reported_ = true;
    owner_.update([](broadcaster_stats& s) { s.stream_done = true; });
    // The data packets may still be held back (the first-send delay, a
    // burst sent late on a busy machine): the message goes after them, so
    // that it does not reach the client before the packets it names.
    end_waiting_ = stream_config().announce_last_sequence && next_index_ > 0;
    end_after_us_ = owner_.last_delayed_due();
  }
  if (end_waiting_ && !owner_.delayed_due_by(end_after_us_)) {
    end_waiting_ = false;
    send_stream_end(stream_->sequence_of(next_index_ - 1));
  }
  return next;
}
