#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D) built
// from a Vandermonde matrix: k data symbols are extended to n <= 256 symbols
// and any k of them give the data back. Plain functions over a parameter
// block; the field tables are process-wide, built once on the first fec_new
// (first uses from several threads are serialised) and only read afterwards.
// A parameter block belongs to one caller and its thread.
//
// Symbols are handed over in pieces: symbol i is the concatenation of P
// pieces, piece j (sizes[j] bytes, the same for every symbol) at pieces[j][i].

namespace fec_tables {
// gf_exp[i] = alpha^i for i in 0..254, repeated at 255..509.
extern unsigned char gf_exp[510];
// Inverse of gf_exp; gf_log[0] = 255.
extern int gf_log[256];
// inverse[x] = x^-1, inverse[0] = 0.
extern unsigned char inverse[256];
// gf_mul_table[a][b] = a * b.
extern unsigned char gf_mul_table[256][256];
extern std::atomic<bool> fec_initialized;
}  // namespace fec_tables

// Builds the field tables unless built; safe to call from any thread.
void init_fec();

struct fec_staging;

// The parameter block: a tag word over k, n and the matrix address (checked
// by fec_free), k, n, the n x k encoding matrix, whose top k rows are the
// identity, and the decode work space (sized for k lost symbols, so that a
// decode allocates nothing). fec_new makes it in one allocation.
struct fec_parms {
  uintptr_t magic;
  int k;
  int n;
  unsigned char* enc_matrix;
  fec_staging* staging;
};

// Result codes of the decoders.
enum fec_decode_result : int {
  FEC_DECODE_OK = 0,
  FEC_DECODE_DUPLICATE_INDEX = 1,  // two inputs carry the same data index
  FEC_DECODE_NO_MATRIX = 2,        // an index outside 0..n-1, or a singular matrix
};

// The code for blocks of k data and n total symbols; null when n < k, k < 1
// or n > 256, or when its memory cannot be had.
fec_parms* fec_new(int k, int n);

// Releases a block made by fec_new. A null block is ignored; a block whose
// tag word does not match is logged and left alone.
void fec_free(fec_parms* code);

// Writes symbol `index` contiguously into dst (the sum of the piece sizes):
// a copy of the data symbol for index < k, the parity symbol for
// k <= index < n, nothing otherwise.
void fec_encode_x(const fec_parms* code, const unsigned char* const* const* pieces,
                  unsigned char* dst, int index, const int* sizes, int P);

// Input position i (0..k-1) holds the symbol with index index[i]. Data
// symbols may stand out of place: they are moved to their own positions by
// swapping entries of index and of every pieces[j] (the bytes themselves are
// not touched). Output r receives the r-th missing data symbol in ascending
// order, piece j into out_pieces[j][r]; there are as many outputs as inputs
// with an index of k or more. Returns a fec_decode_result.
int fec_decode_x_scattered(const fec_parms* code, const unsigned char** const* pieces, int* index,
                           const int* sizes, int P, unsigned char** const* out_pieces);

// As fec_decode_x_scattered, each rebuilt symbol written contiguously (its
// pieces one after another) into outputs[r].
int fec_decode_x(const fec_parms* code, const unsigned char** const* pieces, int* index,
                 const int* sizes, int P, unsigned char* const* outputs);

// dst[i] ^= c * src[i] for len bytes: word-wise when dst is 4-byte and src
// 2-byte aligned, else addmul1. The plain reference loops.
void addmul_fast(unsigned char* dst, const unsigned char* src, unsigned char c, size_t len);
void addmul1(unsigned char* dst, const unsigned char* src, unsigned char c, size_t len);

// The decoding matrix of Gauss-Jordan elimination over the whole k x k
// matrix: row i is identity row i for a data index (which must stand at its
// position) and encoding row index[i] for a parity index. False when an
// index is n or more, the matrix is singular or its work space cannot be
// had. The decoders compute only the rows of the lost symbols (as
// interpolation weights); this is the whole-matrix reference they are held
// to.
bool build_decode_matrix(const fec_parms* code, const int* index, unsigned char* matrix);

// Switches the decoders and encoder between the vector kernels (default) and
// the plain addmul loops, for tests and benchmarks.
void fec_use_reference_path(bool reference);

#ifndef NDEBUG
// Debug (test) builds only: while set, every allocation of the code fails,
// as when memory runs out.
void fec_fail_allocations_for_testing(bool fail);
// Debug (test) builds only: the allocations the code has asked for so far.
uint64_t fec_allocations_for_testing();
#endif
