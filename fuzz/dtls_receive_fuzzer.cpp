#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/common/DTLSHandler.h"
#include "core/common/trusted_certs.h"
#include "tests/support/test_trusted_roots.h"

namespace {

// Swallows what the endpoint sends.
class sink_owner : public DTLS_interface {
 public:
  void dtls_handshake_complete(const certificate_details&) override {}
  buffer_ptr dtls_allocate_buffer() override { return buffer_ptr(new buffer_impl(1500)); }
  void dtls_handshake_failed(dtls_error, const certificate_details&) override {}
  bool dtls_send_packet(const buffer_ptr&, const UDP_DTLS_interface_parameters&) override { return true; }
  void dtls_state_unknown_expired(const UDP_DTLS_interface_parameters&) override {}
  boost::asio::io_context& dtls_get_io_service() override { return io_; }
  // Runs the cancelled timer's handler, which holds the endpoint.
  void drain() {
    io_.restart();
    io_.poll();
  }

 private:
  boost::asio::io_context io_;
};

}  // namespace

// Datagrams from the peer, each prefixed by a two-byte big-endian length,
// fed to a client endpoint that has sent its ClientHello.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One root keeps each iteration's context set-up cheap.
  static const std::set<std::string> one_root{*get_trusted_certificates().begin()};
  set_trusted_certificates_for_testing(&one_root);

  auto owner = std::make_shared<sink_owner>();
  auto handler = std::make_shared<DTLSHandler>(owner);
  if (!handler->init_client_CTX(false, "a.example.com")) return 0;
  UDP_DTLS_interface_parameters parameters;
  handler->initiate_dtls_handshake(parameters);
  size_t pos = 0;
  while (size - pos >= 2) {
    size_t n = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    if (n > 1500) n = 1500;
    buffer_ptr datagram(new buffer_impl(1500));
    if (n > 0) std::memcpy(datagram.data(), data + pos, n);
    datagram.set_payload_size(static_cast<unsigned>(n));
    handler->handle_receive(datagram, parameters);
    pos += n;
  }
  handler->stop();
  handler.reset();
  owner->drain();
  return 0;
}
