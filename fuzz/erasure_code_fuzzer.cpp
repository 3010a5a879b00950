// Both erasure codes behind fec_code, driven by the input: the code, k, n,
// the piece sizes, the loss pattern (or raw indices) and the data. A valid
// pattern must give the lost data back; any other must be refused or decoded
// without touching memory beyond the buffers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/recovery/fec_code_rs_dravo.h"
#include "core/recovery/fec_code_rs_quad_16.h"

namespace {

class cursor {
 public:
  cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  int16_t s16() { return static_cast<int16_t>(u8() | (u8() << 8)); }
  // The rest of the input, for symbol bytes.
  const uint8_t* rest() const { return data_ + at_; }
  size_t rest_size() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr int kMaxK = 300;  // keeps one input fast; larger k only meets fec_init

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cursor in(data, size);
  const uint8_t mode = in.u8();
  const bool gf16 = mode & 1;
  const bool raw_indices = mode & 2;
  const bool short_outputs = mode & 4;
  const bool shuffle = (mode & 8) && !gf16;
  const int k = in.s16();
  const int n = in.s16();
  std::unique_ptr<fec_code> code;
  if (gf16) {
    code = std::make_unique<fec_code_rs_quad_16>();
  } else {
    code = std::make_unique<fec_code_rs_dravo>();
  }
  if (!code->fec_init(k, n) || k > kMaxK) return 0;

  const int P = 1 + in.u8() % 3;
  std::vector<int> sizes(P);
  for (auto& s : sizes) s = in.u8() % 48;
  if (gf16) {
    for (auto& s : sizes) s = static_cast<int>(code->round_2_field_size(s));
  }
  int symbol_bytes = 0;
  for (int s : sizes) symbol_bytes += s;

  // Which data symbols are lost, and which parity symbols stand in for them.
  std::vector<bool> lost(k, false);
  std::vector<int> index(k);
  std::vector<bool> used(n, false);
  int lost_count = 0;
  for (int i = 0; i < k; ++i) {
    index[i] = i;
    if (raw_indices) {
      index[i] = in.s16();
    } else if (lost_count < n - k && (in.u8() & 1)) {
      int p = k + in.u8() % (n - k);
      while (used[p]) p = p + 1 < n ? p + 1 : k;
      used[p] = true;
      lost[i] = true;
      ++lost_count;
      index[i] = p;
    }
  }
  const int count = short_outputs ? lost_count - 1 : raw_indices ? in.u8() % (k + 1) : lost_count;

  // Data symbols from the remaining input, cycled; zeros when there is none.
  std::vector<std::vector<std::vector<unsigned char>>> sym(n);
  size_t at = 0;
  for (int s = 0; s < n; ++s)
    for (int j = 0; j < P; ++j) {
      sym[s].emplace_back(sizes[j]);
      if (s >= k || in.rest_size() == 0) continue;
      for (auto& b : sym[s][j]) b = in.rest()[at++ % in.rest_size()];
    }
  std::vector<std::vector<const unsigned char*>> data_pieces(P);
  for (int j = 0; j < P; ++j)
    for (int s = 0; s < k; ++s) data_pieces[j].push_back(sym[s][j].data());
  std::vector<const unsigned char* const*> data_arrays;
  for (auto& d : data_pieces) data_arrays.push_back(d.data());
  std::vector<unsigned char> whole(symbol_bytes);
  for (int p = k; p < n; ++p) {
    if (!used[p]) continue;
    code->fec_encode(data_arrays.data(), whole.data(), p, sizes.data(), P);
    size_t off = 0;
    for (int j = 0; j < P; ++j) {
      if (sizes[j] > 0) std::memcpy(sym[p][j].data(), whole.data() + off, sizes[j]);
      off += sizes[j];
    }
  }

  // Inputs: the symbol each index names (symbol 0 for an index out of range).
  std::vector<std::vector<const unsigned char*>> in_pieces(P);
  for (int j = 0; j < P; ++j)
    for (int i = 0; i < k; ++i) {
      const int s = index[i] >= 0 && index[i] < n ? index[i] : 0;
      in_pieces[j].push_back(sym[s][j].data());
    }
  if (shuffle && k > 1) {
    // Move a data symbol out of place; the GF(2^8) code puts it back.
    const int a = in.u8() % k, b = in.u8() % k;
    std::swap(index[a], index[b]);
    for (auto& p : in_pieces) std::swap(p[a], p[b]);
  }
  std::vector<const unsigned char**> in_arrays;
  for (auto& p : in_pieces) in_arrays.push_back(p.data());

  const int outputs = count > 0 ? count : 0;
  std::vector<std::vector<std::vector<unsigned char>>> out(outputs);
  std::vector<std::vector<unsigned char*>> out_pieces(P);
  for (int r = 0; r < outputs; ++r)
    for (int j = 0; j < P; ++j) {
      out[r].emplace_back(sizes[j]);
      out_pieces[j].push_back(out[r][j].data());
    }
  std::vector<unsigned char**> out_arrays;
  for (auto& p : out_pieces) out_arrays.push_back(p.data());

  const int rc = code->fec_decode_x_scattered(in_arrays.data(), index.data(), sizes.data(), P,
                                              out_arrays.data(), count);
  if (raw_indices) return 0;
  if (short_outputs) {
    if (lost_count > 0 && rc == 0) __builtin_trap();  // too few outputs must be refused
    return 0;
  }
  if (rc != 0) __builtin_trap();
  int r = 0;
  for (int i = 0; i < k; ++i) {
    if (!lost[i]) continue;
    for (int j = 0; j < P; ++j) {
      const auto& expect = sym[i][j];
      const auto& got = out[r][j];
      // The GF(2^16) code computes whole words: an odd piece ends in 0.
      const size_t cmp = gf16 ? expect.size() & ~size_t{1} : expect.size();
      if (cmp > 0 && std::memcmp(expect.data(), got.data(), cmp) != 0) __builtin_trap();
    }
    ++r;
  }
  return 0;
}
