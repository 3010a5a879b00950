#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "core/common/DTLS_interface.h"
#include "core/common/buffer_ptr.h"
#include "core/common/certificate_details.h"
#include "core/common/dtls_etm_authenticator.h"

// The client end of one DTLS 1.2 connection with one UDP peer. OpenSSL runs
// over two memory BIOs; the endpoint never touches a socket: its owner
// (DTLS_interface) hands it every datagram from the peer and sends every
// datagram it produces. Handshake flights are resent on a timer on the
// owner's io_context until answered or 3001 ms pass; OpenSSL's own retry
// limit is paced so that it never ends the handshake inside that window.
// Fails closed: once the peer has sent a DTLS record, a handshake that fails
// or expires ends the endpoint's use (dtls_error_handshake) and nothing
// passes either way; only a peer that never spoke DTLS may fall back.
// Threads: every call comes from the owner's worker thread, the timer runs on
// that thread's io_context. handler_mutex_ guards the SSL object and its BIOs;
// the handshake outcome is reported to the owner after releasing it. Always
// owned by a shared_ptr; pending timer handlers hold a strong reference.
class DTLSHandler : public std::enable_shared_from_this<DTLSHandler> {
 public:
  static constexpr int kMtu = 1280;                 // datagram size of handshake flights
  static constexpr int kResendIntervalMs = 122;     // between resends of a flight
  static constexpr int64_t kHandshakeLimitMs = 3001;  // from a flight's first send
  static constexpr size_t kMaxDatagram = 1500;      // joined pieces of one send
  // OpenSSL ends a handshake after 12 of its own time-outs without an answer
  // (DTLS1_TMO_ALERT_COUNT); one is kept in reserve for a time-out OpenSSL
  // takes by itself.
  static constexpr int kOpenSSLTimeoutBudget = 11;
  static const char* const kCipherList;
  static const char* const kGroups;

  explicit DTLSHandler(const std::shared_ptr<DTLS_interface>& owner);
  ~DTLSHandler();
  DTLSHandler(const DTLSHandler&) = delete;
  DTLSHandler& operator=(const DTLSHandler&) = delete;

  // Creates the context (cipher list, P-256, built-in roots) and the SSL
  // object. False leaves the endpoint unusable: it then passes nothing on
  // and sends nothing, and the owner is to drop it.
  bool init_client_CTX(bool verify_certificate, const std::string& expected_host);
  // Sends the ClientHello and starts its resend timer.
  bool initiate_dtls_handshake(const UDP_DTLS_interface_parameters& parameters);
  // Cancels the resend timer; a handler already due sends nothing.
  void stop();
  void clear_handshake_timer();

  // One datagram from the peer. Returns what to pass on upward: the same
  // buffer (decrypted in place for an application record, unchanged for a
  // plain datagram before any DTLS was seen) or an empty handle.
  buffer_ptr handle_receive(const buffer_ptr& datagram, const UDP_DTLS_interface_parameters& parameters);
  // One outgoing datagram as pieces (each 1..1499 bytes; all together at
  // most 1500). Returns the datagram to send: one DTLS record once the
  // handshake has completed, the plain bytes before; empty for nothing.
  buffer_ptr handle_send(std::vector<boost::asio::const_buffer> pieces);

  // The handshake completed and its outcome was accepted.
  bool handshake_complete() const { return handshake_complete_.load(); }
  // The handshake failed or was refused: the endpoint passes and sends nothing.
  bool failed() const { return failed_.load(); }
  // The outcome recorded at the end of the handshake, if it ended.
  std::optional<certificate_details> recorded_details() const;

  // Cuts bytes written by OpenSSL into datagrams of whole records, each at
  // most limit bytes (a single longer record goes alone), as (offset,
  // length) pairs. A tail that is not a whole record goes as one last piece.
  static std::vector<std::pair<size_t, size_t>> cut_flight(const std::vector<unsigned char>& bytes, size_t limit);

  static std::atomic<int64_t> m_active_objects;

