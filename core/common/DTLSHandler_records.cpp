// DTLSHandler: receive dispatch, the certificate check that ends the
// handshake, and protection of application records.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/common/DTLSHandler.h"
#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "core/common/tls_verification.h"

namespace {

constexpr unsigned char kApplicationData = 23;

// Joins the pieces into out; a piece of 0 or more than 1499 bytes is left
// out. False when the pieces do not fit capacity together.
bool join_pieces(const std::vector<boost::asio::const_buffer>& pieces, unsigned char* out, size_t capacity,
                 size_t& total) {
  total = 0;
  for (const auto& piece : pieces) {
    if (piece.size() == 0 || piece.size() > DTLSHandler::kMaxDatagram - 1) continue;
    if (piece.size() > capacity - total) return false;
    std::memcpy(out + total, piece.data(), piece.size());
    total += piece.size();
  }
  return true;
}

constexpr size_t kRecordHeader = 13;

// The bytes of the datagram's first record: its header and declared body,
// or the whole datagram when that is shorter (OpenSSL drops such a record).
size_t first_record_size(const unsigned char* bytes, size_t size) {
  if (size < kRecordHeader) return size;
  const size_t body = static_cast<size_t>(bytes[11]) << 8 | bytes[12];
  return body <= size - kRecordHeader ? kRecordHeader + body : size;
}

// Whether a whole protected record (epoch not 0) declares a body shorter
// than least. OpenSSL 3.0 takes such a record of the current epoch for an
// internal error and ends the connection, instead of dropping it as a
// forgery.
bool is_short_record(const unsigned char* bytes, size_t size, size_t least) {
  if (size < kRecordHeader) return false;
  const bool protected_record = (bytes[3] | bytes[4]) != 0;
  const size_t body = static_cast<size_t>(bytes[11]) << 8 | bytes[12];
  return protected_record && body < least && body <= size - kRecordHeader;
}

size_t room_of(const buffer_ptr& buffer) {
  const uint32_t offset = static_cast<uint32_t>(buffer.offset());
  return buffer.size() > offset ? buffer.size() - offset : 0;
}

}  // namespace

bool DTLSHandler::handshake_finished() const {
  return SSL_is_init_finished(ssl_.get()) || last_handshake_result_ == 1 || handshake_complete_.load();
}

buffer_ptr DTLSHandler::handle_receive(const buffer_ptr& datagram, const UDP_DTLS_interface_parameters& parameters) {
  if (!datagram || datagram.payload_size() == 0) return datagram;
  // A refused peer, a failed handshake or a failed set-up: nothing reaches
  // the owner in the clear.
  if (failed_.load() || !usable()) return buffer_ptr();

  const unsigned char* bytes = datagram.data();
  if (!PAYLOAD_TYPES::is_dtls(bytes)) {
    if (dtls_seen_.load()) {
      // The peer speaks DTLS: a plain datagram now is not from it, or is
      // an attempt to switch DTLS off. Dropped.
      PELK_LOG(1, 0) << "DTLSHandler::handle_receive - dropped non dtls payload from a dtls peer. size="
                     << datagram.payload_size();
      return buffer_ptr();
    }
    clear_handshake_timer();
    PELK_LOG(1, 0) << "DTLSHandler::handle_receive - timer was cancelled due to client received non dtls payload";
    std::optional<certificate_details> details = recorded_details();
    if (std::shared_ptr<DTLS_interface> owner = m_interface.lock()) {
      owner->dtls_handshake_failed(dtls_error_non_dtls, details ? *details : certificate_details::no_details());
    }
    return datagram;
  }

  dtls_seen_.store(true);
  std::unique_lock<std::mutex> lock(handler_mutex_);
  if (handshake_finished()) {
    lock.unlock();
    buffer_ptr plain = datagram;
    decrypt(plain);
    // Only an application record that opened stops the repeats of the
    // finished handshake's last flight.
    if (plain && !app_data_seen_) {
      app_data_seen_ = true;
      clear_handshake_timer();
      PELK_LOG(1, 0) << "DTLSHandler::handle_receive - timer was cancelled due to client received dtls payload";
    }
    return plain;
  }
  // An application record cannot help the handshake, and OpenSSL would keep
  // one of the coming epoch until the Finished and then trip over it if it
  // was forged: dropped here. It stops neither the resends nor the expiry,
  // so a forged record can neither stall nor break the handshake. (The
  // server's first records, should they overtake its Finished, are lost;
  // the link resends what it needs answered.)
  if (bytes[0] == kApplicationData) {
    PELK_LOG(1, 0) << "DTLSHandler::handle_receive - application record before the handshake finished; dropped. size="
                   << datagram.payload_size();
    return buffer_ptr();
  }
  if (!screen_handshake_records(datagram)) return buffer_ptr();
  if (!HandShakeHandler(datagram, parameters)) {
    fail_handshake("DTLSHandler::handle_receive - the dtls handshake failed", &lock);
    return buffer_ptr();
  }
  if (handshake_finished()) complete_handshake(lock);
  return buffer_ptr();
}

