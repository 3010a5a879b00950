/*
 * Implements the two walkers behind a record's visit: wire_in reads little-endian fields from
 * received bytes, wire_out writes them into a caller's buffer. Each field method checks that the
 * field fits before its limit, decodes or encodes it through byte_reader or byte_writer, and then
 * advances pos_. A field that does not fit clears ok_, so every later call fails. While a block's
 * body runs, wire_in narrows limit_ to that block and restores it afterwards.
 */
#include "core/network/wire_fields.h"

#include <algorithm>

#include "core/network/byte_reader.h"
#include "core/network/byte_writer.h"
#include "core/network/fec_info.h"
#include "core/network/length_rule.h"
#include "core/network/qos_settings_block.h"
#include "core/network/string_list.h"
#include "core/network/version_info.h"

bool wire_visitor::i32(int32_t& v, const char* name) {
  // Reading and writing both go through u32, so i32 shares its width and byte order; the bits pass
  // through unchanged.
  uint32_t u = static_cast<uint32_t>(v);
  if (!u32(u, name)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

// ---- reading

wire_in::wire_in(unsigned char const* data, size_t covered, size_t start)
    : data_(data), limit_(data ? covered : 0), pos_(start) {
  // If the start lies past covered, the reader stops before any field. An example is a header of
  // H::kSize bytes when the declared length covers fewer.
  if (pos_ > limit_) ok_ = false;
}

bool wire_in::take(size_t n) {
  // This only checks; each caller advances pos_ itself. The subtraction cannot wrap because pos_
  // <= limit_ holds while ok_ is true.
  if (!ok_ || n > limit_ - pos_) return stop();
  return true;
}

bool wire_in::seek(size_t to) {
  if (!ok_ || to > limit_) return stop();
  pos_ = to;
  return true;
}

bool wire_in::u8(uint8_t& v, const char*) {
  if (!take(1)) return false;
  v = data_[pos_++];
  return true;
}

bool wire_in::u16(uint16_t& v, const char*) {
  if (!take(2)) return false;
  byte_reader(data_ + pos_, 2).u16le(v);
  pos_ += 2;
  return true;
}

bool wire_in::u32(uint32_t& v, const char*) {
  if (!take(4)) return false;
  byte_reader(data_ + pos_, 4).u32le(v);
  pos_ += 4;
  return true;
}

bool wire_in::u64(uint64_t& v, const char*) {
  if (!take(8)) return false;
  byte_reader(data_ + pos_, 8).u64le(v);
  pos_ += 8;
  return true;
}

bool wire_in::text(std::string& v, const char*) {
  if (!ok_) return false;
  // The variable-length fields parse with a reader bounded by the covered bytes. pos_ moves only
  // on success, so a truncated string stops the walk with pos_ at its start.
  byte_reader in(data_ + pos_, limit_ - pos_);
  if (!in.str(v)) return stop();
  pos_ += in.position();
  return true;
}

bool wire_in::bytes(std::vector<unsigned char>& v, const char*) {
  if (!ok_) return false;
  byte_reader in(data_ + pos_, limit_ - pos_);
  uint16_t n = 0;
  std::span<const uint8_t> got;
  if (!in.u16le(n) || !in.bytes(n, got)) return stop();
  v.assign(got.begin(), got.end());
  pos_ += in.position();
  return true;
}

bool wire_in::fixed(unsigned char* v, size_t n, const char*) {
  if (!take(n)) return false;
  std::copy(data_ + pos_, data_ + pos_ + n, v);
  pos_ += n;
  return true;
}

bool wire_in::u32_list(std::vector<uint32_t>& v, const char*) {
  if (!ok_) return false;
  byte_reader in(data_ + pos_, limit_ - pos_);
  uint16_t n = 0;
  // Dividing avoids overflowing n * 4. A count of 3 needs 12 bytes remaining.
  if (!in.u16le(n) || in.remaining() / 4 < n) return stop();
  std::vector<uint32_t> got(n);
  for (auto& x : got) in.u32le(x);
  v.swap(got);
  pos_ += in.position();
  return true;
}

bool wire_in::text_list(std::vector<std::string>& v, const char*) {
  if (!ok_) return false;
  byte_reader in(data_ + pos_, limit_ - pos_);
  std::vector<std::string> got;
  if (!string_list::read(in, got)) return stop();
  v.swap(got);
  pos_ += in.position();
  return true;
}

bool wire_in::need(size_t n) { return take(n); }

bool wire_in::fec(fec_info& v, const char*, size_t min_start) {
  // A min_start of 0 still asks for 2 bytes. After debuffer, seek stops the walk when the block's
  // size claims bytes past the limit.
  if (!take(std::max<size_t>(min_start, 2))) return false;
  const int size = v.debuffer(data_ + pos_, limit_ - pos_);
  return size > 0 ? seek(pos_ + static_cast<size_t>(size)) : stop();
}

bool wire_in::qos(qos_settings_block& v, const char*, size_t min_start) {
  if (!take(std::max<size_t>(min_start, 2))) return false;
  const int size = v.debuffer(data_ + pos_, limit_ - pos_);
  return size > 0 ? seek(pos_ + static_cast<size_t>(size)) : stop();
}

bool wire_in::version(version_info& v, const char*) {
  if (!ok_) return false;
  // There is no min_start here; debuffer itself refuses fewer than 7 bytes.
  const int size = v.debuffer(data_ + pos_, limit_ - pos_);
  return size > 0 ? seek(pos_ + static_cast<size_t>(size)) : stop();
}

bool wire_in::block(const char*, size_t min_start, int size_width,
                    const std::function<void()>& body) {
  // Any size_width other than 2 counts as 1.
  const size_t width = size_width == 2 ? 2 : 1;
  if (!take(std::max(min_start, width))) return false;
  const size_t start = pos_;
  // Little-endian. With width 2, the bytes 0x10 0x01 give a size of 272.
  size_t size = data_[start];
  if (width == 2) size |= static_cast<size_t>(data_[start + 1]) << 8;
  if (size == 0) return stop();

  // Walk the block within its own size and the outer limit.
  const size_t outer_limit = limit_;
  const size_t outer_block = block_size_;
  // A block claiming more than the outer limit is walked only up to that limit. A size smaller
  // than its own size field (for example 1 with width 2) sets ok_ false, so every field in body
  // stops.
  limit_ = std::min(outer_limit, start + size);
  pos_ = start + width;
  block_size_ = size;
  ok_ = pos_ <= limit_;
  body();
  limit_ = outer_limit;
  block_size_ = outer_block;
  // Reached only when ok_ was true on entry, so this undoes any stop inside the block.
  ok_ = true;
  pos_ = start;
  // read_wire_block returns this value.
  last_block_size_ = size;
  // When start + size passes the outer limit, seek stops the outer walk, and later fields keep
  // their defaults.
  seek(start + size);
  return true;
}

// ---- writing

wire_out::wire_out(unsigned char* out, size_t space, size_t start)
    : out_(out), space_(out ? space : 0), pos_(start) {
  if (pos_ > space_) ok_ = false;
}

bool wire_out::room(size_t n) {
  if (!ok_ || n > space_ - pos_) return fail();
  return true;
}

bool wire_out::u8(uint8_t& v, const char*) {
  if (!room(1)) return false;
  out_[pos_++] = v;
  return true;
}

bool wire_out::u16(uint16_t& v, const char*) {
  if (!room(2)) return false;
  byte_writer(out_ + pos_, 2).u16le(v);
  pos_ += 2;
  return true;
}

bool wire_out::u32(uint32_t& v, const char*) {
  if (!room(4)) return false;
  byte_writer(out_ + pos_, 4).u32le(v);
  pos_ += 4;
  return true;
}

bool wire_out::u64(uint64_t& v, const char*) {
  if (!room(8)) return false;
  byte_writer(out_ + pos_, 8).u64le(v);
  pos_ += 8;
  return true;
}

bool wire_out::text(std::string& v, const char*) {
  if (!ok_) return false;
  byte_writer w(out_ + pos_, space_ - pos_);
  if (!w.str(v)) return fail();
  pos_ += w.position();
  return true;
}

bool wire_out::bytes(std::vector<unsigned char>& v, const char*) {
  if (!ok_ || v.size() > 0xFFFF) return fail();
  byte_writer w(out_ + pos_, space_ - pos_);
  if (!w.u16le(static_cast<uint16_t>(v.size())) || !w.bytes(v.data(), v.size())) return fail();
  pos_ += w.position();
  return true;
}

bool wire_out::fixed(unsigned char* v, size_t n, const char*) {
  if (!room(n)) return false;
  std::copy(v, v + n, out_ + pos_);
  pos_ += n;
  return true;
}

bool wire_out::u32_list(std::vector<uint32_t>& v, const char*) {
  if (!ok_ || v.size() > 0xFFFF) return fail();
  byte_writer w(out_ + pos_, space_ - pos_);
  // The single w.ok() check covers every write here, because the first write that fails makes all
  // later ones fail.
  w.u16le(static_cast<uint16_t>(v.size()));
  for (uint32_t x : v) w.u32le(x);
  if (!w.ok()) return fail();
  pos_ += w.position();
  return true;
}

bool wire_out::text_list(std::vector<std::string>& v, const char*) {
  if (!ok_) return false;
  byte_writer w(out_ + pos_, space_ - pos_);
  if (!string_list::write(w, v)) return fail();
  pos_ += w.position();
  return true;
}

bool wire_out::fec(fec_info& v, const char*, size_t) {
  if (!ok_) return false;
  const int n = v.bufferize(out_ + pos_, space_ - pos_);
  if (n <= 0) return fail();
  pos_ += static_cast<size_t>(n);
  return true;
}

bool wire_out::qos(qos_settings_block& v, const char*, size_t) {
  if (!ok_) return false;
  const int n = v.bufferize(out_ + pos_, space_ - pos_);
  if (n <= 0) return fail();
  pos_ += static_cast<size_t>(n);
  return true;
}

bool wire_out::version(version_info& v, const char*) {
  if (!ok_) return false;
  const int n = v.bufferize(out_ + pos_, space_ - pos_);
  if (n <= 0) return fail();
  pos_ += static_cast<size_t>(n);
  return true;
}

bool wire_out::block(const char*, size_t, int size_width, const std::function<void()>& body) {
  const size_t width = size_width == 2 ? 2 : 1;
  if (!room(width)) return false;
  const size_t start = pos_;
  // Room for the size field is reserved first and filled after body, so the size includes the
  // field itself. With width 1 and three u8 fields, the size is 4.
  pos_ += width;
  body();
  if (!ok_) return false;
  const size_t size = pos_ - start;
  if (size > (width == 2 ? 0xFFFFu : 0xFFu)) return fail();
  out_[start] = static_cast<unsigned char>(size);
  if (width == 2) out_[start + 1] = static_cast<unsigned char>(size >> 8);
  return true;
}

int wire_out::finish_message() {
  // At least 8 bytes are needed so that out[4..7] exists. The total written includes the header.
  if (!ok_ || pos_ < 8) return 0;
  byte_writer(out_ + 4, 4).u32le(static_cast<uint32_t>(pos_));
  return static_cast<int>(pos_);
}

bool blocks_after(uint32_t declared_length, size_t size, size_t& offset) {
  const size_t covered = covered_by_length(declared_length, size);
  // This succeeds only when the covered count equals the declared length. On false, offset is left
  // unchanged.
  if (covered == 0 || covered != static_cast<size_t>(declared_length)) return false;
  offset = covered;
  return true;
}
