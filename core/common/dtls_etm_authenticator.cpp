/*
 * Learns from the incoming ServerHello whether encrypt-then-MAC was agreed, derives the server's
 * MAC key from the session when the handshake ends, and then recomputes each record's HMAC. watch
 * must be set before the handshake so on_message sees the ServerHello. start must run after it,
 * and authentic only checks while start has left a digest set. reset, also run by the destructor,
 * wipes the key bytes before freeing them.
 */
#include "core/common/dtls_etm_authenticator.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/tls1.h>

#include <cstring>
#include <string>

#include "core/common/logging.h"

namespace {

constexpr size_t kRecordHeader = 13;     // type, version, epoch, sequence number, length
constexpr size_t kHandshakeHeader = 12;  // DTLS: type, length, message_seq, fragment offset and length
constexpr size_t kRandom = 32;

// A cursor over bytes at hand: a read past them fails and reads nothing.
struct cursor {
  const uint8_t* p;
  size_t left;
  bool skip(size_t n) {
    if (n > left) return false;
    p += n;
    left -= n;
    return true;
  }
  bool u8(size_t& out) {
    if (left < 1) return false;
    out = p[0];
    return skip(1);
  }
  bool u16(size_t& out) {
    if (left < 2) return false;
    out = static_cast<size_t>(p[0]) << 8 | p[1];
    return skip(2);
  }
  bool u24(size_t& out) {
    if (left < 3) return false;
    out = static_cast<size_t>(p[0]) << 16 | static_cast<size_t>(p[1]) << 8 | p[2];
    return skip(3);
  }
};

}  // namespace

dtls_etm_authenticator::~dtls_etm_authenticator() { reset(); }

void dtls_etm_authenticator::reset() {
  // Wipes the key bytes before clear gives up the storage.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
  mac_ctx_.reset();
  mac_ = nullptr;
  server_etm_ = false;
}

void dtls_etm_authenticator::watch(SSL* ssl) {
  SSL_set_msg_callback(ssl, &dtls_etm_authenticator::on_message);
  SSL_set_msg_callback_arg(ssl, this);
}

void dtls_etm_authenticator::on_message(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                                        void* arg) {
  const auto* message = static_cast<const uint8_t*>(buf);
  // Only received handshake messages of type ServerHello; a later ServerHello replaces the stored
  // answer.
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len < 1 || message[0] != SSL3_MT_SERVER_HELLO) return;
  static_cast<dtls_etm_authenticator*>(arg)->server_etm_ = server_hello_has_etm(message, len);
}

bool dtls_etm_authenticator::server_hello_has_etm(const uint8_t* message, size_t size) {
  cursor c{message, size};
  size_t type = 0, length = 0, sid = 0, extensions = 0;
  // After the type and 24-bit length, the other 8 header bytes (message_seq, fragment offset and
  // fragment length) are skipped.
  if (!c.u8(type) || type != SSL3_MT_SERVER_HELLO || !c.u24(length) || !c.skip(kHandshakeHeader - 4)) return false;
  if (length > c.left) return false;
  // The cursor is narrowed to the declared body, so a fragment shorter than the message fails
  // rather than reading further.
  c.left = length;
  // Skips version and random, the session id with its length byte, then the cipher suite (2) and
  // compression method (1).
  if (!c.skip(2 + kRandom) || !c.u8(sid) || !c.skip(sid) || !c.skip(2 + 1)) return false;
  // A ServerHello without an extensions block fails here and counts as no encrypt-then-MAC.
  if (!c.u16(extensions) || extensions > c.left) return false;
  c.left = extensions;
  while (c.left > 0) {
    size_t ext = 0, ext_length = 0;
    if (!c.u16(ext) || !c.u16(ext_length) || !c.skip(ext_length)) return false;
    if (ext == TLSEXT_TYPE_encrypt_then_mac) return true;
  }
  return false;
}