bool DTLSHandler::screen_handshake_records(const buffer_ptr& datagram) {
  unsigned char* bytes = datagram.data();
  const size_t size = datagram.payload_size();
  size_t kept = 0;
  for (size_t pos = 0; pos < size;) {
    const size_t record = first_record_size(bytes + pos, size - pos);
    const bool whole = record >= kRecordHeader && record == kRecordHeader + (static_cast<size_t>(bytes[pos + 11]) << 8 |
                                                                             bytes[pos + 12]);
    const bool protected_record = whole && (bytes[pos + 3] | bytes[pos + 4]) != 0;
    if (protected_record && !protected_record_passes(bytes + pos, record)) {
      PELK_LOG(2, 0) << "DTLSHandler::handle_receive - dropped a protected record that would fail the handshake. size="
                     << record;
    } else {
      if (kept != pos) std::memmove(bytes + kept, bytes + pos, record);
      kept += record;
    }
    pos += record;
  }
  datagram.set_payload_size(static_cast<unsigned>(kept));
  return kept > 0;
}

bool DTLSHandler::protected_record_passes(const unsigned char* record, size_t size) {
  // The server protects nothing before it has the client's Finished, and the
  // client has its keys from then on: a record of epoch 1 before that cannot
  // be the server's.
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  SSL_SESSION* session = SSL_get_session(ssl_.get());
  const size_t master_size = session != nullptr ? SSL_SESSION_get_master_key(session, master, sizeof master) : 0;
  OPENSSL_cleanse(master, sizeof master);
  if (master_size == 0 || SSL_get_current_cipher(ssl_.get()) == nullptr) return false;
  if (!record_checks_ready_) {
    least_body_ = least_protected_body();
    if (!etm_check_.start(ssl_.get())) log_errors();
    record_checks_ready_ = true;
  }
  if (least_body_ > 0 && is_short_record(record, size, least_body_)) return false;
  return !etm_check_.active() || etm_check_.authentic(record, size);
}

void DTLSHandler::complete_handshake(std::unique_lock<std::mutex>& lock) {
  certificate_details record;
  const tls_verification::tls_verification_result result =
      tls_verification::verify_certificate(expected_host_, ssl_.get(), &record);
  bool accepted = true;
  if (verify_certificate_ && result != tls_verification::verified) {
    accepted = false;
    if (result == tls_verification::bad_ssl_connection) {
      PELK_LOG(4, 0) << "DTLSHandler::handle_receive - ssl object error.";
    } else {
      // An empty expected host is refused too: there is nothing to check the
      // certificate's names against.
      PELK_LOG(3, 0) << "DTLSHandler::handle_receive - TLS certificate verification failed. error: "
                     << tls_verification::to_string(result) << "; expected hostname: " << expected_host_;
    }
    log_errors();
  }
  recorded_details_ = record;
  if (!record_checks_ready_) {
    least_body_ = least_protected_body();
    // Without the key the server's records would reach OpenSSL unchecked,
    // as any other suite's do.
    if (!etm_check_.start(ssl_.get())) log_errors();
    record_checks_ready_ = true;
  }
  std::shared_ptr<DTLS_interface> owner = m_interface.lock();

  if (accepted) {
    handshake_complete_.store(true);
    if (owner) {
      lock.unlock();
      owner->dtls_handshake_complete(record);
    } else {
      PELK_LOG(1, 0) << "DTLSHandler::handle_receive - handshake completed but m_interface is not available. can't "
                        "announce the UdpNeteork";
      log_errors();
    }
    PELK_LOG(1, 0) << "DTLSHandler::handle_receive - dtls handshake is completed";
    return;
  }

  failed_.store(true);
  clear_handshake_timer();
  PELK_LOG(1, 0) << "DTLSHandler::handle_receive - timer was cancelled - dtls handshake failed due to problem in "
                    "certificate verifying";
  log_errors();
  lock.unlock();
  if (owner) owner->dtls_handshake_failed(dtls_error_certificate, record);
}

