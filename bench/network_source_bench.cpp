// Per-packet cost of the network source's receive path: the link's data
// callback (a fake link's handle_new_packet, as the network calls it) through
// the flow and ssrc checks, the clock, the receive chain and the release to
// a data handler, at 0 %, 1 % and 10 % loss (each lost packet coming back as
// a retransmission 40 packets later), without and with native FEC (20 data
// packets and 3 FEC packets per block), and without and with AES-CTR payload
// decryption in the data handler (what the client's ready queue does with an
// encrypted stream). The chain ticks every 20 packets (20 ms at 1000 pps),
// the connection check runs every 1000. Compared with the bare receive
// chain (qos_filter put and release of the same packets), so the ratio shows
// what the source adds. "allocs" counts heap allocations per packet,
// "tick_allocs" the part of them made by the tick (re-arming its timer wait
// outside a running io_context: an artefact of driving it by hand, see
// BM_tick_on_worker for the tick as the worker runs it) and the connection
// check (keepalive).
#include <benchmark/benchmark.h>

#include "tests/support/allocation_counter.h"
#include "bench/chain_sink.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/common/logging.h"
#include "core/common/openssl_aes_encryption.h"
#include "core/flow/network_source.h"
#include "tests/support/fake_link.h"
#include "tests/support/loss_sim.h"


namespace {

constexpr uint16_t kSsrc = 0xFFEE;  // the low half of the FEC packets' ssrc
constexpr int kRetransmitAfter = 40;
constexpr int kFecBlock = 20;
constexpr int kFecPackets = 3;
constexpr uint32_t kCycle = 16000;  // packets made ahead per cycle (a multiple of the FEC block)
constexpr unsigned kPayload = 1316;

bool lost(uint64_t i, int permille) { return permille > 0 && (i * permille) % 1000 < static_cast<uint64_t>(permille); }

class bench_source final : public network_source {
 public:
  using network_source::network_source;
  int get_type() override { return 24; }
  void set_v2() { m_v2_protocol = true; }
  void set_connected() { m_status = data_status_connected; }
};

class counting_handler final : public data_source_data_handler {
 public:
  explicit counting_handler(bool decrypt) : decrypt_(decrypt) {
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    aes_.set_key(key, 16);
  }
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int, unsigned timestamp, bool,
                               std::optional<long long>, std::optional<long long>) override {
    if (!payload) return true;
    ++delivered;
    if (decrypt_ && payload.payload_size() > 2) {
      unsigned char iv[16] = {};
      std::memcpy(iv, &timestamp, sizeof timestamp);
      aes_.set_iv(iv, 16);
      aes_.decrypt(payload.data() + 2, static_cast<int>(payload.payload_size() - 2));
    }
    return true;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const&) override {
    return true;
  }
  uint64_t delivered = 0;

 private:
  bool decrypt_;
  openssl_aes_encryption aes_{openssl_aes_encryption::AES_128};
};

class null_status final : public network_source_status_handler {
 public:
  void on_network_source_fatal_error(std::shared_ptr<network_source>) override {}
};

// One cycle of the stream as the sender puts it on the wire: data packets
// (with their FEC block numbers) and, after each block, its FEC packets.
struct wire_stream {
  std::vector<buffer_ptr> data;          // by index within the cycle
  std::vector<std::vector<buffer_ptr>> fec;  // by block within the cycle
  std::vector<buffer_ptr> retransmissions;

