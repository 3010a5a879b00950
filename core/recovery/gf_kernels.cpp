#include "core/recovery/gf_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

// The vector functions are compiled for their instruction sets only and
// called after the CPU check.
#define PELK_TARGET_AVX2 __attribute__((target("avx2")))
#define PELK_TARGET_GFNI512 __attribute__((target("avx512f,avx512bw,gfni")))

namespace gf_kernels {

namespace {

// GF(2^8): per coefficient, the split-nibble tables (products of the low
// nibble values, then of the high nibble values, each 16 bytes repeated in
// both 128-bit lanes) and the 8x8 bit matrix of the multiply for GFNI.
alignas(64) unsigned char g_nib8[256][64];
uint64_t g_affine8[256];
const unsigned char (*g_mul8)[256] = nullptr;

// GF(2^16): the bit matrices of the multiply by 1/d, d = 1..4095, as four
// 8x8 blocks: low from low, low from high, high from low, high from high.
alignas(64) uint64_t g_recip16[4096][4];
// The same multiplies as split-nibble tables for AVX2: [d][2q + b][v] is
// byte b (0 low, 1 high) of (v << 4q) / d, nibble q = 0..3 of the word.
alignas(64) unsigned char g_nib16[4096][8][16];
bool g_recip16_ready = false;

std::atomic<int> g_level{-1};

bool cpu_has_gfni512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("gfni");
}

// Transposes an 8x8 bit matrix held as bit 8 * row + col.
uint64_t transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x = x ^ t ^ (t << 28);
  return x;
}

// The GF2P8AFFINEQB matrix of the linear map whose column j (the image of
// bit j) is col[j]: result bit i is the parity of matrix byte 7 - i AND x.
uint64_t affine_matrix(const unsigned char col[8]) {
  uint64_t by_column = 0;
  for (int j = 0; j < 8; ++j) by_column |= uint64_t{col[j]} << (8 * j);
  return __builtin_bswap64(transpose8(by_column));
}

void gf8_dot_scalar(size_t len, int nsrc, int nout, const unsigned char* coefs,
                    const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  for (int o = 0; o < nout; ++o) {
    unsigned char* d = dst[o];
    if (!accumulate) std::memset(d, 0, len);
    for (int c = 0; c < nsrc; ++c) {
      const unsigned char coef = coefs[o * nsrc + c];
      if (coef == 0) continue;
      const unsigned char* row = g_mul8[coef];
      const unsigned char* s = src[c];
      for (size_t i = 0; i < len; ++i) d[i] ^= row[s[i]];
    }
  }
}

// Sources are taken kChunk at a time, so that what the kernels keep per
// coefficient of one pass (table pointers, bit matrices) fits the stack.
constexpr int kChunk = 64;

// Walks the outputs six at a time and, for each group of no outputs, the
// sources kChunk at a time: prepare(c * no + q, coefficient) for each
// coefficient of the block, then run(integral_constant no, c0, nc, o,
// accumulate-onto-earlier-chunks).
template <class Prepare, class Run>
inline void gf8_by_blocks(int nsrc, int nout, const unsigned char* coefs, Prepare prepare, Run run) {
  for (int o = 0; o < nout;) {
    const int no = std::min(nout - o, 6);
    for (int c0 = 0; c0 < nsrc; c0 += kChunk) {
      const int nc = std::min(nsrc - c0, kChunk);
      for (int c = 0; c < nc; ++c)
        for (int q = 0; q < no; ++q)
          prepare(c * no + q, coefs[static_cast<size_t>(o + q) * nsrc + c0 + c]);
      const bool acc = c0 > 0;
      switch (no) {
        case 6: run(std::integral_constant<int, 6>{}, c0, nc, o, acc); break;
        case 5: run(std::integral_constant<int, 5>{}, c0, nc, o, acc); break;
        case 4: run(std::integral_constant<int, 4>{}, c0, nc, o, acc); break;
        case 3: run(std::integral_constant<int, 3>{}, c0, nc, o, acc); break;
        case 2: run(std::integral_constant<int, 2>{}, c0, nc, o, acc); break;
        default: run(std::integral_constant<int, 1>{}, c0, nc, o, acc); break;
      }
    }
    o += no;
  }
}

// Where the nibble tables of a pass's coefficients are, [c * NO + q] for
// output q and source c (pointers into g_nib8).
using nib_tables = const unsigned char* [kChunk * 6];

