// Records from the peer of a client endpoint whose handshake is complete.
// The endpoint and an in-process DTLS server (test PKI, certificate checked)
// finish one handshake when the process starts; every input then works on
// that connection, which each input leaves as it found it, so a run of an
// input does not depend on the inputs before it.
//
// Input: operations, each an op byte and its operands:
//   make n        the server protects a record of a 2-byte number and n input bytes
//   deliver k     record k as it was made
//   flip k p x    record k with byte p xored with x
//   cut k len     record k cut to len bytes
//   join a b      records a and b in one datagram
//   raw n         n input bytes as a datagram
//   send c ...    the endpoint protects c pieces (2-byte lengths) for the server
// What the endpoint passes on (other than an empty datagram, handed on as it
// is) must be the text of a record that was made and
// has not passed before (nothing forged, nothing replayed); the newest record,
// sent for the first time and whole, must pass; what the endpoint protects
// must reach the server as the pieces it joined; and the connection must
// still carry both ways at the end.
//
// Built twice: dtls_receive_fuzzer on the suite the server prefers (an AEAD
// one), dtls_receive_cbc_fuzzer (PELK_FUZZ_DTLS_CBC) with the server offering
// only the CBC suites, which it agrees to with encrypt-then-MAC, so that the
// endpoint's own check of those records is fuzzed too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tests/core/common/dtls_harness.h"

