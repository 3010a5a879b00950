#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/common/worker_thread.h"
#include "core/network/UDPNetwork.h"
#include "core/network/custom_io_params.h"

// The UDP network of a connection whose packets go through the application's
// read and send functions instead of sockets. The read function is polled by
// a permanent job of the worker, at most 100 datagrams a cycle; every
// datagram goes to the registered handler, or, while none is registered, to
// the acceptor. No DTLS: datagrams pass unchanged. Opens nothing, so there is
// no socket (sock0 is a closed socket) and the port getters answer 0.
// Threads: set-up (start, setAcceptor, gogo and its drain) may run on the
// creating thread; from gogo on, everything runs on the worker thread. The
// handler reference is swapped under a leaf mutex and used through a strong
// copy. The receive job holds a strong reference to the network.
class UDPNetworkExternal : public UDPNetwork {
 public:
  static constexpr int kMaxDatagramsPerCycle = 100;
  static constexpr unsigned kDrainBufferSize = 1500;
  static constexpr unsigned kJoinedBufferSize = 3000;
  // gogo discards at most this many queued datagrams, so that a read
  // function that never runs dry cannot hold the caller forever.
  static constexpr int kMaxDrained = 100000;

  UDPNetworkExternal(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool,
                     const custom_io_params& params);
  ~UDPNetworkExternal() override;

  using UDPNetwork::start;
  // Opens nothing: true for every record when stopped (and now running),
  // false for every record when already running.
  std::vector<bool> start(const std::vector<port_config>& ports) override;
  // Discards what the read function holds, then registers the receive job.
  void gogo() override;
  // The handler stays registered until removeHandler.
  void stop() override;
  void addHandler(const endpoint& peer, std::shared_ptr<UDPNetworkHandler> handler) override;
  void removeHandler(const endpoint& peer) override;
  void setAcceptor(std::shared_ptr<UDPNetworkAcceptor> acceptor) override;
  // One call of the send function with the parts joined (at most 3000 bytes;
  // a larger join is refused); false when it sent fewer bytes than asked.
  bool send(const endpoint& to, unsigned socket_index, const buffer_ptr& first, const buffer_ptr& second,
            const buffer_ptr& third) override;
  bool simple_async_send(endpoint to, unsigned socket_index, const buffer_ptr& datagram, int offset) override;
  unsigned short getPort(int socket_index) override;
  std::string get_local_device(int index) override;
  std::string get_local_interface(int index) override;
  unsigned short get_local_port(int index) override;
  bool disable_fast_send() override;

  // The receive job's body: one cycle's reading (public for drivers that run
  // cycles themselves). Returns the number of datagrams taken.
  int simple_receive(unsigned socket_index);

 private:
  std::shared_ptr<UDPNetworkHandler> own_handler() const;

  buffer_ptr receive_buffer_;
  worker_thread& worker_;
  mutable std::mutex handler_mutex_;  // leaf: handler_
  std::shared_ptr<UDPNetworkHandler> handler_;
  custom_io_params::read_fn read_function_;
  custom_io_params::send_fn send_function_;
  void* read_context_;
  void* send_context_;
  void* user_;
};
