// The client as people run it, beside srt-live-transmit, in the same run.
// Ours: the test broadcaster (a process) sends a transport stream at its rate,
// payload encrypted, to a receiver process that uses only the public C API
// (capi_receiver: pelk_connect_url, pelk_read in a user's loop, every byte to
// a file) or the SDK (sdk_receiver: PelkClient frames to a file). Theirs: the
// same stream fed over UDP at the same rate to a srt-live-transmit that sends
// it over SRT (AES-128, same latency) to a second srt-live-transmit writing it
// to a file (file://con). Beside them runs the cadence floor (cadence_floor.c):
// the client's naps and pelk-cat's reading loop with no packet to handle, the
// least a receiver of this design costs on this machine. All run at the same
// time, for PELK_BENCH_SECONDS (default 8), and are ended together; each
// one's CPU time is its whole life's user + system time from wait4. Printed
// per cell: CPU ms per received Mbit of each and their ratio to srt's (the
// floor's per Mbit of the stream's rate), the rates received, and for the C
// API receiver the heap allocations per 1316-byte packet from 2 s after its
// first byte to the stop. With loss, both links lose that share of what the
// sender sends (SRT through a lossy relay here).
// The stream: /tmp/pelk_bench/ts_60s_8mbit_ultrafast.ts (make_ts_samples.sh
// makes it at the first run; needs ffmpeg), else a synthetic one (the SDK
// cells need the real one).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_processes.h"
#include "tests/support/child_program.h"
#include "tests/support/synthetic_ts.h"

namespace {

constexpr const char* kSample = "/tmp/pelk_bench/ts_60s_8mbit_ultrafast.ts";
constexpr const char* kPassphrase = "pelk-bench-passphrase";
constexpr int kLatencyMs = 120;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

long long file_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// "key value key value ..." of a receiver's statistics file.
long long stat_value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string k;
  long long v = 0;
  while (in >> k >> v) {
    if (k == key) return v;
  }
  return -1;
}

// The stream every cell sends: the real sample, made at the first run.
const std::vector<uint8_t>& stream(bool& real) {
  static bool made = [] {
    const std::string script = std::string(PELK_BENCH_SOURCE_DIR) + "/make_ts_samples.sh";
    return std::system(("sh " + script + " /tmp/pelk_bench >/dev/null 2>&1").c_str()) == 0;
  }();
  static std::vector<uint8_t> ts = [] {
    std::ifstream in(kSample, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() / 1316 * 1316);
    return bytes;
  }();
  static std::vector<uint8_t> synthetic = pelk_test::make_synthetic_ts(7 * 3000);
  real = made && !ts.empty();
  return real ? ts : synthetic;
}

// Forwards UDP between a sender (who sends to the relay's port) and
// 127.0.0.1:to, dropping `loss` of the sender's datagrams (after its first
// 20, so the handshake goes through), until stop.
void lossy_relay(int fd, uint16_t to, double loss, const std::atomic<bool>& stop) {
  const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(to);
  ::connect(out, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  sockaddr_in sender{};
  socklen_t sender_length = 0;
  std::mt19937_64 random(static_cast<uint64_t>(env_int("PELK_TEST_SEED", 36)));
  std::uniform_real_distribution<double> uniform(0, 1);
  uint64_t forwarded = 0;
  std::vector<char> buffer(2048);
  pollfd fds[2] = {{fd, POLLIN, 0}, {out, POLLIN, 0}};
  while (!stop.load()) {
    if (::poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t n = sizeof(from);
      const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
      sender = from;
      sender_length = n;
      if (got > 0 && (forwarded++ < 20 || uniform(random) >= loss)) ::send(out, buffer.data(), static_cast<size_t>(got), 0);
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t got = ::recv(out, buffer.data(), buffer.size(), 0);
      if (got > 0 && sender_length > 0) {
        ::sendto(fd, buffer.data(), static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&sender), sender_length);
      }
    }
  }
  ::close(out);
}

