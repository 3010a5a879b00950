/*
 * Builds process-wide GF(2^16) log and exp tables, plus GF(2^8) ones for the 8-bit kinds, and
 * implements an erasure code on them. fec::compute_product turns an indicator of chosen positions
 * into product_ through two Walsh transforms, and weight() derives from it a log-domain
 * coefficient for each output/input pair. A process_calculator then adds alpha^coefficient times
 * an input buffer into an output. quadratic encodes parity from k data symbols and rebuilds
 * missing ones from any k received, using per-word lookups or, for the 16-bit table kind with
 * enough outputs, the gf_kernels vector path. The table kinds read words as logarithms (0 meaning
 * the zero element) and their postprocess, run by special::finish, turns sums back into that form.
 */
#include "core/recovery/reed_solomon_16.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/recovery/gf_kernels.h"

namespace reed_solomon_16 {

// Each polynomial is listed as the exponents of its terms, starting at 0 and ending at its degree;
// 100 ends the list. primitive_mask sets one bit per exponent.
const int primitive[] = {0, 1, 6,                   // 6
                         0, 3, 7,                   // 7
                         0, 2, 3, 4, 8,             // 8
                         0, 4, 9,                   // 9
                         0, 3, 10,                  // 10
                         0, 2, 11,                  // 11
                         0, 1, 4, 6, 12,            // 12
                         0, 1, 3, 4, 13,            // 13
                         0, 1, 11, 12, 14,          // 14
                         0, 1, 15,                  // 15
                         0, 1, 3, 12, 16,           // 16
                         0, 3, 17,                  // 17
                         0, 3, 20,                  // 20
                         0, 3, 25,                  // 25
                         100};

uint16_t* g_log_table = nullptr;
uint16_t* g_exp_table = nullptr;
uint16_t* g_log_walsh = nullptr;

namespace {

// Per-thread copy of g_exp_table: the table kinds overwrite one entry during each call, so threads
// must not share it.
thread_local std::unique_ptr<uint16_t[]> g_tls_exp_table;
// The vector path turns every input into plain elements first, which costs
// about what one output costs with lookups: it pays from a few outputs on.
constexpr int kVectorMinOutputs = 3;
std::atomic<bool> g_reference_path{false};

// The mask of the primitive polynomial of degree f, 0 when the list has none.
uint32_t primitive_mask(int f) {
  int i = 0;
  while (primitive[i] != 100) {
    uint32_t mask = 0;
    int degree = 0;
    do {
      degree = primitive[i];
      mask |= uint32_t{1} << degree;
      ++i;
    } while (primitive[i] != 0 && primitive[i] != 100);
    // The last exponent read is the group's degree.
    if (degree == f) return mask;
  }
  return 0;
}

// log and exp tables of GF(2^f): log has 2^f entries, exp 2 * (2^f - 1) + 1.
template <class T>
void fill_table(int f, T* log, T* exp) {
  const uint32_t mask = primitive_mask(f);
  if (mask == 0) {
    std::printf("primitive poly for GF %d not found !\n", f);
    std::exit(1);
  }
  const uint32_t size = uint32_t{1} << f;
  const uint32_t m = size - 1;
  std::vector<bool> seen(size, false);
  uint32_t b = 1;
  for (uint32_t i = 0; i < m; ++i) {
    if (seen[b]) std::printf("polynomial is not primitive\n");
    seen[b] = true;
    log[b] = static_cast<T>(i);
    exp[i] = exp[i + m] = static_cast<T>(b);
    b <<= 1;
    if (b & size) b ^= mask;
    if (b & size) std::exit(1);
  }
  log[0] = 0;
  log[1] = static_cast<T>(m);
  exp[2 * m] = 1;
}

// GF(2^8) tables of the 8-bit kinds, built on first use.
struct field8_tables {
  uint8_t log[256];
  uint8_t exp[511];
  field8_tables() { fill_table<uint8_t>(8, log, exp); }
};
const field8_tables& field8() {
  static const field8_tables tables;
  return tables;
}
thread_local std::unique_ptr<uint8_t[]> g_tls_exp8_table;
uint8_t* tls_exp8_table() {
  if (!g_tls_exp8_table) {
    g_tls_exp8_table.reset(new uint8_t[511]);
    std::memcpy(g_tls_exp8_table.get(), field8().exp, 511);
  }
  return g_tls_exp8_table.get();
}

// Words are little-endian byte pairs read bytewise, so buffers need no alignment.
inline uint16_t load16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void store16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// dst words ^= T[src words], T the exp table from offset c with T[0] = 0.
void fast_lookup_xor(uint16_t* t, unsigned char* dst, const unsigned char* src, size_t words) {
  size_t w = 0;
  for (; w + 8 <= words; w += 8) {
    for (int u = 0; u < 8; ++u) {
      unsigned char* d = dst + 2 * (w + u);
      store16(d, static_cast<uint16_t>(load16(d) ^ t[load16(src + 2 * (w + u))]));
    }
  }
  for (; w < words; ++w) {
    unsigned char* d = dst + 2 * w;
    store16(d, static_cast<uint16_t>(load16(d) ^ t[load16(src + 2 * w)]));
  }
}

// XORs four bytes at a time through memcpy, so neither pointer needs alignment, then finishes the
// remaining bytes one by one.
void xor_slice(unsigned char* dst, const unsigned char* src, size_t len) {
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    uint32_t d, s;
    std::memcpy(&d, dst + i, 4);
    std::memcpy(&s, src + i, 4);
    d ^= s;
    std::memcpy(dst + i, &d, 4);
  }
  for (; i < len; ++i) dst[i] ^= src[i];
}


}  // namespace

