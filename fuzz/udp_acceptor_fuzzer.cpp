// Datagrams from unknown peers into the acceptor of a listening network,
// kept (with its reply cache) across inputs. Byte 0: whether the handler
// answers (bit 7 clear) and keeps replies short-lived (bit 6). The rest is a
// script:
//   0 s n  n bytes of the input as a datagram from peer s % 4 on socket
//          (s >> 2) % 4, then the posted handling runs
//   1      the last datagram again, from the same peer (cached-reply path)
//   2      every cached reply expires (their timers complete at the poll)
//   3      the acceptor stops and a new one takes its place
// Each input starts with an empty cache, so inputs do not depend on order.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/common/worker_thread.h"
#include "core/network/UDPAcceptor.h"
#include "core/network/UDPNetworkExternal.h"
#include "fuzz/fuzz_input.h"

namespace {

int no_read(void*, char*, int, sockaddr_in*, void*) { return 0; }
int take_all(void*, char*, int length, sockaddr_in*, void*) { return length; }

struct answering_handler : UDPAcceptorHandler {
  buffer_ptr on_udp_acceptor_message(const buffer_ptr& packet, const boost::asio::ip::udp::endpoint&, unsigned,
                                     bool, bool& short_lived) override {
    fuzz::touch(packet);
    short_lived = brief;
    if (!answer) return buffer_ptr();
    buffer_ptr reply(new buffer_impl(64));
    std::memset(reply.data(), 0x5A, 20);
    reply.set_payload_size(12 + (packet.payload_size() % 9));
    return reply;
  }
  bool answer = true;
  bool brief = false;
};

struct rig {
  rig() : worker(true, 100, false, nullptr, "fuzz") {
    custom_io_params p;
    p.read_function = &no_read;
    p.send_function = &take_all;
    network = std::make_shared<UDPNetworkExternal>(worker, nullptr, p);
    network->start(nullptr, 0, nullptr, "", 0);
    handler = std::make_shared<answering_handler>();
    acceptor = std::make_shared<UDPAcceptor>(io, handler, network);
    acceptor->start();
  }
  void poll() {
    io.restart();
    io.poll();
  }
  boost::asio::io_context io;
  worker_thread worker;
  std::shared_ptr<UDPNetworkExternal> network;
  std::shared_ptr<answering_handler> handler;
  std::shared_ptr<UDPAcceptor> acceptor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rig* r = new rig();
  if (size < 1) return 0;
  r->handler->answer = (data[0] & 0x80) == 0;
  r->handler->brief = (data[0] & 0x40) != 0;
  fuzz::input in{data + 1, size - 1};
  std::vector<uint8_t> last;
  boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("192.0.2.1"), 5000);
  unsigned socket = 0;
  auto deliver = [&] {
    buffer_ptr datagram(new buffer_impl(1500));
    if (!last.empty()) std::memcpy(datagram.data(), last.data(), last.size());
    datagram.set_payload_size(static_cast<unsigned>(last.size()));
    r->acceptor->handleReceive(boost::system::error_code(), last.size(), datagram, socket, from, std::nullopt,
                               nullptr);
    r->poll();
  };
  const uint8_t* op;
  const uint8_t* p;
  while (in.take(1, op)) {
    switch (*op % 4) {
      case 0: {
        const uint8_t* s;
        const uint8_t* n;
        if (!in.take(1, s) || !in.take(1, n)) break;
        from.port(static_cast<unsigned short>(5000 + *s % 4));
        socket = (*s >> 2) % 4;
        const size_t count = *n < in.size - in.pos ? *n : in.size - in.pos;
        in.take(count, p);
        last.assign(p, p + count);
        deliver();
        break;
      }
      case 1:
        deliver();
        break;
      case 2:
        r->acceptor->expire_cached_replies();
        r->poll();
        break;
      case 3:
        r->acceptor->expire_cached_replies();
        r->acceptor->stop();
        r->poll();
        r->handler = std::make_shared<answering_handler>();
        r->handler->answer = (data[0] & 0x80) == 0;
        r->handler->brief = (data[0] & 0x40) != 0;
        r->acceptor = std::make_shared<UDPAcceptor>(r->io, r->handler, r->network);
        r->acceptor->start();
        break;
    }
  }
  r->acceptor->expire_cached_replies();
  r->poll();
  return 0;
}
