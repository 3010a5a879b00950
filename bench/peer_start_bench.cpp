// How long pelk-broadcaster takes from its start to "serving on" for a
// transport-stream file of 1 MB against one of 80 MB: the file is mapped,
// not read, and nothing walks it before the broadcaster serves, so both
// take the same (the 80 MB start took 5.7-15.7 s on a loaded machine while
// the file was read a byte at a time, and about ten times the 1 MB start
// while it was read whole in large reads).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/synthetic_ts.h"

namespace {

// A file of `megabytes` MB of transport-stream packets, removed at the end.
struct ts_file {
  explicit ts_file(int megabytes) {
    char tmpl[] = "/tmp/pelk_peer_start_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    path = tmpl;
    const std::vector<unsigned char> mb = pelk_test::make_synthetic_ts((1 << 20) / 188);
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < megabytes; ++i) out.write(reinterpret_cast<const char*>(mb.data()), static_cast<long>(mb.size()));
  }
  ~ts_file() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string path;
};

void BM_broadcaster_start(benchmark::State& state) {
  const ts_file file(static_cast<int>(state.range(0)));
  if (file.path.empty()) {
    state.SkipWithError("no temporary file");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pelk_test::child_program program(
        {PELK_BROADCASTER_TOOL, "--ts", file.path, "--port", "0", "--duration", "60"});
    std::string line;
    bool serving = false;
    while (!serving && program.read_line(line, 60000)) serving = line.rfind("pelk-broadcaster: serving on", 0) == 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!serving) {
      state.SkipWithError("the broadcaster did not serve");
      return;
    }
    state.SetIterationTime(seconds);
    program.stop(SIGTERM, 20000);
  }
}
BENCHMARK(BM_broadcaster_start)->Arg(1)->Arg(80)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
