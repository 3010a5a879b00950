/*
 * Runs a request/reply link over control packets. Sends get a header (plain, or sealed when a
 * protocol key is set), and tracked ones are kept in saved_sends_ under the helper's get_ts key. A
 * timer resends them and reports expired resendable ones to the handler. Incoming packets are
 * split by delivery class: 0 is one-way, 1 is a resendable request whose reply is cached to answer
 * repeats, 2 is a request without resends, and 3 and 4 are replies that end a saved send.
 * sends_lock_ is taken before replies_lock_ wherever both are held, and the object must be owned
 * by a shared_ptr for the timer to run.
 */
#include "core/network/sendrecv_logic.h"

#include <cassert>
#include <chrono>
#include <cstring>

#include "core/common/logging.h"
#include "core/common/openssl_aes_encryption.h"
#include "core/common/payload_types.h"
#include "core/common/time_utils.h"
#include "core/network/byte_writer.h"
#include "core/network/encrypted_control_packet.h"
#include "core/network/mmt_sendrecv_logic_helper.h"
#include "core/network/pelk_sendrecv_logic_helper.h"

// The native helper always exists; helper_ is set only for MMT links, and handle_new_packet falls
// back to the native one when it is null.
sendrecv_logic::sendrecv_logic(boost::asio::io_context& io, bool serialise, bool mmt)
    : mmt_(mmt), timer_(io), serialise_(serialise) {
  native_helper_ = std::make_unique<pelk_sendrecv_logic_helper>();
  if (mmt) helper_ = std::make_unique<mmt_sendrecv_logic_helper>();
  PELK_LOG(2, 0) << "sendrecv_logic::sendrecv_logic";
}

// running_ is cleared and the timer cancelled under sends_lock_, so a resend pass that is in
// progress sees that it is no longer current.
sendrecv_logic::~sendrecv_logic() {
  PELK_LOG(2, 0) << "sendrecv_logic::~sendrecv_logic";
  {
    std::lock_guard<std::mutex> sends(sends_lock_);
    running_.store(false);
    cancel_timer();
    saved_sends_.clear();
  }
  {
    std::lock_guard<std::mutex> replies(replies_lock_);
    saved_replies_.clear();
  }
  // Taking handling_lock_ waits for a serialised packet handler still at work before the handler
  // is released.
  std::lock_guard<std::mutex> handling(handling_lock_);
  std::lock_guard<std::mutex> state(state_lock_);
  handler_.reset();
}

// Layout: a zero byte, the payload type's low 7 bits, a 16-bit class and a 31-bit counter, then
// the ssrc. Example: counter 0x80000005 is written as 5.
void sendrecv_logic::write_header(unsigned char* p, unsigned payload_type, unsigned delivery_class,
                                  uint32_t counter, uint32_t ssrc) {
  std::memset(p, 0, kHeaderSize);
  byte_writer w(p, kHeaderSize);
  w.u8(0);
  w.u8(static_cast<uint8_t>(payload_type & 0x7F));
  w.u16le(static_cast<uint16_t>(delivery_class));
  w.u32le(counter & 0x7FFFFFFFu);
  // New payload types carry only the ssrc's low 16 bits; the memset leaves any bytes after them
  // zero.
  if (PAYLOAD_TYPES::is_new(payload_type & 0x7F)) {
    w.u16le(static_cast<uint16_t>(ssrc));
  } else {
    w.u32le(ssrc);
  }
}

// Returns the old ssrc and keeps it in previous_ssrc_.
unsigned sendrecv_logic::set_ssrc(unsigned ssrc) {
  const unsigned old = ssrc_.load();
  PELK_LOG(1, 0) << "sendrecv_logic::set_ssrc - old=" << old << " new=" << ssrc;
  previous_ssrc_.store(old);
  ssrc_.store(ssrc);
  return old;
}

unsigned sendrecv_logic::get_ssrc() { return ssrc_.load(); }

