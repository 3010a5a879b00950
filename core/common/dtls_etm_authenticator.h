#pragma once

#include <openssl/ssl.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Checks the MAC of the server's encrypt-then-MAC records before OpenSSL
// reads them. OpenSSL 3.0 ends a DTLS connection with a fatal alert on an
// encrypt-then-MAC record whose MAC fails, where it drops every other record
// that fails authentication (MAC-then-encrypt, AEAD); one spoofed datagram
// would end the session. The check holds the server's MAC key, derived from
// the session's master secret as OpenSSL derives it, and verifies each record
// as OpenSSL would, so that only records that would pass reach OpenSSL.
// Whether the server agreed to encrypt-then-MAC is read from its ServerHello
// (OpenSSL has no query for it) through a message callback on the SSL object.
// Threads: none of its own; used by one DTLSHandler under its handler mutex,
// the callback runs inside that handler's handshake steps.
class dtls_etm_authenticator {
 public:
  dtls_etm_authenticator() = default;
  ~dtls_etm_authenticator();
  dtls_etm_authenticator(const dtls_etm_authenticator&) = delete;
  dtls_etm_authenticator& operator=(const dtls_etm_authenticator&) = delete;

  // Watches the handshake of ssl for the server's answer on encrypt-then-MAC.
  // The authenticator must outlive ssl's handshake.
  void watch(SSL* ssl);
  // At the end of the handshake: takes the server's MAC key when the suite is
  // a block cipher with encrypt-then-MAC. False when it is, but the key could
  // not be had (the records could then not be checked).
  bool start(SSL* ssl);
  // The server's records are checked (start found encrypt-then-MAC).
  bool active() const { return mac_ != nullptr; }
  // Whether one whole protected record (13-byte header and body) carries the
  // MAC OpenSSL expects. Always true when not active.
  bool authentic(const uint8_t* record, size_t size);
  // Forgets the key and the server's answer (a new connection follows).
  void reset();

  // The ServerHello message (DTLS handshake header and body) lists the
  // encrypt_then_mac extension; false for anything that does not parse.
  static bool server_hello_has_etm(const uint8_t* message, size_t size);

 private:
  struct kdf_free {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  };
  struct kdf_ctx_free {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  };
  struct mac_free {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  };
  struct mac_ctx_free {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  };

  static void on_message(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                         void* arg);

  bool server_etm_ = false;            // the ServerHello listed encrypt_then_mac
  const EVP_MD* mac_ = nullptr;        // the suite's MAC digest when active
  size_t mac_size_ = 0;
  size_t iv_size_ = 0;                 // explicit IV before the ciphertext
  size_t block_size_ = 0;
  uint16_t version_ = 0;               // the connection's protocol version, as OpenSSL MACs it
  std::vector<uint8_t> key_;           // server_write_MAC_key
  std::unique_ptr<EVP_MAC_CTX, mac_ctx_free> mac_ctx_;  // HMAC keyed with key_
};
