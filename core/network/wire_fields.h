#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/pelk_guid.h"
#include "core/network/message_header.h"
#include "core/network/reply_header.h"

struct fec_info;
struct qos_settings_block;
struct version_info;

// One walk over a control record's fields in wire order, shared by its reader
// and its writer (and the test model's dumper), so that the two can never
// disagree on order or width. Every call names the field for the dumper.
//
// Reading follows the length rule: a field is taken only when the bytes that
// the enclosing limit covers (the declared length, a block's size, and always
// the bytes received) hold it whole; the first field that does not fit stops
// the walk at that level and it and every later field keep their defaults.
// A walk inside a block stops only the block; the walk goes on after it, at
// the block's first byte plus its size. A block whose size byte is 0 cannot
// be skipped and stops the walk.
//
// Writing puts every field; a field that does not fit the space, a one-byte
// block size above 255 or a two-byte one above 65535 fails the writer.
class wire_visitor {
 public:
  virtual ~wire_visitor() = default;

  virtual bool reading() const = 0;

  virtual bool u8(uint8_t& v, const char* name) = 0;
  virtual bool u16(uint16_t& v, const char* name) = 0;
  virtual bool u32(uint32_t& v, const char* name) = 0;
  virtual bool u64(uint64_t& v, const char* name) = 0;
  // A u16 length and that many bytes.
  virtual bool text(std::string& v, const char* name) = 0;
  virtual bool bytes(std::vector<unsigned char>& v, const char* name) = 0;
  // A fixed field of n bytes (a zero-padded identifier).
  virtual bool fixed(unsigned char* v, size_t n, const char* name) = 0;
  // A u16 count and that many u32 values; a string list. Taken whole or not.
  virtual bool u32_list(std::vector<uint32_t>& v, const char* name) = 0;
  virtual bool text_list(std::vector<std::string>& v, const char* name) = 0;
  // Stops the walk (reading only) unless n more bytes are covered here.
  virtual bool need(size_t n) = 0;

  // The shared blocks, each started only when min_start bytes of it are covered.
  virtual bool fec(fec_info& v, const char* name, size_t min_start) = 0;
  virtual bool qos(qos_settings_block& v, const char* name, size_t min_start) = 0;
  // Taken as version_info::debuffer says (seven covered bytes at least).
  virtual bool version(version_info& v, const char* name) = 0;

  // A block with a size of size_width (1 or 2) bytes whose fields body walks.
  // Started when min_start bytes of it are covered.
  virtual bool block(const char* name, size_t min_start, int size_width,
                     const std::function<void()>& body) = 0;
  // Reading: the size field of the innermost block being walked.
  virtual size_t block_size() const = 0;

  bool i32(int32_t& v, const char* name);
  template <int N, class Tag>
  bool guid(pelk_guid<N, Tag>& g, const char* name) {
    unsigned char raw[N];
    g.to(reinterpret_cast<char*>(raw), N);
    if (!fixed(raw, N, name)) return false;
    if (reading()) g.from(reinterpret_cast<const char*>(raw), N);
    return true;
  }
  // A size-prefixed block record with a visit(wire_visitor&) of its own.
  template <class B>
  bool sub(B& b, const char* name, size_t min_start = 2, int size_width = 1) {
    return block(name, min_start, size_width, [&] { b.visit(*this); });
  }
};

// Reads under the length rule from data[start] on, looking at no byte at or
// past covered.
class wire_in final : public wire_visitor {
 public:
  wire_in(unsigned char const* data, size_t covered, size_t start = 0);

  bool reading() const override { return true; }
  bool u8(uint8_t& v, const char* name) override;
  bool u16(uint16_t& v, const char* name) override;
  bool u32(uint32_t& v, const char* name) override;
  bool u64(uint64_t& v, const char* name) override;
  bool text(std::string& v, const char* name) override;
  bool bytes(std::vector<unsigned char>& v, const char* name) override;
  bool fixed(unsigned char* v, size_t n, const char* name) override;
  bool u32_list(std::vector<uint32_t>& v, const char* name) override;
  bool text_list(std::vector<std::string>& v, const char* name) override;
  bool need(size_t n) override;
  bool fec(fec_info& v, const char* name, size_t min_start) override;
  bool qos(qos_settings_block& v, const char* name, size_t min_start) override;
  bool version(version_info& v, const char* name) override;
  bool block(const char* name, size_t min_start, int size_width,
             const std::function<void()>& body) override;
  size_t block_size() const override { return block_size_; }

  // The size field of the last block walked at this level.
  size_t last_block_size() const { return last_block_size_; }

 private:
  bool take(size_t n);
  // Moves to data[to] when the limit covers it; stops otherwise.
  bool seek(size_t to);
  bool stop() { return ok_ = false; }

