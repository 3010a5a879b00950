#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/network/UDPNetworkSimple.h"
#include "tests/support/dtls_test_server.h"

// The broadcaster's UDP network: one socket, many clients. Datagrams from a
// client with a registered link go to that link, the others to the
// acceptor. In DTLS mode every client speaks through a DTLS 1.2 server
// endpoint of its own (the test certificate): only DTLS records are taken
// (a datagram in the clear is dropped and counted), the application records
// are routed as above, and everything sent to a client, data packets
// included, goes out as DTLS records once its handshake has completed
// (nothing is sent before). A new ClientHello from a client whose handshake
// has completed starts its DTLS session anew (a client connecting again
// from the same address and port).
// Threads: the broadcaster's loop thread, which calls simple_receive and
// tick (or the worker's receive job after gogo, where a test's listening
// side serves several peers with it); no lock of its own. Always owned by a
// shared_ptr.
class broadcaster_network : public UDPNetworkSimple {
 public:
  struct dtls_files {
    std::string certificate;
    std::string key;
  };

  // What is wrong with the certificate and key files, in words ("the key
  // does not match the certificate"); empty when the pair loads as a DTLS
  // server's identity. Asks for no pass phrase. The file names are shown
  // masked (shown_argument.h).
  static std::string dtls_files_fault(const dtls_files& files);

  // dtls: empty files for plain mode. pool: the receive buffers (and what
  // get_recv_buffers hands out); none: a buffer of its own per datagram.
  broadcaster_network(worker_thread& worker, dtls_files dtls, std::shared_ptr<chunked_buffer_pool> pool = nullptr);

  void addHandler(const endpoint& peer, std::shared_ptr<UDPNetworkHandler> handler) override;
  void removeHandler(const endpoint& peer) override;
  bool send(const endpoint& to, unsigned socket_index, const buffer_ptr& first, const buffer_ptr& second,
            const buffer_ptr& third) override;
  void handleReceiveSimple(buffer_ptr& buffer, size_t length, unsigned socket_index, const endpoint& from) override;
  void stop() override;

  // Resends the DTLS handshake flights whose timers ran out.
  void tick();
  bool has_handler(const endpoint& peer) const { return handlers_.count(peer) != 0; }
  bool dtls_mode() const { return !dtls_.certificate.empty(); }
  // Clients whose DTLS handshake has completed.
  size_t dtls_sessions_done() const;
  uint64_t plain_dropped() const { return plain_dropped_; }
  // Called for an encrypted control packet from a client without a link
  // (before the acceptor, which refuses them); true when it was taken.
  void set_unknown_encrypted(std::function<bool(const buffer_ptr&, const endpoint&)> f) {
    unknown_encrypted_ = std::move(f);
  }
  // Called for an MMTP packet from a client without a link (before the
  // acceptor, which reads a native header); true when it was taken.
  void set_unknown_mmt(std::function<bool(const buffer_ptr&, const endpoint&)> f) { unknown_mmt_ = std::move(f); }
  // Called for every datagram from a client with a link, before the link
  // has it: true when the owner took it (a request that opens a new session
  // from the client's address, which the old session's link and the
  // acceptor's saved replies must not answer).
  void set_known_peer(std::function<bool(const buffer_ptr&, const endpoint&)> f) { known_peer_ = std::move(f); }

 private:
  void dispatch(const buffer_ptr& datagram, size_t length, unsigned socket_index, const endpoint& from);
  void flush(pelk_test::dtls_test_server& dtls, const endpoint& to);

  dtls_files dtls_;
  std::map<endpoint, std::shared_ptr<UDPNetworkHandler>> handlers_;
  std::map<endpoint, std::unique_ptr<pelk_test::dtls_test_server>> dtls_peers_;
  std::function<bool(const buffer_ptr&, const endpoint&)> unknown_encrypted_;
  std::function<bool(const buffer_ptr&, const endpoint&)> unknown_mmt_;
  std::function<bool(const buffer_ptr&, const endpoint&)> known_peer_;
  uint64_t plain_dropped_ = 0;
};