bool dtls_etm_authenticator::start(SSL* ssl) {
  // Any key from an earlier connection is dropped first, so each return without a new key leaves
  // the authenticator inactive.
  key_.clear();
  mac_ctx_.reset();
  mac_ = nullptr;
  const SSL_CIPHER* cipher = ssl != nullptr ? SSL_get_current_cipher(ssl) : nullptr;
  // AEAD suites, a server that did not agree and stream ciphers need no check: true with mac_
  // null.
  if (cipher == nullptr || SSL_CIPHER_is_aead(cipher) || !server_etm_) return true;
  const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
  if (evp == nullptr || EVP_CIPHER_get_mode(evp) != EVP_CIPH_CBC_MODE) return true;

  const EVP_MD* mac = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  // TLS 1.2 derives keys with SHA-256 unless the suite names its own hash.
  const EVP_MD* prf = SSL_CIPHER_get_handshake_digest(cipher);
  if (prf != nullptr && EVP_MD_get_type(prf) == NID_md5_sha1) prf = EVP_sha256();
  const int mac_size = mac != nullptr ? EVP_MD_get_size(mac) : 0;
  SSL_SESSION* session = SSL_get_session(ssl);
  if (mac_size <= 0 || prf == nullptr || session == nullptr) {
    PELK_LOG(4, 0) << "dtls_etm_authenticator::start - no MAC for the cipher " << SSL_CIPHER_get_name(cipher);
    return false;
  }

  // key_block = PRF(master_secret, "key expansion", server_random + client_random):
  // client_write_MAC_key, then server_write_MAC_key.
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  // master_size 0 (no secret available) stops the derivation below.
  const size_t master_size = SSL_SESSION_get_master_key(session, master, sizeof master);
  static const char kLabel[] = "key expansion";
  uint8_t seed[sizeof kLabel - 1 + 2 * kRandom];
  std::memcpy(seed, kLabel, sizeof kLabel - 1);
  // TLS key expansion seeds with the server random before the client random, the reverse of the
  // master secret's seed.
  SSL_get_server_random(ssl, seed + sizeof kLabel - 1, kRandom);
  SSL_get_client_random(ssl, seed + sizeof kLabel - 1 + kRandom, kRandom);
  // Only the two MAC keys are needed, and they come first in the key block. With HMAC-SHA1 (20
  // bytes) the block is 40 bytes, and the server key is bytes 20 to 39.
  std::vector<uint8_t> block(2 * static_cast<size_t>(mac_size));
  std::unique_ptr<EVP_KDF, kdf_free> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr));
  std::unique_ptr<EVP_KDF_CTX, kdf_ctx_free> kdf_ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // Kept in a string so the parameter points at storage that lives through EVP_KDF_derive.
  std::string prf_name = EVP_MD_get0_name(prf);
  OSSL_PARAM kdf_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, prf_name.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed), OSSL_PARAM_construct_end()};
  const bool derived =
      master_size > 0 && kdf_ctx && EVP_KDF_derive(kdf_ctx.get(), block.data(), block.size(), kdf_params) == 1;
  // The master secret and the whole key block are wiped whether or not derivation worked.
  OPENSSL_cleanse(master, sizeof master);
  if (derived) key_.assign(block.begin() + mac_size, block.end());
  OPENSSL_cleanse(block.data(), block.size());

  std::unique_ptr<EVP_MAC, mac_free> hmac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  mac_ctx_.reset(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr);
  std::string mac_name = EVP_MD_get0_name(mac);
  OSSL_PARAM mac_params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, mac_name.data(), 0),
                             OSSL_PARAM_construct_end()};
  if (!derived || !mac_ctx_ || EVP_MAC_init(mac_ctx_.get(), key_.data(), key_.size(), mac_params) != 1) {
    PELK_LOG(4, 0) << "dtls_etm_authenticator::start - cannot derive the record MAC key";
    // reset also forgets the ServerHello answer, so this connection stays unchecked.
    reset();
    return false;
  }
  mac_ = mac;
  mac_size_ = static_cast<size_t>(mac_size);
  iv_size_ = static_cast<size_t>(EVP_CIPHER_get_iv_length(evp));
  block_size_ = static_cast<size_t>(EVP_CIPHER_get_block_size(evp));
  // The protocol version OpenSSL puts into its MAC input, e.g. 0xFEFD for DTLS 1.2.
  version_ = static_cast<uint16_t>(SSL_version(ssl));
  return true;
}

bool dtls_etm_authenticator::authentic(const uint8_t* record, size_t size) {
  if (!active()) return true;
  // A record too short for its header, or for IV, one block and MAC, is refused without touching
  // the MAC context. With AES-CBC and HMAC-SHA1 the body needs 16 + 16 + 20 = 52 bytes.
  if (size < kRecordHeader) return false;
  const size_t body = size - kRecordHeader;
  // IV, at least one block of ciphertext, MAC.
  if (body < iv_size_ + block_size_ + mac_size_) return false;
  // The MAC covers IV and ciphertext, and the last mac_size_ bytes are the MAC to compare.
  const size_t covered = body - mac_size_;
  // What OpenSSL MACs: the sequence number with its epoch, the type, its own
  // protocol version and the length of IV and ciphertext, then those.
  uint8_t header[kRecordHeader];
  // Record bytes 3 to 10 are the 2-byte epoch and 6-byte sequence number, which come first in the
  // MAC input.
  std::memcpy(header, record + 3, 8);
  header[8] = record[0];
  header[9] = static_cast<uint8_t>(version_ >> 8);
  header[10] = static_cast<uint8_t>(version_);
  // Big-endian covered length: 48 bytes gives 0x00, 0x30.
  header[11] = static_cast<uint8_t>(covered >> 8);
  header[12] = static_cast<uint8_t>(covered);
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t mac_length = 0;
  // A null key starts again with the key already set.
  if (EVP_MAC_init(mac_ctx_.get(), nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac_ctx_.get(), header, sizeof header) != 1 ||
      EVP_MAC_update(mac_ctx_.get(), record + kRecordHeader, covered) != 1 ||
      EVP_MAC_final(mac_ctx_.get(), mac, &mac_length, sizeof mac) != 1 || mac_length != mac_size_) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(mac, record + kRecordHeader + covered, mac_size_) == 0;
}
