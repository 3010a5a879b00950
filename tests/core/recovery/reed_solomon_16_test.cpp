// GF(2^16) Reed-Solomon code: field facts, the Walsh product, parity against
// an independent Lagrange model (and gf-complete's multiply when built with
// it), the multiply kinds, decoding on the vector and the lookup paths.
#include "core/recovery/reed_solomon_16.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/recovery/fec.h"
#include "core/recovery/fec_code_rs_quad_16.h"
#include "core/recovery/gf_kernels.h"
#include "tests/core/recovery/symbol_block.h"
#include "tests/support/test_seed.h"

#ifdef PELK_HAVE_GF_COMPLETE
extern "C" {
#include <gf_complete.h>
}
#endif

namespace {

using erasure_test::decode_inputs;
using erasure_test::decode_outputs;
using erasure_test::symbol_block;
namespace rs = reed_solomon_16;
// The order of the multiplicative group of GF(2^16): exponents are reduced mod M, and as a stored
// word 65535 stands for alpha^0, the element one.
constexpr unsigned M = 65535;

// Multiplication by shift and reduce over x^16 + x^12 + x^3 + x + 1.
uint32_t slow_mul(uint32_t a, uint32_t b) {
  // Shift-and-add product; a is kept below 2^16 by folding bit 16 back with the polynomial after
  // each shift. Both inputs must be under 2^16. Example: slow_mul(0x8000, 2) shifts a to 0x10000,
  // folds it to 0x100B, then adds it once, giving x^16 = 0x100B.
  uint32_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    b >>= 1;
    a <<= 1;
    if (a & 0x10000) a ^= 0x1100B;
  }
  return r;
}

// The same shift-and-add product in GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1, used to check the
// 8-bit multiply kinds against fec_tables.
uint32_t slow_mul8(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    b >>= 1;
    a <<= 1;
    if (a & 0x100) a ^= 0x11D;
  }
  return r;
}

// The test's own log/exp tables, by repeated multiplication by x.
struct field_model {
  // exp[i] is x^i for i below M; log is indexed by element, and log[0] is never written, so it
  // stays 0.
  std::vector<uint32_t> exp, log;
  field_model() : exp(M), log(65536, 0) {
    uint32_t b = 1;
    for (unsigned i = 0; i < M; ++i) {
      exp[i] = b;
      log[b] = i;
      b = slow_mul(b, 2);
    }
  }
  // Words are log form with 0 kept for the zero element: elem(1) is exp[1] = 2, and elem(65535) is
  // exp[0] = 1.
  uint32_t elem(uint16_t w) const { return w == 0 ? 0 : exp[w % M]; }
  uint16_t word(uint32_t e) const {
    if (e == 0) return 0;
    // Inverse of elem: the element one has log 0, but it is returned as M so that word 0 keeps
    // meaning zero, the convention fill_words relies on.
    return log[e] == 0 ? M : static_cast<uint16_t>(log[e]);
  }
  // Precondition: e is non-zero. For e = 1 the index is (M - 0) % M = 0, which gives exp[0] = 1.
  uint32_t inv(uint32_t e) const { return exp[(M - log[e]) % M]; }
};
const field_model& model() {
  // Function-local static, built once on first use; C++ makes its initialisation thread-safe for
  // the threaded tests.
  static const field_model m;
  return m;
}

uint16_t word_at(const std::vector<unsigned char>& v, size_t w) {
  // Little-endian: byte 2w is the low half of word w.
  return static_cast<uint16_t>(v[2 * w] | (v[2 * w + 1] << 8));
}

using mul_fn = uint32_t (*)(uint32_t, uint32_t);

