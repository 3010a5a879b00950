// The broadcaster session's progressive serving: start offsets, seeks, the
// play rate, retransmissions as late progressive packets and the pacing.
#include <algorithm>
#include <cstring>

#include "core/common/logging.h"
#include "core/common/time_utils.h"
#include "core/network/keepalive_messages.h"
#include "core/network/protocol_errors.h"
#include "core/network/stream_info_messages.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/broadcaster_session.h"
#include "tools/broadcaster/retransmission_request.h"

namespace {

constexpr size_t kReserved = 12;
constexpr size_t kRoom = 1500;
constexpr unsigned kSeekBytes = 1;
constexpr unsigned kSeekPercent = 3;
constexpr int64_t kPausedPollUs = 10000;

}  // namespace

uint64_t broadcaster_session::progressive_offset(unsigned mode, uint64_t position) const {
  const broadcaster_config& config = owner_.config_;
  if (mode == kSeekBytes) return std::min<uint64_t>(position, config.ts_size());
  if (mode == kSeekPercent) {
    return progressive_stream::offset_of_percentage(config, config.progressive_duration_s,
                                                    std::min<uint64_t>(position, 10000));
  }
  return 0;
}

void broadcaster_session::start_progressive(uint64_t offset) {
  stopped_ = false;
  done_reported_ = false;
  end_due_us_ = 0;
  // A recorded stream moves its stream index on at every restart, so the
  // client can keep its continuity counters going across the jump.
  progressive_ = std::make_unique<progressive_stream>(owner_.config_, ssrc_, offset, seek_generation_,
                                                      seek_generation_);
  start_us_ = broadcaster::now_us() + int64_t{owner_.config_.stream_start_delay_ms} * 1000;
  next_due_us_ = start_us_;
  next_index_ = progressive_->first_index();
  owner_.update([offset](broadcaster_stats& s) { s.progressive_starts.push_back(offset); });
  PELK_LOG(2, 0) << "broadcaster_session::start_progressive - ssrc=" << ssrc_ << " offset=" << offset
                 << " first=" << next_index_ << " packets=" << progressive_->packet_count()
                 << " generation=" << seek_generation_;
}

buffer_ptr broadcaster_session::progressive_seek(const unsigned char* message, size_t size) {
  const seek_message request(message, size);
  if (request.mode == kSeekPercent && owner_.config_.progressive_duration_s == 0) {
    // A percentage of an unknown duration names no place in the file: the
    // seek is refused and the session goes on as it was (ssrc, position).
    PELK_LOG(3, 0) << "broadcaster_session::progressive_seek - percentage seek refused: the duration is unknown"
                   << " (--length); position=" << request.position << " ssrc=" << ssrc_;
    owner_.update([](broadcaster_stats& s) { ++s.seeks; });
    buffer_ptr out = reply_buffer();
    seek_reply reply;
    reply.header.result = PROTOCOL_NOT_SUPPORTED_ERROR;
    const int length = reply.bufferize(out.data() + kReserved, kRoom - kReserved);
    if (length <= 0) return buffer_ptr();
    out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length)));
    return out;
  }
  const uint64_t offset = progressive_offset(request.mode, request.position);
  PELK_LOG(2, 0) << "broadcaster_session::progressive_seek - mode=" << static_cast<int>(request.mode)
                 << " position=" << request.position << " offset=" << offset << " ssrc=" << request.ssrc;
  owner_.update([](broadcaster_stats& s) { ++s.seeks; });
  ssrc_ = request.ssrc;
  link_->set_ssrc(ssrc_);
  ++seek_generation_;
  start_progressive(offset);
  buffer_ptr out = reply_buffer();
  unsigned char* at = out.data() + kReserved;
  const size_t space = kRoom - kReserved;
  seek_reply reply;
  reply.flags = kFileDownloadFollows;
  int length = reply.bufferize(at, space);
  file_download_info resume;
  resume.file_size = owner_.config_.ts_size();
  resume.resume_seq = static_cast<uint32_t>(progressive_->first_index());
  const int block = length > 0 ? resume.bufferize(at + length, space - static_cast<size_t>(length)) : 0;
  if (block <= 0) return buffer_ptr();
  out.set_payload_size(static_cast<unsigned>(kReserved + static_cast<size_t>(length + block)));
  return out;
}

