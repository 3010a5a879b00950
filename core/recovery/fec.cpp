#include "core/recovery/fec.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/common/logging.h"
#include "core/recovery/gf_kernels.h"

namespace fec_tables {
unsigned char gf_exp[510];
int gf_log[256];
unsigned char inverse[256];
unsigned char gf_mul_table[256][256];
std::atomic<bool> fec_initialized{false};
}  // namespace fec_tables

using fec_tables::gf_exp;
using fec_tables::gf_log;
using fec_tables::gf_mul_table;
using fec_tables::inverse;

// Work space of a code with k data symbols out of n, laid out once by
// fec_new after the encoding matrix, so that a decode allocates nothing:
// the weights of the e <= k rebuilt symbols, the lost positions, the
// output pointers of one piece, and the logarithms of the products of
// point differences the weights are made of.
struct fec_staging {
  unsigned char* rows;  // k x k
  int* lost;            // k
  unsigned char** dst;  // k
  int* full_log;        // n: per point, log of the product of (p_u - p_w) over all w != u
  int* log_d;           // k: per received point, the same over the received points
};

namespace {

constexpr uintptr_t kFecMagic = 0xFECC0DECUL;
std::once_flag g_init_once;
std::atomic<bool> g_reference_path{false};

// The evaluation point of symbol r: p_0 = 0, p_r = alpha^(r - 1).
unsigned char g_point[256];
// alpha^(x mod 255) for x < 1020, for sums of logarithms without a division.
unsigned char g_exp_wide[1020];

#ifndef NDEBUG
std::atomic<bool> g_fail_allocations{false};
std::atomic<uint64_t> g_allocations{0};
#endif

uintptr_t tag_of(int k, int n, const unsigned char* matrix) {
  return ((kFecMagic ^ static_cast<uintptr_t>(k)) ^ static_cast<uintptr_t>(n)) ^
         reinterpret_cast<uintptr_t>(matrix);
}

// Memory for a block or work space; null (logged) when there is none, and
// the caller refuses what it was asked to do.
void* fec_malloc(size_t size, const char* what) {
  void* p = nullptr;
#ifndef NDEBUG
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (!g_fail_allocations.load(std::memory_order_relaxed))
#endif
    p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) PELK_LOG(4, 4) << "fec_malloc - out of memory; what=" << what << " size=" << size;
  return p;
}

inline unsigned char gf_mul(unsigned char a, unsigned char b) { return gf_mul_table[a][b]; }

void build_tables() {
  // alpha^0..alpha^7 are the single bits; alpha^8 = x^4 + x^3 + x^2 + 1.
  unsigned char mask = 1;
  for (int i = 0; i < 8; ++i, mask <<= 1) gf_exp[i] = mask;
  gf_exp[8] = 0x1D;
  for (int i = 9; i < 255; ++i) {
    const unsigned char prev = gf_exp[i - 1];
    gf_exp[i] = static_cast<unsigned char>(prev << 1);
    if (prev & 0x80) gf_exp[i] ^= 0x1D;
  }
  for (int i = 0; i < 255; ++i) gf_log[gf_exp[i]] = i;
  gf_log[0] = 255;
  for (int i = 0; i < 255; ++i) gf_exp[i + 255] = gf_exp[i];
  inverse[0] = 0;
  inverse[1] = 1;
  for (int i = 2; i < 256; ++i) inverse[i] = gf_exp[255 - gf_log[i]];
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      gf_mul_table[a][b] =
          (a == 0 || b == 0) ? 0 : gf_exp[(gf_log[a] + gf_log[b]) % 255];
  g_point[0] = 0;
  for (int r = 1; r < 256; ++r) g_point[r] = gf_exp[r - 1];
  for (int x = 0; x < 1020; ++x) g_exp_wide[x] = gf_exp[x % 255];
  gf_kernels::gf8_prepare(gf_mul_table);
  fec_tables::fec_initialized.store(true, std::memory_order_release);
}

