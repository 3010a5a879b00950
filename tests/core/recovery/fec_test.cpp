// GF(2^8) Vandermonde code: field facts, parity against python3-zfec (and
// ISA-L when built with it), decoding from every erasure pattern of small
// blocks and random ones of large blocks, bad input.
#include "core/recovery/fec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/recovery/fec_code_rs_dravo.h"
#include "core/recovery/gf_kernels.h"
#include "tests/core/recovery/symbol_block.h"
#include "tests/support/test_seed.h"

#ifdef PELK_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

using erasure_test::decode_inputs;
using erasure_test::decode_outputs;
using erasure_test::symbol_block;

// Multiplication by shift and reduce, independent of the tables.
unsigned char slow_mul(unsigned a, unsigned b) {
  // Shift-and-add multiplication: a doubles each step and is reduced by 0x11D when it reaches bit
  // 8. For a=0x80, b=2, a becomes 0x100, reduces to 0x1D, and r=29, matching alpha^8 in kExp.
  unsigned r = 0;
  while (b) {
    if (b & 1) r ^= a;
    b >>= 1;
    a <<= 1;
    if (a & 0x100) a ^= 0x11D;
  }
  return static_cast<unsigned char>(r);
}

// Lets unique_ptr release a code through fec_free.
struct code_deleter {
  void operator()(fec_parms* p) const { fec_free(p); }
};
using code_ptr = std::unique_ptr<fec_parms, code_deleter>;

// Same parity loop as the interface tests but on the raw fec_parms: one scratch symbol per parity
// index, split back into pieces.
void encode_parity(const fec_parms* code, symbol_block& b) {
  const auto view = b.data();
  std::vector<unsigned char> sym(b.symbol_bytes());
  for (int s = b.k; s < b.n; ++s) {
    fec_encode_x(code, view.arrays.data(), sym.data(), s, b.sizes.data(), b.pieces());
    b.split_into(s, sym);
  }
}

// Decodes from `received` and checks every rebuilt symbol; scattered or
// contiguous outputs.
void check_decode(const fec_parms* code, const symbol_block& b, const std::vector<int>& received,
                  std::mt19937_64* shuffle_rng, bool contiguous) {
  // With a generator the inputs are shuffled first, so decoding must not rely on received order.
  // contiguous picks fec_decode_x, which writes whole symbols, over the scattered decoder, which
  // writes per piece.
  decode_inputs in(b, received);
  if (shuffle_rng) in.shuffle(*shuffle_rng);
  const int missing = static_cast<int>(in.missing.size());
  decode_outputs out(b, missing);
  int rc;
  std::vector<std::vector<unsigned char>> whole(missing, std::vector<unsigned char>(b.symbol_bytes()));
  if (contiguous) {
    std::vector<unsigned char*> ptrs;
    for (auto& w : whole) ptrs.push_back(w.data());
    rc = fec_decode_x(code, in.arrays.data(), in.index.data(), b.sizes.data(), b.pieces(),
                      ptrs.data());
  } else {
    rc = fec_decode_x_scattered(code, in.arrays.data(), in.index.data(), b.sizes.data(),
                                b.pieces(), out.arrays.data());
  }
  ASSERT_EQ(rc, FEC_DECODE_OK);
  for (int r = 0; r < missing; ++r) {
    const auto got = contiguous ? whole[r] : out.joined(r);
    ASSERT_EQ(got, b.joined(in.missing[r])) << "k=" << b.k << " n=" << b.n << " lost data " << in.missing[r];
  }
}

TEST(Gf8Field, TablesMatchTheFieldOf0x11D) {
  // The tables must be filled by init_fec before they are read.
  init_fec();
  using namespace fec_tables;
  // alpha^0..alpha^16 as published for x^8 + x^4 + x^3 + x^2 + 1.
  const unsigned char kExp[] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58, 116, 232, 205, 135, 19, 38, 76};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(gf_exp[i], kExp[i]) << i;
  EXPECT_EQ(gf_log[3], 25);
  // gf_log[0] holds 255, as zero has no logarithm. The exp table repeats after 255 entries, alpha
  // having order 255, and inverse[0] is 0.
  EXPECT_EQ(gf_log[0], 255);
  for (int i = 0; i < 255; ++i) EXPECT_EQ(gf_exp[i + 255], gf_exp[i]);
  EXPECT_EQ(inverse[0], 0);
  for (int a = 1; a < 256; ++a) {
    // Every nonzero value round-trips through log and exp, and times its inverse gives 1 by the
    // table-free multiply.
    EXPECT_EQ(gf_exp[gf_log[a]], a);
    EXPECT_EQ(slow_mul(a, inverse[a]), 1) << a;
  }
  // All 65536 products are checked against slow_mul.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) ASSERT_EQ(gf_mul_table[a][b], slow_mul(a, b)) << a << "*" << b;
