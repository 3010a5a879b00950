#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Systematic Reed-Solomon erasure code over GF(2^16) (polynomial 0x1100B):
// positions 0..k-1 of a block hold the data, k..n-1 the parity, n <= 4096,
// and any k symbols give the data back. Symbols are runs of little-endian
// 16-bit words in log form (0 the zero element, w the element alpha^w, 65535
// the unit). Each output is a weighted sum of k inputs whose weights come from
// one Walsh-transform product per block.
//
// The field tables are built once, by the first multiply kind or code made in
// the process (build_tables), and are read-only afterwards; the table
// multiply writes one entry of an exp table during a call, so every thread
// works on its own copy, made on first use. A code object belongs to one
// thread at a time.
namespace reed_solomon_16 {

// Exponent runs of the primitive polynomials, each starting with 0 and ending
// with its degree; the list ends with 100.
extern const int primitive[];

constexpr int kFieldBits = 16;
constexpr int kWalshBits = 12;
constexpr unsigned kModulus = 65535;     // M, the order of the multiplicative group
constexpr unsigned kPositions = 4096;    // 2^kWalshBits

// Process-wide tables (null before build_tables or code_init). Once built
// they stay for the life of the process, since a connection's thread may
// still decode while the process exits.
extern uint16_t* g_log_table;    // 65536 entries; log[0] = 0, log[1] = 65535
extern uint16_t* g_exp_table;    // 131071 entries; exp[i] = alpha^i, repeated, exp[131070] = 1
extern uint16_t* g_log_walsh;    // 4096 entries, Walsh-transformed log[i] mod M

// Builds the tables for (field bits, Walsh bits) unless built. Ends the
// process for widths of 32 or more or below the Walsh width.
void code_init(int field_bits, int walsh_bits);
// Builds the tables of this code's field once in the process; any thread,
// concurrent first calls build them once. Every multiply kind and code calls
// it when made, so only code that reads the tables directly needs to.
void build_tables();
// The calling thread's private copy of g_exp_table, made on first use.
uint16_t* tls_exp_table();

// In-place Walsh transform over 4096 entries, modulo M with end-around carry.
void walsh_transform(uint16_t* v);

// A piece of a symbol; a symbol is a list of them.
struct scattered_packet {
  unsigned char* data;
  size_t len;
};
using scattered_symbol = std::vector<scattered_packet>;
// A piece of an input symbol, which the code only reads.
struct const_scattered_packet {
  const unsigned char* data;
  size_t len;
};

// A multiply kind: how a symbol's bytes stand for field elements and how one
// is multiplied by alpha^c.
class process_calculator {
 public:
  virtual ~process_calculator() = default;
  // dst ^= alpha^c * src over len bytes.
  virtual void process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) = 0;
  // dst = alpha^c * src.
  virtual void process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) = 0;
  // Turns a finished sum back into the symbol layout; no change by default.
  virtual void postprocess(unsigned char* buffer, size_t len) {}
  // Kind 1 xor1, 2 xor2, 3 table16/table8, 4 direct16/direct8, for field
  // width 8 or 16; null for anything else. The caller owns the result.
  static process_calculator* get(int kind, int field_bits);
  virtual int kind() const = 0;
  virtual int field_bits() const = 0;

 protected:
  // Builds the field tables when they are not built yet.
  process_calculator();
};

// Bit-sliced: the symbol is field-width equal slices (bit planes).
class xor1 : public process_calculator {
 public:
  explicit xor1(int bits) : bits_(bits) {}
  void process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  void process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  int kind() const override { return 1; }
  int field_bits() const override { return bits_; }

 protected:
  int bits_;
};

// The same computation as xor1.
class xor2 : public xor1 {
 public:
  explicit xor2(int bits) : xor1(bits) {}
  int kind() const override { return 2; }
};

// Words in log form, multiplied by a lookup in the thread's exp table.
class table16 : public process_calculator {
 public:
  void process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  void process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  void postprocess(unsigned char* buffer, size_t len) override;
  int kind() const override { return 3; }
  int field_bits() const override { return 16; }
};

// Bytes in log form over GF(2^8) (polynomial 0x11D).
class table8 : public process_calculator {
 public:
  void process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  void process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  void postprocess(unsigned char* buffer, size_t len) override;
  int kind() const override { return 3; }
  int field_bits() const override { return 8; }
};

