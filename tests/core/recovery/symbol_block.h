#pragma once

// Test helper: one FEC block of n symbols cut into pieces, with the pointer
// arrays the erasure-code interfaces take.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace erasure_test {

struct symbol_block {
  int k;
  int n;
  std::vector<int> sizes;  // piece sizes, the same for every symbol
  // bytes[s][j]: piece j of symbol s.
  std::vector<std::vector<std::vector<unsigned char>>> bytes;

  symbol_block(int k_, int n_, std::vector<int> sizes_) : k(k_), n(n_), sizes(std::move(sizes_)) {
    bytes.resize(n);
    for (auto& s : bytes)
      for (int size : sizes) s.emplace_back(size, 0);
  }
  int pieces() const { return static_cast<int>(sizes.size()); }
  int symbol_bytes() const {
    int t = 0;
    for (int s : sizes) t += s;
    return t;
  }
  void fill_data(std::mt19937_64& rng) {
    for (int s = 0; s < k; ++s)
      for (auto& piece : bytes[s])
        for (auto& b : piece) b = static_cast<unsigned char>(rng());
  }
  std::vector<unsigned char> joined(int s) const {
    std::vector<unsigned char> out;
    for (const auto& piece : bytes[s]) out.insert(out.end(), piece.begin(), piece.end());
    return out;
  }
  // Stores a contiguous symbol into the pieces of symbol s.
  void split_into(int s, const std::vector<unsigned char>& whole) {
    size_t at = 0;
    for (auto& piece : bytes[s]) {
      std::copy(whole.begin() + at, whole.begin() + at + piece.size(), piece.begin());
      at += piece.size();
    }
  }
  // pieces[j][i] of the k data symbols, for encoders.
  struct data_view {
    std::vector<std::vector<const unsigned char*>> per_piece;
    std::vector<const unsigned char* const*> arrays;
  };
  data_view data() const {
    data_view v;
    v.per_piece.resize(sizes.size());
    for (size_t j = 0; j < sizes.size(); ++j)
      for (int s = 0; s < k; ++s) v.per_piece[j].push_back(bytes[s][j].data());
    for (auto& p : v.per_piece) v.arrays.push_back(p.data());
    return v;
  }
};

// Decoder inputs: k received symbols, data symbol i at position i and parity
// symbols at the positions of the missing data symbols (or shuffled).
struct decode_inputs {
  std::vector<std::vector<const unsigned char*>> per_piece;
  std::vector<const unsigned char**> arrays;
  std::vector<int> index;
  std::vector<int> missing;  // missing data indices, ascending

  decode_inputs(const symbol_block& b, const std::vector<int>& received) {
    std::vector<bool> have(b.n, false);
    for (int s : received) have[s] = true;
    std::vector<int> parity;
    for (int s : received)
      if (s >= b.k) parity.push_back(s);
    size_t next_parity = 0;
    for (int i = 0; i < b.k; ++i) {
      if (have[i]) {
        index.push_back(i);
      } else {
        missing.push_back(i);
        index.push_back(parity[next_parity++]);
      }
    }
    per_piece.resize(b.sizes.size());
    for (size_t j = 0; j < b.sizes.size(); ++j)
      for (int i = 0; i < b.k; ++i) per_piece[j].push_back(b.bytes[index[i]][j].data());
    for (auto& p : per_piece) arrays.push_back(p.data());
  }
  // Moves inputs to random positions (the GF(2^8) decoder puts them back).
  void shuffle(std::mt19937_64& rng) {
    std::vector<size_t> order(index.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int> new_index(index.size());
    for (size_t i = 0; i < order.size(); ++i) new_index[i] = index[order[i]];
    index = new_index;
    for (auto& p : per_piece) {
      std::vector<const unsigned char*> moved(p.size());
      for (size_t i = 0; i < order.size(); ++i) moved[i] = p[order[i]];
      p = moved;
    }
    for (size_t j = 0; j < per_piece.size(); ++j) arrays[j] = per_piece[j].data();
  }
};

// Outputs for the rebuilt symbols: count symbols, cut like the block.
struct decode_outputs {
  std::vector<std::vector<std::vector<unsigned char>>> bytes;  // [r][j]
  std::vector<std::vector<unsigned char*>> per_piece;
  std::vector<unsigned char**> arrays;

  decode_outputs(const symbol_block& b, int count, unsigned char fill = 0xEE) {
    bytes.resize(count);
    for (auto& r : bytes)
      for (int size : b.sizes) r.emplace_back(size, fill);
    per_piece.resize(b.sizes.size());
    for (size_t j = 0; j < b.sizes.size(); ++j)
      for (int r = 0; r < count; ++r) per_piece[j].push_back(bytes[r][j].data());
    for (auto& p : per_piece) arrays.push_back(p.data());
  }
  std::vector<unsigned char> joined(int r) const {
    std::vector<unsigned char> out;
    for (const auto& piece : bytes[r]) out.insert(out.end(), piece.begin(), piece.end());
    return out;
  }
};

// k distinct symbols of 0..n-1, ascending.
inline std::vector<int> random_received(std::mt19937_64& rng, int k, int n) {
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(k);
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace erasure_test
