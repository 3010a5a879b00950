/*
 * Wraps the simple UDP network for the broadcaster. Each datagram is routed to a handler per
 * endpoint, to one of a set of hooks or to the acceptor, and in DTLS mode all traffic is carried
 * inside DTLS. There each client endpoint gets its own DTLS server object on its first DTLS
 * datagram, decrypted records are dispatched as if they had arrived in the clear, and send refuses
 * a peer until its handshake is done. tick drives handshake timeouts, and flush pushes whatever a
 * DTLS object has ready onto the socket. dtls_files_fault checks the certificate and key files
 * beforehand with a throwaway context.
 */
#include "tools/broadcaster/broadcaster_network.h"

#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/payload_types.h"
#include "tools/common/shown_argument.h"

namespace {

// A DTLS record that opens a handshake: a handshake record (content type
// 22) of epoch 0 holding a ClientHello (message type 1).
bool client_hello(const unsigned char* d, size_t length) {
  // The 13-byte record header holds the content type at byte 0 and the epoch at bytes 3 and 4; the
  // handshake message type follows at byte 13.
  constexpr size_t kRecordHeader = 13;
  return length > kRecordHeader && d[0] == 22 && d[3] == 0 && d[4] == 0 && d[kRecordHeader] == 1;
}

// No pass phrase: an encrypted key is refused, not asked for on the terminal.
int no_pass_phrase(char*, int, int, void*) { return 0; }

}  // namespace

std::string broadcaster_network::dtls_files_fault(const dtls_files& files) {
  // Errors are cleared before and after each check so an earlier failure is not read as this one
  // and none is left for later OpenSSL calls.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(DTLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    ERR_clear_error();
    return "no DTLS context can be made";
  }
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_pass_phrase);
  const std::string certificate = shown_argument(files.certificate);
  const std::string key = shown_argument(files.key);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.certificate.c_str()) != 1) {
    ERR_clear_error();
    return certificate + " holds no PEM certificate";
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long code = ERR_peek_last_error();
    // A key-mismatch reason from loading gets the mismatch message; any other failure is reported
    // as an unreadable key.
    if (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return "the key in " + key + " does not match the certificate in " + certificate;
    }
    ERR_clear_error();
    return key + " holds no PEM private key (without a pass phrase)";
  }
  // Checks the pair again once both files have loaded.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return "the key in " + key + " does not match the certificate in " + certificate;
  }
  // An empty string means both files are usable.
  return "";
}

broadcaster_network::broadcaster_network(worker_thread& worker, dtls_files dtls,
                                         std::shared_ptr<chunked_buffer_pool> pool)
    : UDPNetworkSimple(worker, std::move(pool), false), dtls_(std::move(dtls)) {}

void broadcaster_network::addHandler(const endpoint& peer, std::shared_ptr<UDPNetworkHandler> handler) {
  // A second handler for the same endpoint replaces the first.
  handlers_[peer] = std::move(handler);
}

void broadcaster_network::removeHandler(const endpoint& peer) { handlers_.erase(peer); }

void broadcaster_network::stop() {
  // Handlers and DTLS sessions are dropped after the base network stops.
  UDPNetworkSimple::stop();
  handlers_.clear();
  dtls_peers_.clear();
}

size_t broadcaster_network::dtls_sessions_done() const {
  size_t n = 0;
  for (const auto& [peer, dtls] : dtls_peers_) n += dtls->handshake_done() ? 1 : 0;
  return n;
}

void broadcaster_network::flush(pelk_test::dtls_test_server& dtls, const endpoint& to) {
  for (const std::vector<uint8_t>& record : dtls.take_datagrams()) {
    // Each pending DTLS datagram is copied into a buffer of its exact size and sent on socket 0.
    buffer_ptr out(new buffer_impl(static_cast<unsigned>(record.size())));
    std::memcpy(out.data(), record.data(), record.size());
    out.set_payload_size(static_cast<unsigned>(record.size()));
    simple_async_send(to, 0, out, 0);
  }
}

void broadcaster_network::tick() {
  for (auto& [peer, dtls] : dtls_peers_) {
    // Only sessions still handshaking need timeouts; handle_timeout may queue a retransmission,
    // which flush then sends.
    if (dtls->handshake_done()) continue;
    dtls->handle_timeout();
    flush(*dtls, peer);
  }
}

