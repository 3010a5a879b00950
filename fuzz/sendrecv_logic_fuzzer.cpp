// Arbitrary datagrams into a running link's receive path. The first byte
// picks the flavour (bit 0: MMT) and whether a protocol key is set (bit 1);
// the rest is the datagram, handed in twice (a repeat takes the cached-reply
// path). The owner answers every request.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/network/sendrecv_logic.h"

namespace {

class null_link : public sendrecv_logic {
 public:
  null_link(boost::asio::io_context& io, bool mmt) : sendrecv_logic(io, true, mmt) {}
  bool send_packet(buffer_ptr const& first, buffer_ptr const& second, buffer_ptr const& third, bool) override {
    size_t n = 0;
    for (const buffer_ptr* b : {&first, &second, &third}) n += *b ? b->payload_size() : 0;
    return n > 0;
  }
};

struct answering_handler : sendrecv_handler {
  void on_message(buffer_ptr const&) override {}
  buffer_ptr on_Tarn_message(buffer_ptr const& p) override {
    buffer_ptr reply(new buffer_impl(16));
    std::memset(reply.data(), 0, 16);
    reply.set_payload_size(p.payload_size() % 2 ? 16 : 12);
    return reply;
  }
  void on_Tarn_reply(buffer_ptr const&) override {}
  void on_mmt_reply(buffer_ptr const&) override {}
  void on_send_failed(buffer_ptr const&, SR_SendError) override {}
  void on_dtls_report_status(bool, bool) override {}
  void on_recv_failed(SR_SendError) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static boost::asio::io_context io;
  auto link = std::make_shared<null_link>(io, (data[0] & 1) != 0);
  if (data[0] & 2) link->set_protocol_key(std::vector<unsigned char>(16, 0x42));
  link->start(std::make_shared<answering_handler>());
  for (int repeat = 0; repeat < 2; ++repeat) {
    // Exactly the datagram's bytes, so a read past them is caught.
    buffer_ptr packet(new buffer_impl(static_cast<unsigned>(size - 1)));
    if (size > 1) std::memcpy(packet.data(), data + 1, size - 1);
    packet.set_payload_size(static_cast<unsigned>(size - 1));
    link->handle_new_packet(packet);
  }
  link->stop();
  io.restart();
  io.poll();
  return 0;
}