#ifdef PELK_HAVE_ISAL
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) ASSERT_EQ(gf_mul_table[a][b], gf_mul(a, b));
    if (a != 0) {
      EXPECT_EQ(inverse[a], gf_inv(a));
    }
  }
#endif
}

TEST(Gf8Code, RefusesShapes) {
  // Refused shapes include n above 256, k above n, k of 0 or negative, 257/257, and n of 0.
  // fec_free must accept null, and 256/256 is the largest shape accepted.
  const int kBad[][2] = {{10, 257}, {5, 4}, {0, 5}, {-1, 3}, {257, 257}, {1, 0}};
  for (const auto& s : kBad) EXPECT_EQ(fec_new(s[0], s[1]), nullptr) << s[0] << "," << s[1];
  fec_free(nullptr);
  code_ptr ok(fec_new(256, 256));
  EXPECT_NE(ok, nullptr);
}

TEST(Gf8Code, FreeChecksTheTag) {
  fec_parms* code = fec_new(4, 6);
  ASSERT_NE(code, nullptr);
  // With one bit of the tag flipped fec_free must refuse, so the block stays readable and k is
  // still 4. Restoring the tag lets the second call free it.
  const uintptr_t tag = code->magic;
  code->magic ^= 1;
  fec_free(code);  // refused: the block is still ours
  EXPECT_EQ(code->k, 4);
  code->magic = tag;
  fec_free(code);
}

// Parity symbols as python3-zfec makes them (tests/data/erasure_codes).
TEST(Gf8Code, ParityMatchesZfec) {
  std::ifstream in(PELK_TEST_DATA_DIR "/erasure_codes/zfec_parity.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int shapes = 0;
  // Each shape line gives k, n and the symbol size, followed by n-k hex lines of parity. The data
  // itself is not in the file.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    int k, n, bytes;
    std::istringstream(line) >> k >> n >> bytes;
    symbol_block b(k, n, {bytes});
    // Data bytes come from a fixed linear congruential sequence seeded with k*1000+n, taking bits
    // 16..23 of each state. This rebuilds the data the fixture's parity was made from.
    uint32_t x = static_cast<uint32_t>(k * 1000 + n) & 0x7FFFFFFF;
    for (int s = 0; s < k; ++s)
      for (auto& byte : b.bytes[s][0]) {
        x = (x * 1103515245u + 12345u) & 0x7FFFFFFF;
        byte = static_cast<unsigned char>(x >> 16);
      }
    code_ptr code(fec_new(k, n));
    ASSERT_NE(code, nullptr);
    encode_parity(code.get(), b);
    for (int s = k; s < n; ++s) {
      ASSERT_TRUE(std::getline(in, line));
      std::vector<unsigned char> expect;
      for (size_t i = 0; i + 1 < line.size(); i += 2)
        expect.push_back(static_cast<unsigned char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      ASSERT_EQ(b.bytes[s][0], expect) << "k=" << k << " n=" << n << " symbol " << s;
    }
    ++shapes;
  }
  // Exactly four shapes must have been read, so a truncated file fails.
  EXPECT_EQ(shapes, 4);
}

#ifdef PELK_HAVE_ISAL
// ISA-L's encoder given our parity rows makes the same parity.
TEST(Gf8Code, ParityMatchesIsal) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf8Code.ParityMatchesIsal"));
  const int kShapes[][2] = {{1, 2}, {4, 6}, {20, 25}, {200, 255}};
  for (const auto& s : kShapes) {
    const int k = s[0], n = s[1], len = 1316;
    symbol_block b(k, n, {len});
    b.fill_data(rng);
    code_ptr code(fec_new(k, n));
    encode_parity(code.get(), b);
    // ISA-L takes 32 bytes of tables per coefficient. It is fed only the parity rows of our
    // encoding matrix, starting k*k bytes in.
    std::vector<unsigned char> tables(static_cast<size_t>(32) * k * (n - k));
    ec_init_tables(k, n - k, code->enc_matrix + static_cast<size_t>(k) * k, tables.data());
    std::vector<unsigned char*> data, coding;
    std::vector<std::vector<unsigned char>> out(n - k, std::vector<unsigned char>(len));
    for (int i = 0; i < k; ++i) data.push_back(b.bytes[i][0].data());
    for (auto& o : out) coding.push_back(o.data());
    ec_encode_data(len, k, n - k, tables.data(), data.data(), coding.data());
    for (int p = 0; p < n - k; ++p) EXPECT_EQ(out[p], b.bytes[k + p][0]) << k << "," << n;
  }
}
#endif