// Up to this many outputs, a step covers 64 bytes, so that each table
// pair loaded serves two runs of 32 (measured faster up to 5, though the
// registers then run short).
constexpr int kDouble = 5;

// One step of NO outputs over every source at offset off: H runs of 32
// bytes, each table pair loaded once for all H.
template <int NO, int H = 1>
PELK_TARGET_AVX2 inline __attribute__((always_inline)) void gf8_step_avx2(
    size_t off, int nsrc, const nib_tables& tables, const unsigned char* const* src,
    unsigned char* const* dst, bool accumulate) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  __m256i acc[NO][H];
  for (int q = 0; q < NO; ++q)
    for (int h = 0; h < H; ++h)
      acc[q][h] = accumulate
                      ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst[q] + off + 32 * h))
                      : _mm256_setzero_si256();
  for (int c = 0; c < nsrc; ++c) {
    __m256i lo[H], hi[H];
    for (int h = 0; h < H; ++h) {
      const __m256i x =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[c] + off + 32 * h));
      lo[h] = _mm256_and_si256(x, mask);
      hi[h] = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
    }
    const unsigned char* const* tc = tables + static_cast<size_t>(c) * NO;
    for (int q = 0; q < NO; ++q) {
      const __m256i tl = _mm256_load_si256(reinterpret_cast<const __m256i*>(tc[q]));
      const __m256i th = _mm256_load_si256(reinterpret_cast<const __m256i*>(tc[q] + 32));
      for (int h = 0; h < H; ++h)
        acc[q][h] = _mm256_xor_si256(acc[q][h], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo[h]),
                                                                  _mm256_shuffle_epi8(th, hi[h])));
    }
  }
  for (int q = 0; q < NO; ++q)
    for (int h = 0; h < H; ++h)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[q] + off + 32 * h), acc[q][h]);
}

// NO outputs over up to kChunk sources: 64-byte steps (up to kDouble
// outputs), then 32-byte ones; without accumulation the last step overlaps
// the one before it, else (and below 32 bytes) the bytes left go through one
// step on zero-padded copies.
template <int NO>
PELK_TARGET_AVX2 void gf8_dot_avx2_n(size_t len, int nsrc, const nib_tables& tables,
                                     const unsigned char* const* src, unsigned char* const* dst,
                                     bool accumulate) {
  size_t off = 0;
  if (NO <= kDouble)
    for (; off + 64 <= len; off += 64) gf8_step_avx2<NO, 2>(off, nsrc, tables, src, dst, accumulate);
  for (; off + 32 <= len; off += 32) gf8_step_avx2<NO>(off, nsrc, tables, src, dst, accumulate);
  if (off == len) return;
  if (!accumulate && len >= 32) {
    gf8_step_avx2<NO>(len - 32, nsrc, tables, src, dst, false);
    return;
  }
  const size_t tail = len - off;
  alignas(32) unsigned char in[kChunk][32];
  alignas(32) unsigned char out[NO][32];
  const unsigned char* in_ptr[kChunk];
  unsigned char* out_ptr[NO];
  for (int c = 0; c < nsrc; ++c) {
    std::memcpy(in[c], src[c] + off, tail);
    std::memset(in[c] + tail, 0, 32 - tail);
    in_ptr[c] = in[c];
  }
  for (int q = 0; q < NO; ++q) {
    if (accumulate) std::memcpy(out[q], dst[q] + off, tail);
    out_ptr[q] = out[q];
  }
  gf8_step_avx2<NO>(0, nsrc, tables, in_ptr, out_ptr, accumulate);
  for (int q = 0; q < NO; ++q) std::memcpy(dst[q] + off, out[q], tail);
}

void gf8_dot_avx2(size_t len, int nsrc, int nout, const unsigned char* coefs,
                  const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  nib_tables tables;
  gf8_by_blocks(
      nsrc, nout, coefs, [&](int i, unsigned char coef) { tables[i] = g_nib8[coef]; },
      [&](auto no, int c0, int nc, int o, bool acc) {
        gf8_dot_avx2_n<decltype(no)::value>(len, nc, tables, src + c0, dst + o, acc || accumulate);
      });
}

inline __mmask64 tail_mask(size_t left) {
  return left >= 64 ? ~__mmask64{0} : ((__mmask64{1} << left) - 1);
}

// The bit matrix of one coefficient in every 64-bit lane, in a register:
// clang 14 encodes a broadcast memory operand of GF2P8AFFINEQB with a wrong
// displacement scale (mats[c + 1] read as mats[c + 8]), so none is folded.
PELK_TARGET_GFNI512 inline __attribute__((always_inline)) __m512i affine_of(uint64_t m) {
  __m512i a = _mm512_set1_epi64(static_cast<long long>(m));
  asm("" : "+v"(a));
  return a;
}