// Symbol t of the code is P(p_t), P the polynomial of degree below k through
// the data, so any k distinct received symbols u[0..k-1] give every other
// symbol by interpolation: the weight of u[i] in symbol t is the Lagrange
// basis of u[i] at p_t,
//   prod over w in u, w != u[i], of (p_t - p_w) / (p_u[i] - p_w)
//   = N(t) / ((p_t - p_u[i]) D(u[i])),
// N(t) the product of (p_t - p_w) over every received w, D(u) that of
// (p_u - p_w) over the received w != u. Each product is taken over the
// received points or, when fewer, as the product over all n points
// (full_log) divided by the one over the points not received.
// Writes rows[o * k + i], the weight of u[i] in symbol targets[o] (none of
// them received), for o < e. False when u names a symbol twice.
bool interpolation_rows(const fec_parms* code, const int* u, const int* targets, int e,
                        unsigned char* rows) {
  const int k = code->k;
  const int n = code->n;
  const int* full_log = code->staging->full_log;
  int* log_d = code->staging->log_d;
  unsigned char have[256];
  std::memset(have, 0, n);
  for (int i = 0; i < k; ++i) {
    if (have[u[i]]) return false;
    have[u[i]] = 1;
  }
  // The points not received, and the received ones.
  unsigned char absent[256];
  int na = 0;
  for (int w = 0; w < n; ++w)
    if (!have[w]) absent[na++] = g_point[w];
  unsigned char pu[256];
  for (int i = 0; i < k; ++i) pu[i] = g_point[u[i]];
  // log of the product of (x - p_w) over the received w with p_w != x.
  auto log_over_received = [&](int x_index) {
    const unsigned char x = g_point[x_index];
    int sum = 0;
    if (na < k) {
      sum = full_log[x_index] + 255 * na;
      for (int a = 0; a < na; ++a)
        if (absent[a] != x) sum -= gf_log[x ^ absent[a]];
    } else {
      for (int i = 0; i < k; ++i)
        if (pu[i] != x) sum += gf_log[x ^ pu[i]];
    }
    return sum % 255;
  };
  for (int i = 0; i < k; ++i) log_d[i] = 255 - log_over_received(u[i]);
  for (int o = 0; o < e; ++o) {
    const unsigned char t = g_point[targets[o]];
    const int log_n = log_over_received(targets[o]) + 255;
    unsigned char* row = rows + static_cast<size_t>(o) * k;
    for (int i = 0; i < k; ++i) row[i] = g_exp_wide[log_n - gf_log[t ^ pu[i]] + log_d[i]];
  }
  return true;
}

// Gauss-Jordan inversion of a k x k matrix in place, the diagonal element
// preferred as pivot, with k x k bytes of work space; false when singular.
bool invert_mat(unsigned char* m, int k, unsigned char* a) {
  const size_t kk = static_cast<size_t>(k) * k;
  std::memcpy(a, m, kk);
  std::memset(m, 0, kk);
  for (int i = 0; i < k; ++i) m[i * k + i] = 1;
  for (int col = 0; col < k; ++col) {
    int pivot = -1;
    for (int r = col; r < k; ++r)
      if (a[r * k + col] != 0) {
        pivot = r;
        break;
      }
    if (pivot < 0) return false;
    if (pivot != col)
      for (int i = 0; i < k; ++i) {
        std::swap(a[pivot * k + i], a[col * k + i]);
        std::swap(m[pivot * k + i], m[col * k + i]);
      }
    unsigned char* arow = a + col * k;
    unsigned char* mrow = m + col * k;
    if (arow[col] != 1) {
      const unsigned char* scale = gf_mul_table[inverse[arow[col]]];
      for (int i = 0; i < k; ++i) {
        arow[i] = scale[arow[i]];
        mrow[i] = scale[mrow[i]];
      }
    }
    for (int r = 0; r < k; ++r) {
      if (r == col) continue;
      const unsigned char f = a[r * k + col];
      if (f == 0) continue;
      const unsigned char* fm = gf_mul_table[f];
      unsigned char* ar = a + r * k;
      unsigned char* mr = m + r * k;
      for (int i = 0; i < k; ++i) {
        ar[i] ^= fm[arow[i]];
        mr[i] ^= fm[mrow[i]];
      }
    }
  }
  return true;
}

