// The SDK receiver of the product-path benchmark: a PelkClient pulling a
// pelk:// URL, taking its video and audio frames in the loop an application
// writes (5 ms nap when neither has one, as the player and pelk-cat wait)
// and writing every payload to a file, until SIGTERM.
//
//   sdk_receiver URL OUT_FILE LATENCY_MS STATS_FILE
//
// STATS_FILE receives "frames F bytes B active_ms T", T the time from the
// first frame to the stop.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "client_sdk/PelkClient.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: sdk_receiver URL OUT_FILE LATENCY_MS STATS_FILE\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  auto client = PelkClient::PelkClientWithUrl(std::string(argv[1]), static_cast<uint64_t>(std::atoi(argv[3])),
                                              std::string("bench"), std::string("pw"), std::nullopt);
  if (!client->connect()) return 1;
  long long frames = 0;
  long long bytes = 0;
  std::chrono::steady_clock::time_point first{};
  auto write = [&](const platform::data_ref& payload) {
    if (!payload) return;
    std::fwrite(payload->bytes(), 1, payload->size(), out);
    bytes += static_cast<long long>(payload->size());
    if (frames++ == 0) first = std::chrono::steady_clock::now();
  };
  while (g_stop == 0) {
    bool got = false;
    if (auto f = client->getVideoFrame()) {
      write(f->payload());
      got = true;
    }
    if (auto f = client->getAudioFrame()) {
      write(f->payload());
      got = true;
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const long long active_ms =
      frames > 0
          ? std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count()
          : 0;
  std::fclose(out);
  client->disconnect();
  if (std::FILE* stats = std::fopen(argv[4], "w")) {
    std::fprintf(stats, "frames %lld bytes %lld active_ms %lld\n", frames, bytes, active_ms);
    std::fclose(stats);
  }
  return 0;
}
