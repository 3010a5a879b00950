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

namespace {

constexpr uintptr_t kFecMagic = 0xFECC0DECUL;
std::once_flag g_init_once;
std::atomic<bool> g_reference_path{false};

uintptr_t tag_of(int k, int n, const unsigned char* matrix) {
  return ((kFecMagic ^ static_cast<uintptr_t>(k)) ^ static_cast<uintptr_t>(n)) ^
         reinterpret_cast<uintptr_t>(matrix);
}

// Memory for a block, a matrix or work space; running out ends the process.
void* fec_malloc(size_t size, const char* what) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    PELK_LOG(5, 4) << "fec_malloc - out of memory; what=" << what << " size=" << size;
    std::exit(1);
  }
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
  gf_kernels::gf8_prepare(gf_mul_table);
  fec_tables::fec_initialized.store(true, std::memory_order_release);
}

// Inverts the k x k Vandermonde matrix whose column 1 holds the points, in
// place, through the coefficients of the product of (x - p_i).
void invert_vdm(unsigned char* src, int k) {
  if (k == 1) return;  // the single entry 1
  // q: coefficients of prod (x - p_i), q[i] for x^i (minus is plus here).
  unsigned char* q = static_cast<unsigned char*>(fec_malloc(k + 1, "invert_vdm q"));
  unsigned char* b = static_cast<unsigned char*>(fec_malloc(k, "invert_vdm b"));
  unsigned char* p = static_cast<unsigned char*>(fec_malloc(k, "invert_vdm p"));
  for (int i = 0; i < k; ++i) p[i] = src[i * k + 1];
  std::memset(q, 0, k + 1);
  q[0] = 1;
  for (int i = 0; i < k; ++i) {
    // q *= (x + p_i); the degree grows from i to i + 1.
    for (int j = i + 1; j > 0; --j) q[j] = q[j - 1] ^ gf_mul(p[i], q[j]);
    q[0] = gf_mul(p[i], q[0]);
  }
  for (int row = 0; row < k; ++row) {
    // Synthetic division by (x - p_row): quotient b, its value t at p_row.
    const unsigned char xx = p[row];
    unsigned char t = 1;
    b[k - 1] = 1;
    for (int i = k - 1; i > 0; --i) {
      b[i - 1] = q[i] ^ gf_mul(xx, b[i]);
      t = gf_mul(xx, t) ^ b[i - 1];
    }
    const unsigned char t_inv = inverse[t];
    for (int col = 0; col < k; ++col) src[col * k + row] = gf_mul(t_inv, b[col]);
  }
  std::free(q);
  std::free(b);
  std::free(p);
}

// Gauss-Jordan inversion of a k x k matrix in place, the diagonal element
// preferred as pivot; false when singular.
bool invert_mat(unsigned char* m, int k) {
  const size_t kk = static_cast<size_t>(k) * k;
  unsigned char* a = static_cast<unsigned char*>(fec_malloc(kk, "invert_mat work"));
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
    if (pivot < 0) {
      std::free(a);
      return false;
    }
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
  std::free(a);
  return true;
}

int decode_into(const fec_parms* code, const unsigned char** const* pieces, int* index,
                const int* sizes, int P, unsigned char** const* out_pieces,
                unsigned char* const* outputs) {
  const int k = code->k;
  // Put data symbols into their own positions.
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
  unsigned char* m = static_cast<unsigned char*>(
      fec_malloc(static_cast<size_t>(k) * k, "decode matrix"));
  if (!build_decode_matrix(code, index, m)) {
    std::free(m);
    return FEC_DECODE_NO_MATRIX;
  }
  int missing = 0;
  for (int j = 0; j < k; ++j)
    if (index[j] != j) ++missing;
  if (missing > 0) {
    // Rows of the inverse for the missing positions, in ascending order.
    unsigned char* coefs = static_cast<unsigned char*>(
        fec_malloc(static_cast<size_t>(missing) * k, "decode rows"));
    int r = 0;
    for (int j = 0; j < k; ++j)
      if (index[j] != j) std::memcpy(coefs + static_cast<size_t>(r++) * k, m + j * k, k);
    const bool reference = g_reference_path.load(std::memory_order_relaxed);
    unsigned char** dst = static_cast<unsigned char**>(
        fec_malloc(sizeof(unsigned char*) * missing, "decode outputs"));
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
    std::free(dst);
    std::free(coefs);
  }
  std::free(m);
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
  // V: n x k, V[r][c] = p_r^c with p_0 = 0 and p_r = alpha^(r - 1).
  unsigned char* v = static_cast<unsigned char*>(
      fec_malloc(static_cast<size_t>(n) * k, "vandermonde"));
  v[0] = 1;
  for (int c = 1; c < k; ++c) v[c] = 0;
  for (int r = 1; r < n; ++r)
    for (int c = 0; c < k; ++c) v[r * k + c] = gf_exp[((r - 1) * c) % 255];
  invert_vdm(v, k);  // the top k x k block, in place

  fec_parms* code = static_cast<fec_parms*>(fec_malloc(sizeof(fec_parms), "fec_parms"));
  code->k = k;
  code->n = n;
  code->enc_matrix = static_cast<unsigned char*>(
      fec_malloc(static_cast<size_t>(n) * k, "enc_matrix"));
  code->magic = tag_of(k, n, code->enc_matrix);
  unsigned char* e = code->enc_matrix;
  // Rows k..n-1: V's rows times the inverted block.
  for (int r = k; r < n; ++r) {
    for (int col = 0; col < k; ++col) {
      unsigned char acc = 0;
      for (int i = 0; i < k; ++i) acc ^= gf_mul(v[r * k + i], v[i * k + col]);
      e[r * k + col] = acc;
    }
  }
  std::memset(e, 0, static_cast<size_t>(k) * k);
  for (int i = 0; i < k; ++i) e[i * k + i] = 1;
  std::free(v);
  return code;
}

void fec_free(fec_parms* code) {
  if (code == nullptr) return;
  if (code->magic != tag_of(code->k, code->n, code->enc_matrix)) {
    PELK_LOG(4, 4) << "fec_free - bad parameters block; tag mismatch";
    return;
  }
  code->magic = 0;
  std::free(code->enc_matrix);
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
  if (!invert_mat(matrix, k)) {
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
