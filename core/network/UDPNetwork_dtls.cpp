// UDPNetwork: the client role's DTLS towards the registered link's peer.
#include <sys/socket.h>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/network/UDPNetwork.h"

namespace {

// Every DTLS exchange here uses socket 0 with the network as owner; only the endpoint differs, the
// peer when a handshake starts and the sender when a datagram is decrypted.
UDP_DTLS_interface_parameters client_parameters(const boost::asio::ip::udp::endpoint& peer) {
  UDP_DTLS_interface_parameters parameters;
  parameters.socket_index = 0;
  parameters.endpoint = peer;
  parameters.owner = true;
  return parameters;
}

}  // namespace

// These values are read only by the next setup_dtls_client_handler, which passes them to
// init_client_CTX, so a change made after set-up leaves the running handshake's context as it was.
void UDPNetwork::set_tls_certificate_verification(bool verify, const std::string& expected_host) {
  verify_certificate_ = verify;
  expected_host_ = expected_host;
}

void UDPNetwork::setup_dtls_client_handler(const endpoint& peer) {
  // The DTLSHandler needs a shared_ptr to the network as its DTLS_interface, so a network not
  // owned by a shared_ptr installs no new handler and keeps whatever was installed before.
  std::shared_ptr<UDPNetwork> self = weak_from_this().lock();
  if (!self) {
    PELK_LOG(4, 0) << "UDPNetwork::setup_dtls_client_handler - not owned by a shared_ptr; no dtls";
    return;
  }
  auto dtls = std::make_shared<DTLSHandler>(std::static_pointer_cast<DTLS_interface>(self));
  // The failed flag is cleared before the new handler is installed, so dtls_decrypt does not drop
  // the new handshake's datagrams because an earlier one failed.
  dtls_failed_.store(false);
  // The earlier endpoint's handshake is abandoned: its resends must not
  // reach the peer beside the new one's.
  if (std::shared_ptr<DTLSHandler> old = exchange_dtls(dtls)) old->stop();
  PELK_LOG(1, 0) << "UDPNetwork::setup_dtls_client_hadnler  - setting dtls state to dtls_unknown";

  if (!dtls->init_client_CTX(verify_certificate_, expected_host_) ||
      !dtls->initiate_dtls_handshake(client_parameters(peer))) {
    PELK_LOG(4, 0) << "UDPNetwork::setup_dtls_client_handler - dtls set-up failed; no traffic with the peer";
    // The failure is recorded only while this handler is still the installed one; if another
    // set-up has replaced it meanwhile, the newer handshake's state is left alone.
    if (load_dtls() == dtls) fail_dtls(certificate_details::no_details());
    return;
  }
  PELK_LOG(3, 0) << "UDPNetwork::setup_dtls_client_hadnler DTLS HS has been initiated by client";
}

buffer_ptr UDPNetwork::dtls_client_decrypt_if_needed(const buffer_ptr& datagram, const endpoint& from) {
  return dtls_decrypt(load_dtls(), datagram, from);
}

// The order of checks matters: after a failure every datagram is dropped (an empty buffer), even
// with no handler; with no handler and no failure the datagram passes unchanged; otherwise the
// handler's handle_receive decides.
buffer_ptr UDPNetwork::dtls_decrypt(const std::shared_ptr<DTLSHandler>& dtls, const buffer_ptr& datagram,
                                    const endpoint& from) {
  if (dtls_failed_.load()) return buffer_ptr();
  if (!dtls) return datagram;
  return dtls->handle_receive(datagram, client_parameters(from));
}

std::shared_ptr<DTLSHandler> UDPNetwork::get_DTLS_handler(const endpoint&) {
  // The server role never exposes the client-side handler.
  if (is_server()) return nullptr;
  return load_dtls();
}

const certificate_details& UDPNetwork::query_dtls_certificate_description(const endpoint&) {
  return certificate_details::no_details();
}

bool UDPNetwork::dtls_secured() {
  // Secured needs all of these: the client role, no recorded failure, an installed handler and a
  // completed handshake.
  if (dtls_failed_.load() || is_server()) return false;
  std::shared_ptr<DTLSHandler> dtls = load_dtls();
  return dtls && dtls->handshake_complete();
}

void UDPNetwork::dtls_handshake_complete(const certificate_details& details) {
  if (is_server()) {
    PELK_LOG(1, 0) << "void UDPNetwork::dtls_handshake_complete (server)- turned dtls state to on";
    return;
  }
  PELK_LOG(1, 0) << "void UDPNetwork::dtls_handshake_complete (client)- turned dtls state to on";
  if (std::shared_ptr<UDPNetworkHandler> handler = load_handler()) handler->dtls_report_status(true, details);
}