  void make(uint64_t first, bool with_fec) {
    data.clear();
    fec.clear();
    retransmissions.clear();
    std::vector<buffer_ptr> block;
    for (uint32_t k = 0; k < kCycle; ++k) {
      const uint64_t i = first + k;
      buffer_ptr p(new buffer_impl(12 + 2 + kPayload + 64));
      unsigned char* b = p.data();
      std::memset(b, 0, 12 + 2 + kPayload);
      b[1] = 112;
      b[2] = static_cast<unsigned char>(i);
      b[3] = static_cast<unsigned char>(i >> 8);
      const uint32_t ts = static_cast<uint32_t>((1000 + i * 90) & 0x7FFFFFFF);
      std::memcpy(b + 4, &ts, 4);
      b[8] = static_cast<unsigned char>(kSsrc);
      b[9] = static_cast<unsigned char>(kSsrc >> 8);
      b[12] = 0x11;  // payload header of two bytes, encrypted
      for (unsigned j = 0; j < kPayload; ++j) b[14 + j] = static_cast<unsigned char>(i + j);
      p.set_payload_size(12 + 2 + kPayload);
      const unsigned block_number = static_cast<unsigned>((i / kFecBlock) & 1023);
      if (with_fec) pelk_test::set_native_fec_block(p, block_number);
      data.push_back(p);
      buffer_ptr again = p.clone();
      again.data()[1] = 88;
      again.data()[10] = 0;
      again.data()[11] = 0;
      if (with_fec) pelk_test::set_native_fec_block(again, block_number);
      retransmissions.push_back(again);
      if (with_fec) {
        block.push_back(p);
        if (block.size() == kFecBlock) {
          fec.push_back(pelk_test::make_native_fec_packets('T', block_number, block, kFecPackets));
          block.clear();
        }
      }
    }
  }
};

struct receive_rig {
  receive_rig(bool with_fec, bool decrypt) : handler(decrypt) {
    set_no_logging();
    link = std::make_shared<pelk_test::fake_link>(io, false);
    link->record = false;
    source = std::make_shared<bench_source>(&status, &handler, "bench", io, 0, false, false);
    source->set_clocks(&clock, [this] { return clock.now() / 90; });
    source->set_v2();
    source->init_network(kSsrc, link);
    QoSSettings settings;
    settings.max_latency = 500;
    settings.recovery_delay = 500;
    settings.latency_mode = 2;
    settings.retransmission_interval = 40;
    source->init_qos(settings, 1000, false, -1, with_fec ? 'T' : 0, false, with_fec ? 60 : 0, pool, false);
    source->start(std::nullopt);
    source->set_connected();
  }
  ~receive_rig() {
    source->stop();
    io.restart();
    io.poll();
  }
  boost::asio::io_context io;
  pelk_test::sim_clock clock;
  counting_handler handler;
  null_status status;
  std::shared_ptr<pelk_test::fake_link> link;
  std::shared_ptr<bench_source> source;
  std::shared_ptr<chunked_buffer_pool> pool = std::make_shared<chunked_buffer_pool>(1500, 256, true);
};

void BM_network_source_receive(benchmark::State& state) {
  const int permille = static_cast<int>(state.range(0));
  const bool with_fec = state.range(1) != 0;
  const bool decrypt = state.range(2) != 0;
  receive_rig rig(with_fec, decrypt);
  wire_stream cycle;
  wire_stream previous;
  uint64_t i = 0;
  uint64_t allocations = 0;
  uint64_t timer_allocations = 0;
  for (auto _ : state) {
    const uint32_t k = static_cast<uint32_t>(i % kCycle);
    if (k == 0) {
      state.PauseTiming();
      previous = std::move(cycle);
      cycle.make(i, with_fec);
      state.ResumeTiming();
    }
    const uint64_t before = bench::allocations();
    if (!lost(i, permille)) rig.link->handle_new_packet(cycle.data[k]);
    if (i >= kRetransmitAfter && lost(i - kRetransmitAfter, permille)) {
      const uint64_t j = i - kRetransmitAfter;
      const uint32_t jk = static_cast<uint32_t>(j % kCycle);
      const wire_stream& from = (j / kCycle == i / kCycle) ? cycle : previous;
      rig.link->handle_new_packet(from.retransmissions[jk]);
    }
    if (with_fec && (k + 1) % kFecBlock == 0) {
      for (const buffer_ptr& f : cycle.fec[k / kFecBlock]) rig.link->handle_new_packet(f);
    }
    rig.clock.advance_ms(1);
    const uint64_t before_timers = bench::allocations();
    if (i % 20 == 19) {
      rig.source->check_qos_buffers(boost::system::error_code());
      rig.io.poll();  // the replaced tick waits, as the worker would run them
      rig.io.restart();
    }
    if (i % 1000 == 999) rig.source->check_connection_status(boost::system::error_code());
    timer_allocations += bench::allocations() - before_timers;
    allocations += bench::allocations() - before;
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(i));
  // Of which in the chain tick and the connection check (keepalive).
  state.counters["tick_allocs"] = benchmark::Counter(static_cast<double>(timer_allocations) / static_cast<double>(i));
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(rig.handler.delivered) / static_cast<double>(i));
}
BENCHMARK(BM_network_source_receive)
    ->ArgNames({"loss_permille", "fec", "decrypt"})
    ->ArgsProduct({{0, 10, 100}, {0, 1}, {0, 1}})
    ->Iterations(200000);