// In-place Walsh-Hadamard butterflies over kPositions entries. Each sum and difference folds the
// bits above 16 back into the low bits, so results stay 16-bit; kModulus + a - b keeps the
// difference non-negative.
void walsh_transform(uint16_t* v) {
  for (unsigned h = 1; h < kPositions; h <<= 1) {
    for (unsigned block = 0; block < kPositions; block += 2 * h) {
      for (unsigned t = block; t < block + h; ++t) {
        const uint32_t a = v[t];
        const uint32_t b = v[t + h];
        uint32_t s = a + b;
        v[t] = static_cast<uint16_t>((s & kModulus) + (s >> 16));
        s = kModulus + a - b;
        v[t + h] = static_cast<uint16_t>((s & kModulus) + (s >> 16));
      }
    }
  }
}

void code_init(int field_bits, int walsh_bits) {
  // Only the first call builds anything. The parameters must match kFieldBits and kWalshBits, or
  // the process exits.
  if (g_log_table != nullptr) return;
  // The tables hold 16-bit entries and the transform 4096 positions.
  if (field_bits >= 32 || field_bits < walsh_bits || field_bits != kFieldBits ||
      walsh_bits != kWalshBits) {
    std::printf("incorrect field parameters\n");
    std::exit(1);
  }
  g_log_table = new uint16_t[65536]();
  g_exp_table = new uint16_t[2 * kModulus + 1]();
  g_log_walsh = new uint16_t[kPositions]();
  fill_table<uint16_t>(field_bits, g_log_table, g_exp_table);
  // g_log_walsh holds the Walsh transform of the logs of the first kPositions elements;
  // compute_product multiplies by it.
  for (unsigned i = 0; i < kPositions; ++i) g_log_walsh[i] = g_log_table[i] % kModulus;
  walsh_transform(g_log_walsh);
  gf_kernels::gf16_prepare(g_exp_table, g_log_table);
}

void build_tables() {
  // Built by the first code made, not at load: a process that never uses
  // this code does not pay for the tables. The runtime's guard for
  // function-local statics makes concurrent first calls build them once.
  static const bool built = [] {
    code_init(kFieldBits, kWalshBits);
    return true;
  }();
  (void)built;
}

// The copy is made on a thread's first call and reused afterwards. build_tables must already have
// run, since it copies g_exp_table.
uint16_t* tls_exp_table() {
  if (!g_tls_exp_table) {
    g_tls_exp_table.reset(new uint16_t[2 * kModulus + 1]);
    std::memcpy(g_tls_exp_table.get(), g_exp_table, sizeof(uint16_t) * (2 * kModulus + 1));
  }
  return g_tls_exp_table.get();
}

// ---- process kinds ----

process_calculator::process_calculator() { build_tables(); }