// Returns false when already running and keeps the current handler.
bool sendrecv_logic::start(std::shared_ptr<sendrecv_handler> handler) {
  std::lock_guard<std::mutex> sends(sends_lock_);
  if (running_.load()) return false;
  {
    std::lock_guard<std::mutex> state(state_lock_);
    handler_ = std::move(handler);
  }
  running_.store(true);
  // The counter restarts at 0, so the first message sent after start carries counter 1.
  message_counter_.store(0);
  arm_timer();
  return true;
}

// Saved sends and replies are kept; bumping the generation makes any timer callback already queued
// do nothing.
bool sendrecv_logic::stop() {
  PELK_LOG(2, 0) << "sendrecv_logic::stop()";
  std::lock_guard<std::mutex> sends(sends_lock_);
  if (!running_.load()) return false;
  running_.store(false);
  cancel_timer();
  return true;
}

// running_ is cleared before the lock is taken, so sends fail while the saved messages and the
// counter are reset.
bool sendrecv_logic::restart() {
  running_.store(false);
  std::lock_guard<std::mutex> sends(sends_lock_);
  cancel_timer();
  saved_sends_.clear();
  message_counter_.store(0);
  {
    std::lock_guard<std::mutex> replies(replies_lock_);
    saved_replies_.clear();
  }
  arm_timer();
  running_.store(true);
  return true;
}

bool sendrecv_logic::dtls_protected() const { return false; }

certificate_details const& sendrecv_logic::dtls_certificate_description() const {
  return certificate_details::no_details();
}

std::shared_ptr<sendrecv_handler> sendrecv_logic::get_handler() const {
  std::lock_guard<std::mutex> state(state_lock_);
  return handler_;
}

std::shared_ptr<encryption> sendrecv_logic::get_cipher() {
  std::lock_guard<std::mutex> state(state_lock_);
  if (cipher_) {
    // Sealing and opening share the cipher's state: one thread only.
    const bool one_thread = cipher_thread_.called_on_valid_thread();
    assert(one_thread && "sendrecv_logic: the cipher is used on a second thread");
    (void)one_thread;
  }
  return cipher_;
}

// An injected clock_, when set, replaces the steady clock for all saved-message times.
int64_t sendrecv_logic::now_ms() const { return clock_ ? clock_() : Utils::TimeUtils::steady_ms(); }

size_t sendrecv_logic::saved_send_count() const {
  std::lock_guard<std::mutex> sends(sends_lock_);
  return saved_sends_.size();
}

size_t sendrecv_logic::saved_reply_count() const {
  std::lock_guard<std::mutex> replies(replies_lock_);
  return saved_replies_.size();
}

// A 24-byte key selects AES-192, a 32-byte key AES-256, and any other non-empty key AES-128. An
// empty key removes the cipher, so messages go out with a plain header.
void sendrecv_logic::set_protocol_key(std::vector<unsigned char> const& key) {
  std::shared_ptr<encryption> cipher;
  if (!key.empty()) {
    openssl_aes_encryption::AES_BITS bits = openssl_aes_encryption::AES_128;
    if (key.size() == 24) bits = openssl_aes_encryption::AES_192;
    if (key.size() == 32) bits = openssl_aes_encryption::AES_256;
    auto aes = std::make_shared<openssl_aes_encryption>(bits);
    if (!aes->set_key(key.data(), static_cast<int>(key.size()))) {
      // Left without a key: every seal and open fails, nothing goes plain.
      PELK_LOG(4, 0) << "sendrecv_logic::set_protocol_key - unsupported key length=" << key.size();
    }
    cipher = std::move(aes);
  }
  std::lock_guard<std::mutex> state(state_lock_);
  protocol_key_ = key;
  cipher_ = std::move(cipher);
  cipher_thread_.detach();
}

bool sendrecv_logic::send_Tarn_message(buffer_ptr const& message, bool tracked, bool resend, bool flag) {
  return send_Tarn_message_with_timeout(message, tracked, resend, flag, 0);
}

