#pragma once

#include <cstdint>

#include "core/common/buffer_impl.h"

// A counted handle to a buffer_impl plus this handle's own byte offset, so a
// layer strips a header by moving its offset. Copying is one atomic
// increment; handles travel between threads and are released on any of them.
// The const operations change the shared buffer, not the handle.
class buffer_ptr {
 public:
  buffer_ptr() = default;
  // Adopts the buffer's existing reference (a new owned buffer's count of 2,
  // or the pool's claim) without adding one.
  buffer_ptr(buffer_impl* b) : buf_(b) {}  // NOLINT(google-explicit-constructor)
  buffer_ptr(const buffer_ptr& o) : buf_(o.buf_), offset_(o.offset_) {
    if (buf_) buf_->add_ref();
  }
  buffer_ptr(buffer_ptr&& o) noexcept : buf_(o.buf_), offset_(o.offset_) { o.buf_ = nullptr; }
  ~buffer_ptr() {
    if (buf_) buf_->release();
  }
  buffer_ptr& operator=(buffer_impl* b);
  buffer_ptr& operator=(const buffer_ptr& o);
  buffer_ptr& operator=(buffer_ptr&& o) noexcept;

  // Deep copy into a new owned buffer: every byte up to payload end (the
  // bytes before the offset too), the offset, flags, arrival time and ts()
  // as timestamp.
  buffer_ptr clone() const;

  uint32_t size() const { return buf_->capacity; }
  unsigned char* data() const { return buf_->data + offset_; }
  uint32_t payload_size() const { return buf_->payload_end - static_cast<uint32_t>(offset_); }
  void set_offset(int offset) { offset_ = offset; }
  int offset() const { return offset_; }
  void set_payload_size(unsigned n) const { buf_->payload_end = static_cast<uint32_t>(offset_) + n; }

  void first(bool v) const { buf_->first = v ? 1 : 0; }
  bool first() const { return buf_->first != 0; }
  void discontinuity(bool v) const { buf_->discontinuity = v ? 1 : 0; }
  bool discontinuity() const { return buf_->discontinuity != 0; }
  void set_timestamp_90Khz(unsigned ts) const { buf_->timestamp = ts; }
  // The packet's 90 kHz timestamp: the stored one for an MMTP packet, else
  // the 31-bit little-endian value at bytes 4..7 of the native header. The
  // handle must see at least 8 bytes.
  uint32_t ts() const;
  // The datagram's arrival time (see buffer_impl::arrival_90khz); shared by
  // every handle on the buffer, 0 = none.
  void set_arrival_90khz(int64_t ticks) const { buf_->arrival_90khz = ticks; }
  int64_t arrival_90khz() const { return buf_->arrival_90khz; }
  void mark_remove_of_FEC_tail() { buf_->fec_tail_removed = 1; }
  bool FEC_tail_was_removed() const { return buf_->fec_tail_removed != 0; }

  // Releases the buffer; the offset keeps its value.
  void reset();
  // The process-wide empty handle: "no packet".
  static const buffer_ptr& empty();

  buffer_ptr* operator->() { return this; }
  const buffer_ptr* operator->() const { return this; }
  buffer_impl* get() const { return buf_; }
  explicit operator bool() const { return buf_ != nullptr; }
  bool operator==(std::nullptr_t) const { return buf_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return buf_ != nullptr; }

 private:
  buffer_impl* buf_ = nullptr;
  int32_t offset_ = 0;
};