// Returns null for field sizes other than 8 or 16 and for unknown kinds. Kinds 3 and 4 pick the
// 16-bit or 8-bit class by field size.
process_calculator* process_calculator::get(int kind, int field_bits) {
  if (field_bits != 8 && field_bits != 16) return nullptr;
  const bool wide = field_bits == 16;
  switch (kind) {
    case 1:
      return new xor1(field_bits);
    case 2:
      return new xor2(field_bits);
    case 3:
      return wide ? static_cast<process_calculator*>(new table16) : new table8;
    case 4:
      return wide ? static_cast<process_calculator*>(new direct16) : new direct8;
    default:
      return nullptr;
  }
}

// Bit-sliced layout: len is cut into bits_ slices, slice i holding bit i of every element. Input
// bit i adds alpha^(c+i), so each set bit j of that value XORs input slice i into output slice j.
// For example, bits_ 8 and len 64 give 8-byte slices; bytes past len / bits_ * bits_ are not
// touched.
void xor1::process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  const size_t slice = len / static_cast<size_t>(bits_);
  for (int i = 0; i < bits_; ++i) {
    const unsigned v = bits_ == 16 ? g_exp_table[c + i] : field8().exp[c + i];
    for (int j = 0; j < bits_; ++j)
      if (v & (1u << j)) xor_slice(dst + j * slice, src + i * slice, slice);
  }
}

void xor1::process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  if (len > 0) std::memset(dst, 0, len);
  process(c, dst, src, len);
}

void table16::process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  // Offsetting the table by c makes t[s] = alpha^(c+s). t[0] is zeroed for the call so a log-0
  // word adds nothing, and restored afterwards; an odd last byte is not touched.
  uint16_t* t = tls_exp_table() + c;
  const uint16_t saved = t[0];
  t[0] = 0;
  fast_lookup_xor(t, dst, src, len / 2);
  t[0] = saved;
}

void table16::process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  uint16_t* t = tls_exp_table() + c;
  const uint16_t saved = t[0];
  t[0] = 0;
  for (size_t w = 0; w < len / 2; ++w) store16(dst + 2 * w, t[load16(src + 2 * w)]);
  t[0] = saved;
}

// Replaces each word by its logarithm, putting sums back into the log form the lookups read.
void table16::postprocess(unsigned char* buffer, size_t len) {
  for (size_t w = 0; w < len / 2; ++w) store16(buffer + 2 * w, g_log_table[load16(buffer + 2 * w)]);
}

void table8::process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  uint8_t* t = tls_exp8_table() + c;
  const uint8_t saved = t[0];
  t[0] = 0;
  for (size_t i = 0; i < len; ++i) dst[i] ^= t[src[i]];
  t[0] = saved;
}

void table8::process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  uint8_t* t = tls_exp8_table() + c;
  const uint8_t saved = t[0];
  t[0] = 0;
  for (size_t i = 0; i < len; ++i) dst[i] = t[src[i]];
  t[0] = saved;
}

void table8::postprocess(unsigned char* buffer, size_t len) {
  const uint8_t* log = field8().log;
  for (size_t i = 0; i < len; ++i) buffer[i] = log[buffer[i]];
}

// Here words are plain elements: the product alpha^c * s is the XOR of alpha^(c+i) over the set
// bits i of s.
void direct16::process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  uint16_t basis[16];
  for (int i = 0; i < 16; ++i) basis[i] = g_exp_table[c + i];
  for (size_t w = 0; w < len / 2; ++w) {
    const uint16_t s = load16(src + 2 * w);
    uint16_t acc = 0;
    for (int i = 0; i < 16; ++i)
      if (s & (1u << i)) acc ^= basis[i];
    store16(dst + 2 * w, static_cast<uint16_t>(load16(dst + 2 * w) ^ acc));
  }
}

void direct16::process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  for (size_t w = 0; w < len / 2; ++w) store16(dst + 2 * w, 0);
  process(c, dst, src, len);
}

void direct8::process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  uint8_t basis[8];
  for (int i = 0; i < 8; ++i) basis[i] = field8().exp[c + i];
  for (size_t t = 0; t < len; ++t) {
    uint8_t acc = 0;
    for (int i = 0; i < 8; ++i)
      if (src[t] & (1u << i)) acc ^= basis[i];
    dst[t] ^= acc;
  }
}

