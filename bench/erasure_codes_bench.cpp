// Erasure codes: encode and decode throughput of the GF(2^8) code against
// Intel ISA-L on the same data and matrix (when built with libisal-dev):
// decode against ISA-L inverting its decode matrix and against ISA-L with
// the inverse cached, each with the best kernels and AVX2 against AVX2;
// each code's vector path against its plain reference loops, and the
// GF(2^16) decode of a large block. Bytes processed count the k data
// symbols.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/recovery/fec.h"
#include "core/recovery/fec_code_rs_dravo.h"
#include "core/recovery/fec_code_rs_quad_16.h"
#include "core/recovery/gf_kernels.h"
#include "core/recovery/reed_solomon_16.h"

#ifdef PELK_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr int kLen = 1316;

// Path of a GF(2^8) run: 0 the best vector kernels of this CPU, 1 the plain
// addmul loops, 2 the AVX2 kernels.
void select_gf8_path(int path) {
  fec_use_reference_path(path == 1);
  gf_kernels::set_level(path == 2 ? gf_kernels::level::avx2 : gf_kernels::best_level());
}
const char* gf8_path_label(int path) {
  return path == 1 ? "plain addmul loops" : path == 2 ? "AVX2 kernels" : "best vector kernels";
}

struct gf8_block {
  int k, n;
  std::vector<std::vector<unsigned char>> sym;  // n symbols of kLen bytes
  fec_parms* code;
  std::vector<int> lost;                         // lost data positions
  gf8_block(int k_, int n_) : k(k_), n(n_), sym(n_, std::vector<unsigned char>(kLen)) {
    std::mt19937_64 rng(42);
    for (int s = 0; s < k; ++s)
      for (auto& b : sym[s]) b = static_cast<unsigned char>(rng());
    code = fec_new(k, n);
    for (int p = k; p < n; ++p) encode(p);
    std::vector<int> all(k);
    for (int i = 0; i < k; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    lost.assign(all.begin(), all.begin() + (n - k));
    std::sort(lost.begin(), lost.end());
  }
  ~gf8_block() { fec_free(code); }
  void encode(int p) {
    std::vector<const unsigned char*> d;
    for (int s = 0; s < k; ++s) d.push_back(sym[s].data());
    const unsigned char* const* pieces[] = {d.data()};
    const int sizes[] = {kLen};
    fec_encode_x(code, pieces, sym[p].data(), p, sizes, 1);
  }
};

void BM_gf8_encode_pelk(benchmark::State& state) {
  select_gf8_path(static_cast<int>(state.range(0)));
  gf8_block b(20, 25);
  std::vector<const unsigned char*> d;
  for (int s = 0; s < b.k; ++s) d.push_back(b.sym[s].data());
  const unsigned char* const* pieces[] = {d.data()};
  const int sizes[] = {kLen};
  for (auto _ : state) {
    for (int p = b.k; p < b.n; ++p) fec_encode_x(b.code, pieces, b.sym[p].data(), p, sizes, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * b.k * kLen);
  state.SetLabel(gf8_path_label(static_cast<int>(state.range(0))));
  select_gf8_path(0);
}
BENCHMARK(BM_gf8_encode_pelk)->Arg(0)->Arg(1)->Arg(2);

// range(0): the path; range(1) 1 also counts the fec_new and fec_free of
// the block, 2 the fec_init and fec_free of a receiver's kept
// fec_code_rs_dravo (the receivers init and free their code per block).
void BM_gf8_decode_pelk(benchmark::State& state) {
  const bool per_block = state.range(1) == 1;
  const bool kept_code = state.range(1) == 2;
  fec_code_rs_dravo receiver_code;
  select_gf8_path(static_cast<int>(state.range(0)));
  gf8_block b(20, 25);
  std::vector<int> index0(b.k);
  std::vector<const unsigned char*> in0(b.k);
  int next_parity = b.k;
  for (int i = 0; i < b.k; ++i) {
    const bool is_lost = std::binary_search(b.lost.begin(), b.lost.end(), i);
    index0[i] = is_lost ? next_parity++ : i;
    in0[i] = b.sym[index0[i]].data();
  }
  std::vector<std::vector<unsigned char>> out(b.lost.size(), std::vector<unsigned char>(kLen));
  std::vector<unsigned char*> outp;
  for (auto& o : out) outp.push_back(o.data());
  unsigned char** out_pieces[] = {outp.data()};
  const int sizes[] = {kLen};
  // Data symbols stand in place, so the decode reorders nothing and the same
  // arrays serve every round.
  const unsigned char** pieces[] = {in0.data()};
  const int missing = static_cast<int>(b.lost.size());
  for (auto _ : state) {
    int result = 0;
    if (kept_code) {
      receiver_code.fec_init(b.k, b.n);
      result = receiver_code.fec_decode_x_scattered(pieces, index0.data(), sizes, 1, out_pieces, missing);
      receiver_code.fec_free();
    } else {
      fec_parms* code = per_block ? fec_new(b.k, b.n) : b.code;
      result = fec_decode_x_scattered(code, pieces, index0.data(), sizes, 1, out_pieces);
      if (per_block) fec_free(code);
    }
    if (result != 0) state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  if (out[0] != b.sym[b.lost[0]]) state.SkipWithError("wrong data");
  state.SetBytesProcessed(state.iterations() * b.k * kLen);
  state.SetLabel(std::string(gf8_path_label(static_cast<int>(state.range(0)))) +
                 (per_block   ? ", with fec_new per block"
                  : kept_code ? ", with a kept code's fec_init per block"
                              : ""));
  select_gf8_path(0);
}
BENCHMARK(BM_gf8_decode_pelk)->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({0, 1})->Args({0, 2});

#ifdef PELK_HAVE_ISAL
// ISA-L encoding with our parity rows (the same matrix, so the same bytes).
void BM_gf8_encode_isal(benchmark::State& state) {
  gf8_block b(20, 25);
  const int m = b.n - b.k;
  std::vector<unsigned char> tables(32 * b.k * m);
  ec_init_tables(b.k, m, b.code->enc_matrix + b.k * b.k, tables.data());
  std::vector<unsigned char*> d, c;
  std::vector<std::vector<unsigned char>> parity(m, std::vector<unsigned char>(kLen));
  for (int s = 0; s < b.k; ++s) d.push_back(b.sym[s].data());
  for (auto& p : parity) c.push_back(p.data());
  for (auto _ : state) {
    ec_encode_data(kLen, b.k, m, tables.data(), d.data(), c.data());
    benchmark::ClobberMemory();
  }
  if (parity[0] != b.sym[b.k]) state.SkipWithError("ISA-L parity differs");
  state.SetBytesProcessed(state.iterations() * b.k * kLen);
}
BENCHMARK(BM_gf8_encode_isal);

// ISA-L decoding the same loss. range(0) = 0: the whole decode (decode
// matrix, gf_invert_matrix, the tables of the missing rows, ec_encode_data);
// 1: the decode matrix inverted and its tables made once, outside the loop
// (ec_encode_data alone). range(1) = 0: ISA-L's dispatch (its best kernels
// on this CPU); 2: its AVX2 kernels, to hold against our AVX2 path.
void BM_gf8_decode_isal(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  const bool avx2 = state.range(1) == 2;
  auto encode = avx2 ? ec_encode_data_avx2 : ec_encode_data;
  gf8_block b(20, 25);
  const int k = b.k;
  const int missing = static_cast<int>(b.lost.size());
  std::vector<int> received;
  int next_parity = k;
  for (int i = 0; i < k; ++i)
    received.push_back(std::binary_search(b.lost.begin(), b.lost.end(), i) ? next_parity++ : i);
  std::vector<unsigned char*> src;
  for (int r : received) src.push_back(b.sym[r].data());
  std::vector<std::vector<unsigned char>> out(missing, std::vector<unsigned char>(kLen));
  std::vector<unsigned char*> outp;
  for (auto& o : out) outp.push_back(o.data());
  std::vector<unsigned char> dm(k * k), inv(k * k), rows(missing * k), tables(32 * k * missing);
  auto invert = [&] {
    for (int i = 0; i < k; ++i)
      std::memcpy(dm.data() + i * k, b.code->enc_matrix + received[i] * k, k);
    if (gf_invert_matrix(dm.data(), inv.data(), k) != 0) state.SkipWithError("singular");
    for (int r = 0; r < missing; ++r) std::memcpy(rows.data() + r * k, inv.data() + b.lost[r] * k, k);
    ec_init_tables(k, missing, rows.data(), tables.data());
  };
  if (cached) invert();
  for (auto _ : state) {
    if (!cached) invert();
    encode(kLen, k, missing, tables.data(), src.data(), outp.data());
    benchmark::ClobberMemory();
  }
  if (out[0] != b.sym[b.lost[0]]) state.SkipWithError("wrong data");
  state.SetBytesProcessed(state.iterations() * k * kLen);
  state.SetLabel(std::string(cached ? "inverse cached, " : "inverting, ") +
                 (avx2 ? "ISA-L AVX2 kernels" : "ISA-L best kernels"));
}
BENCHMARK(BM_gf8_decode_isal)->Args({0, 0})->Args({1, 0})->Args({0, 2})->Args({1, 2});
#endif

// GF(2^16): the native receiver's pieces (2-byte length, packet image).
struct gf16_block {
  int k, n;
  std::vector<std::vector<unsigned char>> len_piece, body;
  fec_code_rs_quad_16 code;
  gf16_block(int k_, int n_) : k(k_), n(n_), len_piece(n_, std::vector<unsigned char>(2)),
                               body(n_, std::vector<unsigned char>(kLen)) {
    std::mt19937_64 rng(7);
    for (int s = 0; s < k; ++s) {
      for (auto& x : len_piece[s]) x = static_cast<unsigned char>(rng());
      for (auto& x : body[s]) x = static_cast<unsigned char>(rng());
    }
    code.fec_init(k, n);
    std::vector<unsigned char> whole(2 + kLen);
    for (int p = k; p < n; ++p) {
      encode(p, whole.data());
      std::memcpy(len_piece[p].data(), whole.data(), 2);
      std::memcpy(body[p].data(), whole.data() + 2, kLen);
    }
  }
  void encode(int p, unsigned char* dst) {
    std::vector<const unsigned char*> a, b;
    for (int s = 0; s < k; ++s) {
      a.push_back(len_piece[s].data());
      b.push_back(body[s].data());
    }
    const unsigned char* const* pieces[] = {a.data(), b.data()};
    const int sizes[] = {2, kLen};
    code.fec_encode(pieces, dst, p, sizes, 2);
  }
};

void BM_gf16_encode(benchmark::State& state) {
  gf16_block b(20, 25);
  std::vector<unsigned char> whole(2 + kLen);
  for (auto _ : state) {
    for (int p = b.k; p < b.n; ++p) b.encode(p, whole.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * b.k * (2 + kLen));
}
BENCHMARK(BM_gf16_encode);

// Decode of k data symbols with `lost` of them rebuilt from parity;
// range(2) != 0 also counts the fec_init and fec_free of the block (the
// receivers init and free their code per block); range(3): 0 the best vector kernels, 1 the table lookups,
// 2 the AVX2 kernels.
void BM_gf16_decode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int lost = static_cast<int>(state.range(1));
  reed_solomon_16::quadratic::use_reference_path(state.range(3) == 1);
  gf_kernels::set_level(state.range(3) == 2 ? gf_kernels::level::avx2 : gf_kernels::best_level());
  gf16_block b(k, k + lost);
  std::vector<int> index(k);
  std::vector<const unsigned char*> a(k), c(k);
  std::mt19937_64 rng(9);
  std::vector<int> order(k);
  for (int i = 0; i < k; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> is_lost(k, false);
  for (int i = 0; i < lost; ++i) is_lost[order[i]] = true;
  int next_parity = k;
  for (int i = 0; i < k; ++i) {
    index[i] = is_lost[i] ? next_parity++ : i;
    a[i] = b.len_piece[index[i]].data();
    c[i] = b.body[index[i]].data();
  }
  const unsigned char** pieces[] = {a.data(), c.data()};
  std::vector<std::vector<unsigned char>> out_len(lost, std::vector<unsigned char>(2)),
      out_body(lost, std::vector<unsigned char>(kLen));
  std::vector<unsigned char*> ol, ob;
  for (int r = 0; r < lost; ++r) {
    ol.push_back(out_len[r].data());
    ob.push_back(out_body[r].data());
  }
  unsigned char** out_pieces[] = {ol.data(), ob.data()};
  const int sizes[] = {2, kLen};
  for (auto _ : state) {
    if (state.range(2)) b.code.fec_init(k, k + lost);
    b.code.fec_decode_x_scattered(pieces, index.data(), sizes, 2, out_pieces, lost);
    if (state.range(2)) b.code.fec_free();
    benchmark::ClobberMemory();
  }
  int first_lost = 0;
  while (!is_lost[first_lost]) ++first_lost;
  if (out_body[0] != b.body[first_lost]) state.SkipWithError("wrong data");
  state.SetBytesProcessed(state.iterations() * k * (2 + kLen));
  state.SetLabel(state.range(3) == 1   ? "table lookups"
                 : state.range(3) == 2 ? "AVX2 kernels"
                                       : "best vector kernels");
  reed_solomon_16::quadratic::use_reference_path(false);
  gf_kernels::set_level(gf_kernels::best_level());
}
BENCHMARK(BM_gf16_decode)
    ->Args({20, 2, 0, 1})
    ->Args({20, 3, 0, 0})
    ->Args({20, 3, 0, 1})
    ->Args({20, 5, 0, 0})
    ->Args({20, 5, 1, 0})
    ->Args({20, 5, 0, 1})
    ->Args({1000, 50, 0, 0})
    ->Args({1000, 50, 1, 0})
    ->Args({1000, 50, 0, 1})
    ->Args({1000, 50, 0, 2})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
