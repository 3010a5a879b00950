#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "core/common/buffer_ptr.h"
#include "core/common/certificate_details.h"
#include "core/common/encryption.h"
#include "core/common/thread_checker.h"
#include "core/network/sendrecv_handler.h"
#include "core/network/sendrecv_logic_helper.h"

// The request/reply layer over one UDP peer. Frames each control message in
// the 12-byte packet header, numbers it, seals it when a protocol key is set,
// keeps tracked messages and resends class-1 ones every 100 ms until the
// reply or the time-out, matches replies, hands requests to its owner and
// sends the owner's answer, and keeps class-1 answers 10 s so a repeated
// request gets the same bytes. Other packets pass through to the owner.
//
// Delivery classes: 0 one-way, 1 resent until answered (answer class 3, kept
// by the replier), 2 sent once (answer class 4), 3 and 4 the replies.
//
// Threads: packets arrive on the transport's receive thread and the resend
// timer runs on the io_context's thread (in the client both are the
// connection's worker). Locks, always in this order: the handling lock
// (serialises received packets when serialise is set), the sends lock
// (running flag changes, saved sends, timer arming), the replies lock (saved
// replies). Resends and cached replies reach send_packet with the sends or
// replies lock held, so send_packet must not call back into the link's
// sending, saving or timer operations. Intervals use a steady clock.
// The protocol key's cipher keeps state between calls and takes no lock:
// sealing (sends, replies) and opening (received packets) must all run on
// one thread, the connection's worker, as they do in the client; debug
// builds assert it (a new key may be set from another thread, and binds the
// cipher to the next thread that uses it).
// Always owned by a shared_ptr; a timer wait and a packet being handled hold
// a strong reference.
class sendrecv_logic : public std::enable_shared_from_this<sendrecv_logic> {
 public:
  static constexpr int kHeaderSize = 12;
  static constexpr int kResendIntervalMs = 100;
  static constexpr int kDefaultTimeoutMs = 10000;
  static constexpr int kReplyKeepMs = 10000;
  static constexpr unsigned kPlainType = 96;

  sendrecv_logic(boost::asio::io_context& io, bool serialise, bool mmt);
  virtual ~sendrecv_logic();
  sendrecv_logic(const sendrecv_logic&) = delete;
  sendrecv_logic& operator=(const sendrecv_logic&) = delete;

