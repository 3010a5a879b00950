#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/worker_thread.h"
#include "core/network/UDPNetwork.h"

// The client connection's UDP network: sockets of its own (one per port),
// one peer (the registered server link, whose datagrams pass the client DTLS
// endpoint) and optionally an acceptor for every other sender. Socket 0 is
// read with recvmmsg, up to 32 datagrams a call, from a permanent job of the
// worker, at most 100 datagrams a cycle; the buffers of a batch are held
// between reads and replaced as datagrams are handed on. The handler, the
// acceptor and the DTLS endpoint are looked up once a cycle (again only when
// one is replaced). A datagram longer than the receive buffer is dropped
// and counted, never handed on cut short, and an empty one is dropped (both
// count against the cycle's 100). The kernel stamps each datagram's arrival
// (SO_TIMESTAMP, the wall clock of Utils::TimeUtils); the stamp goes up on
// its buffer (buffer_ptr::arrival_90khz), through DTLS decryption too.
// Adding the handler starts a DTLS handshake with the peer unless the
// network has an acceptor.
// Threads: set-up (start, setAcceptor, gogo) may run on the creating thread;
// from gogo on, everything runs on the worker thread. The receive job holds
// a strong reference to the network.
class UDPNetworkSimple : public UDPNetwork {
 public:
  static constexpr int kMaxDatagramsPerCycle = 100;
  static constexpr int kReceiveBatch = 32;  // datagrams per recvmmsg call
  static constexpr int kSendBufferSize = 262144;

  UDPNetworkSimple(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool, bool blocking);
  ~UDPNetworkSimple() override;

  using UDPNetwork::start;
  std::vector<bool> start(const std::vector<port_config>& ports) override;
  void gogo() override;
  void stop() override;
  void addHandler(const endpoint& peer, std::shared_ptr<UDPNetworkHandler> handler) override;
  void removeHandler(const endpoint& peer) override;
  void setAcceptor(std::shared_ptr<UDPNetworkAcceptor> acceptor) override;
  bool simple_async_send(endpoint to, unsigned socket_index, const buffer_ptr& datagram, int offset) override;
  // Dispatches one received datagram to the handler (peer) or the acceptor.
  virtual void handleReceiveSimple(buffer_ptr& buffer, size_t length, unsigned socket_index, const endpoint& from);

  // Datagrams dropped because they did not fit the receive buffer.
  uint64_t oversize_dropped() const { return oversize_dropped_.load(); }
  // The receive job's body: one cycle's reading (public for drivers that run
  // cycles themselves). Returns the number of datagrams taken.
  int simple_receive(unsigned socket_index);

 private:
  enum class read_result {
    taken,    // a full batch was read (handed on, or dropped: empty, oversize)
    drained,  // fewer than asked were read: the socket held no more then
    idle,     // nothing to read, the network stopped, or no buffer
    failed    // a receive error (error = errno, EAGAIN included)
  };
  // Reads up to want datagrams with one recvmmsg into the held buffers and
  // dispatches them in order; taken: how many were read.
  read_result receive_batch(unsigned socket_index, int want, int& taken, int& error);
  // Holds a buffer in each of the first want slots; how many could be had.
  int hold_buffers(int want);
  static endpoint endpoint_of(const sockaddr_storage& address, socklen_t length);
  static const char* receive_error_text(int error);
  static bool same_endpoint(const endpoint& a, const endpoint& b);

  std::vector<buffer_ptr> receive_buffers_;  // kReceiveBatch slots
  refs_snapshot* cycle_refs_ = nullptr;      // the running cycle's, while it runs
  worker_thread& worker_;
  endpoint peer_;
  std::atomic<uint64_t> oversize_dropped_{0};
};
