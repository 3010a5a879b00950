// Per-packet cost of the receive chain (qos_filter put and release) at 0 %,
// 1 % and 10 % loss, each lost packet coming back as a retransmission 40
// packets later. Compared with the bare slot ring the chain is built on
// (indexed_queue insert and pop of the same packets), so the ratio shows
// what reordering, loss detection and the request pass add. The counter
// "allocs" is heap allocations per packet (none expected without loss).
#include <benchmark/benchmark.h>

#include "tests/support/allocation_counter.h"
#include "bench/chain_sink.h"

#include <vector>

#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"
#include "core/common/logging.h"
#include "core/recovery/indexed_queue.h"
#include "core/recovery/qos_filter.h"


namespace {

constexpr int kRing = 4096;  // packets in flight are far fewer
constexpr int kRetransmitAfter = 40;

class bench_clock : public chain_clock {
 public:
  int64_t query_ms() const override { return now / 90; }
  int64_t query_90khz() const override { return now; }
  uint32_t tick_count() const override { return static_cast<uint32_t>(now / 90); }
  int64_t now = int64_t{1765700000} * 90000;
};

// Pre-made packet buffers, restamped in place before each use.
struct packet_ring {
  packet_ring() {
    for (int i = 0; i < kRing; ++i) {
      data.emplace_back(new buffer_impl(1328));
      data.back().set_payload_size(1328);
      retransmissions.emplace_back(new buffer_impl(1328));
      retransmissions.back().set_payload_size(1328);
    }
  }
  static void stamp(const buffer_ptr& p, uint32_t seq, uint32_t ts, unsigned char type) {
    unsigned char* b = p.data();
    b[0] = 0;
    b[1] = type;
    b[2] = static_cast<unsigned char>(seq);
    b[3] = static_cast<unsigned char>(seq >> 8);
    b[4] = static_cast<unsigned char>(ts);
    b[5] = static_cast<unsigned char>(ts >> 8);
    b[6] = static_cast<unsigned char>(ts >> 16);
    b[7] = static_cast<unsigned char>((ts >> 24) & 0x7F);
  }
  std::vector<buffer_ptr> data;
  std::vector<buffer_ptr> retransmissions;
};

// Deterministic loss: every (1000 / permille)-th packet, spread evenly.
bool lost(uint64_t i, int permille) { return permille > 0 && (i * permille) % 1000 < static_cast<uint64_t>(permille); }

void BM_qos_filter_put_release(benchmark::State& state) {
  set_no_logging();
  const int permille = static_cast<int>(state.range(0));
  bench_clock clock;
  bench::chain_sink source;
  qos_filter chain(&source, &clock);
  chain.configure(&source, 1000, false, false, false, 0, 0, 500, 60, false, false, nullptr, false, false, false, false,
                  500);
  chain.set_retransmission_interval(60, 0);
  packet_ring ring;
  uint64_t i = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint32_t ts = static_cast<uint32_t>(i * 90);
    const buffer_ptr& p = ring.data[i % kRing];
    if (!lost(i, permille)) {
      packet_ring::stamp(p, static_cast<uint32_t>(i), ts, 86);
      const uint64_t before = bench::allocations();
      chain.put(p, ts, clock.now, 0);
      allocations += bench::allocations() - before;
    }
    if (i >= kRetransmitAfter && lost(i - kRetransmitAfter, permille)) {
      const uint64_t j = i - kRetransmitAfter;
      const buffer_ptr& r = ring.retransmissions[j % kRing];
      packet_ring::stamp(r, static_cast<uint32_t>(j), static_cast<uint32_t>(j * 90), 88);
      chain.put(r, ts, clock.now, 0);
    }
    clock.now += 90;
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(i));
  state.counters["released"] = benchmark::Counter(static_cast<double>(source.released) / static_cast<double>(i));
}
BENCHMARK(BM_qos_filter_put_release)->Arg(0)->Arg(10)->Arg(100);

// The same packets through the bare ring: insert by sequence, pop in order.
void BM_indexed_queue_insert_pop(benchmark::State& state) {
  indexed_queue<buffer_ptr> queue(32768, 16, true);
  packet_ring ring;
  uint64_t i = 0;
  for (auto _ : state) {
    const buffer_ptr& p = ring.data[i % kRing];
    packet_ring::stamp(p, static_cast<uint32_t>(i), static_cast<uint32_t>(i * 90), 86);
    queue.insert(static_cast<int>(i & 0xFFFF), p);
    benchmark::DoNotOptimize(queue.pop());
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_indexed_queue_insert_pop);

}  // namespace
