/*
 * Runs one multicast receiver at a time and a generation-checked timer for the caller's checks. It
 * also builds the stop-multicast request. start() replaces any running receiver, and end()
 * invalidates pending checks before stopping it.
 */
#include "core/flow/pull_multicast.h"

#include <chrono>

#include "core/common/logging.h"
#include "core/network/byte_writer.h"
#include "core/network/message_types.h"

namespace {

constexpr uint32_t kMagic = 0xBF4A111E;
constexpr uint8_t kHops = 1;

}  // namespace

bool pull_multicast::start(boost::asio::io_context& io, std::shared_ptr<UDPNetworkHandler> link,
                           std::shared_ptr<chunked_buffer_pool> pool, unsigned ssrc, std::string const& group,
                           uint16_t port, std::string const& source, std::string const& local) {
  // Marked in use even when the receiver then fails to start.
  in_use_ = true;
  drop();
  receiver_ = std::make_shared<MulticastNetwork>(io, std::move(link), std::move(pool), 0);
  receiver_->set_ssrc(ssrc);
  const std::string any_source = source == "0.0.0.0" ? std::string() : source;
  return receiver_->start(group, port, any_source, local, kHops, "", 0);
}

void pull_multicast::arm_check(int ms, std::shared_ptr<void> keep, std::recursive_mutex& work,
                               std::function<void(boost::system::error_code const&)> check) {
  // Each arm bumps the generation. The callback, taken under `work`, runs check only if no later
  // arm or end() has happened since. The callback also holds `keep` until it fires.
  const uint64_t generation = ++generation_;
  timer_.expires_after(std::chrono::milliseconds(ms));
  timer_.async_wait([this, keep = std::move(keep), &work, generation,
                     check = std::move(check)](boost::system::error_code const& ec) {
    std::lock_guard<std::recursive_mutex> lock(work);
    if (generation != generation_) return;  // ended, or replaced by a later arm
    check(ec);
  });
}

void pull_multicast::drop() {
  if (!receiver_) return;
  receiver_->stop();
  receiver_.reset();
}

void pull_multicast::stop() {
  PELK_LOG(2, 0) << who_ << "::stop_multicast_recv";
  drop();
}

void pull_multicast::end() {
  // The generation is bumped before cancelling, so a callback already queued finds a mismatch and
  // returns without calling check.
  ++generation_;
  timer_.cancel();
  stop();
}

bool pull_multicast::send_stop(const std::function<buffer_ptr()>& get,
                               const std::function<bool(buffer_ptr const&)>& send) const {
  PELK_LOG(2, 0) << who_ << "::stop_multicast";
  buffer_ptr b = get();
  // With no buffer from `get`, nothing is sent and false is returned.
  if (!b) {
    PELK_LOG(4, 0) << who_ << "::stop_multicast - NO BUFFERS!!";
    return false;
  }
  // The magic, length and message type are written little-endian after kBufferHeader. The payload
  // size then counts that header plus the bytes written.
  byte_writer w(b.data() + kBufferHeader, kStopSize);
  w.u32le(kMagic);
  w.u32le(kStopLength);
  w.u32le(V2_STOP_MULTICAST);
  b.set_payload_size(static_cast<unsigned>(kBufferHeader + w.position()));
  return send(b);
}

void pull_multicast::set_ssrc(unsigned ssrc) {
  // Without a running receiver the ssrc is not stored anywhere.
  if (receiver_) receiver_->set_ssrc(ssrc);
}
