// A connection handle against the in-process test broadcaster on loopback:
// the time from connect_udp to the first transport-stream byte read through
// the handle, and the resident memory a handle adds to the process, idle
// (connected, its stream ended) and receiving 20 Mbit/s at 2 s latency.
// Compared with the handle's own fixed cost: the 8192-buffer pool it makes
// at construction (about 11.9 MB), reported beside the figures.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/client/CTarn_client.h"
#include "tests/support/quiet_client_handler.h"
#include "tests/support/synthetic_ts.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using steady = std::chrono::steady_clock;

using quiet_handler = pelk_test::quiet_client_handler;

double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::unique_ptr<CTarn_client> make_handle(quiet_handler& events, int latency_ms) {
  auto client = std::make_unique<CTarn_client>();
  client->set_handler(&events);
  client->configure_id(node_guid(std::string("bench")), pelk_guid<128, session_guid_t>());
  client->configure_streams({{"live", 20000000}}, false);
  fec_info fec;
  client->configure_qos(latency_ms, pelk::increase_on_errors, fec, false, 0, false);
  return client;
}

// Reads for ms milliseconds (or until the first byte when ms is 0); the bytes read.
size_t read_for(CTarn_client& client, int ms) {
  char buffer[1316];
  size_t total = 0;
  const auto end = steady::now() + std::chrono::milliseconds(ms > 0 ? ms : 5000);
  while (steady::now() < end) {
    unsigned length = sizeof buffer;
    if (client.read_frame(buffer, length, nullptr, nullptr, nullptr, nullptr) && length > 0) {
      total += length;
      if (ms == 0) break;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  return total;
}

void BM_connect_to_first_byte(benchmark::State& state) {
  broadcaster_config config;
  config.ts = pelk_test::make_synthetic_ts(7 * 100);
  config.loop = true;
  broadcaster server(config);
  if (!server.start()) {
    state.SkipWithError("broadcaster did not start");
    return;
  }
  quiet_handler events;
  auto client = make_handle(events, 0);
  for (auto _ : state) {
    client->connect_udp("127.0.0.1", server.port(), -1, false, true, pelk::seek_none, 0, false, 0, 0, 0, true);
    if (read_for(*client, 0) == 0) state.SkipWithError("no byte arrived");
    state.PauseTiming();
    client->disconnect(data_error_stopped);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_connect_to_first_byte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_resident_memory(benchmark::State& state) {
  const bool streaming = state.range(0) != 0;
  broadcaster_config config;
  // 20 Mbit/s: 1900 packets of 1316 bytes a second.
  config.packet_rate = streaming ? 1900 : 1000;
  config.ts = pelk_test::make_synthetic_ts(streaming ? 7 * 2000 : 7 * 10);
  config.loop = streaming;
  config.latency_ms = 2000;
  broadcaster server(config);
  if (!server.start()) {
    state.SkipWithError("broadcaster did not start");
    return;
  }
  quiet_handler events;
  for (auto _ : state) {
    const double baseline = resident_mb();
    auto client = make_handle(events, 2000);
    const double constructed = resident_mb();
    client->connect_udp("127.0.0.1", server.port(), -1, false, true, pelk::seek_none, 0, false, 0, 0, 0, true);
    const size_t bytes = read_for(*client, streaming ? 6000 : 3000);
    state.counters["handle_MB"] = constructed - baseline;
    state.counters["resident_MB"] = resident_mb() - baseline;
    state.counters["read_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    client->disconnect(data_error_stopped);
  }
}
BENCHMARK(BM_resident_memory)->Arg(0)->Arg(1)->ArgNames({"streaming"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