// Where the parts of one allocation of fec_new start: the block itself, the
// encoding matrix, the staging record and its arrays.
struct code_layout {
  size_t matrix, staging, rows, lost, dst, full_log, log_d, total;
  code_layout(int k, int n) {
    auto align = [](size_t at) { return (at + 63) & ~size_t{63}; };
    matrix = align(sizeof(fec_parms));
    staging = align(matrix + static_cast<size_t>(n) * k);
    rows = align(staging + sizeof(fec_staging));
    lost = align(rows + static_cast<size_t>(k) * k);
    dst = align(lost + sizeof(int) * k);
    full_log = dst + sizeof(unsigned char*) * k;
    log_d = full_log + sizeof(int) * n;
    total = log_d + sizeof(int) * k;
  }
};

// Puts data symbols into their own positions; a fec_decode_result.
int put_data_in_place(int k, const unsigned char** const* pieces, int* index, int P) {
  for (int i = 0; i < k; ++i) {
    if (index[i] < 0) return FEC_DECODE_NO_MATRIX;
    while (index[i] < k && index[i] != i) {
      const int c = index[i];
      if (index[c] == c) return FEC_DECODE_DUPLICATE_INDEX;
      if (index[c] < 0) return FEC_DECODE_NO_MATRIX;
      std::swap(index[i], index[c]);
      for (int j = 0; j < P; ++j) std::swap(pieces[j][i], pieces[j][c]);
    }
  }
  return FEC_DECODE_OK;
}

// The rows of the decoding matrix for the lost data positions (data in
// place, a parity index at each lost position) into staging->rows: their
// count, or -1 when no decoding matrix exists. The rows of D^-1, D the
// whole matrix of build_decode_matrix (the inverse is unique), come as the
// interpolation weights of the received symbols at the lost positions.
int lost_rows(const fec_parms* code, const int* index) {
  const int k = code->k;
  fec_staging& s = *code->staging;
  int e = 0;
  for (int j = 0; j < k; ++j) {
    if (index[j] == j) continue;
    if (index[j] >= code->n) {
      PELK_LOG(3, 4) << "fec_decode_x - bad index; index=" << index[j] << " n=" << code->n;
      return -1;
    }
    s.lost[e++] = j;
  }
  if (e == 0) return 0;
  if (!interpolation_rows(code, index, s.lost, e, s.rows)) {
    PELK_LOG(3, 4) << "fec_decode_x - singular matrix (a symbol twice); k=" << k;
    return -1;
  }
  return e;
}

int decode_into(const fec_parms* code, const unsigned char** const* pieces, int* index,
                const int* sizes, int P, unsigned char** const* out_pieces,
                unsigned char* const* outputs) {
  const int k = code->k;
  const int placed = put_data_in_place(k, pieces, index, P);
  if (placed != FEC_DECODE_OK) return placed;
  const int missing = lost_rows(code, index);
  if (missing < 0) return FEC_DECODE_NO_MATRIX;
  if (missing == 0) return FEC_DECODE_OK;
  const unsigned char* coefs = code->staging->rows;
  unsigned char** dst = code->staging->dst;
  const bool reference = g_reference_path.load(std::memory_order_relaxed);
  size_t offset = 0;
  for (int piece = 0; piece < P; ++piece) {
    const size_t len = sizes[piece] > 0 ? static_cast<size_t>(sizes[piece]) : 0;
    for (int o = 0; o < missing; ++o)
      dst[o] = outputs ? outputs[o] + offset : out_pieces[piece][o];
    offset += len;
    if (len == 0) continue;
    const unsigned char* const* src = pieces[piece];
    if (reference || len <= 2) {
      for (int o = 0; o < missing; ++o) {
        std::memset(dst[o], 0, len);
        for (int c = 0; c < k; ++c) {
          const unsigned char coef = coefs[static_cast<size_t>(o) * k + c];
          if (coef == 0) continue;
          if (coef == 1) {
            for (size_t b = 0; b < len; ++b) dst[o][b] ^= src[c][b];
          } else if (len <= 2) {
            for (size_t b = 0; b < len; ++b) dst[o][b] ^= gf_mul(coef, src[c][b]);
          } else {
            addmul_fast(dst[o], src[c], coef, len);
          }
        }
      }
    } else {
      gf_kernels::gf8_dot_prod(len, k, missing, coefs, src, dst, false);
    }
  }
  return FEC_DECODE_OK;
}

}  // namespace

