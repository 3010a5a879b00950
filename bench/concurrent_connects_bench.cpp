// Many C API handles connecting at once to one in-process test broadcaster
// on loopback (DTLS, as the product connects, or plain): each handle's
// thread calls pelk_connect_url at the same moment and then reads to its
// first transport-stream byte. Reported: the wall time until every handle
// has its first byte (or gave up), the slowest and median connect, the
// connects that timed out (-2) or failed, the wall time to delete all
// handles, and the machine's load (1-minute average) before the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client/pelk.h"
#include "tests/support/synthetic_ts.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0, steady::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

double load_average() {
  double load = -1.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
    std::fclose(f);
  }
  return load;
}

struct handle_run {
  void* handle = nullptr;
  int result = 1000;           // pelk_connect_url's
  double connect_s = 0.0;      // from the common start
  double first_byte_s = -1.0;  // from the common start; -1 none
};

// Reads until the first byte or the bound; the time of the byte or -1.
double first_byte(void* handle, steady::time_point start, int bound_ms) {
  uint8_t buffer[1316];
  const auto end = steady::now() + std::chrono::milliseconds(bound_ms);
  while (steady::now() < end) {
    int n = 0;
    bool eos = false;
    const int r = pelk_read(handle, buffer, sizeof buffer, &n, &eos, nullptr, false, nullptr);
    if (r == 0 && n > 0) return seconds_since(start, steady::now());
    if (r < 0 || eos) return -1.0;  // ended or failed
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1.0;
}

void BM_handles_connecting_at_once(benchmark::State& state) {
  const int handles = static_cast<int>(state.range(0));
  const bool dtls = state.range(1) != 0;
  broadcaster_config config;
  config.ts = pelk_test::make_synthetic_ts(7 * 200);
  config.loop = true;
  config.packet_rate = 200;
  config.latency_ms = 300;
  config.dtls = dtls;
  config.certificate_file = std::string(PELK_BENCH_CERTS) + "/ip_only.pem";
  config.key_file = std::string(PELK_BENCH_CERTS) + "/ip_only.key";
  broadcaster server(config);
  if (!server.start()) {
    state.SkipWithError("broadcaster did not start");
    return;
  }
  const std::string url = "pelk://bench:pw@127.0.0.1:" + std::to_string(server.port()) + "/chan";
  for (auto _ : state) {
    const double load = load_average();
    std::vector<handle_run> runs(static_cast<size_t>(handles));
    for (handle_run& r : runs) {
      if (pelk_init_connection_handle(&r.handle) != 0) r.handle = nullptr;
    }
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    steady::time_point start;
    std::vector<std::thread> threads;
    for (handle_run& r : runs) {
      threads.emplace_back([&, run = &r] {
        {
          std::unique_lock<std::mutex> lock(mutex);
          go.wait(lock, [&] { return started; });
        }
        if (run->handle == nullptr) return;
        run->result = pelk_connect_url(run->handle, url.c_str(), false, true, PELK_CALLBACKS{});
        run->connect_s = seconds_since(start, steady::now());
        if (run->result == 0) run->first_byte_s = first_byte(run->handle, start, 20000);
      });
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      start = steady::now();
      started = true;
    }
    go.notify_all();
    for (std::thread& t : threads) t.join();
    const double all_s = seconds_since(start, steady::now());

    std::vector<double> connects;
    int timeouts = 0, failures = 0, no_byte = 0;
    for (const handle_run& r : runs) {
      connects.push_back(r.connect_s);
      if (r.result == -2) ++timeouts;
      else if (r.result != 0) ++failures;
      else if (r.first_byte_s < 0) ++no_byte;
    }
    std::sort(connects.begin(), connects.end());

    const auto delete_start = steady::now();
    threads.clear();
    for (handle_run& r : runs) {
      threads.emplace_back([run = &r] {
        if (run->handle != nullptr) pelk_delete_connection_handle(run->handle);
      });
    }
    for (std::thread& t : threads) t.join();
    const double delete_s = seconds_since(delete_start, steady::now());

    state.counters["all_first_byte_s"] = all_s;
    state.counters["connect_max_s"] = connects.back();
    state.counters["connect_p50_s"] = connects[connects.size() / 2];
    state.counters["timeouts"] = timeouts;
    state.counters["failures"] = failures;
    state.counters["no_byte"] = no_byte;
    state.counters["delete_s"] = delete_s;
    state.counters["load_1min"] = load;
    std::printf("handles=%d dtls=%d load=%.2f all_first_byte_s=%.2f connect_p50_s=%.2f connect_max_s=%.2f "
                "timeouts=%d failures=%d no_byte=%d delete_s=%.2f\n",
                handles, dtls ? 1 : 0, load, all_s, connects[connects.size() / 2], connects.back(), timeouts,
                failures, no_byte, delete_s);
  }
}
BENCHMARK(BM_handles_connecting_at_once)
    ->Args({100, 1})
    ->Args({100, 0})
    ->ArgNames({"handles", "dtls"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
