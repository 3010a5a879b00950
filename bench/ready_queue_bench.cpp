// Ready queue per packet: queueBuffer (put and release) then GetPacket, on
// 1316-byte payloads (seven TS packets) in the dynamic and static latency
// modes, clear, AES-128-CTR encrypted, and in both compact forms. Compared
// in this binary with the bare frames queue (insert and read of the same
// handle), which is the floor every form pays; the encrypted form also with
// a raw EVP decryption of the same bytes, the compact forms with a copy of
// 1316 bytes. Aim: 500,000 packets/s or more on one core in every form.
// Release precision: the p99 (and maximum) of release time minus due time
// on the real clock, the queue polled without pause and with the worker's
// 1 ms busy-cycle sleep.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/client/ready_queue.h"
#include "core/common/openssl_aes_encryption.h"
#include "tests/support/manual_clock.h"

namespace {

constexpr int kPayload = 1316;
constexpr char kKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const unsigned char kSeed[5] = {1, 2, 3, 4, 5};

class sink : public ready_queue_handler {
 public:
  void started() override {}
  bool on_file_part(buffer_ptr const&, unsigned) override { return false; }
  bool on_frame(buffer_ptr const& p, bool, bool, int, unsigned sequence) override {
    if (due != nullptr && sequence < due->size()) late.push_back(clock->query_90khz() - (*due)[sequence]);
    return false;
  }
  void on_rate_adjust(double) override {}
  void on_migrate_done(int) override {}
  void on_first_frame() override {}
  void on_no_frames() override {}
  const std::vector<int64_t>* due = nullptr;
  const chain_clock* clock = nullptr;
  std::vector<int64_t> late;
};

std::shared_ptr<chunked_buffer_pool> make_pool() {
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 256, true);
  pool->set_size(1024, 0);
  return pool;
}

std::vector<uint8_t> ts_payload() {
  std::vector<uint8_t> b(kPayload);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i % 188 == 0 ? 0x47 : (i * 7) % 251);
  return b;
}

// The received packet: header, then payload, 12 bytes in front of the offset.
buffer_ptr received(const std::vector<uint8_t>& header, const std::vector<uint8_t>& payload) {
  buffer_ptr p(new buffer_impl(1452));
  p.set_offset(12);
  std::memcpy(p.data(), header.data(), header.size());
  std::memcpy(p.data() + header.size(), payload.data(), payload.size());
  p.set_payload_size(static_cast<unsigned>(header.size() + payload.size()));
  return p;
}

std::vector<uint8_t> encrypted_payload() {
  std::vector<uint8_t> b = ts_payload();
  unsigned char iv[16] = {0};
  std::memcpy(iv, kSeed, 5);
  std::memcpy(iv + 8, kSeed, 5);
  openssl_aes_encryption aes(openssl_aes_encryption::AES_128);
  aes.set_key(kKey, 16);
  aes.set_iv(iv, 16);
  aes.encrypt(b.data(), static_cast<int>(b.size()));
  return b;
}

// Control-byte form: seven packets of code 21 with payload (185 bytes each).
std::vector<uint8_t> kompressor_datagram() {
  std::vector<uint8_t> b;
  for (int i = 0; i < 7; ++i) {
    b.push_back(0x55);
    for (int j = 0; j < 184; ++j) b.push_back(static_cast<uint8_t>((i * 184 + j) % 251));
  }
  return b;
}

// Run-length form, per packet: a header, a run of 60 zero bytes, literals.
std::vector<uint8_t> compressor_datagram() {
  std::vector<uint8_t> b;
  for (int i = 0; i < 7; ++i) {
    b.insert(b.end(), {0x00, 0x15, 0x10, 0xFF, 0xFF, 60, 0x00});
    for (int j = 0; j < 187 - 3 - 60; ++j) b.push_back(static_cast<uint8_t>((i + j) % 251));
  }
  return b;
}

enum form { clear_form, encrypted_form, kompressor_form, compressor_form };