void init_fec() {
  std::call_once(g_init_once, build_tables);
}

fec_parms* fec_new(int k, int n) {
  if (k < 1 || n < k || k > 256 || n > 256) {
    PELK_LOG(3, 4) << "fec_new - refused; k=" << k << " n=" << n;
    return nullptr;
  }
  init_fec();
  const code_layout at(k, n);
  unsigned char* mem = static_cast<unsigned char*>(fec_malloc(at.total, "fec_parms"));
  if (mem == nullptr) {
    PELK_LOG(3, 4) << "fec_new - refused, no memory; k=" << k << " n=" << n;
    return nullptr;
  }
  fec_parms* code = reinterpret_cast<fec_parms*>(mem);
  code->k = k;
  code->n = n;
  code->enc_matrix = mem + at.matrix;
  code->magic = tag_of(k, n, code->enc_matrix);
  fec_staging* s = reinterpret_cast<fec_staging*>(mem + at.staging);
  s->rows = mem + at.rows;
  s->lost = reinterpret_cast<int*>(mem + at.lost);
  s->dst = reinterpret_cast<unsigned char**>(mem + at.dst);
  s->full_log = reinterpret_cast<int*>(mem + at.full_log);
  s->log_d = reinterpret_cast<int*>(mem + at.log_d);
  code->staging = s;
  // w = x adds gf_log[0] = 255, which counts as 0 modulo 255.
  for (int x = 0; x < n; ++x) {
    const unsigned char px = g_point[x];
    int sum = 0;
    for (int w = 0; w < n; ++w) sum += gf_log[px ^ g_point[w]];
    s->full_log[x] = sum % 255;
  }

  // E = V x (top k x k block of V)^-1 with V[r][c] = p_r^c: row r holds the
  // weights that carry the values at p_0 .. p_(k-1) to the value at p_r,
  // the interpolation weights of the data points at the parity points.
  unsigned char* e = code->enc_matrix;
  int data[256];
  int parity[256];
  for (int i = 0; i < k; ++i) data[i] = i;
  for (int r = k; r < n; ++r) parity[r - k] = r;
  interpolation_rows(code, data, parity, n - k, e + static_cast<size_t>(k) * k);
  std::memset(e, 0, static_cast<size_t>(k) * k);
  for (int i = 0; i < k; ++i) e[i * k + i] = 1;
  return code;
}

void fec_free(fec_parms* code) {
  if (code == nullptr) return;
  if (code->magic != tag_of(code->k, code->n, code->enc_matrix)) {
    PELK_LOG(4, 4) << "fec_free - bad parameters block; tag mismatch";
    return;
  }
  code->magic = 0;
  std::free(code);
}

void fec_encode_x(const fec_parms* code, const unsigned char* const* const* pieces,
                  unsigned char* dst, int index, const int* sizes, int P) {
  const int k = code->k;
  if (index < 0 || index >= code->n) return;
  if (index < k) {
    size_t offset = 0;
    for (int j = 0; j < P; ++j) {
      if (sizes[j] <= 0) continue;
      std::memcpy(dst + offset, pieces[j][index], sizes[j]);
      offset += sizes[j];
    }
    return;
  }
  const unsigned char* row = code->enc_matrix + static_cast<size_t>(index) * k;
  const bool reference = g_reference_path.load(std::memory_order_relaxed);
  size_t offset = 0;
  for (int j = 0; j < P; ++j) {
    if (sizes[j] <= 0) continue;
    const size_t len = static_cast<size_t>(sizes[j]);
    unsigned char* d = dst + offset;
    if (reference) {
      std::memset(d, 0, len);
      for (int c = 0; c < k; ++c)
        if (row[c] != 0) addmul_fast(d, pieces[j][c], row[c], len);
    } else {
      gf_kernels::gf8_dot_prod(len, k, 1, row, pieces[j], &d, false);
    }
    offset += len;
  }
}

