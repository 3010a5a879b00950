/*
 * Runs an OpenSSL DTLS server, 1.2 or later, whose network is a pair of memory BIOs, so the test
 * carries every datagram by hand. The constructor builds the context and the connection. If any
 * setup step fails, ssl_ stays null and every public method then does nothing or returns false or
 * empty. receive() writes a client datagram into the read BIO and calls step(), which drives the
 * handshake and then drains application data; take_datagrams() cuts what the write BIO holds into
 * single records. The first HelloVerifyRequest seen there is kept, so a repeated first ClientHello
 * is answered from it without reaching OpenSSL.
 */
#include "tests/support/dtls_test_server.h"

#include <openssl/err.h>

#include <cstring>

namespace pelk_test {

namespace {

// Every HelloVerifyRequest carries this one fixed cookie, so a client's second ClientHello
// verifies whatever connection it arrives on.
const unsigned char kCookie[] = {'p', 'e', 'l', 'k', '-', 'c', 'o', 'o', 'k', 'i', 'e'};

// Cookie generation callback: copies the fixed cookie and reports its length, and returning 1
// tells OpenSSL that generation succeeded.
int make_cookie(SSL*, unsigned char* cookie, unsigned int* length) {
  std::memcpy(cookie, kCookie, sizeof(kCookie));
  *length = sizeof(kCookie);
  return 1;
}

// Accepts a cookie only when it matches the fixed one byte for byte; the length test runs first,
// so memcmp compares exactly the cookie's bytes.
int check_cookie(SSL*, const unsigned char* cookie, unsigned int length) {
  return length == sizeof(kCookie) && std::memcmp(cookie, kCookie, length) == 0;
}

// The server's own resend timer: 50 ms, doubling; keeps lossy tests short.
unsigned int short_timer(SSL*, unsigned int previous_us) { return previous_us == 0 ? 50000 : previous_us * 2; }

}  // namespace

dtls_test_server::dtls_test_server(const options& o) {
  ctx_ = SSL_CTX_new(DTLS_server_method());
  if (ctx_ == nullptr) return;
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  // Identity comes from the in-memory certificate and key when a certificate is given, otherwise
  // from the two PEM files.
  const bool identity =
      o.certificate != nullptr
          ? SSL_CTX_use_certificate(ctx_, o.certificate) == 1 && SSL_CTX_use_PrivateKey(ctx_, o.key) == 1
          : SSL_CTX_use_certificate_chain_file(ctx_, o.certificate_file.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(ctx_, o.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  // Any failure here returns before SSL_new, leaving ssl_ null so that ok() reports false; an
  // empty cipher string skips the call and keeps OpenSSL's default list.
  if (!identity || SSL_CTX_set1_groups_list(ctx_, o.groups.c_str()) != 1 ||
      (!o.ciphers.empty() && SSL_CTX_set_cipher_list(ctx_, o.ciphers.c_str()) != 1)) {
    ERR_print_errors_fp(stderr);
    return;
  }
  if (o.cookie_exchange) {
    SSL_CTX_set_options(ctx_, SSL_OP_COOKIE_EXCHANGE);
    SSL_CTX_set_cookie_generate_cb(ctx_, make_cookie);
    SSL_CTX_set_cookie_verify_cb(ctx_, check_cookie);
  }
  if (!o.encrypt_then_mac) SSL_CTX_set_options(ctx_, SSL_OP_NO_ENCRYPT_THEN_MAC);
  ssl_ = SSL_new(ctx_);
  read_bio_ = BIO_new(BIO_s_mem());
  write_bio_ = BIO_new(BIO_s_mem());
  // With -1, reading an empty memory BIO reports a retryable read instead of end of file, so the
  // handshake and SSL_read return WANT_READ while they wait for data.
  BIO_set_mem_eof_return(read_bio_, -1);
  BIO_set_mem_eof_return(write_bio_, -1);
  // SSL_set_bio hands both BIOs to ssl_, and SSL_free releases them with it, which is why the
  // destructor frees only ssl_ and ctx_.
  SSL_set_bio(ssl_, read_bio_, write_bio_);
  // There is no socket to ask, so the MTU is set by hand; 1280 bytes caps each datagram, and
  // OpenSSL fragments larger handshake messages such as the certificate.
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, 1280);
  DTLS_set_timer_cb(ssl_, short_timer);
  // Server role: the first SSL_do_handshake waits for a ClientHello.
  SSL_set_accept_state(ssl_);
}

dtls_test_server::~dtls_test_server() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool dtls_test_server::handshake_done() const { return ssl_ != nullptr && SSL_is_init_finished(ssl_); }

void dtls_test_server::step() {
  if (!handshake_done()) {
    // Handshake errors such as WANT_READ are expected while datagrams are still missing; the error
    // queue is cleared so they cannot show up in later calls.
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    // The datagram that completes the handshake may also carry application data, so reading
    // continues at once.
    if (!handshake_done()) return;
  }
  char buf[2048];
  // Reads until the input runs dry; each successful SSL_read yields one record's plaintext.
  for (;;) {
    const int n = SSL_read(ssl_, buf, sizeof(buf));
    if (n > 0) {
      received_.emplace_back(buf, static_cast<size_t>(n));
      continue;
    }
    // WANT_READ only means the input is used up; any other result, such as a bad record or a
    // close, counts as a read failure.
    if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) ++read_failures_;
    ERR_clear_error();
    break;
  }
}

// OpenSSL's server keeps state after its HelloVerifyRequest and ignores a
// repeated first ClientHello (message sequence 0); a listening server would
// answer it again, so this one does too.
bool dtls_test_server::answer_repeated_first_hello(const uint8_t* data, size_t size) {
  // Requires a stored HelloVerifyRequest and at least a 13-byte record header plus a 12-byte
  // handshake header; content type 22 is handshake, and handshake type 1 is ClientHello.
  if (hello_verify_request_.empty() || size < 25 || data[0] != 22 || data[13] != 1) return false;
  // The big-endian message_seq sits at bytes 17-18, after the handshake type and its 3-byte
  // length.
  const unsigned message_seq = static_cast<unsigned>(data[17]) << 8 | data[18];
  if (message_seq != 0) return false;
  // The copy is queued for take_datagrams() and the hello never reaches OpenSSL.
  repeats_.push_back(hello_verify_request_);
  return true;
}

void dtls_test_server::receive(const uint8_t* data, size_t size) {
  if (ssl_ == nullptr) return;
  if (answer_repeated_first_hello(data, size)) return;
  // An empty datagram writes nothing but still steps the server.
  if (size > 0) BIO_write(read_bio_, data, static_cast<int>(size));
  step();
}

void dtls_test_server::handle_timeout() {
  // Once the handshake is done there is no flight left to resend, so timeouts are ignored.
  if (ssl_ != nullptr && !handshake_done()) DTLSv1_handle_timeout(ssl_);
}

bool dtls_test_server::send(const std::string& text) {
  // True only when the whole text went out in one write; the record waits in the write BIO until
  // take_datagrams().
  return ssl_ != nullptr && SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

std::vector<std::vector<uint8_t>> dtls_test_server::take_datagrams() {
  std::vector<std::vector<uint8_t>> out;
  // Queued repeats come first, ahead of anything OpenSSL wrote.
  out.swap(repeats_);
  if (write_bio_ == nullptr) return out;
  // Takes everything pending at once; the BIO may hold several records back to back.
  std::vector<uint8_t> bytes(BIO_ctrl_pending(write_bio_));
  if (bytes.empty()) return out;
  const int n = BIO_read(write_bio_, bytes.data(), static_cast<int>(bytes.size()));
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  size_t pos = 0;
  // Each record is a 13-byte header whose bytes 11-12 give the body length big-endian, e.g. 0x00
  // 0x30 makes a 61-byte record; bytes after the last whole record are not returned.
  while (bytes.size() - pos >= 13) {
    const size_t record = 13 + (static_cast<size_t>(bytes[pos + 11]) << 8 | bytes[pos + 12]);
    if (record > bytes.size() - pos) break;
    out.emplace_back(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + record));
    // Keeps the first record whose handshake type is 3, a HelloVerifyRequest; the test record > 13
    // guarantees that byte 13 exists.
    if (hello_verify_request_.empty() && record > 13 && out.back()[0] == 22 && out.back()[13] == 3) {
      hello_verify_request_ = out.back();
    }
    pos += record;
  }
  return out;
}

std::vector<std::string> dtls_test_server::client_ciphers() const {
  std::vector<std::string> names;
  // Empty when setup failed or OpenSSL holds no client cipher list yet.
  STACK_OF(SSL_CIPHER)* ciphers = ssl_ ? SSL_get_client_ciphers(ssl_) : nullptr;
  for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  return names;
}

}  // namespace pelk_test