void direct8::process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) {
  if (len > 0) std::memset(dst, 0, len);
  process(c, dst, src, len);
}

// ---- fec ----

fec::fec(int kind) : calc_(process_calculator::get(kind, kFieldBits)) { build_tables(); }

fec::~fec() {
  delete[] indicator_;
  delete[] product_;
  delete[] encoder_product_;
}

void fec::ensure_arrays() {
  if (indicator_ != nullptr) return;
  indicator_ = new uint16_t[kPositions]();
  product_ = new uint16_t[kPositions]();
  encoder_product_ = new uint16_t[kPositions]();
}

void fec::init(int n, int k) {
  ensure_arrays();
  // Marks the first k positions; the resulting product is kept as encoder_product_ because
  // decoding rebuilds product_ from the received positions.
  for (unsigned i = 0; i < kPositions; ++i) indicator_[i] = static_cast<int>(i) < k ? 1 : 0;
  compute_product();
  std::memcpy(encoder_product_, product_, sizeof(uint16_t) * kPositions);
}

// Transform, pointwise multiply by g_log_walsh mod kModulus and transform again: an XOR
// convolution of indicator_ with the log values, computed in the transform domain and then scaled.
void fec::compute_product() {
  std::memcpy(product_, indicator_, sizeof(uint16_t) * kPositions);
  walsh_transform(product_);
  for (unsigned i = 0; i < kPositions; ++i)
    product_[i] = static_cast<uint16_t>((uint32_t{g_log_walsh[i]} * product_[i]) % kModulus);
  walsh_transform(product_);
  for (unsigned i = 0; i < kPositions; ++i)
    product_[i] = static_cast<uint16_t>((uint32_t{product_[i]} * 16) % kModulus);
}

// Log-domain coefficient for output x from input r, reduced into [0, kModulus). Two corrections
// are needed because the difference can reach nearly -2 * kModulus. x == r reads g_log_table[0],
// which is 0.
unsigned fec::weight(const uint16_t* product, unsigned x, unsigned r) {
  x &= kPositions - 1;
  r &= kPositions - 1;
  int c = int{product[x]} - int{g_log_table[x ^ r]} - int{product[r]};
  if (c < 0) c += kModulus;
  if (c < 0) c += kModulus;
  return static_cast<unsigned>(c);
}

// ---- quadratic ----

void quadratic::use_reference_path(bool reference) {
  g_reference_path.store(reference, std::memory_order_relaxed);
}

// True only for a postprocessing 16-bit table calculator, with the reference path off and vector
// kernels available.
bool quadratic::vector_path() const {
  return postprocess_outputs_ && calc_ && calc_->kind() == 3 && calc_->field_bits() == 16 &&
         !g_reference_path.load(std::memory_order_relaxed) && gf_kernels::gf16_vector_available();
}

void quadratic::encode(int n, int k, size_t len, const unsigned char* const* data,
                       unsigned char* const* parity) {
  if (!calc_) return;
  tls_exp_table();
  // Parity i - k is the sum over data symbols j of alpha^weight(i, j) times data[j], finished in
  // place.
  for (int i = k; i < n; ++i) {
    unsigned char* dst = parity[i - k];
    if (len > 0) std::memset(dst, 0, len);
    for (int j = 0; j < k; ++j)
      calc_->process(weight(encoder_product_, static_cast<unsigned>(i), static_cast<unsigned>(j)),
                     dst, data[j], len);
    finish(dst, len);
  }
}

void quadratic::encode_x_scattered(int n, int k, size_t len,
                                   const std::vector<const_scattered_packet>* inputs,
                                   unsigned char* dst, int i) {
  if (!calc_) return;
  tls_exp_table();
  if (len > 0) std::memset(dst, 0, len);
  for (int j = 0; j < k; ++j) {
    const unsigned c = weight(encoder_product_, static_cast<unsigned>(i), static_cast<unsigned>(j));
    size_t offset = 0;
    for (const auto& piece : inputs[j]) {
      // Pieces that would run past len stop that input; output bytes past the last piece copied
      // keep only what earlier inputs added.
      if (offset + piece.len > len) break;
      calc_->process(c, dst + offset, piece.data, piece.len);
      offset += piece.len;
    }
  }
  finish(dst, len);
}