bool broadcaster_network::send(const endpoint& to, unsigned socket_index, const buffer_ptr& first,
                               const buffer_ptr& second, const buffer_ptr& third) {
  if (!dtls_mode()) return UDPNetworkSimple::send(to, socket_index, first, second, third);
  auto it = dtls_peers_.find(to);
  // Without a finished handshake for this peer nothing can be encrypted, so the send fails.
  if (it == dtls_peers_.end() || !it->second->handshake_done()) return false;
  std::string record;
  // The three buffers are joined into one record, skipping null and empty ones.
  for (const buffer_ptr* b : {&first, &second, &third}) {
    if (*b && b->payload_size() > 0) record.append(reinterpret_cast<const char*>(b->data()), b->payload_size());
  }
  if (!it->second->send(record)) return false;
  flush(*it->second, to);
  return true;
}

void broadcaster_network::handleReceiveSimple(buffer_ptr& buffer, size_t length, unsigned socket_index,
                                              const endpoint& from) {
  buffer.set_payload_size(static_cast<unsigned>(length));
  if (!dtls_mode()) {
    dispatch(buffer, length, socket_index, from);
    return;
  }
  // A datagram not marked as DTLS is counted and dropped rather than dispatched.
  if (length < 2 || !PAYLOAD_TYPES::is_dtls(buffer.data())) {
    ++plain_dropped_;
    PELK_LOG(2, 0) << "broadcaster_network::handleReceiveSimple - datagram in the clear refused in DTLS mode; size="
                   << length;
    return;
  }
  // operator[] makes an empty slot for a new endpoint, which is filled below.
  std::unique_ptr<pelk_test::dtls_test_server>& dtls = dtls_peers_[from];
  // A client that connects again from the address and port of one whose
  // session is set up (behind a NAT or a relay) opens a new DTLS session;
  // its first request then opens a new session of the broadcaster.
  if (dtls && dtls->handshake_done() && client_hello(buffer.data(), length)) {
    PELK_LOG(2, 0) << "broadcaster_network::handleReceiveSimple - a new DTLS session from " << from;
    dtls.reset();
  }
  if (!dtls) {
    pelk_test::dtls_test_server::options o;
    o.certificate_file = dtls_.certificate;
    o.key_file = dtls_.key;
    dtls = std::make_unique<pelk_test::dtls_test_server>(o);
  }
  // A DTLS object that failed to set up stays in the map, and every datagram from that endpoint is
  // then dropped.
  if (!dtls->ok()) return;
  dtls->receive(buffer.data(), length);
  flush(*dtls, from);
  // Decrypted records longer than 1500 bytes are cut to 1500 before dispatch.
  for (const std::string& record : dtls->take_received()) {
    buffer_ptr plain(new buffer_impl(1500));
    const size_t n = record.size() < 1500 ? record.size() : 1500;
    std::memcpy(plain.data(), record.data(), n);
    plain.set_payload_size(static_cast<unsigned>(n));
    dispatch(plain, n, socket_index, from);
  }
}

void broadcaster_network::dispatch(const buffer_ptr& datagram, size_t length, unsigned socket_index,
                                   const endpoint& from) {
  // In the MMT mode a client that pulled over the native control messages
  // sends its MMTP packets from the same address: they go to its MMT session.
  if (length >= 14 && PAYLOAD_TYPES::is_mmt(datagram.data()) && unknown_mmt_ && unknown_mmt_(datagram, from)) return;
  auto it = handlers_.find(from);
  // For a registered peer, the known_peer_ hook may claim the datagram before its handler gets it.
  if (it != handlers_.end() && known_peer_ && known_peer_(datagram, from)) return;
  if (it != handlers_.end()) {
    std::shared_ptr<UDPNetworkHandler> handler = it->second;  // the handler may unregister itself
    handler->handleReceive(boost::system::error_code(), length, datagram, false, std::nullopt);
    return;
  }
  // Unregistered peers sending payload type 99 go to the encrypted-request hook. Anything it
  // declines, and any other datagram, falls to the acceptor if one is loaded; otherwise it is
  // dropped.
  if (length >= 12 && PAYLOAD_TYPES::payload_type(datagram.data()) == 99 && unknown_encrypted_ &&
      unknown_encrypted_(datagram, from)) {
    return;
  }
  if (std::shared_ptr<UDPNetworkAcceptor> acceptor = load_acceptor()) {
    acceptor->handleReceive(boost::system::error_code(), length, datagram, socket_index, from, std::nullopt, nullptr);
  }
}