bool sendrecv_logic::send_Tarn_message_with_timeout(buffer_ptr const& message, bool tracked, bool resend,
                                                    bool flag, int timeout) {
  if (!message || message.payload_size() < static_cast<uint32_t>(kHeaderSize)) {
    PELK_LOG(4, 0) << "sendrecv_logic::send_Tarn_message - message too short. size="
                   << (message ? message.payload_size() : 0);
    return false;
  }
  // Example: tracked with resend gives class 1, tracked without resend gives class 2, and
  // untracked gives class 0.
  const unsigned delivery_class = !tracked ? 0 : (resend ? 1 : 2);
  const uint32_t counter = message_counter_.fetch_add(1) + 1;
  std::shared_ptr<encryption> cipher = get_cipher();
  buffer_ptr first;
  buffer_ptr second;
  // Without a cipher, the header is written into the caller's buffer in place and that same buffer
  // is sent.
  if (!cipher) {
    write_header(message.data(), kPlainType, delivery_class, counter, ssrc_.load());
    first = message;
  } else if (!encrypted_control_packet::seal(message, *cipher, static_cast<uint16_t>(delivery_class), counter,
                                             ssrc_.load(), first, second)) {
    return false;
  }
  if (tracked) {
    saved_send s;
    s.time = now_ms();
    s.header = first;
    s.payload = second;
    s.message = message;
    s.resend = resend;
    // A timeout of 0 or less falls back to kDefaultTimeoutMs.
    s.timeout = timeout > 0 ? timeout : kDefaultTimeoutMs;
    std::lock_guard<std::mutex> sends(sends_lock_);
    // The entry is saved before sending so a fast reply can find it. It replaces any entry with
    // the same key, and stays saved even if the send below fails.
    saved_sends_[native_helper_->get_ts(first)] = std::move(s);
  }
  return send_message(first, second, flag);
}

// Returns false when not running; otherwise the result of send_packet with no third part.
bool sendrecv_logic::send_message(buffer_ptr const& first, buffer_ptr const& second, bool flag) {
  if (!first) return false;
  if (!running_.load()) {
    PELK_LOG(1, 0) << "sendrecv_logic::send_message - not running";
    return false;
  }
  PELK_LOG(1, 0) << "sendrecv_logic::send_message - size="
                 << first.payload_size() + (second ? second.payload_size() : 0);
  return send_packet(first, second, buffer_ptr(), flag);
}

bool sendrecv_logic::send_message_3(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third,
                                    bool flag) {
  if (!running_.load() || !first) {
    PELK_LOG(1, 0) << "sendrecv_logic::send_message - not running";
    return false;
  }
  PELK_LOG(1, 0) << "sendrecv_logic::send_message3 - size="
                 << first.payload_size() + (second ? second.payload_size() : 0) +
                        (third ? third.payload_size() : 0);
  return send_packet(first, second, third, flag);
}

bool sendrecv_logic::build_reply(buffer_ptr const& reply, unsigned delivery_class, uint32_t counter,
                                 bool encrypted, std::shared_ptr<encryption> const& cipher, buffer_ptr& first,
                                 buffer_ptr& second) {
  if (!reply || reply.payload_size() < static_cast<uint32_t>(kHeaderSize)) {
    PELK_LOG(3, 0) << "sendrecv_logic::build_reply - reply too short. size="
                   << (reply ? reply.payload_size() : 0);
    return false;
  }
  // A reply is sealed only when a cipher exists and the request came encrypted; otherwise its
  // plain header is written in place.
  if (cipher && encrypted) {
    return encrypted_control_packet::seal(reply, *cipher, static_cast<uint16_t>(delivery_class), counter,
                                          ssrc_.load(), first, second);
  }
  write_header(reply.data(), kPlainType, delivery_class, counter, ssrc_.load());
  first = reply;
  second.reset();
  return true;
}

