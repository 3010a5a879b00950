#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelk_test {

// An OpenSSL DTLS 1.2 server over memory BIOs, the peer of the client
// endpoint's tests. The test moves datagrams: receive() takes one from the
// client, take_datagrams() gives what the server wrote since, one record per
// datagram. Deterministic apart from OpenSSL's randomness; one thread.
class dtls_test_server {
 public:
  struct options {
    std::string certificate_file;  // PEM
    std::string key_file;          // PEM
    X509* certificate = nullptr;   // instead of the files when set (not owned)
    EVP_PKEY* key = nullptr;
    std::string groups = "X25519:P-384:P-256";
    std::string ciphers;  // OpenSSL cipher list; empty for its default
    // Answer the first ClientHello with a HelloVerifyRequest, and every
    // repeat of it with the same one, as a listening server does.
    bool cookie_exchange = true;
    // Agree to encrypt-then-MAC when the client offers it (CBC suites);
    // false keeps MAC-then-encrypt.
    bool encrypt_then_mac = true;
  };

  explicit dtls_test_server(const options& o);
  ~dtls_test_server();
  dtls_test_server(const dtls_test_server&) = delete;
  dtls_test_server& operator=(const dtls_test_server&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  // One datagram from the client: advances the handshake, or, after it,
  // reads application data into received().
  void receive(const uint8_t* data, size_t size);
  // Resends the server's last flight when its own (short) timer has run out.
  void handle_timeout();
  // One application record to the client (call after the handshake).
  bool send(const std::string& text);
  std::vector<std::vector<uint8_t>> take_datagrams();

  bool handshake_done() const;
  const std::vector<std::string>& received() const { return received_; }
  // The application records received since the last call (a server that
  // routes them on).
  std::vector<std::string> take_received() {
    std::vector<std::string> out;
    out.swap(received_);
    return out;
  }
  int read_failures() const { return read_failures_; }
  SSL* ssl() const { return ssl_; }
  // The cipher suites the client offered, by OpenSSL name, in its order.
  std::vector<std::string> client_ciphers() const;

 private:
  void step();
  bool answer_repeated_first_hello(const uint8_t* data, size_t size);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* read_bio_ = nullptr;
  BIO* write_bio_ = nullptr;
  std::vector<std::string> received_;
  int read_failures_ = 0;
  std::vector<uint8_t> hello_verify_request_;   // as first sent, for repeats
  std::vector<std::vector<uint8_t>> repeats_;   // waiting to be taken
};

}  // namespace pelk_test