// One 64-byte step (fewer under the mask) of NO outputs over every source.
template <int NO, bool kMasked>
PELK_TARGET_GFNI512 inline __attribute__((always_inline)) void gf8_step_gfni(
    size_t off, __mmask64 m, int nsrc, const uint64_t* mats, const unsigned char* const* src,
    unsigned char* const* dst, bool accumulate) {
  __m512i acc[NO];
  for (int q = 0; q < NO; ++q) {
    if (!accumulate) {
      acc[q] = _mm512_setzero_si512();
    } else if (kMasked) {
      acc[q] = _mm512_maskz_loadu_epi8(m, dst[q] + off);
    } else {
      acc[q] = _mm512_loadu_si512(dst[q] + off);
    }
  }
  int c = 0;
  // Two sources a round: one three-way XOR adds both products.
  for (; c + 2 <= nsrc; c += 2) {
    const __m512i x0 = kMasked ? _mm512_maskz_loadu_epi8(m, src[c] + off)
                               : _mm512_loadu_si512(src[c] + off);
    const __m512i x1 = kMasked ? _mm512_maskz_loadu_epi8(m, src[c + 1] + off)
                               : _mm512_loadu_si512(src[c + 1] + off);
    const uint64_t* m0 = mats + static_cast<size_t>(c) * NO;
    const uint64_t* m1 = m0 + NO;
    for (int q = 0; q < NO; ++q) {
      const __m512i p0 = _mm512_gf2p8affine_epi64_epi8(x0, affine_of(m0[q]), 0);
      const __m512i p1 = _mm512_gf2p8affine_epi64_epi8(x1, affine_of(m1[q]), 0);
      acc[q] = _mm512_ternarylogic_epi64(acc[q], p0, p1, 0x96);
    }
  }
  if (c < nsrc) {
    const __m512i x = kMasked ? _mm512_maskz_loadu_epi8(m, src[c] + off)
                              : _mm512_loadu_si512(src[c] + off);
    const uint64_t* mc = mats + static_cast<size_t>(c) * NO;
    for (int q = 0; q < NO; ++q)
      acc[q] = _mm512_xor_si512(acc[q], _mm512_gf2p8affine_epi64_epi8(x, affine_of(mc[q]), 0));
  }
  for (int q = 0; q < NO; ++q) {
    if (kMasked) {
      _mm512_mask_storeu_epi8(dst[q] + off, m, acc[q]);
    } else {
      _mm512_storeu_si512(dst[q] + off, acc[q]);
    }
  }
}

// NO outputs over up to kChunk sources; mats[c * NO + q] is the bit matrix
// of coefficient (q, c).
template <int NO>
PELK_TARGET_GFNI512 void gf8_dot_gfni_n(size_t len, int nsrc, const uint64_t* mats,
                                        const unsigned char* const* src, unsigned char* const* dst,
                                        bool accumulate) {
  size_t off = 0;
  for (; off + 64 <= len; off += 64)
    gf8_step_gfni<NO, false>(off, 0, nsrc, mats, src, dst, accumulate);
  if (off < len)
    gf8_step_gfni<NO, true>(off, tail_mask(len - off), nsrc, mats, src, dst, accumulate);
}

void gf8_dot_gfni(size_t len, int nsrc, int nout, const unsigned char* coefs,
                  const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  uint64_t mats[kChunk * 6];
  gf8_by_blocks(
      nsrc, nout, coefs, [&](int i, unsigned char coef) { mats[i] = g_affine8[coef]; },
      [&](auto no, int c0, int nc, int o, bool acc) {
        gf8_dot_gfni_n<decltype(no)::value>(len, nc, mats, src + c0, dst + o, acc || accumulate);
      });
}