void DTLSHandler::decrypt(buffer_ptr& datagram) {
  const uint32_t size = datagram.payload_size();
  if (size == 0) {
    log_errors();
    return;
  }
  if (datagram.data()[0] != kApplicationData) {
    // Retransmitted handshake records, alerts, change-cipher-spec: nothing to pass on.
    datagram.reset();
    return;
  }
  std::lock_guard<std::mutex> lock(handler_mutex_);
  if (!usable() || !handshake_complete_.load()) {
    datagram.reset();
    return;
  }
  // Only the first record of a datagram reaches OpenSSL: the server sends
  // one record per datagram, and anything behind it is dropped unread.
  const size_t record = first_record_size(datagram.data(), size);
  // A spoofed datagram needs no key to hold a record too short to be
  // protected: dropped before OpenSSL sees it, or it would end the
  // connection.
  if (least_body_ > 0 && is_short_record(datagram.data(), record, least_body_)) {
    PELK_LOG(2, 0) << "DTLSHandler::decrypt - dropped a datagram with a record too short to be protected. size="
                   << size;
    datagram.reset();
    return;
  }
  // Nor does it need a key to forge an encrypt-then-MAC record, on which
  // OpenSSL would end the connection instead of dropping it as it drops any
  // other record that fails authentication.
  if (etm_check_.active() && !etm_check_.authentic(datagram.data(), record)) {
    PELK_LOG(2, 0) << "DTLSHandler::decrypt - dropped a record that failed authentication. size=" << size;
    datagram.reset();
    return;
  }
  // One datagram in, its own record out: nothing of an earlier datagram may
  // be read as part of this one.
  if (BIO_ctrl_pending(read_bio_) > 0) (void)BIO_reset(read_bio_);
  if (BIO_write(read_bio_, datagram.data(), static_cast<int>(record)) != static_cast<int>(record)) {
    log_errors();
    (void)BIO_reset(read_bio_);
    datagram.reset();
    return;
  }
  const int ret = SSL_read(ssl_.get(), datagram.data(), static_cast<int>(size));
  if (ret <= 0) {
    PELK_LOG(2, 0) << "DTLSHandler::decrypt SSL_read failed - ret=" << ret << " size=" << size
                   << " error=" << SSL_get_error(ssl_.get(), ret) << " this=" << static_cast<void*>(this);
    log_errors();
    datagram.reset();
  } else {
    datagram.set_payload_size(static_cast<unsigned>(ret));
  }
  if (BIO_ctrl_pending(read_bio_) > 0) (void)BIO_reset(read_bio_);
  ERR_clear_error();
}

