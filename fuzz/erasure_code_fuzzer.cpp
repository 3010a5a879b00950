// Both erasure codes behind fec_code, driven by the input: the code, k, n,
// the piece sizes, the loss pattern (or raw indices) and the data. A valid
// pattern must give the lost data back; any other must be refused or decoded
// without touching memory beyond the buffers.
//
// As in a receiver, the two code objects live across inputs; each is set up
// again (fec_free, fec_init) when an input asks for another shape. The
// symbols and pointer arrays come from one arena kept across inputs, in
// which only the pieces handed out are addressable, so an input costs about
// its decode and the sanitizers still see a byte read or written past any
// piece.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/recovery/fec_code_rs_dravo.h"
#include "core/recovery/fec_code_rs_quad_16.h"
#include "fuzz/fuzz_input.h"

namespace {

// Larger k only meets fec_init, which keeps one input fast: past three
// passes of the GF(2^8) kernels (64 sources each) and past what the GF(2^16)
// code (whose encoder has no vector path) does differently.
constexpr int kMaxK8 = 160;
constexpr int kMaxK16 = 64;
constexpr size_t kGap = 32;  // poisoned bytes after every piece

uint8_t u8(fuzz::input& in) {
  unsigned char b = 0;
  in.fill(&b, 1);
  return b;
}

int s16(fuzz::input& in) {
  unsigned char b[2];
  in.fill(b, 2);
  return static_cast<int16_t>(b[0] | (b[1] << 8));
}

// Bump allocator over one buffer kept across inputs; everything not handed
// out since the last reset is poisoned.
class arena {
 public:
  void reset(size_t capacity) {
    if (mem_.size() < capacity) {
      ASAN_UNPOISON_MEMORY_REGION(mem_.data(), mem_.size());
      mem_.resize(capacity);
      ASAN_POISON_MEMORY_REGION(mem_.data(), mem_.size());
    } else {
      ASAN_POISON_MEMORY_REGION(mem_.data(), used_);
    }
    used_ = 0;
  }
  // n zeroed bytes, starting at a multiple of 32, followed by kGap poisoned
  // bytes; reset must have reserved room for them (bytes_for).
  unsigned char* take(size_t n) {
    unsigned char* p = mem_.data() + used_;
    used_ += bytes_for(n);
    ASAN_UNPOISON_MEMORY_REGION(p, n);
    if (n > 0) std::memset(p, 0, n);
    return p;
  }
  static size_t bytes_for(size_t n) { return ((n + 31) & ~size_t{31}) + kGap; }

 private:
  std::vector<unsigned char> mem_;
  size_t used_ = 0;
};

template <class T>
T* take_array(arena& a, size_t count) {
  return reinterpret_cast<T*>(a.take(sizeof(T) * count));
}

// A code and the shape it was last set up for.
struct kept_code {
  fec_code& code;
  int k = 0, n = 0;
  bool ready = false;
  // Sets the code up for (k, n) unless it already is; false when refused.
  bool init(int k_, int n_) {
    if (ready && k_ == k && n_ == n) return true;
    code.fec_free();
    k = k_;
    n = n_;
    ready = code.fec_init(k, n);
    return ready;
  }
};

struct harness {
  fec_code_rs_dravo gf8_code;
  fec_code_rs_quad_16 gf16_code;
  kept_code gf8{gf8_code};
  kept_code gf16{gf16_code};
  arena mem;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static harness* h = new harness;
  fuzz::input in{data, size};
  const uint8_t mode = u8(in);
  const bool gf16 = mode & 1;
  const bool raw_indices = mode & 2;
  const bool short_outputs = mode & 4;
  const bool shuffle = (mode & 8) && !gf16;
  const int k = s16(in);
  const int n = s16(in);
  kept_code& kept = gf16 ? h->gf16 : h->gf8;
  fec_code& code = kept.code;
  if (!kept.init(k, n) || k > (gf16 ? kMaxK16 : kMaxK8)) return 0;

  const int P = 1 + u8(in) % 3;
  int sizes[3];
  int symbol_bytes = 0;
  for (int j = 0; j < P; ++j) {
    sizes[j] = u8(in) % 48;
    if (gf16) sizes[j] = static_cast<int>(code.round_2_field_size(sizes[j]));
    symbol_bytes += sizes[j];
  }