// The chain tick as the worker runs it: the receive-chain timer fires inside
// the running io_context (low delay: every 1 ms) and its handler re-arms the
// wait. Counts the heap allocations per tick; the receive benchmark above
// calls the tick by hand outside the io_context while a wait is pending, so
// its "tick_allocs" are the cost of that driving, not of the source.
void BM_tick_on_worker(benchmark::State& state) {
  set_no_logging();
  boost::asio::io_context io;
  pelk_test::sim_clock clock;
  counting_handler handler(false);
  null_status status;
  auto link = std::make_shared<pelk_test::fake_link>(io, false);
  link->record = false;
  auto pool = std::make_shared<chunked_buffer_pool>(1500, 64, true);
  auto source = std::make_shared<bench_source>(&status, &handler, "tick", io, 0, false, true);
  source->set_clocks(&clock, [&clock] { return clock.now() / 90; });
  source->set_v2();
  source->init_network(kSsrc, link);
  QoSSettings settings;
  settings.max_latency = 500;
  settings.recovery_delay = 500;
  source->init_qos(settings, 1000, false, -1, 0, false, 0, pool, false);
  source->start(std::nullopt);
  source->set_connected();
  io.run_one();  // the first wait (100 ms) and the first re-arm
  uint64_t ticks = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    clock.advance_ms(1);
    const uint64_t before = bench::allocations();
    ticks += io.run_one();  // the next tick (a 1 ms wait) and its re-arm
    allocations += bench::allocations() - before;
  }
  source->stop();
  io.restart();
  io.poll();
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(std::max<uint64_t>(ticks, 1)));
}
BENCHMARK(BM_tick_on_worker)->Iterations(2000);

// The same data packets through the bare chain, with a handler that only counts.
void BM_bare_chain(benchmark::State& state) {
  set_no_logging();
  const int permille = static_cast<int>(state.range(0));
  pelk_test::sim_clock clock;
  bench::chain_sink sink;
  qos_filter chain(&sink, &clock);
  chain.configure(&sink, 1000, false, false, false, 0, 0, 500, 50, false, false, nullptr, false, false, false, false,
                  500);
  wire_stream cycle;
  wire_stream previous;
  uint64_t i = 0;
  for (auto _ : state) {
    const uint32_t k = static_cast<uint32_t>(i % kCycle);
    if (k == 0) {
      state.PauseTiming();
      previous = std::move(cycle);
      cycle.make(i, false);
      state.ResumeTiming();
    }
    const uint32_t ts = static_cast<uint32_t>((1000 + i * 90) & 0x7FFFFFFF);
    if (!lost(i, permille)) chain.put(cycle.data[k], ts, clock.now(), 0);
    if (i >= kRetransmitAfter && lost(i - kRetransmitAfter, permille)) {
      const uint64_t j = i - kRetransmitAfter;
      const wire_stream& from = (j / kCycle == i / kCycle) ? cycle : previous;
      chain.put(from.retransmissions[j % kCycle], ts, clock.now(), 0);
    }
    clock.advance_ms(1);
    if (i % 20 == 19) chain.put(buffer_ptr(), ts, clock.now(), 0);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_bare_chain)->ArgName("loss_permille")->Arg(0)->Arg(10)->Arg(100)->Iterations(200000);

}  // namespace
