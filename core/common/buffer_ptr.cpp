/*
 * Assignment, deep copy and release for the counted handle; copy assignment adds the new reference
 * before dropping the old one.
 */
#include "core/common/buffer_ptr.h"

#include <cstring>

#include "core/common/payload_types.h"

buffer_ptr& buffer_ptr::operator=(buffer_impl* b) {
  if (buf_) buf_->release();
  buf_ = b;
  offset_ = 0;
  return *this;
}

buffer_ptr& buffer_ptr::operator=(const buffer_ptr& o) {
  // Adding before releasing keeps a self-assignment from freeing the buffer it is about to hold.
  if (o.buf_) o.buf_->add_ref();
  buffer_impl* old = buf_;
  buf_ = o.buf_;
  offset_ = o.offset_;
  if (old) old->release();
  return *this;
}

buffer_ptr& buffer_ptr::operator=(buffer_ptr&& o) noexcept {
  // Without this check, moving into itself would drop the reference and leave the handle empty.
  if (this == &o) return *this;
  buffer_impl* old = buf_;
  buf_ = o.buf_;
  offset_ = o.offset_;
  o.buf_ = nullptr;
  if (old) old->release();
  return *this;
}

uint32_t buffer_ptr::ts() const {
  const unsigned char* p = data();
  if (PAYLOAD_TYPES::is_mmt(p)) return buf_->timestamp;
  // Bytes 4..7 of 01 00 00 80 give 1: the top bit of byte 7 is masked off.
  return static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
         static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7] & 0x7F) << 24;
}

buffer_ptr buffer_ptr::clone() const {
  buffer_impl* c = new buffer_impl(buf_->capacity);
  // Copies at most capacity bytes even when payload end lies past it.
  uint32_t n = buf_->payload_end <= buf_->capacity ? buf_->payload_end : buf_->capacity;
  if (n) std::memcpy(c->data, buf_->data, n);
  c->payload_end = buf_->payload_end;
  c->first = buf_->first;
  c->discontinuity = buf_->discontinuity;
  c->timestamp = payload_size() >= 8 ? ts() : buf_->timestamp;
  c->fec_tail_removed = buf_->fec_tail_removed;
  c->arrival_90khz = buf_->arrival_90khz;
  buffer_ptr out(c);
  out.offset_ = offset_;
  return out;
}

void buffer_ptr::reset() {
  if (buf_) buf_->release();
  buf_ = nullptr;
}

const buffer_ptr& buffer_ptr::empty() {
  // Built once on first use and shared by every caller.
  static const buffer_ptr kEmpty;
  return kEmpty;
}