buffer_ptr broadcaster_session::play_rate(const unsigned char* message, size_t size) {
  // magic, length, type, the rate as a 32-bit float, 0xFFFFFFFF
  if (size >= 16) {
    float rate = 0;
    std::memcpy(&rate, message + 12, sizeof rate);
    if (!(rate >= 0.0f)) rate = 0.0f;
    play_rate_ = std::min(rate, 1.0f);
    const float kept = play_rate_;
    owner_.update([kept](broadcaster_stats& s) { s.play_rates.push_back(kept); });
  }
  buffer_ptr reply = reply_buffer();
  reply_header header(static_cast<int>(119));
  reply.set_payload_size(static_cast<unsigned>(kReserved + header.bufferize(reply.data() + kReserved, kRoom - kReserved)));
  return reply;
}

void broadcaster_session::progressive_retransmissions(const buffer_ptr& packet) {
  std::vector<uint32_t> sequences;
  size_t count = 0;
  uint32_t last_good = 0;
  if (!read_progressive_retransmission_request(packet, sequences, count, last_good)) return;
  uint64_t missing = 0;
  uint64_t resent = 0;
  for (const uint32_t sequence : sequences) {
    // A number the client has passed already goes as a late progressive
    // packet, which its store takes wherever it belongs.
    const bool late = last_good != 0 && sequence <= last_good;
    buffer_ptr again = progressive_ ? progressive_->retransmission(sequence, late) : buffer_ptr();
    if (!again) {
      ++missing;
      continue;
    }
    ++resent;
    owner_.send_data(link_->peer(), again, packet_class::retransmission, static_cast<uint16_t>(sequence), sequence);
  }
  requested_ += sequences.size();
  retransmitted_ += resent;
  owner_.update([&](broadcaster_stats& s) {
    ++s.request_packets;
    s.requested += sequences.size();
    s.not_in_history += missing;
  });
}

int64_t broadcaster_session::progressive_tick(int64_t now_us) {
  const broadcaster_config& config = owner_.config_;
  while (!progressive_->done(next_index_)) {
    if (play_rate_ <= 0.0f) return now_us + kPausedPollUs;
    if (next_due_us_ > now_us) return next_due_us_;
    const uint32_t ts = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF;
    buffer_ptr packet = progressive_->make_packet(next_index_, ts);
    if (!packet && progressive_->source_lost()) {
      end_on_lost_source();
      return 0;
    }
    if (!packet) break;
    ++sent_packets_;
    sent_bytes_ += packet.payload_size();
    const uint64_t count = progressive_->packet_count();
    const uint64_t from_start = next_index_ - progressive_->first_index();
    const bool unimpaired = from_start < static_cast<uint64_t>(std::max(config.unimpaired_head, 0)) ||
                            next_index_ + static_cast<uint64_t>(std::max(config.unimpaired_tail, 0)) >= count;
    owner_.send_data(link_->peer(), packet, packet_class::first_send, static_cast<uint16_t>(next_index_), next_index_,
                     unimpaired);
    const double rate = std::max<double>(config.packet_rate, 1) * play_rate_;
    next_due_us_ += static_cast<int64_t>(1000000.0 / rate);
    ++next_index_;
  }
  if (!done_reported_) {
    done_reported_ = true;
    owner_.update([](broadcaster_stats& s) { s.stream_done = true; });
    // As a server ends a transfer: a client whose last packets were lost
    // learns from the message what to ask for (the end-of-file mark rides on
    // the last packet only). It goes after the delay the data packets get,
    // so that it does not reach the client before the packets it names.
    if (config.announce_last_sequence && progressive_->packet_count() > progressive_->first_index()) {
      end_due_us_ = now_us + int64_t{std::max(config.first.delay_ms, 0)} * 1000;
    }
  }
  if (end_due_us_ != 0) {
    if (end_due_us_ > now_us) return end_due_us_;
    end_due_us_ = 0;
    send_stream_end(static_cast<uint32_t>(progressive_->packet_count() - 1));
  }
  return 0;
}