void quadratic::decode(int n, int k, size_t len, const int* index,
                       const unsigned char* const* received, unsigned char* output) {
  std::vector<std::vector<const_scattered_packet>> inputs(k);
  for (int l = 0; l < k; ++l) {
    inputs[l].push_back({received[l], len});
    // Received originals (index below k) are copied straight to their slot. Missing slots are then
    // listed in increasing position order, the order decode_x_scattered fills them.
    if (index[l] < k) std::memcpy(output + static_cast<size_t>(index[l]) * len, received[l], len);
  }
  std::vector<bool> present(k, false);
  for (int l = 0; l < k; ++l)
    if (index[l] < k) present[index[l]] = true;
  std::vector<scattered_symbol> outputs;
  for (int x = 0; x < k; ++x)
    if (!present[x]) outputs.push_back({{output + static_cast<size_t>(x) * len, len}});
  decode_x_scattered(n, k, len, index, inputs.data(), outputs.data());
}

void quadratic::decode_scattered(int n, int k, size_t len, const int* index,
                                 const std::vector<const_scattered_packet>* inputs,
                                 unsigned char* const* outputs) {
  // Each of the missing outputs is cut into pieces of the same lengths as inputs[0], so the
  // uniform test can pass.
  int missing = k;
  for (int l = 0; l < k; ++l)
    if (index[l] < k) --missing;
  std::vector<scattered_symbol> out(missing > 0 ? missing : 0);
  for (int r = 0; r < missing; ++r) {
    size_t offset = 0;
    for (const auto& piece : inputs[0]) {
      out[r].push_back({outputs[r] + offset, piece.len});
      offset += piece.len;
    }
  }
  decode_x_scattered(n, k, len, index, inputs, out.data());
}

void quadratic::decode_x_scattered(int n, int k, size_t len, const int* index,
                                   const std::vector<const_scattered_packet>* inputs,
                                   scattered_symbol* outputs) {
  if (!calc_) return;
  ensure_arrays();
  std::memset(indicator_, 0, sizeof(uint16_t) * kPositions);
  // The indicator marks the received positions, masked into the transform's range, so product_ and
  // weight() describe this erasure pattern.
  for (int l = 0; l < k; ++l) indicator_[index[l] & (kPositions - 1)] = 1;
  compute_product();

  // The vector path wants every input and output cut the same way.
  int missing = 0;
  for (int x = 0; x < k; ++x)
    if (indicator_[x] == 0) ++missing;
  const auto same_shape = [&](const auto& pieces) {
    if (pieces.size() != inputs[0].size()) return false;
    for (size_t m = 0; m < pieces.size(); ++m)
      if (pieces[m].len != inputs[0][m].len) return false;
    return true;
  };
  bool uniform = true;
  for (int l = 1; l < k && uniform; ++l) uniform = same_shape(inputs[l]);
  for (int r = 0; r < missing && uniform; ++r) uniform = same_shape(outputs[r]);
  if (uniform && missing >= kVectorMinOutputs && vector_path()) {
    decode_vector(k, index, inputs, outputs);
    return;
  }

  tls_exp_table();
  int r = 0;
  // Fallback: for each missing position in increasing order, zero its output, add every received
  // symbol times alpha^weight and finish it. Only the pieces and lengths both sides share are
  // processed.
  for (int x = 0; x < k; ++x) {
    if (indicator_[x] != 0) continue;
    scattered_symbol& out = outputs[r++];
    for (auto& piece : out)
      if (piece.len > 0) std::memset(piece.data, 0, piece.len);
    for (int l = 0; l < k; ++l) {
      const unsigned c = weight(product_, static_cast<unsigned>(x), static_cast<unsigned>(index[l]));
      const size_t pieces = std::min(out.size(), inputs[l].size());
      for (size_t m = 0; m < pieces; ++m)
        calc_->process(c, out[m].data, inputs[l][m].data, std::min(out[m].len, inputs[l][m].len));
    }
    for (auto& piece : out) finish(piece.data, piece.len);
  }
}