// Parity words of a one-piece block by Lagrange interpolation through the
// points 0..k-1 (position p is the element p): explicit products and
// inverses with `mul`, or log sums of the model tables for large blocks.
std::vector<uint16_t> lagrange_parity(const symbol_block& b, int i, mul_fn mul) {
  // Each weight is prod over m != j of (i - m)/(j - m), and subtraction in characteristic 2 is
  // XOR. Position i must lie outside 0..k-1. Example: with k = 1 both products are empty, so the
  // weight is 1 and the parity word equals the data word.
  const auto& f = model();
  const int k = b.k;
  const size_t words = b.sizes[0] / 2;
  std::vector<uint32_t> weight(k);
  if (mul != nullptr) {
    for (int j = 0; j < k; ++j) {
      uint32_t num = 1, den = 1;
      for (int m = 0; m < k; ++m) {
        if (m == j) continue;
        num = mul(num, static_cast<uint32_t>(i ^ m));
        den = mul(den, static_cast<uint32_t>(j ^ m));
      }
      weight[j] = mul(num, f.inv(den));
    }
  } else {
    // Log branch: weights are built from sums of logs instead of field products, avoiding k^2
    // explicit multiplies per parity position.
    uint64_t log_all = 0;  // log of prod (i - m)
    for (int m = 0; m < k; ++m) log_all += f.log[i ^ m];
    for (int j = 0; j < k; ++j) {
      uint64_t log_den = 0;
      for (int m = 0; m < k; ++m)
        if (m != j) log_den += f.log[j ^ m];
      // The logs being subtracted total at most k*(M-1), so adding 2*M*k keeps the unsigned sum
      // from wrapping, and since it is a multiple of M the residue is unchanged. With k = 1,
      // log_all and log[i^j] cancel, giving exp[0] = 1, as in the product branch.
      weight[j] = f.exp[(log_all + 2 * M * k - f.log[i ^ j] - log_den) % M];
    }
  }
  std::vector<uint16_t> out(words);
  for (size_t w = 0; w < words; ++w) {
    uint32_t acc = 0;
    // XOR is field addition. Data words go through elem into elements and come back through word.
    for (int j = 0; j < k; ++j) acc ^= slow_mul(weight[j], f.elem(word_at(b.bytes[j][0], w)));
    out[w] = f.word(acc);
  }
  return out;
}

void encode_parity(fec_code& code, symbol_block& b) {
  const auto view = b.data();
  std::vector<unsigned char> sym(b.symbol_bytes());
  // Only parity positions k..n-1 are encoded; one contiguous buffer is reused and split into the
  // block's pieces after each symbol.
  for (int s = b.k; s < b.n; ++s) {
    code.fec_encode(view.arrays.data(), sym.data(), s, b.sizes.data(), b.pieces());
    b.split_into(s, sym);
  }
}

void check_decode(fec_code& code, const symbol_block& b, const std::vector<int>& received) {
  decode_inputs in(b, received);
  const int missing = static_cast<int>(in.missing.size());
  decode_outputs out(b, missing);
  // The decode must return 0. Every output r must equal the original symbol at in.missing[r]. An
  // ASSERT here returns only from this helper, so loops must check HasFatalFailure themselves.
  ASSERT_EQ(code.fec_decode_x_scattered(in.arrays.data(), in.index.data(), b.sizes.data(),
                                        b.pieces(), out.arrays.data(), missing),
            0);
  for (int r = 0; r < missing; ++r)
    ASSERT_EQ(out.joined(r), b.joined(in.missing[r])) << "k=" << b.k << " n=" << b.n;
}

void fill_words(symbol_block& b, std::mt19937_64& rng) {
  b.fill_data(rng);
  // Keep the two special words in play: 0 (the zero element) and 65535 (one).
  for (int s = 0; s < b.k; ++s) {
    auto& p = b.bytes[s].back();
    // The words are written only when the last piece holds at least two words, so blocks with
    // 2-byte last pieces stay fully random.
    if (p.size() >= 4) {
      p[0] = p[1] = 0;
      p[2] = p[3] = 0xFF;
    }
  }
}

