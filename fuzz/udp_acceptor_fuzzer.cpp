// Datagrams from unknown peers into the acceptor of a listening network:
// the checks, the posted handling, the reply header and the reply cache.
// Byte 0 picks the socket index and whether the handler answers; the rest
// is the datagram, fed twice so that the repeat meets the cache.
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/common/worker_thread.h"
#include "core/network/UDPAcceptor.h"
#include "core/network/UDPNetworkExternal.h"

namespace {

int no_read(void*, char*, int, sockaddr_in*, void*) { return 0; }
int take_all(void*, char*, int length, sockaddr_in*, void*) { return length; }

struct answering_handler : UDPAcceptorHandler {
  buffer_ptr on_udp_acceptor_message(const buffer_ptr& packet, const boost::asio::ip::udp::endpoint&, unsigned,
                                     bool, bool& short_lived) override {
    short_lived = (packet.data()[4] & 1) != 0;
    if (!answer) return buffer_ptr();
    buffer_ptr reply(new buffer_impl(64));
    std::memset(reply.data(), 0x5A, 20);
    reply.set_payload_size(12 + (packet.payload_size() % 9));
    return reply;
  }
  bool answer = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static worker_thread worker(true, 100, false, nullptr, "fuzz");
  static std::shared_ptr<UDPNetworkExternal> network = [] {
    custom_io_params p;
    p.read_function = &no_read;
    p.send_function = &take_all;
    auto n = std::make_shared<UDPNetworkExternal>(worker, nullptr, p);
    n->start(nullptr, 0, nullptr, "", 0);
    return n;
  }();
  if (size < 1) return 0;
  answering_handler handler;
  handler.answer = (data[0] & 0x80) == 0;
  const unsigned socket = data[0] & 0x03;
  boost::asio::io_context io;
  auto acceptor = std::make_shared<UDPAcceptor>(io, &handler, network.get());
  acceptor->start();
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("192.0.2.1"), 5000);
  for (int round = 0; round < 2; ++round) {
    buffer_ptr datagram(new buffer_impl(1500));
    const size_t n = size - 1 > 1500 ? 1500 : size - 1;
    if (n > 0) std::memcpy(datagram.data(), data + 1, n);
    datagram.set_payload_size(static_cast<unsigned>(n));
    acceptor->handleReceive(boost::system::error_code(), size - 1, datagram, socket, from, std::nullopt, nullptr);
    io.poll();
  }
  acceptor->stop();
  network->setAcceptor(nullptr);
  return 0;
}