buffer_ptr UDPNetwork::dtls_allocate_buffer() {
  // 1500 bytes of room with a zero payload size, so whatever the DTLS handler writes begins at the
  // start of the buffer.
  buffer_ptr buffer(new buffer_impl(1500));
  buffer.set_payload_size(0);
  return buffer;
}

// The handler is stopped and cleared, and the link is still told that the server uses DTLS.
// Because dtls_failed_ stays set, dtls_secured stays false and every received datagram is dropped.
void UDPNetwork::fail_dtls(const certificate_details& details) {
  dtls_failed_.store(true);
  if (std::shared_ptr<DTLSHandler> dtls = exchange_dtls(nullptr)) dtls->stop();
  if (std::shared_ptr<UDPNetworkHandler> handler = load_handler()) handler->dtls_report_status(true, details);
}

void UDPNetwork::dtls_handshake_failed(dtls_error error, const certificate_details& details) {
  if (is_server()) {
    PELK_LOG(1, 0) << "UDPNetwork::dtls_handshake_failed (server) - this code shouldn't be called !";
    return;
  }
  PELK_LOG(1, 0) << "UDPNetwork::dtls_handshake_failed (client)- turned dtls state to off";
  // Only a peer that does not speak DTLS lets traffic go on in the clear.
  if (error != dtls_error_non_dtls) {
    // A refused certificate, or a handshake that failed or expired after
    // the peer spoke DTLS: the peer is not spoken to in the clear.
    std::shared_ptr<UDPNetworkHandler> handler = load_handler();
    if (handler && (error == dtls_error_certificate || error == dtls_error_handshake)) {
      PELK_LOG(3, 0) << "UDPNetwork::dtls_handshake_failed (client) - error: " << static_cast<int>(error);
    } else if (handler) {
      PELK_LOG(4, 0) << "UDPNetwork::dtls_handshake_failed (client) - called with unexpected error: "
                     << static_cast<int>(error);
    }
    fail_dtls(details);
    return;
  }
  // The peer does not speak DTLS: the handler is removed but dtls_failed_ stays clear, so later
  // datagrams pass dtls_decrypt unchanged and the link is told the server is not DTLS.
  if (std::shared_ptr<DTLSHandler> dtls = exchange_dtls(nullptr)) dtls->stop();
  if (std::shared_ptr<UDPNetworkHandler> handler = load_handler()) {
    PELK_LOG(2, 0) << "UDPNetwork::dtls_handshake_failed - server is non-dtls";
    handler->dtls_report_status(false, details);
  }
}

bool UDPNetwork::dtls_send_packet(const buffer_ptr& datagram, const UDP_DTLS_interface_parameters& parameters) {
  if (m_sockets.empty()) {
    PELK_LOG(3, 0) << "UDPNetwork::dtls_send_packet - can't create UDPSocketProvider. m_sockets is empty";
    return false;
  }
  const int index = parameters.socket_index;
  if (index < 0 || static_cast<size_t>(index) >= m_sockets.size() || !m_sockets[index]) {
    PELK_LOG(3, 0) << "UDPNetwork::dtls_send_packet - can't create UDPSocketProvider. socketIndex = " << index;
    return false;
  }
  boost::asio::ip::udp::socket& socket = m_sockets[index]->GetSocket(index);
  if (!socket.is_open()) {
    PELK_LOG(3, 0) << "UDPNetwork::dtls_send_packet - socket is not open. sockID = " << index;
    return false;
  }
  if (!datagram) return false;
  boost::system::error_code ec;
  // A synchronous send of payload_size bytes from the buffer's start; the error_code overload
  // reports failure through ec instead of throwing.
  socket.send_to(boost::asio::const_buffer(datagram.data(), datagram.payload_size()), parameters.endpoint, 0, ec);
  if (ec) {
    PELK_LOG(1, 0) << "UDPNetwork::send - sync send failed. e=" << ec.value() << " msg=" << ec.message();
    return false;
  }
  return true;
}

// Only logs; no state is changed when an unknown endpoint's DTLS state expires.
void UDPNetwork::dtls_state_unknown_expired(const UDP_DTLS_interface_parameters& parameters) {
  PELK_LOG(1, 0) << "void UDPNetwork::dtls_state_unknown_expired - removed ep "
                 << parameters.endpoint.address().to_string() << ":" << parameters.endpoint.port();
}

boost::asio::io_context& UDPNetwork::dtls_get_io_service() { return io_; }
