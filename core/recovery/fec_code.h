#pragma once

#include <cstdint>
#include <map>

#include "core/common/buffer_ptr.h"

// The erasure code behind a receiver FEC: a block of k data symbols is
// extended to n symbols and any k of them give the data back. The receiver
// picks an implementation by the stream's FEC type letter, keeps it for its
// lifetime and calls fec_init and fec_free around every block it decodes.
// An object is used by one receiver on one thread.
//
// Symbols come in pieces: symbol i is the concatenation of P pieces, piece j
// (sizes[j] bytes, the same for every symbol) at pieces[j][i]. Indices 0..k-1
// are the data symbols, k..n-1 the parity symbols.
class fec_code {
 public:
  virtual ~fec_code() = default;

  virtual int max_block() = 0;
  // Prepares the code for blocks of k data and n total symbols; false when
  // the code refuses the shape.
  virtual bool fec_init(int k, int n) = 0;
  // Ends the block: encode and decode do nothing until the next fec_init.
  // An implementation may keep what fec_init made for a next block of the
  // same shape.
  virtual void fec_free() = 0;
  // Writes the symbol with that index contiguously into dst (the sum of the
  // piece sizes), from the pieces of the k data symbols.
  virtual void fec_encode(const unsigned char* const* const* pieces, unsigned char* dst, int index,
                          const int* sizes, int P) = 0;
  // As fec_decode_x_scattered, each rebuilt symbol written contiguously into
  // outputs[r]; there must be one output per missing data symbol.
  virtual int fec_decode(const unsigned char** const* pieces, int* index, const int* sizes, int P,
                         unsigned char* const* outputs) = 0;
  // Input position i (0..k-1) holds the symbol with index index[i]; data
  // symbol i stands at position i, parity symbols at the positions of missing
  // data symbols. Output r (0..count-1) receives, piece j into
  // out_pieces[j][r], the r-th missing data symbol in ascending order. The
  // symbol bytes are not modified. 0 means success; a block with more missing
  // symbols than count, or with bad indices, is refused with a non-zero code.
  virtual int fec_decode_x_scattered(const unsigned char** const* pieces, int* index,
                                     const int* sizes, int P, unsigned char** const* out_pieces,
                                     int count) = 0;
  // The symbol size the code needs for a packet of `size` bytes.
  virtual unsigned round_2_field_size(unsigned size) { return size; }

  // MMT readiness test, the same for every code: true when the source
  // packets present in `slots` (65536 slots indexed by the low 16 bits of the
  // SS_ID) and the repair packets (by repair id; whole MMTP packets) are
  // enough to rebuild the block of the lowest-id repair packet.
  virtual bool has_enough_data_to_recover(const buffer_ptr* slots,
                                          const std::map<uint16_t, buffer_ptr>& repairs);
};