  unsigned char const* data_;
  size_t limit_;
  size_t pos_;
  size_t block_size_ = 0;
  size_t last_block_size_ = 0;
  bool ok_ = true;
};

// Writes from out[start] on into space bytes.
class wire_out final : public wire_visitor {
 public:
  wire_out(unsigned char* out, size_t space, size_t start = 0);

  bool reading() const override { return false; }
  bool u8(uint8_t& v, const char* name) override;
  bool u16(uint16_t& v, const char* name) override;
  bool u32(uint32_t& v, const char* name) override;
  bool u64(uint64_t& v, const char* name) override;
  bool text(std::string& v, const char* name) override;
  bool bytes(std::vector<unsigned char>& v, const char* name) override;
  bool fixed(unsigned char* v, size_t n, const char* name) override;
  bool u32_list(std::vector<uint32_t>& v, const char* name) override;
  bool text_list(std::vector<std::string>& v, const char* name) override;
  bool need(size_t) override { return ok_; }
  bool fec(fec_info& v, const char* name, size_t min_start) override;
  bool qos(qos_settings_block& v, const char* name, size_t min_start) override;
  bool version(version_info& v, const char* name) override;
  bool block(const char* name, size_t min_start, int size_width,
             const std::function<void()>& body) override;
  size_t block_size() const override { return 0; }

  // Bytes written from out on (start included); 0 once the writer failed.
  size_t position() const { return ok_ ? pos_ : 0; }
  // Puts the total written as the u32 length field at out[4]; the total, or
  // 0 when the writer failed.
  int finish_message();

 private:
  bool room(size_t n);
  bool fail() { return ok_ = false; }

  unsigned char* out_;
  size_t space_;
  size_t pos_;
  bool ok_ = true;
};

// Reads a request or notice (H = message_header) or a reply (H = reply_header):
// the header from the bytes at hand, then the record's fields within the
// bytes that its declared length covers.
template <class H, class R>
void read_wire_message(R& r, unsigned char const* bytes, size_t size) {
  r.header = H(bytes, size);
  wire_in in(bytes, r.header.covered(size), H::kSize);
  r.visit(in);
}

// Writes the header and the record's fields and puts the total in the length
// field. Returns the total, or 0 when the message does not fit space. The
// walk does not change r.
template <class R>
int write_wire_message(R const& r, unsigned char* out, size_t space) {
  if (r.header.bufferize(out, space) == 0) return 0;
  wire_out w(out, space, static_cast<size_t>(r.header.kSize));
  const_cast<R&>(r).visit(w);
  return w.finish_message();
}

// A standalone block with a one-byte size: read from the size bytes at hand,
// returning its size field (0 when it was not taken); written into space,
// returning its size (0 when it does not fit or passes 255 bytes).
template <class B>
int read_wire_block(B& b, unsigned char const* bytes, size_t size, int size_width = 1) {
  wire_in in(bytes, size);
  if (!in.sub(b, "", static_cast<size_t>(size_width), size_width)) return 0;
  return static_cast<int>(in.last_block_size());
}
template <class B>
int write_wire_block(B const& b, unsigned char* out, size_t space, int size_width = 1) {
  wire_out w(out, space);
  w.sub(const_cast<B&>(b), "", 0, size_width);
  return static_cast<int>(w.position());
}

// Base of a control message record R that begins with header H
// (message_header for requests and notices, reply_header for replies) and
// walks its body in R::visit.
template <class R, class H = message_header>
class wire_message {
 public:
  // Writes the whole message into space bytes; its length, or 0 when it does
  // not fit.
  int bufferize(unsigned char* out, size_t space) const {
    return write_wire_message(static_cast<R const&>(*this), out, space);
  }

  H header;

 protected:
  explicit wire_message(int type) : header(type) {}
  // Reads the bytes received into the header and, under the length rule, the
  // fields; a field not covered keeps its value.
  void read(unsigned char const* bytes, size_t size) {
    read_wire_message<H>(static_cast<R&>(*this), bytes, size);
  }
};

// Base of a size-prefixed block record R (a size of SizeWidth bytes) that
// walks its fields in R::visit.
template <class R, int SizeWidth = 1>
class wire_block {
 public:
  // Reads the block from the size bytes at hand; its size field, or 0 when it
  // was not taken. A field not covered keeps its value.
  int debuffer(unsigned char const* bytes, size_t size) {
    return read_wire_block(static_cast<R&>(*this), bytes, size, SizeWidth);
  }
  // Writes the block into space bytes; its size, or 0 when it does not fit
  // or its size field cannot hold it.
  int bufferize(unsigned char* out, size_t space) const {
    return write_wire_block(static_cast<R const&>(*this), out, space, SizeWidth);
  }
};

// Where the blocks that follow a message begin: at its first byte plus its
// declared length, when that lies within the size bytes received.
bool blocks_after(uint32_t declared_length, size_t size, size_t& offset);
