#pragma once

#include "core/recovery/fec.h"
#include "core/recovery/fec_code.h"

// fec_code over the GF(2^8) Vandermonde code: blocks of up to 256 symbols.
// Holds the parameter block from fec_init to fec_free, and keeps the last
// one after fec_free: the next fec_init of the same shape takes it again
// instead of building the same matrix (receivers init and free per block).
class fec_code_rs_dravo : public fec_code {
 public:
  fec_code_rs_dravo() = default;
  ~fec_code_rs_dravo() override;
  fec_code_rs_dravo(const fec_code_rs_dravo&) = delete;
  fec_code_rs_dravo& operator=(const fec_code_rs_dravo&) = delete;

  int max_block() override { return 255; }
  // False when the code refuses (n < k, k < 1, or n above 256).
  bool fec_init(int k, int n) override;
  void fec_free() override;
  // A copy of the data symbol for index < k, the parity symbol for
  // k <= index < n, nothing otherwise (or before a successful fec_init).
  void fec_encode(const unsigned char* const* const* pieces, unsigned char* dst, int index,
                  const int* sizes, int P) override;
  // 0, 1 (duplicate data index) or 2 (bad index, singular matrix, no code,
  // or more missing symbols than outputs). Data symbols may stand out of
  // place; the index and pointer arrays are then reordered.
  int fec_decode(const unsigned char** const* pieces, int* index, const int* sizes, int P,
                 unsigned char* const* outputs) override;
  int fec_decode_x_scattered(const unsigned char** const* pieces, int* index, const int* sizes,
                             int P, unsigned char** const* out_pieces, int count) override;

 private:
  fec_parms* code_ = nullptr;
  fec_parms* spare_ = nullptr;  // the block last freed, kept for its shape
};
