/*
 * Adapts the GF(2^8) parameter-block functions to fec_code with two pointers. code_ is the block
 * between fec_init and fec_free; spare_ is the one last freed. fec_free moves code_ into spare_,
 * and fec_init takes spare_ back when k and n match, so per-block init and free of one shape build
 * the matrix once.
 */
#include "core/recovery/fec_code_rs_dravo.h"

#include "core/common/logging.h"

fec_code_rs_dravo::~fec_code_rs_dravo() {
  ::fec_free(code_);
  ::fec_free(spare_);
}

bool fec_code_rs_dravo::fec_init(int k, int n) {
  // Parks a current block as spare first, so a second fec_init without fec_free can still reuse
  // it.
  fec_free();
  // The block depends on k and n only, so a kept one of that shape serves.
  if (spare_ != nullptr && spare_->k == k && spare_->n == n) {
    code_ = spare_;
    spare_ = nullptr;
    return true;
  }
  ::fec_free(spare_);
  spare_ = nullptr;
  code_ = fec_new(k, n);
  return code_ != nullptr;
}

void fec_code_rs_dravo::fec_free() {
  if (code_ == nullptr) return;
  ::fec_free(spare_);
  spare_ = code_;
  code_ = nullptr;
}

void fec_code_rs_dravo::fec_encode(const unsigned char* const* const* pieces, unsigned char* dst,
                                   int index, const int* sizes, int P) {
  if (code_ == nullptr) return;
  fec_encode_x(code_, pieces, dst, index, sizes, P);
}

int fec_code_rs_dravo::fec_decode(const unsigned char** const* pieces, int* index,
                                  const int* sizes, int P, unsigned char* const* outputs) {
  if (code_ == nullptr) {
    PELK_LOG(3, 4) << "fec_code_rs_dravo::fec_decode - no code";
    return FEC_DECODE_NO_MATRIX;
  }
  return fec_decode_x(code_, pieces, index, sizes, P, outputs);
}

int fec_code_rs_dravo::fec_decode_x_scattered(const unsigned char** const* pieces, int* index,
                                              const int* sizes, int P,
                                              unsigned char** const* out_pieces, int count) {
  if (code_ == nullptr) {
    PELK_LOG(3, 4) << "fec_code_rs_dravo::fec_decode_x_scattered - no code";
    return FEC_DECODE_NO_MATRIX;
  }
  // One output per parity input: refuse a block that would need more
  // outputs than the caller has.
  int parity = 0;
  // Counts the parity indices among the k inputs, which is the number of outputs the decode
  // writes. For example, k = 4 with indices {0, 5, 2, 4} needs 2.
  for (int i = 0; i < code_->k; ++i)
    if (index[i] >= code_->k) ++parity;
  if (parity > count) {
    PELK_LOG(3, 4) << "fec_code_rs_dravo::fec_decode_x_scattered - too few outputs; missing="
                   << parity << " count=" << count;
    return FEC_DECODE_NO_MATRIX;
  }
  return ::fec_decode_x_scattered(code_, pieces, index, sizes, P, out_pieces);
}