// Words as plain field elements (polynomial basis).
class direct16 : public process_calculator {
 public:
  void process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  void process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  int kind() const override { return 4; }
  int field_bits() const override { return 16; }
};

class direct8 : public process_calculator {
 public:
  void process(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  void process_eq(unsigned c, unsigned char* dst, const unsigned char* src, size_t len) override;
  int kind() const override { return 4; }
  int field_bits() const override { return 8; }
};

// The code's state for one block shape: its multiply kind and the indicator,
// product and encoder-product arrays (4096 entries each).
class fec {
 public:
  // Picks the process kind for the global field width.
  explicit fec(int kind);
  virtual ~fec();
  fec(const fec&) = delete;
  fec& operator=(const fec&) = delete;

  virtual void encode(int n, int k, size_t len, const unsigned char* const* data,
                      unsigned char* const* parity) = 0;
  virtual void decode(int n, int k, size_t len, const int* index,
                      const unsigned char* const* received, unsigned char* output) = 0;

  // Marks positions 0..k-1 and computes the encoder product. n is not used.
  void init(int n, int k);

  process_calculator* calculator() const { return calc_.get(); }
  const uint16_t* product() const { return product_; }

 protected:
  void ensure_arrays();
  // product = for each x, the sum of log(x XOR e) over the marked e, mod M.
  void compute_product();
  // Weight exponent of source position r for target position x.
  static unsigned weight(const uint16_t* product, unsigned x, unsigned r);

  std::unique_ptr<process_calculator> calc_;
  uint16_t* indicator_ = nullptr;
  uint16_t* product_ = nullptr;
  uint16_t* encoder_product_ = nullptr;
};

// The quadratic encode and decode algorithms.
class quadratic : public fec {
 public:
  explicit quadratic(int kind) : fec(kind) {}

  void encode(int n, int k, size_t len, const unsigned char* const* data,
              unsigned char* const* parity) override;
  // The parity symbol at position i from the k data symbols' pieces, laid
  // end to end into dst (len bytes, the sum of the piece lengths).
  void encode_x_scattered(int n, int k, size_t len, const std::vector<const_scattered_packet>* inputs,
                          unsigned char* dst, int i);
  // Output slots 0..k-1 of `output` (k * len bytes): the received data
  // symbols copied, the missing ones rebuilt.
  void decode(int n, int k, size_t len, const int* index, const unsigned char* const* received,
              unsigned char* output) override;
  // As decode_x_scattered, output r written contiguously to outputs[r].
  void decode_scattered(int n, int k, size_t len, const int* index,
                        const std::vector<const_scattered_packet>* inputs,
                        unsigned char* const* outputs);
  // Input l (0..k-1) is the symbol at position index[l]; the k positions
  // must be distinct and below 4096. Output r receives the r-th missing data
  // position in ascending order, piece m of an input going to piece m of the
  // output. The inputs are not changed.
  void decode_x_scattered(int n, int k, size_t len, const int* index,
                          const std::vector<const_scattered_packet>* inputs,
                          scattered_symbol* outputs);

  // Lets tests and benchmarks switch the vector path off. It serves decodes
  // of several symbols with the table kind of GF(2^16).
  static void use_reference_path(bool reference);

 protected:
  virtual void finish(unsigned char* buffer, size_t len) {}
  // Set by special: outputs end in log form, which the vector path gives.
  bool postprocess_outputs_ = false;

 private:
  bool vector_path() const;
  void decode_vector(int k, const int* index, const std::vector<const_scattered_packet>* inputs,
                     scattered_symbol* outputs);

  std::vector<unsigned char> scratch_;
};

// quadratic followed by postprocess of every produced symbol.
class special : public quadratic {
 public:
  explicit special(int kind) : quadratic(kind) { postprocess_outputs_ = true; }
  ~special() override;
  void encode(int n, int k, size_t len, const unsigned char* const* data,
              unsigned char* const* parity) override;
  void decode(int n, int k, size_t len, const int* index, const unsigned char* const* received,
              unsigned char* output) override;

 protected:
  void finish(unsigned char* buffer, size_t len) override;
};

}  // namespace reed_solomon_16
