// First datagrams of unknown peers into a started single-stream listener:
// the front end's magic and type check, the push acceptor behind it, the
// listener's acceptance decision (brand, identity, one stream, a returning
// feeder), the new source's queue and decryption set-up. No sockets: the
// listener runs on custom I/O and a worker without a thread.
// Byte 0: bit 0 an identity ("session", the seed pushes' own) is configured,
// bit 4 another one; bit 1 a usable decryption key, bit 2 an unusable one,
// bit 3 FEC limits. Then records
// (fuzz::input::take_record): kind % 3 picks the peer (192.0.2.1:5000,
// the same address on port 5001, 192.0.2.2:5000); the body is the datagram
// (12-byte packet header, then the message).
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/client/pelk_single_stream_listener.h"
#include "core/common/buffer_impl.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/quiet_client_handler.h"

namespace {

int no_read(void*, char*, int, sockaddr_in*, void*) { return 0; }
int take_all(void*, char*, int length, sockaddr_in*, void*) { return length; }

struct session_handler : client_session_handler {
  void connect_ok(bool, int) override {}
  void connect_failed(data_error) override {}
  void seeked() override {}
  void changed(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::input in{data, size};
  const uint8_t* mode = nullptr;
  in.take(1, mode);

  worker_thread worker(true, 100, false, nullptr, "fuzz");
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 16, true);
  auto io = std::make_shared<custom_io_params>();
  io->read_function = &no_read;
  io->send_function = &take_all;
  pelk_test::quiet_client_handler handler;
  session_handler owner;
  pelk_single_stream_listener listener(&handler, &owner, worker, io, pelk::increase_on_errors);

  pelk_single_stream_listener::configuration c;
  c.self_guid = node_guid(std::string("fuzz-listener"));
  c.end_points.emplace_back(1, "");
  if (*mode & 1) c.session_id = pelk_guid<128, session_guid_t>(std::string("session"));
  if (*mode & 0x10) c.session_id = pelk_guid<128, session_guid_t>(std::string("another session"));
  if (*mode & 2) {
    c.decryption_type = "aes128";
    c.decryption_key = "000102030405060708090a0b0c0d0e0f";
  } else if (*mode & 4) {
    c.decryption_type = "aes256";
    c.decryption_key = "zz";
  }
  if (*mode & 8) {
    c.fec_capability = true;
    c.fec_limits.enabled = true;
    c.fec_limits.fec_overhead = 10;
  }
  if (!listener.config(c) || !listener.start(pool)) return 0;

  const boost::asio::ip::udp::endpoint peers[] = {
      {boost::asio::ip::make_address("192.0.2.1"), 5000},
      {boost::asio::ip::make_address("192.0.2.1"), 5001},
      {boost::asio::ip::make_address("192.0.2.2"), 5000},
  };
  uint8_t kind = 0;
  const uint8_t* body = nullptr;
  size_t n = 0;
  for (int records = 0; records < 8 && in.take_record(kind, body, n); ++records) {
    std::shared_ptr<simple_acceptor_interface> front_end = listener.front_end();
    if (!front_end) break;
    const size_t length = n > 1452 ? 1452 : n;
    buffer_ptr datagram(new buffer_impl(1452));
    if (length > 0) std::memcpy(datagram.data(), body, length);
    datagram.set_payload_size(static_cast<unsigned>(length));
    bool short_lived = false;
    fuzz::touch(front_end->on_udp_acceptor_message(datagram, peers[kind % 3], 0, false, short_lived));
    worker.io_service().restart();
    worker.io_service().poll();
  }
  listener.stop();
  worker.io_service().restart();
  worker.io_service().poll();
  return 0;
}