TEST(Gf8Code, EncodeCopiesDataAndIgnoresLargeIndices) {
  // Pieces of 2, 7 and 0 bytes include an empty one. Encoding index 1, below k, must copy data
  // symbol 1 into sym.
  symbol_block b(3, 5, {2, 7, 0});
  std::mt19937_64 rng(7);
  b.fill_data(rng);
  code_ptr code(fec_new(3, 5));
  const auto view = b.data();
  std::vector<unsigned char> sym(b.symbol_bytes(), 0xAA);
  fec_encode_x(code.get(), view.arrays.data(), sym.data(), 1, b.sizes.data(), b.pieces());
  EXPECT_EQ(sym, b.joined(1));
  std::vector<unsigned char> untouched(b.symbol_bytes(), 0xAA);
  // Index n (5) and -1 are outside the block; both must leave the 0xAA fill alone.
  fec_encode_x(code.get(), view.arrays.data(), untouched.data(), 5, b.sizes.data(), b.pieces());
  fec_encode_x(code.get(), view.arrays.data(), untouched.data(), -1, b.sizes.data(), b.pieces());
  EXPECT_EQ(untouched, std::vector<unsigned char>(b.symbol_bytes(), 0xAA));
}

TEST(Gf8Code, SingleDataSymbolIsRepeated) {
  // With k=1 every parity symbol equals the single data symbol, for all 255 parity indices.
  symbol_block b(1, 256, {5});
  std::mt19937_64 rng(3);
  b.fill_data(rng);
  code_ptr code(fec_new(1, 256));
  encode_parity(code.get(), b);
  for (int s = 1; s < 256; ++s) ASSERT_EQ(b.bytes[s][0], b.bytes[0][0]) << s;
}

struct BadDecodeCase {
  const char* what;
  std::vector<int> index;
  int result;
};

TEST(Gf8Code, DecodeRefusesBadIndices) {
  const int k = 5, n = 8;
  symbol_block b(k, n, {2, 11});
  std::mt19937_64 rng(11);
  b.fill_data(rng);
  code_ptr code(fec_new(k, n));
  encode_parity(code.get(), b);
  // Out-of-range indices and a repeated parity index give FEC_DECODE_NO_MATRIX. A repeated data
  // index gives FEC_DECODE_DUPLICATE_INDEX, even when neither copy sits at its own position.
  const BadDecodeCase kCases[] = {
      {"parity index n", {0, 1, 8, 3, 4}, FEC_DECODE_NO_MATRIX},
      {"negative index", {0, -1, 2, 3, 4}, FEC_DECODE_NO_MATRIX},
      {"data index 3 twice", {0, 3, 2, 3, 4}, FEC_DECODE_DUPLICATE_INDEX},
      {"data index 3 twice, both out of place", {3, 3, 2, 6, 4}, FEC_DECODE_DUPLICATE_INDEX},
      {"parity index twice", {0, 6, 6, 3, 4}, FEC_DECODE_NO_MATRIX},
  };
  for (const auto& c : kCases) {
    std::vector<std::vector<const unsigned char*>> per_piece(2);
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < k; ++i) per_piece[j].push_back(b.bytes[0][j].data());
    const unsigned char** arrays[] = {per_piece[0].data(), per_piece[1].data()};
    decode_outputs out(b, k);
    std::vector<int> index = c.index;
    EXPECT_EQ(fec_decode_x_scattered(code.get(), arrays, index.data(), b.sizes.data(), 2,
                                     out.arrays.data()),
              c.result)
        << c.what;
    // 13 bytes is the 2-byte piece plus the 11-byte piece, all still at the 0xEE fill.
    for (int r = 0; r < k; ++r)
      EXPECT_EQ(out.joined(r), std::vector<unsigned char>(13, 0xEE)) << c.what;
  }
}