void sendrecv_logic::saveReply(buffer_ptr const& first, buffer_ptr const& second) {
  const uint32_t key = native_helper_->get_ts(first);
  std::lock_guard<std::mutex> replies(replies_lock_);
  // The first reply kept for a key wins, and later ones are dropped with a log line.
  if (saved_replies_.count(key) != 0) {
    PELK_LOG(3, 0) << "sendrecv_logic::saveReply - reply already exists id=" << key;
    return;
  }
  saved_replies_[key] = saved_reply{now_ms(), first, second};
}

// Caches a class 3 reply under the request's key without sending it, sealed whenever a cipher is
// set, so a repeat of that request gets it.
void sendrecv_logic::addReply(buffer_ptr const& request, buffer_ptr const& reply) {
  if (!request || request.payload_size() < static_cast<uint32_t>(kHeaderSize)) return;
  std::shared_ptr<encryption> cipher = get_cipher();
  buffer_ptr first;
  buffer_ptr second;
  if (!build_reply(reply, 3, native_helper_->get_ts(request), cipher != nullptr, cipher, first, second)) return;
  saveReply(first, second);
}

// Returns false when not running or when the helper marks the packet to be dropped, and true in
// every other case, including too-short packets.
bool sendrecv_logic::handle_new_packet(buffer_ptr const& packet) {
  if (!running_.load()) return false;
  if (!packet || packet.payload_size() < static_cast<uint32_t>(kHeaderSize)) {
    PELK_LOG(1, 0) << "sendrecv_logic::handle_new_packet - buffer too small";
    return true;
  }
  // Data packets, the bulk, go straight to the owner; nothing of the link
  // is touched after the call, so the link needs no hold of its own here.
  // Control messages written by send_Tarn_message carry the 12-byte header in
  // either flavour, so an MMT link takes those as a native link does (the
  // key exchange and pull of an MMT session, their replies, the server's
  // requests) and hands only its own signalling to the MMT helper.
  const bool native = native_helper_->is_message(packet);
  sendrecv_logic_helper& helper = native || !helper_ ? *native_helper_ : *helper_;
  if (!native && !helper.is_message(packet)) {
    if (std::shared_ptr<sendrecv_handler> handler = get_handler()) handler->on_message(packet);
    return true;
  }
  // A control packet is worked on after owner calls that may let go of the link.
  std::shared_ptr<sendrecv_logic> self = weak_from_this().lock();
  // A negative class means the helper could not read the packet's header.
  const int delivery_class = helper.get_type(packet);
  if (delivery_class < 0) {
    PELK_LOG(3, 0) << "sendrecv_logic::handle_new_packet - unreadable control packet. size="
                   << packet.payload_size();
    return true;
  }

  // With serialise_, the rest of this call runs under handling_lock_, so control packets are
  // handled one at a time.
  std::unique_lock<std::mutex> handling(handling_lock_, std::defer_lock);
  if (serialise_) handling.lock();
  buffer_ptr message = packet;
  std::shared_ptr<encryption> cipher = get_cipher();
  bool drop = false;
  const bool encrypted = helper.is_encrypted(message, cipher, drop);
  PELK_LOG(1, 0) << "sendrecv_logic::handle_new_packet - got message. size=" << packet.payload_size()
                 << " type=" << delivery_class << " encrypted=" << encrypted << " error=" << drop;
  if (drop) return false;
  std::shared_ptr<sendrecv_handler> handler = get_handler();

  if (delivery_class == 3 || delivery_class == 4) {
    bool matched = false;
    {
      std::lock_guard<std::mutex> sends(sends_lock_);
      // Erasing the matched send stops its resends and its time-out report.
      matched = saved_sends_.erase(helper.get_ts(message)) != 0;
    }
    // The MMT sources also need the server's unsolicited signalling
    // (package access, AL-FEC, measurement), which matches no send.
    if (handler && (matched || (!native && delivery_class == 4))) helper.on_reply(message, *handler);
    return true;
  }

  if (delivery_class == 1) {
    std::lock_guard<std::mutex> replies(replies_lock_);
    auto it = saved_replies_.find(helper.get_ts(message));
    if (it != saved_replies_.end()) {
      // A repeated class 1 request is answered from the cache, and the handler is not called
      // again.
      send_message(it->second.first, it->second.second, false);
      return true;
    }
  }

  if (!handler) return true;
  buffer_ptr reply = handler->on_Tarn_message(message);
  if (!reply) return true;
  // An MMT reply is sent as the handler built it, with no header written here.
  if (!native) {
    send_message(reply, buffer_ptr(), false);
    return true;
  }
  // Class 0 is one-way: whatever the handler returned is not sent.
  if (delivery_class == 0) return true;
  buffer_ptr first;
  buffer_ptr second;
  // The reply class is the request class plus 2: 1 becomes 3 and 2 becomes 4.
  if (!build_reply(reply, static_cast<unsigned>(delivery_class) + 2, helper.get_ts(message), encrypted, cipher,
                   first, second)) {
    return true;
  }
  if (delivery_class == 1) saveReply(first, second);
  send_message(first, second, false);
  return true;
}