template <int NO>
PELK_TARGET_AVX2 void gf16_dot_avx2_n(size_t pw, int nsrc, const uint16_t* targets,
                                     const uint16_t* sources, const unsigned char* const* src,
                                     unsigned char* const* dst) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (size_t off = 0; off < pw; off += 32) {
    __m256i acc_lo[NO], acc_hi[NO];
    for (int q = 0; q < NO; ++q) acc_lo[q] = acc_hi[q] = _mm256_setzero_si256();
    for (int c = 0; c < nsrc; ++c) {
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[c] + off));
      const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[c] + pw + off));
      const __m256i nib[4] = {_mm256_and_si256(lo, mask),
                              _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask),
                              _mm256_and_si256(hi, mask),
                              _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask)};
      for (int q = 0; q < NO; ++q) {
        const unsigned char(*t)[16] = g_nib16[(targets[q] ^ sources[c]) & 4095];
        for (int n = 0; n < 4; ++n) {
          const __m256i tl = _mm256_broadcastsi128_si256(
              _mm_load_si128(reinterpret_cast<const __m128i*>(t[2 * n])));
          const __m256i th = _mm256_broadcastsi128_si256(
              _mm_load_si128(reinterpret_cast<const __m128i*>(t[2 * n + 1])));
          acc_lo[q] = _mm256_xor_si256(acc_lo[q], _mm256_shuffle_epi8(tl, nib[n]));
          acc_hi[q] = _mm256_xor_si256(acc_hi[q], _mm256_shuffle_epi8(th, nib[n]));
        }
      }
    }
    for (int q = 0; q < NO; ++q) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[q] + off), acc_lo[q]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[q] + pw + off), acc_hi[q]);
    }
  }
}

PELK_TARGET_AVX2 void gf16_dot_avx2(size_t pw, int nsrc, int nout, const uint16_t* targets,
                                    const uint16_t* sources, const unsigned char* const* src,
                                    unsigned char* const* dst) {
  for (int o = 0; o < nout;) {
    const int left = nout - o;
    if (left >= 4) {
      gf16_dot_avx2_n<4>(pw, nsrc, targets + o, sources, src, dst + o);
      o += 4;
    } else if (left >= 2) {
      gf16_dot_avx2_n<2>(pw, nsrc, targets + o, sources, src, dst + o);
      o += 2;
    } else {
      gf16_dot_avx2_n<1>(pw, nsrc, targets + o, sources, src, dst + o);
      o += 1;
    }
  }
}

template <int NO>
PELK_TARGET_GFNI512 void gf16_dot_gfni_n(size_t pw, int nsrc, const uint16_t* targets, const uint16_t* sources,
                     const unsigned char* const* src, unsigned char* const* dst) {
  for (size_t off = 0; off < pw; off += 64) {
    __m512i acc_lo[NO], acc_hi[NO];
    for (int q = 0; q < NO; ++q) acc_lo[q] = acc_hi[q] = _mm512_setzero_si512();
    for (int c = 0; c < nsrc; ++c) {
      const __m512i lo = _mm512_loadu_si512(src[c] + off);
      const __m512i hi = _mm512_loadu_si512(src[c] + pw + off);
      for (int q = 0; q < NO; ++q) {
        const uint64_t* m = g_recip16[(targets[q] ^ sources[c]) & 4095];
        const __m512i ll = _mm512_set1_epi64(static_cast<long long>(m[0]));
        const __m512i lh = _mm512_set1_epi64(static_cast<long long>(m[1]));
        const __m512i hl = _mm512_set1_epi64(static_cast<long long>(m[2]));
        const __m512i hh = _mm512_set1_epi64(static_cast<long long>(m[3]));
        acc_lo[q] = _mm512_ternarylogic_epi64(acc_lo[q], _mm512_gf2p8affine_epi64_epi8(lo, ll, 0),
                                              _mm512_gf2p8affine_epi64_epi8(hi, lh, 0), 0x96);
        acc_hi[q] = _mm512_ternarylogic_epi64(acc_hi[q], _mm512_gf2p8affine_epi64_epi8(lo, hl, 0),
                                              _mm512_gf2p8affine_epi64_epi8(hi, hh, 0), 0x96);
      }
    }
    for (int q = 0; q < NO; ++q) {
      _mm512_storeu_si512(dst[q] + off, acc_lo[q]);
      _mm512_storeu_si512(dst[q] + pw + off, acc_hi[q]);
    }
  }
}

PELK_TARGET_GFNI512 void gf16_dot_gfni(size_t pw, int nsrc, int nout, const uint16_t* targets,
                   const uint16_t* sources, const unsigned char* const* src,
                   unsigned char* const* dst) {
  for (int o = 0; o < nout;) {
    const int left = nout - o;
    if (left >= 8) {
      gf16_dot_gfni_n<8>(pw, nsrc, targets + o, sources, src, dst + o);
      o += 8;
    } else if (left >= 4) {
      gf16_dot_gfni_n<4>(pw, nsrc, targets + o, sources, src, dst + o);
      o += 4;
    } else if (left >= 2) {
      gf16_dot_gfni_n<2>(pw, nsrc, targets + o, sources, src, dst + o);
      o += 2;
    } else {
      gf16_dot_gfni_n<1>(pw, nsrc, targets + o, sources, src, dst + o);
      o += 1;
    }
  }
}

}  // namespace

