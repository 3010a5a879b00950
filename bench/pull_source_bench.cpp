// The pull client end to end on loopback, against the test broadcaster:
// - residual loss and retransmission overhead over a matrix of loss, latency
//   (in round trips) and round trip (the broadcaster's delay), ARQ alone and
//   ARQ with FEC;
// - CPU time per received Mbit/s at 5, 20 and 50 Mbit/s, beside
//   srt-live-transmit (Debian srt-tools) receiving the same transport
//   stream over loopback at the same rate and latency, in the same run;
//   with the client's worker as the C API runs it (api_worker:1: io polls
//   every 100 ms, naps of 5 ms idle / 1 ms busy) and as the performance
//   worker (api_worker:0: io polled every cycle, 1 ms idle naps);
// - release accuracy: delivery time minus due time (send time + latency).
// Short runs; PELK_BENCH_PACKETS, PELK_BENCH_RATE and PELK_BENCH_SECONDS
// lengthen them, --benchmark_filter picks cells.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_processes.h"
#include "core/common/time_utils.h"
#include "core/recovery/chain_clock.h"
#include "tests/support/pull_test_client.h"
#include "tests/support/synthetic_ts.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using pelk_test::client_options;
using pelk_test::pull_client;
using bench::bound_socket;
using bench::end_process;
using bench::feed;
using bench::free_port;
using bench::process_cpu_ns;
using bench::spawn;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The synthetic stream of `packets` data packets at rate, announced with latency.
broadcaster_config served(int packets, uint32_t rate, int latency_ms) {
  broadcaster_config c;
  c.ts = pelk_test::make_synthetic_ts(7 * static_cast<size_t>(packets));
  c.packet_rate = rate;
  c.latency_ms = latency_ms;
  return c;
}

bool started(broadcaster& server, benchmark::State& state) {
  if (server.start()) return true;
  state.SkipWithError("broadcaster did not start");
  return false;
}

// ---- residual loss

