// The request/reply link driven as its owner and its peer would drive it.
// Byte 0 picks one of four links kept across inputs (bit 0: MMT, bit 1: a
// protocol key), started afresh for each input; the rest is a script:
//   0 c  send a request: class (c % 3: one-way, resent, sent once), body
//        length (c >> 2) % 16 and a time-out of (c >> 6) * 700 ms (0: the
//        default), body bytes from the input
//   1 c  answer one of the link's sent requests (c picks it): class 3 or 4,
//        sealed when the link has a key, body length (c >> 3) % 16
//   2 n  n bytes of the input as a datagram from the peer
//   3    the last datagram from the peer again (cached-reply path)
//   4 c  the link's clock moves c * 40 ms, then one resend pass
//   5 c  one of the link's own sent packets comes back as the peer's request
// so that replies match, resends and time-outs run, and cached replies age.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/common/openssl_aes_encryption.h"
#include "core/network/encrypted_control_packet.h"
#include "core/network/sendrecv_logic.h"
#include "fuzz/fuzz_input.h"

namespace {

using bytes = std::vector<uint8_t>;

class capture_link : public sendrecv_logic {
 public:
  capture_link(boost::asio::io_context& io, bool mmt) : sendrecv_logic(io, true, mmt) {}
  bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool) override {
    bytes d;
    for (const buffer_ptr* b : {&first, &second, &third}) {
      if (*b) d.insert(d.end(), b->data(), b->data() + b->payload_size());
    }
    if (d.empty()) return false;
    sent.push_back(std::move(d));
    if (sent.size() > 16) sent.pop_front();
    return true;
  }
  std::deque<bytes> sent;
};

struct answering_handler : sendrecv_handler {
  void on_message(buffer_ptr const& p) override { fuzz::touch(p); }
  buffer_ptr on_Tarn_message(buffer_ptr const& p) override {
    fuzz::touch(p);
    buffer_ptr reply(new buffer_impl(16));
    std::memset(reply.data(), 0, 16);
    reply.set_payload_size(p.payload_size() % 2 ? 16 : 12);
    return reply;
  }
  void on_Tarn_reply(buffer_ptr const& p) override { fuzz::touch(p); }
  void on_mmt_reply(buffer_ptr const& p) override { fuzz::touch(p); }
  void on_send_failed(buffer_ptr const& p, SR_SendError) override { fuzz::touch(p); }
  void on_dtls_report_status(bool, bool) override {}
  void on_recv_failed(SR_SendError) override {}
};

const std::vector<unsigned char> kKey(16, 0x42);

// Exactly the datagram's bytes, so a read past them is caught.
buffer_ptr datagram_of(const uint8_t* p, size_t n) {
  buffer_ptr b(new buffer_impl(static_cast<unsigned>(n)));
  if (n > 0) std::memcpy(b.data(), p, n);
  b.set_payload_size(static_cast<unsigned>(n));
  return b;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct flavour {
  flavour(bool mmt, bool keyed) : link(std::make_shared<capture_link>(io, mmt)) {
    link->set_clock([this] { return now; });
    link->set_ssrc(0x01020304);
    if (keyed) {
      link->set_protocol_key(kKey);
      cipher = std::make_unique<openssl_aes_encryption>(openssl_aes_encryption::AES_128);
      cipher->set_key(kKey.data(), static_cast<int>(kKey.size()));
    }
  }

  // The peer's answer to sent request r: header (sealed with a key) and body.
  buffer_ptr answer(const bytes& r, unsigned delivery_class, fuzz::input& in, size_t body) {
    buffer_ptr message(new buffer_impl(static_cast<unsigned>(12 + body)));
    std::memset(message.data(), 0, 12);
    in.fill(message.data() + 12, body);
    message.set_payload_size(static_cast<unsigned>(12 + body));
    const uint32_t counter = le32(r.data() + 4) & 0x7FFFFFFFu;
    const uint32_t ssrc = le32(r.data() + 8);
    if (!cipher) {
      sendrecv_logic::write_header(message.data(), sendrecv_logic::kPlainType, delivery_class, counter, ssrc);
      return message;
    }
    buffer_ptr header, sealed;
    if (!encrypted_control_packet::seal(message, *cipher, static_cast<uint16_t>(delivery_class), counter, ssrc,
                                        header, sealed)) {
      return buffer_ptr();
    }
    bytes joined(header.data(), header.data() + header.payload_size());
    joined.insert(joined.end(), sealed.data(), sealed.data() + sealed.payload_size());
    return datagram_of(joined.data(), joined.size());
  }

  // One input: the link starts afresh (message counter from 1), runs the
  // script, and at the end forgets what it saved and stops, so an input
  // leaves nothing allocated behind (libFuzzer's leak check stays quiet).
  void run(fuzz::input& in) {
    link->start(owner);
    script(in);
    link->restart();
    link->stop();
    link->sent.clear();
  }

  void script(fuzz::input& in) {
    bytes last;
    const uint8_t* op;
    const uint8_t* c;
    while (in.take(1, op)) {
      switch (*op % 6) {
        case 0: {
          if (!in.take(1, c)) return;
          const size_t body = (*c >> 2) % 16;
          buffer_ptr message(new buffer_impl(static_cast<unsigned>(12 + body)));
          in.fill(message.data() + 12, body);
          message.set_payload_size(static_cast<unsigned>(12 + body));
          const unsigned kind = *c % 3;
          link->send_Tarn_message_with_timeout(message, kind != 0, kind == 1, false, (*c >> 6) * 700);
          break;
        }
        case 1: {
          if (!in.take(1, c) || link->sent.empty()) break;
          const bytes& r = link->sent[*c % link->sent.size()];
          if (r.size() < 12) break;
          buffer_ptr reply = answer(r, 3 + (*c & 1), in, (*c >> 3) % 16);
          if (reply) link->handle_new_packet(reply);
          break;
        }
        case 2: {
          if (!in.take(1, c)) return;
          const size_t n = *c < in.size - in.pos ? *c : in.size - in.pos;
          const uint8_t* p = nullptr;
          in.take(n, p);
          last.assign(p, p + n);
          link->handle_new_packet(datagram_of(last.data(), last.size()));
          break;
        }
        case 3:
          link->handle_new_packet(datagram_of(last.data(), last.size()));
          break;
        case 4:
          if (!in.take(1, c)) return;
          now += int64_t{*c} * 40;
          link->run_resend_pass();
          break;
        case 5: {
          if (!in.take(1, c) || link->sent.empty()) break;
          last = link->sent[*c % link->sent.size()];
          link->handle_new_packet(datagram_of(last.data(), last.size()));
          break;
        }
      }
    }
  }

  boost::asio::io_context io;
  int64_t now = 1000000;
  std::shared_ptr<capture_link> link;
  std::shared_ptr<answering_handler> owner = std::make_shared<answering_handler>();
  std::unique_ptr<openssl_aes_encryption> cipher;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static flavour* flavours[4] = {new flavour(false, false), new flavour(true, false), new flavour(false, true),
                                 new flavour(true, true)};
  if (size < 1) return 0;
  flavour& f = *flavours[data[0] & 3];
  fuzz::input in{data + 1, size - 1};
  f.run(in);
  // The cancelled timer waits let go of their handlers.
  f.io.restart();
  f.io.poll();
  return 0;
}