// The lambda holds self, so the link lives until the callback runs. Without shared ownership there
// is no timer and no resends.
void sendrecv_logic::arm_timer() {
  std::shared_ptr<sendrecv_logic> self = weak_from_this().lock();
  if (!self) {
    PELK_LOG(4, 0) << "sendrecv_logic::arm_timer - not owned by a shared_ptr; no resends";
    return;
  }
  const uint64_t generation = ++timer_generation_;
  timer_.expires_after(std::chrono::milliseconds(kResendIntervalMs));
  timer_.async_wait([self, generation](const boost::system::error_code& ec) { self->resendSends(generation, ec); });
}

// timer_.cancel cannot recall a callback already queued, so the generation bump is what makes that
// callback a no-op.
void sendrecv_logic::cancel_timer() {
  ++timer_generation_;
  timer_.cancel();
}

void sendrecv_logic::resendSends(uint64_t generation, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  resend_pass(&generation);
}

void sendrecv_logic::run_resend_pass() { resend_pass(nullptr); }

// The pass works in two phases. Expired sends are collected under sends_lock_, and the handler is
// told after the lock is released, since on_send_failed is called with no lock held.
void sendrecv_logic::resend_pass(const uint64_t* generation) {
  // With a generation (the timer's pass): only while it is the current one.
  auto current = [&] { return (generation == nullptr || *generation == timer_generation_) && running_.load(); };
  std::vector<buffer_ptr> failed;
  int64_t now = 0;
  {
    std::lock_guard<std::mutex> sends(sends_lock_);
    if (!current()) return;
    now = now_ms();
    for (auto it = saved_sends_.begin(); it != saved_sends_.end();) {
      // Example: saved at 1000 with timeout 500, the entry is still kept at now 1500 and expires
      // at 1501.
      if (it->second.time + it->second.timeout < now) {
        // Only resendable (class 1) sends are reported; expired class 2 sends are dropped
        // silently.
        if (it->second.resend) failed.push_back(it->second.message);
        it = saved_sends_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!failed.empty()) {
    std::shared_ptr<sendrecv_handler> handler = get_handler();
    for (const buffer_ptr& message : failed) {
      if (handler) handler->on_send_failed(message, sendrecv_handler::SR_TIMEOUT);
    }
  }
  std::lock_guard<std::mutex> sends(sends_lock_);
  // A stop, or a start or restart that armed a timer of its own, meanwhile.
  if (!current()) return;
  {
    std::lock_guard<std::mutex> replies(replies_lock_);
    for (auto it = saved_replies_.begin(); it != saved_replies_.end();) {
      if (it->second.time + kReplyKeepMs < now) {
        it = saved_replies_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Remaining resendable sends go out again with their saved header and payload, so counter and
  // key stay the same and a late reply still matches.
  for (const auto& [key, s] : saved_sends_) {
    if (s.resend) send_message(s.header, s.payload, false);
  }
  // Only timer passes re-arm; run_resend_pass makes a single pass.
  if (generation != nullptr) arm_timer();
}
