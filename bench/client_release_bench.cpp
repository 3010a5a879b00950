// Release accuracy through a whole connection handle: the broadcaster sends
// packet i at its stream start + i / rate; the handle should hand it to the
// reader at that time + the latency. Measured: the time each packet's first
// byte is read through read_frame minus that due time (static latency mode,
// where every packet waits for its full latency), p50/p99/max, at a
// few packet rates, normal and in performance mode (1 ms release ticks).
// The reader spins with 50 us naps, so it adds at most about that.
// Also against the client's own due time (due_*): a packet's timestamp is
// taken when it actually goes out, which may be after its schedule on a
// loaded machine, and the client holds each packet 2 ms beyond its latency
// by design; due_* takes both out and so shows what the release path adds.
// worker_cpu_ms: CPU time of the connection's worker thread over the run.
// ends=1: the stream does not loop, and tail_max_ms is the latest of its
// last latency's worth of packets, which no later packet releases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/client/CTarn_client.h"
#include "tests/support/quiet_client_handler.h"
#include "tests/support/synthetic_ts.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/peer_stats.h"

namespace {

double at(std::vector<double>& v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Nanoseconds the kernel accounts to one thread of this process.
int64_t thread_cpu_ns(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t ns = 0;
  in >> ns;
  return ns;
}

// The margin the client adds to every packet's due time.
constexpr double kDueMarginMs = 2.0;

void BM_handle_release_accuracy(benchmark::State& state) {
  const uint32_t rate = static_cast<uint32_t>(state.range(0));
  const bool low_delay = state.range(1) != 0;  // performance mode
  const bool ends = state.range(2) != 0;       // the stream ends: its last latency's worth follows no packet
  const int latency_ms = 300;
  const unsigned packets = rate * 4;  // four seconds of stream
  broadcaster_config config;
  config.packet_rate = rate;
  config.ts = pelk_test::make_synthetic_ts(7 * packets);
  config.latency_ms = latency_ms;
  config.loop = !ends;  // a live stream goes on; one that ends leaves a tail that nothing but time releases
  config.record_send_lateness = packets;
  broadcaster server(config);
  if (!server.start()) {
    state.SkipWithError("broadcaster did not start");
    return;
  }
  std::vector<double> late_ms;
  std::vector<double> due_ms;
  double tail_max_ms = 0;  // the last latency's worth of packets, against their due time
  double worker_cpu_ms = 0;
  for (auto _ : state) {
    pelk_test::quiet_client_handler events;
    auto client = std::make_unique<CTarn_client>();
    client->set_handler(&events);
    client->configure_id(node_guid(std::string("bench")), pelk_guid<128, session_guid_t>());
    client->configure_streams({{"live", 20000000}}, false);
    fec_info fec;
    client->configure_qos(latency_ms, pelk::static_latency, fec, false, 0, false);
    client->connect_udp("127.0.0.1", server.port(), -1, false, true, pelk::seek_none, 0, low_delay, 0, 0, 0, true);
    std::vector<int64_t> arrival_us(packets, 0);
    char buffer[1316];
    size_t total = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (total < config.ts.size() && std::chrono::steady_clock::now() < end) {
      unsigned length = sizeof buffer;
      if (client->read_frame(buffer, length, nullptr, nullptr, nullptr, nullptr) && length > 0) {
        const int64_t now = peer_now_us();
        for (size_t first = total; first < total + length; first += 1316) {
          if (first % 1316 == 0 && first / 1316 < packets) arrival_us[first / 1316] = now;
        }
        total += length;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    int worker_tid = 0;
    client->get_descriptors(nullptr, &worker_tid);
    if (worker_tid != 0) worker_cpu_ms += static_cast<double>(thread_cpu_ns(worker_tid)) / 1e6;
    client->disconnect(data_error_stopped);
    const broadcaster_stats s = server.stats();
    if (s.stream_start_us.empty()) {
      state.SkipWithError("no stream started");
      return;
    }
    const int64_t start = s.stream_start_us.back();
    for (unsigned i = 0; i < packets; ++i) {
      if (arrival_us[i] == 0) continue;
      const int64_t due = start + static_cast<int64_t>(i) * 1000000 / rate + int64_t{latency_ms} * 1000;
      late_ms.push_back(static_cast<double>(arrival_us[i] - due) / 1000.0);
      if (i < s.send_late_us.size()) {
        due_ms.push_back(late_ms.back() - static_cast<double>(s.send_late_us[i]) / 1000.0 - kDueMarginMs);
        if (i + rate * latency_ms / 1000 >= packets) tail_max_ms = std::max(tail_max_ms, due_ms.back());
      }
      if (std::getenv("PELK_BENCH_TRACE") != nullptr) {
        std::fprintf(stderr, "%u %.3f %.3f\n", i, late_ms.back(), i < s.send_late_us.size() ? due_ms.back() : 0.0);
      }

    }
    state.counters["read_fraction"] = static_cast<double>(total) / static_cast<double>(config.ts.size());
  }
  state.counters["late_p50_ms"] = at(late_ms, 0.5);
  state.counters["late_p90_ms"] = at(late_ms, 0.90);
  state.counters["late_p99_ms"] = at(late_ms, 0.99);
  state.counters["late_max_ms"] = at(late_ms, 1.0);
  state.counters["early_min_ms"] = at(late_ms, 0.0);
  state.counters["due_p50_ms"] = at(due_ms, 0.5);
  state.counters["due_p99_ms"] = at(due_ms, 0.99);
  state.counters["due_max_ms"] = at(due_ms, 1.0);
  state.counters["due_min_ms"] = at(due_ms, 0.0);
  state.counters["worker_cpu_ms"] = worker_cpu_ms;
  state.counters["tail_max_ms"] = tail_max_ms;
}
BENCHMARK(BM_handle_release_accuracy)
    ->Args({100, 0, 0})->Args({1000, 0, 0})->Args({4000, 0, 0})->Args({100, 1, 0})->Args({1000, 1, 0})
    ->Args({1000, 0, 1})
    ->ArgNames({"pkt_s", "performance", "ends"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