void run_queue(benchmark::State& state, form f, pelk::latency_mode mode) {
  pelk_test::manual_clock clock;  // stands still: every packet is due at once
  sink handler;
  ready_queue q(&handler, true, make_pool(), mode, false, 2000, 4096, false, clock);
  q.set_decryption("aes128", kKeyHex);
  q.use_kompressor = f == kompressor_form;
  std::vector<uint8_t> header{0x04};
  std::vector<uint8_t> payload = ts_payload();
  if (f == encrypted_form) {
    header = {0x14, kSeed[0], kSeed[1], kSeed[2], kSeed[3], kSeed[4]};
    payload = encrypted_payload();
  } else if (f == kompressor_form) {
    header = {0x0C};
    payload = kompressor_datagram();
  } else if (f == compressor_form) {
    header = {0x0C};
    payload = compressor_datagram();
  }
  buffer_ptr packet = received(header, payload);
  data_error error = data_error_none;
  int sequence = 0;
  for (auto _ : state) {
    // The in-place expansion writes over the compact bytes: restore them.
    if (f == kompressor_form) {
      std::memcpy(packet.data() + header.size(), payload.data(), payload.size());
      packet.set_payload_size(static_cast<unsigned>(header.size() + payload.size()));
    }
    q.queueBuffer(packet, sequence++, false, error, clock.query_90khz(), clock.query_90khz());
    buffer_ptr out = q.GetPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (out == nullptr || out.payload_size() != kPayload || error != data_error_none) {
      state.SkipWithError("no packet released");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadyQueue_Dynamic_Clear(benchmark::State& s) { run_queue(s, clear_form, pelk::dynamic_latency); }
void BM_ReadyQueue_Static_Clear(benchmark::State& s) { run_queue(s, clear_form, pelk::static_latency); }
void BM_ReadyQueue_Static_Encrypted(benchmark::State& s) { run_queue(s, encrypted_form, pelk::static_latency); }
void BM_ReadyQueue_Static_Kompressor(benchmark::State& s) { run_queue(s, kompressor_form, pelk::static_latency); }
void BM_ReadyQueue_Static_Compressor(benchmark::State& s) { run_queue(s, compressor_form, pelk::static_latency); }
BENCHMARK(BM_ReadyQueue_Dynamic_Clear);
BENCHMARK(BM_ReadyQueue_Static_Clear);
BENCHMARK(BM_ReadyQueue_Static_Encrypted);
BENCHMARK(BM_ReadyQueue_Static_Kompressor);
BENCHMARK(BM_ReadyQueue_Static_Compressor);

// The comparisons.
void BM_FramesQueue_Bare(benchmark::State& state) {
  frames_queue q(4096);
  buffer_ptr packet = received({0x04}, ts_payload());
  for (auto _ : state) {
    q.insert(delayed_buffer{0, 1, false, packet});
    auto r = q.read(nullptr);
    benchmark::DoNotOptimize(r.second.packet.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramesQueue_Bare);

void BM_RawEvp_Decrypt1316(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
  std::vector<uint8_t> b = encrypted_payload();
  unsigned char iv[16] = {0};
  std::memcpy(iv, kSeed, 5);
  std::memcpy(iv + 8, kSeed, 5);
  int out = 0;
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(ctx, b.data(), &out, b.data(), kPayload);
    benchmark::DoNotOptimize(b.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEvp_Decrypt1316);

void BM_Copy1316(benchmark::State& state) {
  std::vector<uint8_t> a = ts_payload(), b(kPayload);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kPayload);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Copy1316);

// Release time minus due time on the real clock: 2000 packets due 0 to
// 200 ms ahead, the queue polled with a null packet every `pause` us.
void BM_ReadyQueue_ReleaseLateness(benchmark::State& state) {
  const auto pause = std::chrono::microseconds(state.range(0));
  const chain_clock& clock = chain_clock::system();
  std::vector<int64_t> all;
  for (auto _ : state) {
    sink handler;
    std::vector<int64_t> due;
    handler.due = &due;
    handler.clock = &clock;
    ready_queue q(&handler, true, make_pool(), pelk::static_latency, false, 2000, 4096, false, clock);
    buffer_ptr packet = received({0x04}, ts_payload());
    data_error error = data_error_none;
    const int64_t start = clock.query_90khz();
    for (int i = 0; i < 2000; ++i) due.push_back(start + 9 * i);  // 0.1 ms apart
    for (int i = 0; i < 2000; ++i) q.queueBuffer(packet, i, false, error, due[i], due[i]);
    while (handler.late.size() < due.size()) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      q.queueBuffer(buffer_ptr(), 0, false, error, 0, 0);
      while (q.GetPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr) {
      }
    }
    all.insert(all.end(), handler.late.begin(), handler.late.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) * 1000.0 / 90.0;
    state.counters["max_us"] = static_cast<double>(all.back()) * 1000.0 / 90.0;
  }
}
BENCHMARK(BM_ReadyQueue_ReleaseLateness)->Arg(0)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