TEST(Gf8Code, AllDataPresentRebuildsNothing) {
  symbol_block b(6, 6, {4});
  std::mt19937_64 rng(5);
  b.fill_data(rng);
  code_ptr code(fec_new(6, 6));
  decode_inputs in(b, {0, 1, 2, 3, 4, 5});
  // All six data symbols are present, so nothing is written and null output arrays are never
  // touched.
  unsigned char** no_outputs[] = {nullptr};
  EXPECT_EQ(fec_decode_x_scattered(code.get(), in.arrays.data(), in.index.data(), b.sizes.data(),
                                   1, no_outputs),
            FEC_DECODE_OK);
}

// Every erasure pattern of every block with n <= 12, pieces as in the native
// receiver (a 2-byte length and the packet image).
TEST(Gf8Code, DecodesEveryPatternUpTo12) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf8Code.DecodesEveryPatternUpTo12"));
  for (int n = 1; n <= 12; ++n) {
    for (int k = 1; k <= n; ++k) {
      symbol_block b(k, n, {2, 21});
      b.fill_data(rng);
      code_ptr code(fec_new(k, n));
      encode_parity(code.get(), b);
      // Each mask with exactly k bits set is a received set. Bit 0 decides shuffling and bit 1
      // decides contiguous output, spreading both choices over the patterns. For n=12 that is 4096
      // masks.
      for (uint32_t mask = 0; mask < (1u << n); ++mask) {
        if (__builtin_popcount(mask) != k) continue;
        std::vector<int> received;
        for (int s = 0; s < n; ++s)
          if (mask & (1u << s)) received.push_back(s);
        check_decode(code.get(), b, received, (mask & 1) ? &rng : nullptr, (mask & 2) != 0);
        // Stops at the first fatal failure instead of running the rest of the patterns.
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Random loss patterns on blocks up to the largest, each kernel level and
// the plain reference loops giving the same symbols.
TEST(Gf8Code, DecodesRandomPatternsOnEveryPath) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf8Code.DecodesRandomPatternsOnEveryPath"));
  const int kShapes[][3] = {{1, 2, 1316},   {2, 256, 100}, {20, 25, 1316}, {100, 101, 64},
                            {128, 256, 33}, {200, 255, 97}, {255, 256, 40}, {256, 256, 8}};
  struct path {
    bool reference;
    gf_kernels::level level;
  };
  // The first entry is the reference loops; the others use the kernels at each level.
  const path kPaths[] = {{true, gf_kernels::level::scalar},
                         {false, gf_kernels::level::scalar},
                         {false, gf_kernels::level::avx2},
                         {false, gf_kernels::level::gfni512}};
  for (const auto& s : kShapes) {
    symbol_block b(s[0], s[1], {2, s[2]});
    b.fill_data(rng);
    for (const auto& p : kPaths) {
      fec_use_reference_path(p.reference);
      gf_kernels::set_level(p.level);
      code_ptr code(fec_new(b.k, b.n));
      symbol_block encoded = b;
      encode_parity(code.get(), encoded);
      // For every path but the first, parity is also made on the reference path with the same
      // code. The two sets of bytes must match.
      if (&p != kPaths) {
        // Parity from every path equals the reference path's.
        symbol_block ref = b;
        fec_use_reference_path(true);
        encode_parity(code.get(), ref);
        fec_use_reference_path(p.reference);
        ASSERT_EQ(encoded.bytes, ref.bytes) << s[0] << "," << s[1];
      }
      for (int trial = 0; trial < 3; ++trial)
        check_decode(code.get(), encoded, erasure_test::random_received(rng, b.k, b.n), &rng,
                     trial == 2);
    }
  }
  // The reference switch and kernel level are process-wide, so both are put back for later tests.
  fec_use_reference_path(false);
  gf_kernels::set_level(gf_kernels::best_level());
}

// The decoders compute only the rows of the lost symbols; the whole k x k
// inverse applied with the plain loops must give the same bytes.
TEST(Gf8Code, DecodeEqualsTheWholeInverse) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf8Code.DecodeEqualsTheWholeInverse"));
  const int kShapes[][3] = {{20, 25, 1316}, {7, 16, 33}, {128, 256, 20}, {255, 256, 9}};
  for (const auto& s : kShapes) {
    symbol_block b(s[0], s[1], {s[2]});
    b.fill_data(rng);
    code_ptr code(fec_new(b.k, b.n));
    encode_parity(code.get(), b);
    for (int trial = 0; trial < 4; ++trial) {
      decode_inputs in(b, erasure_test::random_received(rng, b.k, b.n));
      // build_decode_matrix fills the whole k x k inverse. Row in.missing[r] times the received
      // symbols, summed with addmul1, must give both the decoder's output and the original data.
      std::vector<unsigned char> whole(static_cast<size_t>(b.k) * b.k);
      ASSERT_TRUE(build_decode_matrix(code.get(), in.index.data(), whole.data()));
      const int missing = static_cast<int>(in.missing.size());
      decode_outputs out(b, missing);
      ASSERT_EQ(fec_decode_x_scattered(code.get(), in.arrays.data(), in.index.data(),
                                       b.sizes.data(), 1, out.arrays.data()),
                FEC_DECODE_OK);
      for (int r = 0; r < missing; ++r) {
        std::vector<unsigned char> expect(b.sizes[0], 0);
        const unsigned char* row = whole.data() + static_cast<size_t>(in.missing[r]) * b.k;
        for (int c = 0; c < b.k; ++c) addmul1(expect.data(), in.arrays[0][c], row[c], expect.size());
        ASSERT_EQ(out.joined(r), expect) << s[0] << "," << s[1] << " lost " << in.missing[r];
        ASSERT_EQ(expect, b.joined(in.missing[r]));
      }
    }
  }
}

#ifndef NDEBUG
// Memory that cannot be had refuses the code (the receivers then refuse the
// block) instead of ending the process.
TEST(Gf8Code, OutOfMemoryRefusesTheCode) {
  // This code and the decode inputs are made before allocations start failing. The received set
  // drops data 19 and uses parity 20 in its place.
  code_ptr made(fec_new(20, 25));
  symbol_block b(20, 25, {2, 40});
  decode_inputs in(b, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20});
  std::vector<unsigned char> matrix(400);
  fec_code_rs_dravo wrapped;

  // While the switch is on, making a code, a wrapped init and building a decode matrix must all
  // report failure. The switch is turned off again before the checks.
  fec_fail_allocations_for_testing(true);
  fec_parms* code = fec_new(20, 25);
  const bool wrapped_ok = wrapped.fec_init(20, 25);
  const bool matrix_ok = build_decode_matrix(made.get(), in.index.data(), matrix.data());
  fec_fail_allocations_for_testing(false);

  EXPECT_EQ(code, nullptr);
  EXPECT_FALSE(wrapped_ok);
  EXPECT_FALSE(matrix_ok);
  decode_outputs out(b, 1);
  // A wrapped code whose init failed has no matrix and refuses to decode.
  EXPECT_EQ(wrapped.fec_decode_x_scattered(in.arrays.data(), in.index.data(), b.sizes.data(), 2,
                                           out.arrays.data(), 1),
            FEC_DECODE_NO_MATRIX);
}