// The tables cost a process nothing until a code is made: loading the
// library builds none, the first code builds them once, whichever threads
// make codes at the same time. Run in a fresh process of this binary.
TEST(Gf16FieldDeathTest, TablesAreBuiltByTheFirstCodeNotAtLoad) {
  // The threadsafe style re-runs this binary for the child, so the table pointers really start out
  // null there, unaffected by earlier tests in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool none_at_load = rs::g_exp_table == nullptr && rs::g_log_table == nullptr &&
                                  rs::g_log_walsh == nullptr && !gf_kernels::gf16_vector_available();
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int t = 0; t < 4; ++t) {
          // Four threads race to make the first code; each counts a failure if, after its own
          // init, it still sees no exp table or no product.
          threads.emplace_back([&bad] {
            rs::special code(3);
            code.init(4, 2);
            if (rs::g_exp_table == nullptr || code.product() == nullptr) ++bad;
          });
        }
        for (auto& th : threads) th.join();
        const bool built = rs::g_exp_table != nullptr && rs::g_exp_table[16] == 0x100B && bad == 0;
        std::exit(none_at_load && built ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Gf16Field, TablesMatchTheFieldOf0x1100B) {
  rs::build_tables();
  const uint16_t* exp = rs::g_exp_table;
  const uint16_t* log = rs::g_log_table;
  ASSERT_NE(exp, nullptr);
  // Powers below x^16 need no reduction, so each is a single bit.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(exp[i], 1u << i);
  EXPECT_EQ(exp[16], 0x100B);  // x^16 = x^12 + x^3 + x + 1
  // x * 0x100B = 0x2016, with no fold, since bit 15 of 0x100B is clear.
  EXPECT_EQ(exp[17], 0x2016);
  EXPECT_EQ(log[0], 0);
  // The library uses the model's convention: one has log M, not 0.
  EXPECT_EQ(log[1], M);
  EXPECT_EQ(exp[2 * M], 1);
  const auto& f = model();
  for (unsigned i = 0; i < M; ++i) {
    ASSERT_EQ(exp[i], f.exp[i]) << i;
    // The exp table repeats with period M, so exp[a + b] for a, b < M needs no modulo, as the
    // gf-complete check below relies on.
    ASSERT_EQ(exp[i + M], exp[i]) << i;
    if (i > 0) {
      ASSERT_EQ(log[exp[i]], i);
    }
  }
  // a * a^-1 = 1 for every non-zero a.
  for (uint32_t a = 1; a <= M; ++a) ASSERT_EQ(slow_mul(a, exp[M - log[a] % M]), 1u) << a;
#ifdef PELK_HAVE_GF_COMPLETE
  gf_t gf;
  // gf_init_easy returns 1 on success; w = 16 selects gf-complete's default 16-bit field.
  ASSERT_EQ(gf_init_easy(&gf, 16), 1);
  std::mt19937_64 rng(pelk_test::test_seed("Gf16Field.gf_complete"));
  for (int t = 0; t < 100000; ++t) {
    const unsigned a = rng() % M, b = rng() % M;
    // alpha^a times alpha^b must be alpha^(a+b) under the independent multiply.
    ASSERT_EQ(gf.multiply.w32(&gf, exp[a], exp[b]), exp[a + b]) << a << " " << b;
  }
  gf_free(&gf, 1);
#endif
}

// product[x] = sum of log(x XOR e) over the marked e, mod M.
TEST(Gf16Code, WalshProductIsTheLogSum) {
  // init(k, k) marks positions 0..k-1, and every x in the position range is checked against a
  // direct sum.
  for (int k : {1, 100, 4096}) {
    rs::special code(3);
    code.init(k, k);
    for (unsigned x = 0; x < rs::kPositions; ++x) {
      uint64_t sum = 0;
      // log[0] is 0 for x == e, and log[1] is M, which % M turns into 0, so both add nothing.
      for (int e = 0; e < k; ++e) sum += rs::g_log_table[x ^ e] % M;
      // Only the residue is compared, since the stored product need not be reduced.
      ASSERT_EQ(code.product()[x] % M, sum % M) << "k=" << k << " x=" << x;
    }
  }
}

#ifdef PELK_HAVE_GF_COMPLETE
gf_t* gf16() {
  static gf_t gf;
  // One shared gf-complete field, initialised on the first call.
  static bool ready = gf_init_easy(&gf, 16) == 1;
  return ready ? &gf : nullptr;
}
uint32_t gf_complete_mul(uint32_t a, uint32_t b) { return gf16()->multiply.w32(gf16(), a, b); }
#endif

TEST(Gf16Code, ParityMatchesLagrangeModel) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf16Code.ParityMatchesLagrangeModel"));
  struct shape {
    int k, n, bytes;
    mul_fn mul;
  };
  // The 4000-symbol shape passes nullptr and so uses the log-sum branch of the model.
  std::vector<shape> shapes = {{4, 6, 40, slow_mul}, {100, 120, 22, slow_mul}, {4000, 4096, 6, nullptr}};
#ifdef PELK_HAVE_GF_COMPLETE
  shapes.push_back({4, 6, 40, gf_complete_mul});
  shapes.push_back({100, 120, 22, gf_complete_mul});