bool build_decode_matrix(const fec_parms* code, const int* index, unsigned char* matrix) {
  const int k = code->k;
  for (int i = 0; i < k; ++i) {
    unsigned char* row = matrix + i * k;
    if (index[i] >= 0 && index[i] < k) {
      std::memset(row, 0, k);
      row[i] = 1;
    } else if (index[i] >= k && index[i] < code->n) {
      std::memcpy(row, code->enc_matrix + static_cast<size_t>(index[i]) * k, k);
    } else {
      PELK_LOG(3, 4) << "build_decode_matrix - bad index; index=" << index[i] << " n=" << code->n;
      return false;
    }
  }
  unsigned char* work =
      static_cast<unsigned char*>(fec_malloc(static_cast<size_t>(k) * k, "invert_mat work"));
  if (work == nullptr) return false;
  const bool inverted = invert_mat(matrix, k, work);
  std::free(work);
  if (!inverted) {
    PELK_LOG(3, 4) << "build_decode_matrix - singular matrix; k=" << k;
    return false;
  }
  return true;
}

int fec_decode_x_scattered(const fec_parms* code, const unsigned char** const* pieces, int* index,
                           const int* sizes, int P, unsigned char** const* out_pieces) {
  return decode_into(code, pieces, index, sizes, P, out_pieces, nullptr);
}

int fec_decode_x(const fec_parms* code, const unsigned char** const* pieces, int* index,
                 const int* sizes, int P, unsigned char* const* outputs) {
  return decode_into(code, pieces, index, sizes, P, nullptr, outputs);
}

void addmul1(unsigned char* dst, const unsigned char* src, unsigned char c, size_t len) {
  if (c == 0) return;
  const unsigned char* row = gf_mul_table[c];
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    dst[i] ^= row[src[i]];
    dst[i + 1] ^= row[src[i + 1]];
    dst[i + 2] ^= row[src[i + 2]];
    dst[i + 3] ^= row[src[i + 3]];
    dst[i + 4] ^= row[src[i + 4]];
    dst[i + 5] ^= row[src[i + 5]];
    dst[i + 6] ^= row[src[i + 6]];
    dst[i + 7] ^= row[src[i + 7]];
    dst[i + 8] ^= row[src[i + 8]];
    dst[i + 9] ^= row[src[i + 9]];
    dst[i + 10] ^= row[src[i + 10]];
    dst[i + 11] ^= row[src[i + 11]];
    dst[i + 12] ^= row[src[i + 12]];
    dst[i + 13] ^= row[src[i + 13]];
    dst[i + 14] ^= row[src[i + 14]];
    dst[i + 15] ^= row[src[i + 15]];
  }
  for (; i < len; ++i) dst[i] ^= row[src[i]];
}

void addmul_fast(unsigned char* dst, const unsigned char* src, unsigned char c, size_t len) {
  if (c == 0) return;
  if ((reinterpret_cast<uintptr_t>(dst) & 3) != 0 || (reinterpret_cast<uintptr_t>(src) & 1) != 0) {
    addmul1(dst, src, c, len);
    return;
  }
  const unsigned char* row = gf_mul_table[c];
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    for (int w = 0; w < 4; ++w) {
      uint32_t d;
      std::memcpy(&d, dst + i + 4 * w, 4);
      const unsigned char* s = src + i + 4 * w;
      const uint32_t prod = uint32_t{row[s[0]]} | (uint32_t{row[s[1]]} << 8) |
                            (uint32_t{row[s[2]]} << 16) | (uint32_t{row[s[3]]} << 24);
      d ^= prod;
      std::memcpy(dst + i + 4 * w, &d, 4);
    }
  }
  for (; i < len; ++i) dst[i] ^= row[src[i]];
}

void fec_use_reference_path(bool reference) {
  g_reference_path.store(reference, std::memory_order_relaxed);
}

#ifndef NDEBUG
void fec_fail_allocations_for_testing(bool fail) {
  g_fail_allocations.store(fail, std::memory_order_relaxed);
}

uint64_t fec_allocations_for_testing() { return g_allocations.load(std::memory_order_relaxed); }
#endif