// A decode allocates nothing: it runs, and rebuilds the data, while every
// allocation would fail.
TEST(Gf8Code, DecodeAllocatesNothing) {
  std::mt19937_64 rng(pelk_test::test_seed("Gf8Code.DecodeAllocatesNothing"));
  symbol_block b(20, 25, {2, 1316});
  b.fill_data(rng);
  code_ptr code(fec_new(b.k, b.n));
  encode_parity(code.get(), b);
  // All inputs and outputs are built before the failure switch, so only the four decodes run under
  // it.
  std::vector<decode_inputs> inputs;
  std::vector<decode_outputs> outputs;
  for (int trial = 0; trial < 4; ++trial) {
    inputs.emplace_back(b, erasure_test::random_received(rng, b.k, b.n));
    inputs.back().shuffle(rng);
    outputs.emplace_back(b, static_cast<int>(inputs.back().missing.size()));
  }
  const uint64_t before = fec_allocations_for_testing();
  fec_fail_allocations_for_testing(true);
  std::vector<int> rc;
  for (int t = 0; t < 4; ++t)
    rc.push_back(fec_decode_x_scattered(code.get(), inputs[t].arrays.data(), inputs[t].index.data(),
                                        b.sizes.data(), 2, outputs[t].arrays.data()));
  fec_fail_allocations_for_testing(false);
  // The allocation counter must not have moved, and each decode must still rebuild its lost data.
  EXPECT_EQ(fec_allocations_for_testing(), before);
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(rc[t], FEC_DECODE_OK);
    for (size_t r = 0; r < inputs[t].missing.size(); ++r)
      EXPECT_EQ(outputs[t].joined(static_cast<int>(r)), b.joined(inputs[t].missing[r]));
  }
}
#endif