#endif
  for (const auto& s : shapes) {
    symbol_block b(s.k, s.n, {s.bytes});
    fill_words(b, rng);
    fec_code_rs_quad_16 code;
    ASSERT_TRUE(code.fec_init(s.k, s.n));
    encode_parity(code, b);
    // Shapes with more than 20 parity symbols are sampled every 7th position. For (100, 120) the
    // gap is exactly 20, so every position is checked.
    for (int i = s.k; i < s.n; i += (s.n - s.k > 20 ? 7 : 1)) {
      const auto expect = lagrange_parity(b, i, s.mul);
      for (size_t w = 0; w < expect.size(); ++w)
        ASSERT_EQ(word_at(b.bytes[i][0], w), expect[w]) << s.k << "," << s.n << " parity " << i;
    }
    // Only the small shapes also go through the contiguous special API; blocks here have one
    // piece, so bytes[j][0] is the whole symbol.
    if (s.k <= 100) {
      // The contiguous encoder of all parity symbols agrees.
      std::vector<const unsigned char*> data;
      std::vector<std::vector<unsigned char>> parity(s.n - s.k, std::vector<unsigned char>(s.bytes));
      std::vector<unsigned char*> pp;
      for (int j = 0; j < s.k; ++j) data.push_back(b.bytes[j][0].data());
      for (auto& p : parity) pp.push_back(p.data());
      rs::special all(3);
      // Note the (n, k) argument order here, against fec_init(k, n).
      all.init(s.n, s.k);
      all.encode(s.n, s.k, s.bytes, data.data(), pp.data());
      for (int i = s.k; i < s.n; ++i) ASSERT_EQ(parity[i - s.k], b.bytes[i][0]) << i;
      // The contiguous decoder fills all k slots: copies and rebuilt symbols.
      const auto received = erasure_test::random_received(rng, s.k, s.n);
      std::vector<const unsigned char*> got;
      for (int r : received) got.push_back(b.bytes[r][0].data());
      // Prefilled with 0xEE so that a slot the decoder never writes fails the comparison.
      std::vector<unsigned char> output(static_cast<size_t>(s.k) * s.bytes, 0xEE);
      all.decode(s.n, s.k, s.bytes, received.data(), got.data(), output.data());
      for (int j = 0; j < s.k; ++j)
        ASSERT_TRUE(std::equal(b.bytes[j][0].begin(), b.bytes[j][0].end(),
                               output.begin() + static_cast<size_t>(j) * s.bytes))
            << "slot " << j;
    }
  }
}

TEST(Gf16Code, EdgeCases) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf16Code.EdgeCases"));
  // Two data symbols lost of (4, 6); then from parity alone of (4, 8).
  {
    // Two pieces, of 2 and 64 bytes. Receiving {0, 2, 4, 5} loses data symbols 1 and 3.
    symbol_block b(4, 6, {2, 64});
    fill_words(b, rng);
    fec_code_rs_quad_16 code;
    ASSERT_TRUE(code.fec_init(4, 6));
    encode_parity(code, b);
    check_decode(code, b, {0, 2, 4, 5});
  }
  {
    symbol_block b(4, 8, {64});
    fill_words(b, rng);
    fec_code_rs_quad_16 code;
    ASSERT_TRUE(code.fec_init(4, 8));
    encode_parity(code, b);
    check_decode(code, b, {4, 5, 6, 7});
    // A block of only the unit word and only zeros.
    for (int s = 0; s < 4; ++s) std::fill(b.bytes[s][0].begin(), b.bytes[s][0].end(), s % 2 ? 0xFF : 0);
    encode_parity(code, b);
    check_decode(code, b, {1, 5, 6, 7});
  }
  // A piece of odd length: only whole words are computed, the last byte is 0
  // (three outputs, so the vector paths take it too).
  for (int path = 0; path < 3; ++path) {
    // Path 0 is the best vector level, path 1 forces AVX2 and path 2 the lookup path.
    rs::quadratic::use_reference_path(path == 2);
    gf_kernels::set_level(path == 1 ? gf_kernels::level::avx2 : gf_kernels::best_level());
    // The second piece is 7 bytes: three whole words plus one byte. Receiving {0, 1, 5, 6, 7} of
    // (5, 8) leaves symbols 2, 3 and 4 to rebuild.
    symbol_block b(5, 8, {2, 7});
    fill_words(b, rng);
    fec_code_rs_quad_16 code;
    ASSERT_TRUE(code.fec_init(5, 8));
    encode_parity(code, b);
    decode_inputs in(b, {0, 1, 5, 6, 7});
    // The 0xEE fill proves the trailing byte is written as 0 rather than left alone.
    decode_outputs out(b, 3, 0xEE);
    ASSERT_EQ(code.fec_decode_x_scattered(in.arrays.data(), in.index.data(), b.sizes.data(), 2,
                                          out.arrays.data(), 3),
              0);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(out.bytes[r][1][6], 0) << path;
      EXPECT_TRUE(std::equal(out.bytes[r][1].begin(), out.bytes[r][1].begin() + 6,
                             b.bytes[in.missing[r]][1].begin()))
          << path;
      EXPECT_EQ(out.bytes[r][0], b.bytes[in.missing[r]][0]) << path;
    }
  }
  // The level and path switches are process-wide, so they are restored for later tests.
  gf_kernels::set_level(gf_kernels::best_level());
  rs::quadratic::use_reference_path(false);
}