level best_level() {
  if (cpu_has_gfni512()) return level::gfni512;
  if (__builtin_cpu_supports("avx2")) return level::avx2;
  return level::scalar;
}

level active_level() {
  int l = g_level.load(std::memory_order_relaxed);
  if (l < 0) {
    l = static_cast<int>(best_level());
    g_level.store(l, std::memory_order_relaxed);
  }
  return static_cast<level>(l);
}

void set_level(level l) {
  const int best = static_cast<int>(best_level());
  g_level.store(std::min(static_cast<int>(l), best), std::memory_order_relaxed);
}

void gf8_prepare(const unsigned char (*mul)[256]) {
  g_mul8 = mul;
  for (int c = 0; c < 256; ++c) {
    for (int v = 0; v < 16; ++v) {
      g_nib8[c][v] = g_nib8[c][16 + v] = mul[c][v];
      g_nib8[c][32 + v] = g_nib8[c][48 + v] = mul[c][v << 4];
    }
    unsigned char col[8];
    for (int j = 0; j < 8; ++j) col[j] = mul[c][1 << j];
    g_affine8[c] = affine_matrix(col);
  }
}

void gf8_dot_prod(size_t len, int nsrc, int nout, const unsigned char* coefs,
                  const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  if (nout <= 0 || len == 0) return;
  switch (active_level()) {
    case level::gfni512:
      gf8_dot_gfni(len, nsrc, nout, coefs, src, dst, accumulate);
      return;
    case level::avx2:
      gf8_dot_avx2(len, nsrc, nout, coefs, src, dst, accumulate);
      return;
    case level::scalar:
      break;
  }
  gf8_dot_scalar(len, nsrc, nout, coefs, src, dst, accumulate);
}

void gf16_prepare(const uint16_t* exp_table, const uint16_t* log_table) {
  constexpr unsigned kM = 65535;
  for (unsigned d = 1; d < 4096; ++d) {
    // 1/d = alpha^(M - log d); column j of its multiply is alpha^(M - log d + j).
    const unsigned e = kM - log_table[d];
    unsigned char lo_lo[8], lo_hi[8], hi_lo[8], hi_hi[8];
    for (int j = 0; j < 8; ++j) {
      const uint16_t from_lo = exp_table[e + j];
      const uint16_t from_hi = exp_table[e + 8 + j];
      lo_lo[j] = static_cast<unsigned char>(from_lo);
      hi_lo[j] = static_cast<unsigned char>(from_lo >> 8);
      lo_hi[j] = static_cast<unsigned char>(from_hi);
      hi_hi[j] = static_cast<unsigned char>(from_hi >> 8);
    }
    g_recip16[d][0] = affine_matrix(lo_lo);
    g_recip16[d][1] = affine_matrix(lo_hi);
    g_recip16[d][2] = affine_matrix(hi_lo);
    g_recip16[d][3] = affine_matrix(hi_hi);
    for (int q = 0; q < 4; ++q) {
      for (int v = 0; v < 16; ++v) {
        uint16_t prod = 0;
        for (int b = 0; b < 4; ++b)
          if (v & (1 << b)) prod ^= exp_table[e + 4 * q + b];
        g_nib16[d][2 * q][v] = static_cast<unsigned char>(prod);
        g_nib16[d][2 * q + 1][v] = static_cast<unsigned char>(prod >> 8);
      }
    }
  }
  g_recip16_ready = true;
}

size_t gf16_planar_words(size_t words) { return (words + 63) & ~size_t{63}; }

bool gf16_vector_available() {
  return g_recip16_ready && active_level() != level::scalar;
}

void gf16_dot_prod_recip(size_t pw, int nsrc, int nout, const uint16_t* targets,
                         const uint16_t* sources, const unsigned char* const* src,
                         unsigned char* const* dst) {
  if (nout <= 0 || pw == 0 || !gf16_vector_available()) return;
  if (active_level() == level::gfni512) {
    gf16_dot_gfni(pw, nsrc, nout, targets, sources, src, dst);
  } else {
    gf16_dot_avx2(pw, nsrc, nout, targets, sources, src, dst);
  }
}

}  // namespace gf_kernels