 private:
  struct ctx_free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct ssl_free {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  bool create_context();
  bool setup_dtls_connection();
  // A buffer from the owner holding the n bytes; empty on failure.
  buffer_ptr getOutputBuffer(const unsigned char* bytes, size_t n);
  // Feeds one handshake datagram to OpenSSL and sends what it answers.
  // False when OpenSSL failed the handshake for good (what it wrote, an
  // alert, is sent once). Called with handler_mutex_ held.
  bool HandShakeHandler(const buffer_ptr& datagram, const UDP_DTLS_interface_parameters& parameters);
  // Sends everything OpenSSL has written as a new flight, cut into datagrams
  // of whole records of at most kMtu bytes, and restarts the resend timer
  // with it. A finished handshake with nothing to say sends one zero-length
  // datagram. Called with handler_mutex_ held.
  void send_flight(const UDP_DTLS_interface_parameters& parameters);
  // Everything OpenSSL has written, cut and copied into owner buffers.
  // False when a buffer could not be had (the bytes are gone either way).
  bool take_flight(std::vector<buffer_ptr>& flight);
  void arm_timer(uint64_t generation, int64_t start_ms, std::vector<buffer_ptr> flight,
                 UDP_DTLS_interface_parameters parameters);
  void resend_handshake_packet(uint64_t generation, long long start_ms, std::vector<buffer_ptr> flight,
                               UDP_DTLS_interface_parameters parameters, const boost::system::error_code& ec);
  // The certificate check at the end of the handshake; unlocks lock before
  // calling the owner.
  void complete_handshake(std::unique_lock<std::mutex>& lock);
  // Ends the endpoint's use after the peer spoke DTLS and the handshake
  // failed or expired, and tells the owner; unlocks lock (when given and
  // owned) before calling it.
  void fail_handshake(const char* why, std::unique_lock<std::mutex>* lock);
  // On a resend tick: lets OpenSSL write a fresh retransmission into flight
  // on every second tick, within kOpenSSLTimeoutBudget. False when OpenSSL
  // failed the handshake. handler_mutex_ held.
  bool openssl_retransmit(std::vector<buffer_ptr>& flight);
  // Before the handshake step: drops, in place, each record of epoch 1 or
  // later that OpenSSL would fail the handshake on instead of dropping it
  // (one too short for the suite, or an encrypt-then-MAC record whose MAC
  // fails, or any before the client has its keys). False when nothing is
  // left. handler_mutex_ held.
  bool screen_handshake_records(const buffer_ptr& datagram);
  bool protected_record_passes(const unsigned char* record, size_t size);
  bool handshake_finished() const;  // handler_mutex_ held
  bool usable() const;
  buffer_ptr encrypt(std::vector<boost::asio::const_buffer> pieces);
  void decrypt(buffer_ptr& datagram);
  // The least body a record protected with the negotiated cipher can have
  // (explicit nonce and tag, or IV, MAC and one byte of padding); 0 when
  // unknown. handler_mutex_ held.
  size_t least_protected_body() const;
  static void log_errors();

  std::unique_ptr<SSL_CTX, ctx_free> ctx_;
  std::unique_ptr<SSL, ssl_free> ssl_;  // owns both BIOs
  BIO* read_bio_ = nullptr;
  BIO* write_bio_ = nullptr;
  int last_handshake_result_ = 0;
  mutable std::mutex handler_mutex_;
  std::weak_ptr<DTLS_interface> m_interface;
  bool verify_certificate_ = false;
  std::string expected_host_;
  std::optional<certificate_details> recorded_details_;  // handler_mutex_
  std::unique_ptr<boost::asio::steady_timer> handshake_timer_;
  // Bumped by every new flight and every cancel, so a handler that was
  // already due when its wait was replaced does nothing.
  std::atomic<uint64_t> timer_generation_{0};
  size_t least_body_ = 0;                  // least_protected_body() at completion (handler_mutex_)
  // Checks the server's encrypt-then-MAC records before OpenSSL reads them,
  // which would end the connection on a forged one (handler_mutex_).
  dtls_etm_authenticator etm_check_;
  bool record_checks_ready_ = false;       // least_body_ and etm_check_ set for this connection (handler_mutex_)
  bool app_data_seen_ = false;             // an application record was decrypted
  std::atomic<bool> dtls_seen_{false};     // a DTLS record came from the peer
  std::atomic<bool> failed_{false};        // refused, or failed after the peer spoke DTLS
  std::atomic<bool> handshake_complete_{false};
  int flight_ticks_ = 0;                   // resend ticks of the latest flight (handler_mutex_)
  int openssl_timeouts_ = 0;               // OpenSSL time-outs since the latest flight (handler_mutex_)
};