TEST(Gf8Code, AddmulPathsAgree) {
  init_fec();
  std::mt19937_64 rng(pelk_test::test_seed("Gf8Code.AddmulPathsAgree"));
  alignas(16) unsigned char src[80], a[80], b[80];
  // Lengths around 16 and offsets 0..2 cover the short, tail and misaligned cases. All 80 bytes
  // are compared, so bytes outside the range must stay unchanged.
  for (int len : {0, 1, 15, 16, 17, 63}) {
    for (int misalign : {0, 1, 2}) {
      for (auto& x : src) x = static_cast<unsigned char>(rng());
      for (auto& x : a) x = static_cast<unsigned char>(rng());
      std::copy(a, a + 80, b);
      const unsigned char c = static_cast<unsigned char>(rng());
      addmul_fast(a + misalign, src + misalign, c, len);
      for (int i = 0; i < len; ++i) b[misalign + i] ^= slow_mul(c, src[misalign + i]);
      ASSERT_TRUE(std::equal(a, a + 80, b)) << len << " " << misalign;
    }
  }
}

TEST(Gf8Kernels, DotProductEqualsPlainSums) {
  init_fec();
  std::mt19937_64 rng(pelk_test::test_seed("Gf8Kernels.DotProductEqualsPlainSums"));
  for (int trial = 0; trial < 60; ++trial) {
    const size_t len = rng() % 300;
    // Now and then more sources than the kernels take in one pass.
    const int nsrc = 1 + static_cast<int>(trial % 10 == 9 ? rng() % 150 : rng() % 9);
    const int nout = 1 + static_cast<int>(rng() % 9);
    const bool accumulate = rng() & 1;
    std::vector<std::vector<unsigned char>> src(nsrc, std::vector<unsigned char>(len));
    std::vector<unsigned char> coefs(static_cast<size_t>(nsrc) * nout);
    for (auto& s : src)
      for (auto& x : s) x = static_cast<unsigned char>(rng());
    // A quarter of the coefficients are 0 or 1, so those special values come up often.
    for (auto& c : coefs) c = static_cast<unsigned char>(rng() % 4 == 0 ? rng() % 2 : rng());
    std::vector<unsigned char> start(len);
    for (auto& x : start) x = static_cast<unsigned char>(rng());
    std::vector<unsigned char> expect(len * nout);
    // Each expected output starts from start when accumulating, else from 0. It then XORs in
    // coefficient times source for every source.
    for (int o = 0; o < nout; ++o)
      for (size_t i = 0; i < len; ++i) {
        unsigned char v = accumulate ? start[i] : 0;
        for (int c = 0; c < nsrc; ++c) v ^= slow_mul(coefs[o * nsrc + c], src[c][i]);
        expect[o * len + i] = v;
      }
    for (auto l : {gf_kernels::level::scalar, gf_kernels::level::avx2, gf_kernels::level::gfni512}) {
      gf_kernels::set_level(l);
      // Each level gets its own copy of start as destination, so accumulation starts from the same
      // bytes every time.
      std::vector<std::vector<unsigned char>> dst(nout, start);
      std::vector<const unsigned char*> sp;
      std::vector<unsigned char*> dp;
      for (auto& s : src) sp.push_back(s.data());
      for (auto& d : dst) dp.push_back(d.data());
      gf_kernels::gf8_dot_prod(len, nsrc, nout, coefs.data(), sp.data(), dp.data(), accumulate);
      for (int o = 0; o < nout; ++o)
        ASSERT_TRUE(std::equal(dst[o].begin(), dst[o].end(), expect.begin() + o * len))
            << "level " << static_cast<int>(gf_kernels::active_level()) << " len " << len;
    }
  }
  // The kernel level is process-wide, so the best one is restored.
  gf_kernels::set_level(gf_kernels::best_level());
}

}  // namespace
