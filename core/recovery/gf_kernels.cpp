#include "core/recovery/gf_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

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

void gf8_dot_scalar(size_t from, size_t len, int nsrc, int nout, const unsigned char* coefs,
                    const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  for (int o = 0; o < nout; ++o) {
    unsigned char* d = dst[o];
    if (!accumulate) std::memset(d + from, 0, len - from);
    for (int c = 0; c < nsrc; ++c) {
      const unsigned char coef = coefs[o * nsrc + c];
      if (coef == 0) continue;
      const unsigned char* row = g_mul8[coef];
      const unsigned char* s = src[c];
      for (size_t i = from; i < len; ++i) d[i] ^= row[s[i]];
    }
  }
}

template <int NO>
PELK_TARGET_AVX2 void gf8_dot_avx2_n(size_t vlen, int nsrc, const unsigned char* coefs,
                    const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (size_t off = 0; off < vlen; off += 32) {
    __m256i acc[NO];
    for (int q = 0; q < NO; ++q)
      acc[q] = accumulate ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst[q] + off))
                          : _mm256_setzero_si256();
    for (int c = 0; c < nsrc; ++c) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[c] + off));
      const __m256i lo = _mm256_and_si256(x, mask);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
      for (int q = 0; q < NO; ++q) {
        const unsigned char* t = g_nib8[coefs[q * nsrc + c]];
        const __m256i tl = _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
        const __m256i th = _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 32));
        acc[q] = _mm256_xor_si256(acc[q], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo),
                                                            _mm256_shuffle_epi8(th, hi)));
      }
    }
    for (int q = 0; q < NO; ++q)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[q] + off), acc[q]);
  }
}

PELK_TARGET_AVX2 void gf8_dot_avx2(size_t len, int nsrc, int nout, const unsigned char* coefs,
                  const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  const size_t vlen = len & ~size_t{31};
  for (int o = 0; o < nout;) {
    const int left = nout - o;
    const unsigned char* co = coefs + static_cast<size_t>(o) * nsrc;
    if (left >= 4) {
      gf8_dot_avx2_n<4>(vlen, nsrc, co, src, dst + o, accumulate);
      o += 4;
    } else if (left == 3) {
      gf8_dot_avx2_n<3>(vlen, nsrc, co, src, dst + o, accumulate);
      o += 3;
    } else if (left == 2) {
      gf8_dot_avx2_n<2>(vlen, nsrc, co, src, dst + o, accumulate);
      o += 2;
    } else {
      gf8_dot_avx2_n<1>(vlen, nsrc, co, src, dst + o, accumulate);
      o += 1;
    }
  }
  if (vlen < len) gf8_dot_scalar(vlen, len, nsrc, nout, coefs, src, dst, accumulate);
}

inline __mmask64 tail_mask(size_t left) {
  return left >= 64 ? ~__mmask64{0} : ((__mmask64{1} << left) - 1);
}

template <int NO>
PELK_TARGET_GFNI512 void gf8_dot_gfni_n(size_t len, int nsrc, const unsigned char* coefs,
                    const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  for (size_t off = 0; off < len; off += 64) {
    const __mmask64 m = tail_mask(len - off);
    __m512i acc[NO];
    for (int q = 0; q < NO; ++q)
      acc[q] = accumulate ? _mm512_maskz_loadu_epi8(m, dst[q] + off) : _mm512_setzero_si512();
    for (int c = 0; c < nsrc; ++c) {
      const __m512i x = _mm512_maskz_loadu_epi8(m, src[c] + off);
      for (int q = 0; q < NO; ++q) {
        const __m512i a = _mm512_set1_epi64(static_cast<long long>(g_affine8[coefs[q * nsrc + c]]));
        acc[q] = _mm512_xor_si512(acc[q], _mm512_gf2p8affine_epi64_epi8(x, a, 0));
      }
    }
    for (int q = 0; q < NO; ++q) _mm512_mask_storeu_epi8(dst[q] + off, m, acc[q]);
  }
}

PELK_TARGET_GFNI512 void gf8_dot_gfni(size_t len, int nsrc, int nout, const unsigned char* coefs,
                  const unsigned char* const* src, unsigned char* const* dst, bool accumulate) {
  for (int o = 0; o < nout;) {
    const int left = nout - o;
    const unsigned char* co = coefs + static_cast<size_t>(o) * nsrc;
    if (left >= 6) {
      gf8_dot_gfni_n<6>(len, nsrc, co, src, dst + o, accumulate);
      o += 6;
    } else if (left == 5) {
      gf8_dot_gfni_n<5>(len, nsrc, co, src, dst + o, accumulate);
      o += 5;
    } else if (left == 4) {
      gf8_dot_gfni_n<4>(len, nsrc, co, src, dst + o, accumulate);
      o += 4;
    } else if (left == 3) {
      gf8_dot_gfni_n<3>(len, nsrc, co, src, dst + o, accumulate);
      o += 3;
    } else if (left == 2) {
      gf8_dot_gfni_n<2>(len, nsrc, co, src, dst + o, accumulate);
      o += 2;
    } else {
      gf8_dot_gfni_n<1>(len, nsrc, co, src, dst + o, accumulate);
      o += 1;
    }
  }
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
  gf8_dot_scalar(0, len, nsrc, nout, coefs, src, dst, accumulate);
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