  // Stores ssrc and returns the one it replaces (kept as the previous ssrc).
  virtual unsigned set_ssrc(unsigned ssrc);
  virtual unsigned get_ssrc();
  // False when already running. Resets the message counter (the next
  // message is numbered 1) and arms the resend timer.
  virtual bool start(std::shared_ptr<sendrecv_handler> handler);
  // False when not running. Handler, saved sends and replies, counter and key stay.
  virtual bool stop();
  // Stores the class-3 answer to request without sending it: a later repeat
  // of the request is answered from it. reply: 12 reserved bytes + message.
  virtual void addReply(buffer_ptr const& request, buffer_ptr const& reply);
  virtual bool dtls_protected() const;
  virtual certificate_details const& dtls_certificate_description() const;
  // Sends the non-empty buffers, in order, as one datagram to the peer; true
  // when the transport took it.
  virtual bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third,
                           bool flag) = 0;

  // message: 12 bytes reserved for the packet header, then the control
  // message. Untracked: class 0; tracked: class 1 with resend, else 2.
  // A plain message gets its header written into the reserved bytes; an
  // encrypted one is sealed into new buffers and message stays as it was.
  // Tracked messages are saved (time-out timeout ms, 10000 when 0 or below)
  // even when the send fails. False when the message is shorter than 12
  // bytes, sealing fails (nothing sent or saved) or the send fails.
  bool send_Tarn_message(buffer_ptr const& message, bool tracked, bool resend, bool flag);
  bool send_Tarn_message_with_timeout(buffer_ptr const& message, bool tracked, bool resend, bool flag,
                                      int timeout);
  // A finished packet, neither framed nor saved.
  bool send_message(buffer_ptr const& first, buffer_ptr const& second, bool flag);
  bool send_message_3(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool flag);

  // An empty key sends plain from now on; a 16-, 24- or 32-byte key seals
  // with AES-CTR. Any other length leaves a cipher without a key: sealing
  // and opening then fail, so nothing goes out or comes in unprotected.
  void set_protocol_key(std::vector<unsigned char> const& key);
  // Forgets saved sends and replies, numbers from 1 again, runs. Always true.
  bool restart();
  // One datagram from the peer, view at its first byte. True when taken
  // (delivered, matched, answered or ignored); false when not running or
  // when an encrypted packet was thrown away.
  bool handle_new_packet(buffer_ptr const& packet);

  unsigned get_previous_ssrc() const { return previous_ssrc_.load(); }
  bool is_running() const { return running_.load(); }
  bool is_mmt() const { return mmt_; }
  size_t saved_send_count() const;
  size_t saved_reply_count() const;
  // Replaces the steady millisecond clock of saved sends and replies (tests).
  void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // One pass of the resend timer's work at the link's clock: reports sends
  // past their time-out, forgets replies older than 10 s, resends class-1
  // sends. The timer runs it every 100 ms; a driver with a clock of its own
  // (set_clock) may run it at its own times. Nothing when not running.
  void run_resend_pass();

  // Writes a control packet header: bytes cleared, then payload type, class,
  // counter (bit 31 cleared) and ssrc (its low 16 bits only for the newer
  // layout's payload types). p must hold 12 bytes.
  static void write_header(unsigned char* p, unsigned payload_type, unsigned delivery_class, uint32_t counter,
                           uint32_t ssrc);

 protected:
  std::shared_ptr<sendrecv_handler> get_handler() const;

 private:
  struct saved_send {
    int64_t time = 0;
    buffer_ptr header;
    buffer_ptr payload;
    buffer_ptr message;
    bool resend = false;
    int timeout = kDefaultTimeoutMs;
  };
  struct saved_reply {
    int64_t time = 0;
    buffer_ptr first;
    buffer_ptr second;
  };

  int64_t now_ms() const;
  // The cipher, or null without a protocol key; asserts (debug builds) that
  // the cipher is used on one thread only.
  std::shared_ptr<encryption> get_cipher();
  // Builds the answer packet (class, counter) from reply into first/second,
  // sealed when encrypted is true. False when it cannot be built.
  bool build_reply(buffer_ptr const& reply, unsigned delivery_class, uint32_t counter, bool encrypted,
                   std::shared_ptr<encryption> const& cipher, buffer_ptr& first, buffer_ptr& second);
  void saveReply(buffer_ptr const& first, buffer_ptr const& second);
  void arm_timer();     // sends lock held
  void cancel_timer();  // sends lock held
  void resendSends(uint64_t generation, const boost::system::error_code& ec);
  // generation: the timer's, checked before and after the handler calls and
  // re-armed after; null for a pass run by a driver (no re-arming).
  void resend_pass(const uint64_t* generation);

  const bool mmt_;
  mutable std::mutex handling_lock_;
  mutable std::mutex sends_lock_;
  mutable std::mutex replies_lock_;
  mutable std::mutex state_lock_;  // leaf: the handler and cipher pointers
  std::shared_ptr<sendrecv_handler> handler_;
  std::atomic<unsigned> ssrc_{0};
  boost::asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;  // sends lock
  const bool serialise_;
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> message_counter_{0};
  std::atomic<unsigned> previous_ssrc_{0};
  std::unique_ptr<sendrecv_logic_helper> native_helper_;  // the 12-byte header, in both flavours
  std::unique_ptr<sendrecv_logic_helper> helper_;         // the MMT signalling; null in the native flavour
  std::vector<unsigned char> protocol_key_;
  std::shared_ptr<encryption> cipher_;
  thread_checker cipher_thread_;
  std::map<uint32_t, saved_send> saved_sends_;    // sends lock
  std::map<uint32_t, saved_reply> saved_replies_;  // replies lock
  std::function<int64_t()> clock_;
};
