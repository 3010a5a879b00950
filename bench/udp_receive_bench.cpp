// The receive path per datagram, socket to link owner: 100 data packets of
// 1328 bytes wait on a loopback socket; one worker cycle of the single-peer
// network reads them and hands each through the server link to its owner.
// Compared, on the same kind of socket and the same datagrams, with a bare
// loop of one recvfrom per datagram and a bare loop of recvmmsg batches of
// 32 (the floors of the two ways to read). Sending is not timed.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/common/chunked_buffer_pool.h"
#include "core/common/logging.h"
#include "core/common/worker_thread.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/network/UDPSendRecv.h"
#include "core/network/sendrecv_handler.h"
#include "tests/support/udp_test_peer.h"

namespace {

using boost::asio::ip::udp;
constexpr int kDatagrams = 100;
constexpr size_t kSize = 1328;

struct counting_owner : sendrecv_handler {
  void on_message(buffer_ptr const& p) override { bytes += p.payload_size(); }
  buffer_ptr on_Tarn_message(buffer_ptr const&) override { return buffer_ptr(); }
  void on_Tarn_reply(buffer_ptr const&) override {}
  void on_mmt_reply(buffer_ptr const&) override {}
  void on_send_failed(buffer_ptr const&, SR_SendError) override {}
  void on_dtls_report_status(bool, bool) override {}
  void on_recv_failed(SR_SendError) override {}
  uint64_t bytes = 0;
};

std::vector<uint8_t> data_packet(int i) {
  std::vector<uint8_t> p(kSize, static_cast<uint8_t>(i));
  p[0] = 0x80;
  p[1] = 86;  // native data packet
  std::memset(p.data() + 8, 0, 4);
  return p;
}

// Times read_all, which must take every datagram of a cycle, over cycles of
// kDatagrams queued datagrams; sending them is not timed.
template <class ReadAll>
void run_cycles(benchmark::State& state, pelk_test::udp_test_peer& peer, const udp::endpoint& to,
                ReadAll read_all) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < kDatagrams; ++i) datagrams.push_back(data_packet(i));
  int64_t taken = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& p : datagrams) peer.send_to(to, p);
    state.ResumeTiming();
    const int n = read_all();
    if (n != kDatagrams) {
      state.SkipWithError("a cycle did not take every datagram");
      break;
    }
    taken += n;
  }
  state.SetItemsProcessed(taken);
}

// The client's set-up: pool of 1452-byte buffers, network on loopback, the
// server link registered; one plain datagram first turns DTLS off, as a
// server without DTLS does.
void BM_network_to_link_owner(benchmark::State& state) {
  set_no_logging();
  auto worker = std::make_shared<worker_thread>(true, 100, false, nullptr, "bench");
  worker->start();
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 512, true);
  pool->set_size(8192);
  auto network = std::make_shared<UDPNetworkSimple>(*worker, pool, false);
  network->start("127.0.0.1", 0, nullptr, "", 0);
  pelk_test::udp_test_peer server;
  auto link = std::make_shared<UDPSendRecv>(worker->io_service(), network, server.local_endpoint(), false, 0, true);
  link->start(std::make_shared<counting_owner>(), false);
  const udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), network->getPort(0));
  server.send_to(to, data_packet(0));
  while (network->simple_receive(0) == 0) {
  }
  run_cycles(state, server, to, [&] { return network->simple_receive(0); });
  link->stop();
  network->stop();
  worker->stop();
}
BENCHMARK(BM_network_to_link_owner);

// A bare receiving socket with the network's receive buffer.
int bare_socket(udp::endpoint& to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int size = UDPNetwork::kDefaultReceiveBufferSize;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  to = pelk_test::udp_test_peer::bound_endpoint(fd);
  return fd;
}

void BM_bare_recvfrom(benchmark::State& state) {
  udp::endpoint to;
  const int fd = bare_socket(to);
  std::vector<unsigned char> buffer(1452);
  pelk_test::udp_test_peer peer;
  run_cycles(state, peer, to, [&] {
    int n = 0;
    for (;;) {
      sockaddr_storage from;
      socklen_t length = sizeof(from);
      if (::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length) <
          0) {
        return n;
      }
      benchmark::DoNotOptimize(buffer.data());
      ++n;
    }
  });
  ::close(fd);
}
BENCHMARK(BM_bare_recvfrom);

void BM_bare_recvmmsg(benchmark::State& state) {
  udp::endpoint to;
  const int fd = bare_socket(to);
  constexpr int kBatch = 32;
  std::vector<std::vector<unsigned char>> buffers(kBatch, std::vector<unsigned char>(1452));
  pelk_test::udp_test_peer peer;
  run_cycles(state, peer, to, [&] {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    int n = 0;
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buffers[i].data(), buffers[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      }
      const int r = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (r <= 0) return n;
      benchmark::DoNotOptimize(msgs);
      n += r;
    }
  });
  ::close(fd);
}
BENCHMARK(BM_bare_recvmmsg);

}  // namespace
