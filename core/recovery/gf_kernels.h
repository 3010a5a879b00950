#pragma once

#include <cstddef>
#include <cstdint>

// Vector inner loops of the two erasure codes. Each gives byte for byte what
// the plain table arithmetic gives; the level is picked once from the CPU
// (GFNI with AVX-512, else AVX2, else plain loops) and may be lowered for
// tests. Stateless apart from the process-wide level; any thread may call.
namespace gf_kernels {

enum class level : int { scalar = 0, avx2 = 1, gfni512 = 2 };

// The best level this CPU runs.
level best_level();
// The level in use: best_level() unless lowered by set_level.
level active_level();
// Sets the level in use, clamped to best_level(). For tests and benchmarks.
void set_level(level l);

// GF(2^8), polynomial 0x11D. The multiply tables of every coefficient, built
// from a product table by gf8_prepare (called once by the code's init_fec):
// mul[a][b] = a * b.
void gf8_prepare(const unsigned char (*mul)[256]);

// For o in 0..nout-1: dst[o][0..len) = (or ^=, with accumulate) the sum over
// c in 0..nsrc-1 of coefs[o * nsrc + c] * src[c][0..len). Any nout >= 1.
void gf8_dot_prod(size_t len, int nsrc, int nout, const unsigned char* coefs,
                  const unsigned char* const* src, unsigned char* const* dst, bool accumulate);

// GF(2^16), polynomial 0x1100B, planar form: an array of w field elements is
// stored as its w low bytes followed by its w high bytes, w a multiple of 64
// (gf16_planar_words rounds up). gf16_prepare builds the multiply matrices of
// the reciprocals 1/d, d = 1..4095, from the field's exp and log tables
// (exp[i] = alpha^i up to i = 2 * 65535, log[alpha^i] = i); called once by
// the code's table set-up.
void gf16_prepare(const uint16_t* exp_table, const uint16_t* log_table);
size_t gf16_planar_words(size_t words);
// True when gf16_dot_prod_recip has a vector path at the active level.
bool gf16_vector_available();
// For o in 0..nout-1: dst[o] = the sum over c of src[c] / (targets[o] XOR
// sources[c]), all positions below 4096 and targets[o] never equal to a
// source. Arrays of pw words in planar form. Only when
// gf16_vector_available().
void gf16_dot_prod_recip(size_t pw, int nsrc, int nout, const uint16_t* targets,
                         const uint16_t* sources, const unsigned char* const* src,
                         unsigned char* const* dst);

}  // namespace gf_kernels