size_t DTLSHandler::least_protected_body() const {
  const SSL_CIPHER* cipher = ssl_ ? SSL_get_current_cipher(ssl_.get()) : nullptr;
  if (cipher == nullptr) return 0;
  const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
  if (evp == nullptr) return 0;
  if (SSL_CIPHER_is_aead(cipher)) {
    switch (EVP_CIPHER_get_mode(evp)) {
      case EVP_CIPH_GCM_MODE:
        return EVP_GCM_TLS_EXPLICIT_IV_LEN + EVP_GCM_TLS_TAG_LEN;
      case EVP_CIPH_CCM_MODE:
        return EVP_CCM_TLS_EXPLICIT_IV_LEN +
               (std::strstr(SSL_CIPHER_get_name(cipher), "CCM8") != nullptr ? EVP_CCM8_TLS_TAG_LEN
                                                                             : EVP_CCM_TLS_TAG_LEN);
      default:
        return EVP_CHACHAPOLY_TLS_TAG_LEN;  // no explicit nonce
    }
  }
  const EVP_MD* digest = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  const int mac = digest != nullptr ? EVP_MD_get_size(digest) : 0;
  return static_cast<size_t>(EVP_CIPHER_get_iv_length(evp) + (mac > 0 ? mac : 0) + 1);
}

buffer_ptr DTLSHandler::handle_send(std::vector<boost::asio::const_buffer> pieces) {
  // A refused peer, a failed handshake or a failed set-up: nothing leaves
  // in the clear.
  if (failed_.load() || !usable()) {
    PELK_LOG(3, 0) << "DTLSHandler::handle_send - dtls is not usable; nothing is sent";
    return buffer_ptr();
  }
  bool finished;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    finished = handshake_finished();
  }
  if (finished) {
    buffer_ptr record = encrypt(std::move(pieces));
    if (!record) {
      PELK_LOG(3, 0) << "DTLSHandler::handle_send - can't send bytes. probably due to not completed DTLS hand shake.";
      log_errors();
    }
    return record;
  }
  buffer_ptr plain(new buffer_impl(kMaxDatagram));
  size_t total = 0;
  if (!join_pieces(pieces, plain.data(), kMaxDatagram, total)) {
    PELK_LOG(3, 0) << "DTLSHandler::handle_send - the pieces exceed " << kMaxDatagram << " bytes; nothing is sent";
    return buffer_ptr();
  }
  if (total == 0) return buffer_ptr();
  plain.set_payload_size(static_cast<unsigned>(total));
  return plain;
}

buffer_ptr DTLSHandler::encrypt(std::vector<boost::asio::const_buffer> pieces) {
  std::shared_ptr<DTLS_interface> owner = m_interface.lock();
  buffer_ptr buffer = owner ? owner->dtls_allocate_buffer() : buffer_ptr();
  if (!buffer || !ssl_) {
    log_errors();
    return buffer_ptr();
  }
  const size_t room = room_of(buffer);
  size_t total = 0;
  if (!join_pieces(pieces, buffer.data(), std::min(room, kMaxDatagram), total)) {
    PELK_LOG(3, 0) << "DTLSHandler::encrypt - the pieces exceed the datagram; nothing is sent";
    return buffer_ptr();
  }
  if (total < 1) {
    log_errors();
    return buffer_ptr();
  }
  std::lock_guard<std::mutex> lock(handler_mutex_);
  if (!usable() || !handshake_complete_.load()) return buffer_ptr();
  if (SSL_write(ssl_.get(), buffer.data(), static_cast<int>(total)) <= 0) {
    log_errors();
    return buffer_ptr();
  }
  // Take everything the write produced as one datagram, or nothing: a tail
  // left behind would lead the next datagram.
  const size_t pending = BIO_ctrl_pending(write_bio_);
  if (pending == 0) return buffer_ptr();
  if (pending > room) {
    PELK_LOG(3, 0) << "DTLSHandler::encrypt - record of " << pending << " bytes exceeds the buffer of " << room;
    (void)BIO_reset(write_bio_);
    return buffer_ptr();
  }
  const int n = BIO_read(write_bio_, buffer.data(), static_cast<int>(pending));
  if (n < 1) {
    PELK_LOG(3, 0) << "DTLSHandler::encrypt - BIO_read return " << n;
    (void)BIO_reset(write_bio_);
    return buffer_ptr();
  }
  buffer.set_payload_size(static_cast<unsigned>(n));
  return buffer;
}