  // Which data symbols are lost, and which parity symbols stand in for them;
  // parity_of[r] is the parity index of the r-th lost data symbol.
  std::vector<int> index(k), lost_at, parity_of;
  std::vector<bool> used(n, false);
  for (int i = 0; i < k; ++i) {
    index[i] = i;
    if (raw_indices) {
      index[i] = s16(in);
    } else if (static_cast<int>(lost_at.size()) < n - k && (u8(in) & 1)) {
      int p = k + u8(in) % (n - k);
      while (used[p]) p = p + 1 < n ? p + 1 : k;
      used[p] = true;
      lost_at.push_back(i);
      parity_of.push_back(p);
      index[i] = p;
    }
  }
  const int lost_count = static_cast<int>(lost_at.size());
  const int count = short_outputs ? lost_count - 1 : raw_indices ? u8(in) % (k + 1) : lost_count;
  const int outputs = count > 0 ? count : 0;

  // The arena: k data and lost_count parity symbols, the outputs, their
  // pointer arrays and one whole symbol.
  const int symbols = k + lost_count;
  size_t capacity = arena::bytes_for(symbol_bytes);
  for (int j = 0; j < P; ++j)
    capacity += static_cast<size_t>(symbols + outputs) * arena::bytes_for(sizes[j]) +
                3 * arena::bytes_for(sizeof(void*) * (k + 1)) +
                arena::bytes_for(sizeof(void*) * (outputs + 1));
  h->mem.reset(capacity);
  // piece[s * P + j]: piece j of stored symbol s (data, then the parity in use).
  std::vector<unsigned char*> piece(static_cast<size_t>(symbols) * P);
  for (int s = 0; s < symbols; ++s)
    for (int j = 0; j < P; ++j) piece[s * P + j] = h->mem.take(sizes[j]);

  // Data symbols from the remaining input, cycled; zeros when there is none.
  const uint8_t* rest = data + in.pos;
  const size_t rest_size = size - in.pos;
  size_t at = 0;
  if (rest_size > 0)
    for (int s = 0; s < k; ++s)
      for (int j = 0; j < P; ++j)
        for (int b = 0; b < sizes[j]; ++b) piece[s * P + j][b] = rest[at++ % rest_size];

  const unsigned char* const* data_arrays[3];
  for (int j = 0; j < P; ++j) {
    const unsigned char** d = take_array<const unsigned char*>(h->mem, k);
    for (int s = 0; s < k; ++s) d[s] = piece[s * P + j];
    data_arrays[j] = d;
  }
  unsigned char* whole = h->mem.take(symbol_bytes);
  for (int r = 0; r < lost_count; ++r) {
    code.fec_encode(data_arrays, whole, parity_of[r], sizes, P);
    size_t off = 0;
    for (int j = 0; j < P; ++j) {
      if (sizes[j] > 0) std::memcpy(piece[(k + r) * P + j], whole + off, sizes[j]);
      off += sizes[j];
    }
  }

  // Inputs: the symbol each index names; for raw indices, data symbol
  // index % k (the bytes do not matter, the bounds do).
  const unsigned char** in_arrays[3];
  for (int j = 0; j < P; ++j) in_arrays[j] = take_array<const unsigned char*>(h->mem, k);
  int next_lost = 0;
  for (int i = 0; i < k; ++i) {
    int s = i;
    if (raw_indices) {
      s = ((index[i] % k) + k) % k;
    } else if (next_lost < lost_count && lost_at[next_lost] == i) {
      s = k + next_lost++;
    }
    for (int j = 0; j < P; ++j) in_arrays[j][i] = piece[s * P + j];
  }
  if (shuffle && k > 1) {
    // Move a data symbol out of place; the GF(2^8) code puts it back.
    const int a = u8(in) % k, b = u8(in) % k;
    std::swap(index[a], index[b]);
    for (int j = 0; j < P; ++j) std::swap(in_arrays[j][a], in_arrays[j][b]);
  }

  unsigned char** out_arrays[3];
  for (int j = 0; j < P; ++j) {
    out_arrays[j] = take_array<unsigned char*>(h->mem, outputs);
    for (int r = 0; r < outputs; ++r) out_arrays[j][r] = h->mem.take(sizes[j]);
  }

  const int rc =
      code.fec_decode_x_scattered(in_arrays, index.data(), sizes, P, out_arrays, count);
  if (raw_indices) return 0;
  if (short_outputs) {
    if (lost_count > 0 && rc == 0) __builtin_trap();  // too few outputs must be refused
    return 0;
  }
  if (rc != 0) __builtin_trap();
  for (int r = 0; r < lost_count; ++r)
    for (int j = 0; j < P; ++j) {
      // The GF(2^16) code computes whole words: an odd piece ends in 0.
      const size_t cmp = gf16 ? sizes[j] & ~1 : sizes[j];
      if (cmp > 0 && std::memcmp(piece[lost_at[r] * P + j], out_arrays[j][r], cmp) != 0)
        __builtin_trap();
    }
  return 0;
}
