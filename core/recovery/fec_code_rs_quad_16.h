#pragma once

#include <memory>
#include <vector>

#include "core/recovery/fec_code.h"
#include "core/recovery/reed_solomon_16.h"

// fec_code over the GF(2^16) Reed-Solomon code: symbols are 16-bit words,
// positions below 4096. Holds a reed_solomon_16::special of the table kind
// with n and k from fec_init to fec_free, and keeps it after fec_free with
// its work space (and its encoder product while k stays the same) for the
// next block: receivers init and free per block.
class fec_code_rs_quad_16 : public fec_code {
 public:
  fec_code_rs_quad_16() = default;
  ~fec_code_rs_quad_16() override = default;

  int max_block() override { return 2047; }
  // False only for shapes the code cannot hold: k < 1, n < k or n > 4096.
  bool fec_init(int k, int n) override;
  void fec_free() override;
  // The parity symbol at position index (k <= index < n); for a data index
  // the data symbol itself; nothing for other indices.
  void fec_encode(const unsigned char* const* const* pieces, unsigned char* dst, int index,
                  const int* sizes, int P) override;
  int fec_decode(const unsigned char** const* pieces, int* index, const int* sizes, int P,
                 unsigned char* const* outputs) override;
  // 0 on success; 2 (nothing written) when there is no code, an index lies
  // outside 0..n-1 or repeats, or more symbols are missing than count.
  int fec_decode_x_scattered(const unsigned char** const* pieces, int* index, const int* sizes,
                             int P, unsigned char** const* out_pieces, int count) override;
  unsigned round_2_field_size(unsigned size) override { return (size + 1) & ~1u; }

 private:
  // The number of missing data symbols, or -1 when the indices are bad.
  int check_indices(const int* index);
  // inputs_ = the k symbols as piece lists; returns the symbol length.
  size_t fill_inputs(const unsigned char* const* const* pieces, const int* sizes, int P);

  std::unique_ptr<reed_solomon_16::special> code_;
  std::unique_ptr<reed_solomon_16::special> spare_;  // the code last freed
  int encoder_k_ = 0;  // the k whose encoder product the kept code holds
  std::vector<std::vector<reed_solomon_16::const_scattered_packet>> inputs_;
  std::vector<reed_solomon_16::scattered_symbol> outputs_;
  std::vector<bool> seen_;
  int n_ = 0;
  int k_ = 0;
};