namespace {

using dtls_harness::bytes;

pelk_test::dtls_test_server::options server_options() {
  pelk_test::dtls_test_server::options o = dtls_harness::server_with("dns");
#ifdef PELK_FUZZ_DTLS_CBC
  o.ciphers =
      "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-CAMELLIA256-SHA384:ECDHE-ECDSA-AES128-SHA256:"
      "ECDHE-ECDSA-CAMELLIA128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA";
  o.encrypt_then_mac = true;
#endif
  return o;
}

std::unique_ptr<dtls_harness::link> connected_link() {
  auto l = std::make_unique<dtls_harness::link>(server_options());
  if (!l->start(true, "a.example.com") || !l->handshake() || !l->client->handshake_complete()) std::abort();
#ifdef PELK_FUZZ_DTLS_CBC
  const SSL_CIPHER* suite = SSL_get_current_cipher(l->server.ssl());
  if (suite == nullptr || SSL_CIPHER_is_aead(suite)) std::abort();
#endif
  // The first application record ends the resends of the last flight, so
  // no input is the first to see it.
  if (!l->server.send("start")) std::abort();
  for (const bytes& d : l->server.take_datagrams()) l->to_client(d);
  l->passed_up.clear();
  l->owner->sent.clear();
  return l;
}

dtls_harness::link& shared_link() {
  static dtls_harness::test_root_scope roots;
  static std::unique_ptr<dtls_harness::link> l = connected_link();
  return *l;
}

struct record {
  bytes wire;
  std::string text;
  bool passed = false;
  bool sent = false;  // was in a datagram to the endpoint, whole or changed
};

uint8_t next(fuzz::input& in) {
  const uint8_t* b = nullptr;
  return in.take(1, b) ? b[0] : 0;
}

uint16_t next16(fuzz::input& in) { return static_cast<uint16_t>(next(in) | next(in) << 8); }

// Marks the record whose text came out; aborts on text no fresh record had.
void check_passed(std::vector<record>& made, const std::vector<bytes>& out) {
  for (const bytes& up : out) {
    if (up.empty()) continue;  // an empty datagram is handed on as it is: nothing in it
    const std::string text(up.begin(), up.end());
    bool found = false;
    for (record& r : made) {
      if (!r.passed && r.text == text) {
        r.passed = found = true;
        break;
      }
    }
    if (!found) std::abort();
  }
}

// Sends one record each way; false when the connection no longer carries.
bool still_carries(dtls_harness::link& l) {
  l.passed_up.clear();
  if (!l.server.send("canary")) return false;
  for (const bytes& d : l.server.take_datagrams()) l.to_client(d);
  const bool in = l.passed_up.size() == 1 && l.passed_up[0] == bytes{'c', 'a', 'n', 'a', 'r', 'y'};
  l.passed_up.clear();
  static const char kReply[] = "reply";
  buffer_ptr sealed = l.client->handle_send({boost::asio::const_buffer(kReply, 5)});
  if (!sealed) return false;
  l.server.receive(sealed.data(), sealed.payload_size());
  const std::vector<std::string> got = l.server.take_received();
  return in && got.size() == 1 && got[0] == "reply";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dtls_harness::link& l = shared_link();
  fuzz::input in{data, size};
  std::vector<record> made;
  uint16_t numbered = 0;
  auto deliver = [&](const bytes& datagram) {
    l.passed_up.clear();
    l.to_client(datagram);
    check_passed(made, l.passed_up);
    l.passed_up.clear();
  };
  const uint8_t* op = nullptr;
  while (in.take(1, op)) {
    switch (op[0] % 7) {
      case 0: {
        const size_t n = next(in);
        std::string text{static_cast<char>(numbered & 0xFF), static_cast<char>(numbered >> 8)};
        ++numbered;
        text.resize(2 + n);
        in.fill(reinterpret_cast<unsigned char*>(text.data()) + 2, n);
        if (!l.server.send(text)) std::abort();
        std::vector<bytes> wire = l.server.take_datagrams();
        if (wire.size() != 1) std::abort();
        made.push_back({std::move(wire[0]), std::move(text)});
        break;
      }
      case 1: {
        const uint8_t k = next(in);
        if (made.empty()) break;
        record& r = made[k % made.size()];
        const bool must_pass = !r.sent && &r == &made.back();
        r.sent = true;
        deliver(r.wire);
        if (must_pass && !r.passed) std::abort();
        break;
      }
      case 2:
      case 3: {
        // A changed copy: one byte xored, or cut short.
        const uint8_t k = next(in);
        const uint16_t at = next16(in);
        const uint8_t x = op[0] % 7 == 2 ? next(in) : 0;
        if (made.empty()) break;
        record& r = made[k % made.size()];
        r.sent = true;
        bytes d = r.wire;
        if (op[0] % 7 == 2) {
          d[at % d.size()] ^= x;
        } else {
          d.resize(at % (d.size() + 1));
        }
        deliver(d);
        break;
      }
      case 4: {
        const uint8_t a = next(in);
        const uint8_t b = next(in);
        if (made.empty()) break;
        // The endpoint passes on the first record of a datagram only; the
        // others are read and dropped, so they do not pass later either.
        record& first = made[a % made.size()];
        record& second = made[b % made.size()];
        bytes d = first.wire;
        d.insert(d.end(), second.wire.begin(), second.wire.end());
        if (d.size() > DTLSHandler::kMaxDatagram) break;
        first.sent = second.sent = true;
        deliver(d);
        break;
      }
      case 5: {
        bytes d(next(in));
        in.fill(d.data(), d.size());
        deliver(d);
        break;
      }
      default: {
        // Piece contents are a pattern; the input gives only the lengths.
        static const std::vector<unsigned char> kPattern = [] {
          std::vector<unsigned char> p(2048);
          for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
          return p;
        }();
        const int count = next(in) % 4 + 1;
        std::vector<boost::asio::const_buffer> pieces;
        std::string joined;
        for (int i = 0; i < count; ++i) {
          const size_t n = next16(in) % 1601;
          const unsigned char* start = kPattern.data() + i * 16;
          pieces.emplace_back(start, n);
          if (n > 0 && n < DTLSHandler::kMaxDatagram) joined.append(reinterpret_cast<const char*>(start), n);
        }
        buffer_ptr sealed = l.client->handle_send(pieces);
        if (!sealed) {
          if (!joined.empty() && joined.size() <= 1024) std::abort();  // fits any record
          break;
        }
        if (sealed.payload_size() > DTLSHandler::kMaxDatagram) std::abort();
        l.server.receive(sealed.data(), sealed.payload_size());
        const std::vector<std::string> got = l.server.take_received();
        if (got.size() != 1 || got[0] != joined) std::abort();
        break;
      }
    }
  }
  if (!still_carries(l)) std::abort();
  return 0;
}
