/*
 * Adapts reed_solomon_16::special to fec_code. The piece arrays become per-symbol lists of pointer
 * and size entries, held in member vectors reused across calls, and indices are checked here
 * before the code sees them. The special object moves between code_ and spare_ on fec_free and
 * fec_init, so its tables and encoder product carry over to the next block. fec_init must come
 * first; until then, and after fec_free, encode does nothing and the decoders refuse.
 */
#include "core/recovery/fec_code_rs_quad_16.h"

#include <cstring>
#include <vector>

#include "core/common/logging.h"
#include "core/recovery/fec.h"

namespace {

constexpr int kTableKind = 3;

}  // namespace

size_t fec_code_rs_quad_16::fill_inputs(const unsigned char* const* const* pieces,
                                        const int* sizes, int P) {
  size_t len = 0;
  // A non-positive piece size counts as empty, both here and in each entry, so len is the sum of
  // the positive sizes.
  for (int j = 0; j < P; ++j) len += sizes[j] > 0 ? static_cast<size_t>(sizes[j]) : 0;
  inputs_.resize(k_);
  for (int l = 0; l < k_; ++l) {
    inputs_[l].clear();
    for (int j = 0; j < P; ++j)
      inputs_[l].push_back({pieces[j][l], sizes[j] > 0 ? static_cast<size_t>(sizes[j]) : 0});
  }
  return len;
}

bool fec_code_rs_quad_16::fec_init(int k, int n) {
  fec_free();
  if (k < 1 || n < k || n > static_cast<int>(reed_solomon_16::kPositions)) {
    PELK_LOG(3, 4) << "fec_code_rs_quad_16::fec_init - refused; k=" << k << " n=" << n;
    return false;
  }
  if (spare_) {
    code_ = std::move(spare_);
  } else {
    code_ = std::make_unique<reed_solomon_16::special>(kTableKind);
    // A fresh object has run no init, so encoder_k_ is cleared to force one; a kept object keeps
    // its encoder_k_.
    encoder_k_ = 0;
  }
  // init depends on k only (n is not used); a decode leaves its result alone.
  if (encoder_k_ != k) {
    code_->init(n, k);
    encoder_k_ = k;
  }
  n_ = n;
  k_ = k;
  return true;
}

void fec_code_rs_quad_16::fec_free() {
  if (code_) spare_ = std::move(code_);
}

int fec_code_rs_quad_16::check_indices(const int* index) {
  // seen_ rejects an index met twice, and missing drops once per data index. For example, k = 4
  // and n = 6 with {0, 5, 2, 4} give 2, while {0, 0, 2, 4} gives -1.
  seen_.assign(static_cast<size_t>(n_), false);
  int missing = k_;
  for (int l = 0; l < k_; ++l) {
    if (index[l] < 0 || index[l] >= n_ || seen_[index[l]]) return -1;
    seen_[index[l]] = true;
    if (index[l] < k_) --missing;
  }
  return missing;
}

void fec_code_rs_quad_16::fec_encode(const unsigned char* const* const* pieces, unsigned char* dst,
                                     int index, const int* sizes, int P) {
  if (!code_ || index < 0 || index >= n_) return;
  if (index < k_) {
    size_t offset = 0;
    for (int j = 0; j < P; ++j) {
      // Skipped pieces add nothing to offset, so dst is packed to the length fill_inputs reports.
      if (sizes[j] <= 0) continue;
      std::memcpy(dst + offset, pieces[j][index], sizes[j]);
      offset += sizes[j];
    }
    return;
  }
  const size_t len = fill_inputs(pieces, sizes, P);
  code_->encode_x_scattered(n_, k_, len, inputs_.data(), dst, index);
}

int fec_code_rs_quad_16::fec_decode(const unsigned char** const* pieces, int* index,
                                    const int* sizes, int P, unsigned char* const* outputs) {
  // Only the indices are checked here; the caller must supply one output per missing data symbol.
  if (!code_ || check_indices(index) < 0) {
    PELK_LOG(3, 4) << "fec_code_rs_quad_16::fec_decode - refused; code=" << (code_ != nullptr);
    return FEC_DECODE_NO_MATRIX;
  }
  const size_t len = fill_inputs(pieces, sizes, P);
  code_->decode_scattered(n_, k_, len, index, inputs_.data(), outputs);
  return FEC_DECODE_OK;
}

int fec_code_rs_quad_16::fec_decode_x_scattered(const unsigned char** const* pieces, int* index,
                                                const int* sizes, int P,
                                                unsigned char** const* out_pieces, int count) {
  const int missing = code_ ? check_indices(index) : -1;
  if (missing < 0 || missing > count) {
    PELK_LOG(3, 4) << "fec_code_rs_quad_16::fec_decode_x_scattered - refused; missing=" << missing
                   << " count=" << count;
    return FEC_DECODE_NO_MATRIX;
  }
  const size_t len = fill_inputs(pieces, sizes, P);
  // outputs_ only grows. Its first missing entries are rebuilt on each call from out_pieces, with
  // a non-positive piece size given length zero.
  if (outputs_.size() < static_cast<size_t>(missing)) outputs_.resize(static_cast<size_t>(missing));
  for (int r = 0; r < missing; ++r) {
    outputs_[r].clear();
    for (int j = 0; j < P; ++j)
      outputs_[r].push_back({out_pieces[j][r], sizes[j] > 0 ? static_cast<size_t>(sizes[j]) : 0});
  }
  code_->decode_x_scattered(n_, k_, len, index, inputs_.data(), outputs_.data());
  return FEC_DECODE_OK;
}
