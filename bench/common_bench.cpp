// Core runtime costs: buffer handles against std::shared_ptr, pool claims at
// several occupancies, and a suppressed log statement against a bare compare.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/common/logging.h"

namespace {

// Each round copies the handle and drops the copy, so one copy and one release are timed. With two
// threads, each thread runs this function and makes its own buffer.
void BM_buffer_ptr_copy_release(benchmark::State& state) {
  buffer_ptr p(new buffer_impl(1452));
  for (auto _ : state) {
    buffer_ptr copy(p);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_buffer_ptr_copy_release)->ThreadRange(1, 2);

void BM_shared_ptr_copy_release(benchmark::State& state) {
  auto p = std::make_shared<std::vector<unsigned char>>(1452);
  for (auto _ : state) {
    std::shared_ptr<std::vector<unsigned char>> copy(p);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_shared_ptr_copy_release)->ThreadRange(1, 2);

// One pool shared by the benchmark threads, filled to the given percent.
std::shared_ptr<chunked_buffer_pool> g_pool;
std::vector<buffer_ptr> g_held;

// Thread 0 builds and fills the pool before the timed loop. For example, occupancy 90 keeps 8192 *
// 90 / 100 = 7372 buffers claimed, which leaves 820 free.
void BM_pool_claim_release(benchmark::State& state) {
  const int occupancy = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    set_no_logging();
    g_pool = std::make_shared<chunked_buffer_pool>(1452, 0, false);
    g_pool->set_size(8192);
    g_held.clear();
    for (int i = 0; i < 8192 * occupancy / 100; ++i) g_held.push_back(g_pool->GetBuffer());
  }
  for (auto _ : state) {
    // The buffer is released at the end of every round, so the number claimed stays at the filled
    // level throughout.
    buffer_ptr b = g_pool->GetBuffer();
    benchmark::DoNotOptimize(b.get());
  }
  // Thread 0 clears the held buffers before resetting the pool, so the pool is dropped last.
  if (state.thread_index() == 0) {
    g_held.clear();
    g_pool.reset();
  }
}
BENCHMARK(BM_pool_claim_release)->Arg(10)->Arg(90)->Arg(99)->Threads(1)->Threads(2);

void BM_log_suppressed(benchmark::State& state) {
  set_no_logging();
  int value = 42;
  for (auto _ : state) {
    // Logging is off, so this times only a statement whose output is suppressed. The bare
    // LogWriter::enabled check below is the baseline to compare it with.
    PELK_LOG(1, 1) << "bench::loop - value=" << value;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_log_suppressed);

void BM_bare_threshold_compare(benchmark::State& state) {
  set_no_logging();
  for (auto _ : state) {
    bool on = LogWriter::enabled(1, 1);
    benchmark::DoNotOptimize(on);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_bare_threshold_compare);

}  // namespace