void BM_residual_loss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const int rtts = static_cast<int>(state.range(1));
  const int rtt_ms = static_cast<int>(state.range(2));
  const bool fec = state.range(3) != 0;
  const int packets = env_int("PELK_BENCH_PACKETS", 4000);
  const int rate = env_int("PELK_BENCH_RATE", 2000);
  const int latency = rtts * rtt_ms;
  uint64_t residual = 0;
  uint64_t retransmitted = 0;
  uint64_t first_sent = 0;
  uint64_t fec_sent = 0;
  for (auto _ : state) {
    broadcaster_config c = served(packets, static_cast<uint32_t>(rate), latency);
    // One seed per cell; PELK_TEST_SEED shifts them all for another run.
    c.seed = static_cast<uint64_t>(env_int("PELK_TEST_SEED", 0)) * 100003 +
             static_cast<uint64_t>(state.range(0) * 1000 + rtts * 10 + rtt_ms + (fec ? 7 : 0));
    c.first.loss = loss;
    c.retransmission.loss = loss;
    c.fec.loss = loss;
    // The request reaches the broadcaster at once; its retransmission takes
    // the whole round trip back, first sends and FEC half of it.
    c.first.delay_ms = rtt_ms / 2;
    c.fec.delay_ms = rtt_ms / 2;
    c.retransmission.delay_ms = rtt_ms;
    c.unimpaired_head = 5;
    c.unimpaired_tail = 20;
    if (fec) {
      c.fec_type = 'T';
      c.fec_overhead = 10;
      c.fec_block = 20;
    }
    broadcaster server(c);
    if (!started(server, state)) return;
    client_options o;
    o.latency_ms = latency;
    o.fec.enabled = fec;
    o.fec.mode2 = fec;
    o.fec.fec_type = 'T';
    pull_client client(o);
    client.connect("127.0.0.1", server.port());
    server.wait_until([](const broadcaster_stats& s) { return s.stream_done; }, packets * 1000 / rate + 5000);
    client.wait([&] { return client.packets + client.nulls >= static_cast<uint64_t>(packets); }, latency + 3000);
    const broadcaster_stats s = server.stats();
    std::lock_guard<std::mutex> lock(client.mutex_);
    residual += static_cast<uint64_t>(packets) - std::min<uint64_t>(client.packets, static_cast<uint64_t>(packets));
    retransmitted += s.retransmitted;
    first_sent += s.first_sent;
    fec_sent += s.fec_sent;
  }
  const double sent = static_cast<double>(std::max<uint64_t>(first_sent, 1));
  state.counters["residual_loss_pct"] = 100.0 * static_cast<double>(residual) / sent;
  state.counters["retransmit_overhead_pct"] = 100.0 * static_cast<double>(retransmitted) / sent;
  state.counters["fec_overhead_pct"] = 100.0 * static_cast<double>(fec_sent) / sent;
  state.counters["lost_packets"] = static_cast<double>(residual);
}
BENCHMARK(BM_residual_loss)
    ->ArgsProduct({{1, 5, 10, 25}, {1, 3, 6, 10}, {20, 100}, {0, 1}})
    ->ArgNames({"loss_pct", "latency_rtts", "rtt_ms", "fec"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- CPU per received Mbit/s

void BM_cpu_per_mbit(benchmark::State& state) {
  const int mbit = static_cast<int>(state.range(0));
  const bool api_worker = state.range(1) != 0;
  // At 5 Mbit/s a few seconds hold only some tens of ms of CPU on either
  // side: shorter runs are mostly noise.
  const int seconds = env_int("PELK_BENCH_SECONDS", 8);
  const int latency = 120;
  const uint32_t rate = static_cast<uint32_t>(static_cast<int64_t>(mbit) * 1000000 / (1316 * 8));
  const std::vector<uint8_t> ts = pelk_test::make_synthetic_ts(7 * 3000);
  char dir[] = "/tmp/pelk_bench_XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string file = std::string(dir) + "/stream.ts";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
  double ours_ms_per_mbit = 0;
  double srt_ms_per_mbit = 0;
  double ours_mbit = 0;
  double srt_mbit = 0;
  for (auto _ : state) {
    // This process is the client; the broadcaster runs as a process of its own.
    {
      const uint16_t port = free_port();
      const pid_t server = spawn({PELK_BROADCASTER_TOOL, "--ts", file, "--address", "127.0.0.1", "--port",
                                  std::to_string(port), "--rate", std::to_string(rate), "--latency",
                                  std::to_string(latency), "--loop", "--duration", std::to_string(seconds + 4)});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      client_options o;
      o.latency_ms = latency;
      o.api_worker = api_worker;
      pull_client client(o);
      client.connect("127.0.0.1", port);
      client.wait([&] { return client.packets >= rate / 2; }, 5000);
      // The application takes the delivered stream every 100 ms, as a
      // reader would: the buffer keeps its capacity, so memory stays bounded
      // and is not faulted in anew.
      auto take = [&client] {
        std::lock_guard<std::mutex> lock(client.mutex_);
        const size_t n = client.ts.size();
        client.ts.clear();
        return n;
      };
      take();
      size_t bytes = 0;
      const int64_t cpu0 = process_cpu_ns(::getpid());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bytes += take();
      }
      const int64_t cpu1 = process_cpu_ns(::getpid());
      ours_mbit = static_cast<double>(bytes) * 8 / 1e6 / seconds;
      ours_ms_per_mbit = static_cast<double>(cpu1 - cpu0) / 1e6 / std::max(ours_mbit * seconds, 1e-9);
      end_process(server);
    }
    // srt-live-transmit: fed over UDP, sending over SRT to a second one whose
    // CPU is measured, which hands the stream on to a UDP sink here.
    {
      uint16_t sink_port = 0;
      const int sink = bound_socket(sink_port);
      const uint16_t srt_port = free_port();
      const uint16_t in_port = free_port();
      const std::string lat = std::to_string(latency);
      const pid_t receiver =
          spawn({"srt-live-transmit", "-q", "srt://:" + std::to_string(srt_port) + "?mode=listener&latency=" + lat,
                 "udp://127.0.0.1:" + std::to_string(sink_port)});
      const pid_t sender = spawn({"srt-live-transmit", "-q", "udp://:" + std::to_string(in_port),
                                  "srt://127.0.0.1:" + std::to_string(srt_port) + "?latency=" + lat});
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> received{0};
      std::thread drain([&] {
        std::vector<char> buffer(2048);
        timeval tv{0, 100000};
        ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        while (!stop.load()) {
          const ssize_t n = ::recv(sink, buffer.data(), buffer.size(), 0);
          if (n > 0) received += static_cast<uint64_t>(n);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::thread feeder([&] { feed(ts, in_port, rate, stop); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const uint64_t r0 = received.load();
      const int64_t cpu0 = process_cpu_ns(receiver);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const int64_t cpu1 = process_cpu_ns(receiver);
      const uint64_t r1 = received.load();
      stop = true;
      feeder.join();
      drain.join();
      end_process(sender);
      end_process(receiver);
      ::close(sink);
      srt_mbit = static_cast<double>(r1 - r0) * 8 / 1e6 / seconds;
      srt_ms_per_mbit = srt_mbit > 0 ? static_cast<double>(cpu1 - cpu0) / 1e6 / (srt_mbit * seconds) : 0;
    }
  }
  std::remove(file.c_str());
  ::rmdir(dir);
  bench::report_against_srt(state, ours_ms_per_mbit, srt_ms_per_mbit, ours_mbit, srt_mbit);
}
BENCHMARK(BM_cpu_per_mbit)
    ->ArgsProduct({{5, 20, 50}, {1, 0}})
    ->ArgNames({"mbit_s", "api_worker"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- release accuracy

// The pull client hands each packet on as soon as it is in order, with the
// time it is due downstream (the ready queue releases it then); measured
// here: the hand-over time minus that due time, and minus the sender's time
// plus the latency.
void BM_release_accuracy(benchmark::State& state) {
  const bool low_delay = state.range(0) != 0;
  const int packets = env_int("PELK_BENCH_PACKETS", 3000);
  const int latency = 200;
  std::vector<double> minus_due_ms;
  std::vector<double> minus_latency_ms;
  for (auto _ : state) {
    broadcaster server(served(packets, 1000, latency));
    if (!started(server, state)) return;
    client_options o;
    o.latency_ms = latency;
    o.low_delay = low_delay;
    // The broadcaster stamps each packet with this host's 90 kHz clock as it
    // sends it.
    o.on_packet = [&](unsigned ts, int, std::optional<long long> due) {
      const uint32_t now = static_cast<uint32_t>(Utils::TimeUtils::queryPerformance90Khz()) & 0x7FFFFFFF;
      const int32_t age = static_cast<int32_t>((now - ts) << 1) >> 1;  // 31-bit difference
      minus_latency_ms.push_back(static_cast<double>(age) / 90.0 - latency);
      if (due) minus_due_ms.push_back(static_cast<double>(chain_clock::system().query_90khz() - *due) / 90.0);
    };
    pull_client client(o);
    client.connect("127.0.0.1", server.port());
    client.wait([&] { return client.packets >= static_cast<uint64_t>(packets); }, packets + latency + 5000);
  }
  auto at = [](std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["minus_due_p50_ms"] = at(minus_due_ms, 0.5);
  state.counters["minus_due_p99_ms"] = at(minus_due_ms, 0.99);
  state.counters["minus_send_plus_latency_p50_ms"] = at(minus_latency_ms, 0.5);
  state.counters["minus_send_plus_latency_p99_ms"] = at(minus_latency_ms, 0.99);
  state.counters["packets"] = static_cast<double>(minus_latency_ms.size());
}
BENCHMARK(BM_release_accuracy)->Arg(0)->Arg(1)->ArgName("low_delay")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
