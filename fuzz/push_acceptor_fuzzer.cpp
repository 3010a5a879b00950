// First datagrams of a pushing feeder into the push acceptor: the push
// message, its stream description and RTMP blocks, the key agreement, FEC
// negotiation and the reply. Byte 0 picks the owner's answer (accept,
// reject, redirect), P2P offers and whether FEC limits are set; the rest is
// the datagram (12-byte packet header, then the message).
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/flow/push_acceptor_2.h"
#include "core/flow/push_source.h"

namespace {

struct owner : push_acceptor_handler, io_service_provider {
  data_error on_push_can_accept(boost::asio::ip::udp::endpoint const&, push_message const&, unsigned,
                                std::optional<rtmp_out_info> const&, std::string const&,
                                push_accept_config& config) override {
    config.max_latency = 1000 + 500 * (mode & 3);
    config.offer_p2p = (mode & 0x10) != 0;
    config.p2p_only = (mode & 0x20) != 0;
    config.redirect = "redirect.example";
    static const data_error kAnswers[] = {data_error_none, data_error_none, data_error_full, data_error_redirected};
    return kAnswers[(mode >> 2) & 3];
  }
  bool on_push_accepted(std::shared_ptr<push_source> source) override {
    made = source;
    return true;
  }
  boost::asio::io_context& get_io_service_for_new_source() override { return io; }

  uint8_t mode = 0;
  boost::asio::io_context io;
  std::shared_ptr<push_source> made;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  owner o;
  o.mode = data[0];
  push_acceptor_2 acceptor(&o, &o, true);
  if (data[0] & 0x40) {
    fec_info limits;
    limits.enabled = true;
    limits.fec_overhead = 10;
    limits.fec_block_ms = 40;
    acceptor.fec_cap(limits);
  }
  const size_t n = size - 1 > 1500 ? 1500 : size - 1;
  buffer_ptr datagram(new buffer_impl(static_cast<unsigned>(n + 1)));
  if (n > 0) std::memcpy(datagram.data(), data + 1, n);
  datagram.set_payload_size(static_cast<unsigned>(n));
  buffer_ptr reply(new buffer_impl(1500));
  reply.set_payload_size(0);
  bool short_lived = false;
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("192.0.2.1"), 5000);
  acceptor.on_udp_message(datagram, reply, nullptr, from, 0, short_lived, {});
  if (o.made) o.made->stop();
  o.io.poll();
  return 0;
}