void BM_product_path(benchmark::State& state) {
  const int mbit = static_cast<int>(state.range(0));
  const bool sdk = state.range(1) != 0;
  const int loss_pct = static_cast<int>(state.range(2));
  const int seconds = env_int("PELK_BENCH_SECONDS", 8);
  const uint32_t rate = static_cast<uint32_t>(static_cast<int64_t>(mbit) * 1000000 / (1316 * 8));
  bool real = false;
  const std::vector<uint8_t>& ts = stream(real);
  if (sdk && !real) {
    state.SkipWithError("the SDK cells need the real sample (make_ts_samples.sh, ffmpeg)");
    return;
  }
  char dir[] = "/tmp/pelk_product_bench_XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string d(dir);
  const std::string file = real ? std::string(kSample) : d + "/stream.ts";
  if (!real) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
  }
  const std::string ours_out = d + "/ours.ts", ours_stats = d + "/ours.txt", srt_out = d + "/srt.ts";
  const std::string floor_out = d + "/floor.bin";
  double ours_cpu = 0, srt_cpu = 0, floor_cpu = 0, ours_mbit = 0, srt_mbit = 0, allocs_per_packet = -1;
  for (auto _ : state) {
    const std::string lat = std::to_string(kLatencyMs);
    // ours
    const uint16_t port = bench::free_port();
    std::vector<std::string> server_args = {PELK_BROADCASTER_TOOL, "--ts", file, "--address", "127.0.0.1", "--port",
                                            std::to_string(port), "--rate", std::to_string(rate), "--latency", lat,
                                            "--loop", "--encrypt", "--duration", std::to_string(seconds + 10)};
    if (loss_pct > 0) {
      server_args.insert(server_args.end(), {"--loss", std::to_string(loss_pct / 100.0), "--seed", "36"});
    }
    pelk_test::child_program server(server_args);
    // The broadcaster maps the sample and serves at once, whatever its size:
    // the receiver starts once it says so, so no wait for the broadcaster
    // counts as the receiver's.
    std::string line;
    while (server.read_line(line, 30000) && line.rfind("pelk-broadcaster: serving on ", 0) != 0) {
    }
    // The C API takes the identity in the URL; the SDK as arguments.
    const std::string url = std::string(sdk ? "pelk://" : "pelk://bench:pw@") + "127.0.0.1:" + std::to_string(port) +
                            "/live?kbps=" + std::to_string(mbit * 1000);
    const pid_t ours = bench::spawn({sdk ? PELK_SDK_RECEIVER : PELK_CAPI_RECEIVER, url, ours_out, lat, ours_stats});
    // Ours connects first; both run for the same time from its first byte
    // (a few hundred milliseconds after it starts, most of it the latency).
    const auto first_byte_until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (file_size(ours_out) == 0 && std::chrono::steady_clock::now() < first_byte_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // theirs
    const uint16_t srt_port = bench::free_port();
    const uint16_t in_port = bench::free_port();
    uint16_t relay_port = 0;
    const int relay_fd = bench::bound_socket(relay_port);
    const std::string secret = "&passphrase=" + std::string(kPassphrase) + "&pbkeylen=16";
    const pid_t srt_receiver = bench::spawn(
        {"srt-live-transmit", "-q", "srt://:" + std::to_string(srt_port) + "?mode=listener&latency=" + lat + secret,
         "file://con"},
        srt_out);
    const pid_t floor = bench::spawn({PELK_CADENCE_FLOOR, std::to_string(mbit), floor_out});
    std::atomic<bool> stop{false};
    std::thread relay([&] { lossy_relay(relay_fd, srt_port, loss_pct / 100.0, stop); });
    const uint16_t srt_target = loss_pct > 0 ? relay_port : srt_port;
    const pid_t srt_sender = bench::spawn({"srt-live-transmit", "-q", "udp://:" + std::to_string(in_port),
                                           "srt://127.0.0.1:" + std::to_string(srt_target) + "?latency=" + lat + secret});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread feeder([&] { bench::feed(ts, in_port, rate, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double ours_ms = bench::end_process_cpu_ms(ours);
    const double srt_ms = bench::end_process_cpu_ms(srt_receiver);
    const double floor_ms = bench::end_process_cpu_ms(floor);
    stop = true;
    feeder.join();
    relay.join();
    ::close(relay_fd);
    bench::end_process(srt_sender);
    server.stop(SIGTERM, 10000);
    const long long srt_bytes = file_size(srt_out);
    long long ours_bytes = file_size(ours_out);
    if (sdk) {
      // Frames carry less than the transport stream: count what arrived at
      // the stream's rate for the time frames came.
      ours_bytes = stat_value(ours_stats, "active_ms") * rate * 1316 / 1000;
    } else {
      const long long window_bytes = stat_value(ours_stats, "window_bytes");
      if (window_bytes > 0) {
        allocs_per_packet = static_cast<double>(stat_value(ours_stats, "window_allocations")) /
                            (static_cast<double>(window_bytes) / 1316.0);
      }
    }
    ours_mbit = static_cast<double>(ours_bytes) * 8 / 1e6 / seconds;
    srt_mbit = static_cast<double>(srt_bytes) * 8 / 1e6 / seconds;
    ours_cpu = ours_bytes > 0 && ours_ms >= 0 ? ours_ms / (static_cast<double>(ours_bytes) * 8 / 1e6) : 0;
    srt_cpu = srt_bytes > 0 && srt_ms >= 0 ? srt_ms / (static_cast<double>(srt_bytes) * 8 / 1e6) : 0;
    floor_cpu = floor_ms >= 0 ? floor_ms / (static_cast<double>(mbit) * seconds) : 0;
  }
  for (const std::string& f : {ours_out, ours_stats, srt_out, floor_out}) std::remove(f.c_str());
  if (!real) std::remove(file.c_str());
  ::rmdir(dir);
  bench::report_against_srt(state, ours_cpu, srt_cpu, ours_mbit, srt_mbit);
  if (!sdk) state.counters["allocs_per_packet"] = allocs_per_packet;
  state.counters["floor_cpu_ms_per_mbit"] = floor_cpu;
  state.counters["floor_over_srt"] = srt_cpu > 0 ? floor_cpu / srt_cpu : 0;
  if (ours_mbit == 0) state.SetLabel("our receiver delivered nothing");
}
BENCHMARK(BM_product_path)
    ->Args({5, 0, 0})
    ->Args({20, 0, 0})
    ->Args({50, 0, 0})
    ->Args({20, 0, 5})
    ->Args({20, 1, 0})
    ->Args({20, 1, 5})
    ->ArgNames({"mbit_s", "sdk", "loss_pct"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
