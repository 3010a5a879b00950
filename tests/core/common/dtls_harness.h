#pragma once

// The DTLS client endpoint wired to an in-process OpenSSL DTLS server: the
// owner records what the endpoint sends and reports, the link moves datagrams
// both ways through a fate function (deliver, drop, duplicate) and runs the
// endpoint's timers on the owner's io_context. One thread.

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/DTLSHandler.h"
#include "core/common/trusted_certs.h"
#include "tests/support/test_trusted_roots.h"
#include "tests/support/dtls_test_server.h"

namespace dtls_harness {

inline std::string cert_path(const std::string& name) { return std::string(PELK_TEST_CERTS) + "/" + name; }

// The DER bytes of a PEM certificate file.
inline std::string der_of(const std::string& pem_file) {
  std::string der;
  FILE* f = std::fopen(pem_file.c_str(), "r");
  if (f == nullptr) return der;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) return der;
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

// Trusts only the test root while alive.
class test_root_scope {
 public:
  test_root_scope() : roots_{der_of(cert_path("ca.pem"))} { set_trusted_certificates_for_testing(&roots_); }
  ~test_root_scope() { set_trusted_certificates_for_testing(nullptr); }

 private:
  std::set<std::string> roots_;
};

using bytes = std::vector<uint8_t>;

inline buffer_ptr to_buffer(const bytes& b) {
  buffer_ptr p(new buffer_impl(1500));
  if (!b.empty()) std::memcpy(p.data(), b.data(), b.size());
  p.set_payload_size(static_cast<unsigned>(b.size()));
  return p;
}

inline bytes to_bytes(const buffer_ptr& p) { return bytes(p.data(), p.data() + p.payload_size()); }

inline bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

class test_owner : public DTLS_interface {
 public:
  void dtls_handshake_complete(const certificate_details& d) override {
    ++complete;
    details = d;
    if (on_complete) on_complete();
  }
  buffer_ptr dtls_allocate_buffer() override { return allocate ? buffer_ptr(new buffer_impl(1500)) : buffer_ptr(); }
  void dtls_handshake_failed(dtls_error e, const certificate_details& d) override {
    ++failed;
    error = e;
    details = d;
  }
  bool dtls_send_packet(const buffer_ptr& datagram, const UDP_DTLS_interface_parameters&) override {
    sent.push_back(to_bytes(datagram));
    ++sent_count;
    return true;
  }
  void dtls_state_unknown_expired(const UDP_DTLS_interface_parameters&) override { ++expired; }
  boost::asio::io_context& dtls_get_io_service() override { return io; }

  // Runs due timers for about ms milliseconds (returns early when none is pending).
  void run_for(int ms) {
    io.restart();
    io.run_for(std::chrono::milliseconds(ms));
  }
  // Runs timers until none is pending.
  void run_out() {
    io.restart();
    io.run();
  }

  boost::asio::io_context io;
  std::deque<bytes> sent;  // not yet moved to the server
  int sent_count = 0;
  int complete = 0;
  int failed = 0;
  int expired = 0;
  dtls_error error = dtls_error_non_dtls;
  certificate_details details;
  bool allocate = true;
  std::function<void()> on_complete;
};

enum fate { deliver, drop, duplicate };

struct link {
  explicit link(const pelk_test::dtls_test_server::options& o) : server(o) {
    owner = std::make_shared<test_owner>();
    client = std::make_shared<DTLSHandler>(owner);
  }
  ~link() {
    client->stop();
    client.reset();
    owner->run_out();  // the cancelled wait's handler holds the endpoint
  }

  bool start(bool verify, const std::string& host) {
    return client->init_client_CTX(verify, host) && client->initiate_dtls_handshake(parameters);
  }

  // One datagram from the server through the client; keeps what it passes on.
  void to_client(const bytes& b) {
    buffer_ptr up = client->handle_receive(to_buffer(b), parameters);
    if (up) passed_up.push_back(to_bytes(up));
  }

  // Moves every waiting datagram once each way, then runs due timers.
  void pump_once() {
    while (!owner->sent.empty()) {
      bytes d = std::move(owner->sent.front());
      owner->sent.pop_front();
      const fate f = fate_of(true, ordinal++);
      trace(true, d, f);
      if (f == drop) continue;
      server.receive(d.data(), d.size());
      if (f == duplicate) server.receive(d.data(), d.size());
    }
    for (const bytes& d : server.take_datagrams()) {
      const fate f = fate_of(false, ordinal++);
      trace(false, d, f);
      if (f == drop) continue;
      to_client(d);
      if (f == duplicate) to_client(d);
    }
    server.handle_timeout();
    owner->run_for(2);
  }

  // With PELK_DTLS_TRACE set, prints each datagram's ordinal, direction,
  // records (type/handshake type) and fate.
  void trace(bool to_server, const bytes& d, fate f) const {
    if (std::getenv("PELK_DTLS_TRACE") == nullptr) return;
    std::printf("#%zu %s %zuB", ordinal - 1, to_server ? "c->s" : "s->c", d.size());
    for (size_t p = 0; d.size() >= p + 13;) {
      std::printf(" [%u/e%u%s%u]", d[p], d[p + 4], d[p] == 22 && d[p + 4] == 0 ? "/hs" : "/", d[p] == 22 && d[p + 4] == 0 ? d[p + 13] : 0);
      p += 13 + (static_cast<size_t>(d[p + 11]) << 8 | d[p + 12]);
    }
    std::printf("%s\n", f == drop ? " DROPPED" : f == duplicate ? " DUPLICATED" : "");
  }

  // Pumps until done() or a generous bound on wall time; returns done().
  bool pump_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) pump_once();
    return done();
  }

  bool handshake() {
    return pump_until(
        [this] { return (owner->complete + owner->failed > 0 && owner->sent.empty()) || owner->expired > 0; });
  }

  std::shared_ptr<test_owner> owner;
  std::shared_ptr<DTLSHandler> client;
  pelk_test::dtls_test_server server;
  UDP_DTLS_interface_parameters parameters;
  std::function<fate(bool to_server, size_t ordinal)> fate_of = [](bool, size_t) { return deliver; };
  size_t ordinal = 0;
  std::vector<bytes> passed_up;
};

inline pelk_test::dtls_test_server::options server_with(const std::string& leaf) {
  pelk_test::dtls_test_server::options o;
  o.certificate_file = cert_path(leaf + ".pem");
  o.key_file = cert_path(leaf + ".key");
  return o;
}

}  // namespace dtls_harness