TEST(Gf16Code, DecodesEveryPatternUpTo12) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf16Code.DecodesEveryPatternUpTo12"));
  for (int n = 1; n <= 12; ++n) {
    for (int k = 1; k <= n; ++k) {
      symbol_block b(k, n, {2, 18});
      fill_words(b, rng);
      fec_code_rs_quad_16 code;
      ASSERT_TRUE(code.fec_init(k, n));
      encode_parity(code, b);
      // Every mask with exactly k set bits is one receive pattern, so all C(n, k) patterns are
      // decoded.
      for (uint32_t mask = 0; mask < (1u << n); ++mask) {
        if (__builtin_popcount(mask) != k) continue;
        std::vector<int> received;
        for (int s = 0; s < n; ++s)
          if (mask & (1u << s)) received.push_back(s);
        check_decode(code, b, received);
        // Stops at the first failing pattern, since check_decode's ASSERT returns only from the
        // helper.
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Random loss on blocks up to the largest positions, decoded on the best
// vector path, the AVX2 path and the lookup path.
TEST(Gf16Code, DecodesRandomPatternsOnBothPaths) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf16Code.DecodesRandomPatternsOnBothPaths"));
  const int kShapes[][3] = {{1, 2, 1316},     {1, 4096, 4},  {20, 25, 1316},  {300, 330, 200},
                            {1000, 1050, 64}, {2047, 2048, 6}, {2048, 4096, 4}, {4095, 4096, 2}};
  for (const auto& s : kShapes) {
    symbol_block b(s[0], s[1], {2, s[2]});
    fill_words(b, rng);
    fec_code_rs_quad_16 code;
    ASSERT_TRUE(code.fec_init(b.k, b.n));
    encode_parity(code, b);
    for (int trial = 0; trial < 2; ++trial) {
      const auto received = erasure_test::random_received(rng, b.k, b.n);
      // The same received pattern is decoded on all three paths, so any disagreement is down to
      // the path alone.
      for (int path = 0; path < 3; ++path) {
        rs::quadratic::use_reference_path(path == 2);
        gf_kernels::set_level(path == 1 ? gf_kernels::level::avx2 : gf_kernels::best_level());
        check_decode(code, b, received);
      }
      gf_kernels::set_level(gf_kernels::best_level());
    }
  }
  rs::quadratic::use_reference_path(false);
}

// Each multiply kind against the field model: dst ^= alpha^c * src in its
// own symbol layout.
TEST(Gf16Kinds, EachKindMultiplies) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf16Kinds.EachKindMultiplies"));
  // Unknown kinds (5, 0) and widths (12) yield no calculator.
  EXPECT_EQ(rs::process_calculator::get(5, 16), nullptr);
  EXPECT_EQ(rs::process_calculator::get(3, 12), nullptr);
  EXPECT_EQ(rs::process_calculator::get(0, 8), nullptr);
  const auto& f = model();
  init_fec();
  // Reads fec_tables, which is why init_fec runs first.
  const auto alpha8 = [](unsigned c) { return unsigned{fec_tables::gf_exp[c % 255]}; };
  for (int bits : {8, 16}) {
    for (int kind = 1; kind <= 4; ++kind) {
      std::unique_ptr<rs::process_calculator> calc(rs::process_calculator::get(kind, bits));
      ASSERT_NE(calc, nullptr);
      EXPECT_EQ(calc->kind(), kind);
      // In the bit-sliced kinds, 64 bytes hold 32 elements of 16 bits or 64 of 8 bits; in the
      // plain kinds they hold 32 words or 64 bytes.
      const size_t len = 64;  // 16 (or 8) bit planes of 4 (or 8) bytes
      const unsigned mod = bits == 16 ? M : 255;
      for (int trial = 0; trial < 20; ++trial) {
        // c spans 0..mod inclusive, so c = mod is also tested, and it gives the same alpha^0 as c
        // = 0.
        const unsigned c = static_cast<unsigned>(rng() % (mod + 1));
        std::vector<unsigned char> src(len), dst(len), eq(len);
        for (auto& x : src) x = static_cast<unsigned char>(rng());
        for (auto& x : dst) x = static_cast<unsigned char>(rng());
        std::vector<unsigned char> before = dst;
        // process accumulates into dst; process_eq overwrites eq with the bare product.
        calc->process(c, dst.data(), src.data(), len);
        calc->process_eq(c, eq.data(), src.data(), len);
        // Element views of a buffer in the kind's layout.
        const auto elements = [&](const std::vector<unsigned char>& v) {
          std::vector<uint32_t> e;
          if (kind <= 2) {
            const size_t slice = len / bits;
            for (size_t t = 0; t < slice * 8; ++t) {
              uint32_t x = 0;
              // Bit-sliced layout: bit i of element t sits at bit t%8 of byte i*slice + t/8.
              for (int i = 0; i < bits; ++i) x |= ((v[i * slice + t / 8] >> (t % 8)) & 1u) << i;
              e.push_back(x);
            }
          } else if (bits == 16) {
            for (size_t w = 0; w < len / 2; ++w) e.push_back(word_at(v, w));
          } else {
            for (auto x : v) e.push_back(x);
          }
          return e;
        };
        const auto s = elements(src), d0 = elements(before), d1 = elements(dst), q = elements(eq);
        for (size_t t = 0; t < s.size(); ++t) {
          uint32_t prod;
          if (kind == 3) {  // log form in, plain element out
            // Kind 3 reads source words as logs, where 0 means the zero element, and multiplying
            // by alpha^c adds c to the exponent.
            prod = s[t] == 0 ? 0
                   : bits == 16 ? f.exp[(c + s[t]) % M]
                                : alpha8(c + s[t]);
          } else {
            prod = bits == 16 ? slow_mul(f.exp[c % M], s[t]) : slow_mul8(alpha8(c), s[t]);
          }
          ASSERT_EQ(d1[t], d0[t] ^ prod) << "kind " << kind << " bits " << bits << " c " << c;
          ASSERT_EQ(q[t], prod) << "kind " << kind << " bits " << bits;
        }
        if (kind == 3) {
          // postprocess turns kind 3's element output back into log form. One becomes 65535 (16
          // bits) or 255 (8 bits), and zero stays 0.
          calc->postprocess(eq.data(), len);
          const auto back = elements(eq);
          for (size_t t = 0; t < s.size(); ++t) {
            const uint32_t e = q[t];
            const uint32_t expect = bits == 16 ? f.word(e)
                                    : e == 0   ? 0
                                    : e == 1   ? 255
                                               : fec_tables::gf_log[e];
            ASSERT_EQ(back[t], expect);
          }
        }
      }
    }
  }
}

// Codes on several threads at once, each with its own exp table copy.
TEST(Gf16Code, DecodesOnSeveralThreads) {
  const uint64_t seed = pelk_test::test_seed("Gf16Code.DecodesOnSeveralThreads");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own seed, seed + t, and its own failures slot, so no counter is shared
    // between threads.
    threads.emplace_back([t, seed, &failures] {
      std::mt19937_64 rng(seed + t);
      for (int round = 0; round < 5; ++round) {
        symbol_block b(50, 60, {2, 100});
        fill_words(b, rng);
        fec_code_rs_quad_16 code;
        code.fec_init(50, 60);
        // A process-wide switch, set from every thread to the same value.
        rs::quadratic::use_reference_path(false);
        encode_parity(code, b);
        decode_inputs in(b, erasure_test::random_received(rng, 50, 60));
        const int missing = static_cast<int>(in.missing.size());
        decode_outputs out(b, missing);
        code.fec_decode_x_scattered(in.arrays.data(), in.index.data(), b.sizes.data(), 2,
                                    out.arrays.data(), missing);
        for (int r = 0; r < missing; ++r)
          if (out.joined(r) != b.joined(in.missing[r])) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // Comparing the whole vector shows which threads failed and how often.
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