// The vector path: inputs are turned into plain elements scaled by
// alpha^-product[r], summed with the weights 1 / (x XOR r) by the kernel,
// and the sums turned back into log form scaled by alpha^product[x]; the
// field arithmetic is the same, so the words are the same as the lookups'.
void quadratic::decode_vector(int k, const int* index,
                              const std::vector<const_scattered_packet>* inputs,
                              scattered_symbol* outputs) {
  size_t words = 0;
  // Only whole words count; an odd last byte of a piece is zeroed on output.
  for (const auto& piece : inputs[0]) words += piece.len / 2;
  std::vector<uint16_t> targets;
  for (int x = 0; x < k; ++x)
    if (indicator_[x] == 0) targets.push_back(static_cast<uint16_t>(x));
  const int count = static_cast<int>(targets.size());
  if (count == 0) return;
  if (words == 0) {  // pieces of at most one byte: nothing but the zeroed tails
    for (int o = 0; o < count; ++o)
      for (auto& piece : outputs[o])
        if (piece.len > 0) piece.data[0] = 0;
    return;
  }
  // Each symbol sits in scratch as two planes of pw bytes, low bytes then high bytes, zero-padded
  // past the last word. Inputs come first, followed by the outputs.
  const size_t pw = gf_kernels::gf16_planar_words(words);
  scratch_.resize((static_cast<size_t>(k) + count) * 2 * pw);
  std::vector<const unsigned char*> src(k);
  std::vector<unsigned char*> dst(count);
  std::vector<uint16_t> sources(k);
  for (int l = 0; l < k; ++l) {
    const unsigned r = static_cast<unsigned>(index[l]) & (kPositions - 1);
    sources[l] = static_cast<uint16_t>(r);
    const unsigned shift = kModulus - product_[r];
    unsigned char* lo = scratch_.data() + static_cast<size_t>(l) * 2 * pw;
    unsigned char* hi = lo + pw;
    size_t t = 0;
    for (const auto& piece : inputs[l]) {
      for (size_t w = 0; w < piece.len / 2; ++w, ++t) {
        const uint16_t v = load16(piece.data + 2 * w);
        // Adding kModulus - product_[r] to the log v gives alpha^(v - product[r]); log 0 stays the
        // zero element.
        const uint16_t e = v == 0 ? 0 : g_exp_table[v + shift];
        lo[t] = static_cast<unsigned char>(e);
        hi[t] = static_cast<unsigned char>(e >> 8);
      }
    }
    std::memset(lo + t, 0, pw - t);
    std::memset(hi + t, 0, pw - t);
    src[l] = lo;
  }
  for (int o = 0; o < count; ++o) dst[o] = scratch_.data() + (static_cast<size_t>(k) + o) * 2 * pw;
  gf_kernels::gf16_dot_prod_recip(pw, k, count, targets.data(), sources.data(), src.data(),
                                  dst.data());
  for (int o = 0; o < count; ++o) {
    const unsigned scale = product_[targets[o]];
    const unsigned char* lo = dst[o];
    const unsigned char* hi = lo + pw;
    size_t t = 0;
    for (auto& piece : outputs[o]) {
      for (size_t w = 0; w < piece.len / 2; ++w, ++t) {
        const uint16_t e = static_cast<uint16_t>(lo[t] | (hi[t] << 8));
        uint16_t v = 0;
        if (e != 0) {
          v = static_cast<uint16_t>((g_log_table[e] + scale) % kModulus);
          // A result whose log reduces to 0 is written as kModulus, because 0 means the zero
          // element in log form.
          if (v == 0) v = kModulus;
        }
        store16(piece.data + 2 * w, v);
      }
      if (piece.len % 2) piece.data[piece.len - 1] = 0;
    }
  }
}

// ---- special ----

special::~special() = default;

void special::encode(int n, int k, size_t len, const unsigned char* const* data,
                     unsigned char* const* parity) {
  quadratic::encode(n, k, len, data, parity);
}

void special::decode(int n, int k, size_t len, const int* index,
                     const unsigned char* const* received, unsigned char* output) {
  quadratic::decode(n, k, len, index, received, output);
}

// Converts the accumulated words back through the calculator's postprocess; the table kinds turn
// them back into logarithms.
void special::finish(unsigned char* buffer, size_t len) {
  if (calc_) calc_->postprocess(buffer, len);
}

}  // namespace reed_solomon_16
