#pragma once

#include <cstdint>

#include "core/common/buffer_ptr.h"

// Writes retransmission-request entries straight into a request packet's
// buffer. buffer() sets where entries start and restarts the counts; the
// owner guarantees room for as many entries as full() allows. insert() on a
// full builder writes nothing.
class request_packet_builder {
 public:
  virtual ~request_packet_builder() = default;
  virtual void buffer(unsigned char* start) {
    start_ = start;
    bytes_ = 0;
    packets_ = 0;
  }
  virtual void insert(unsigned sequence) = 0;
  virtual int bytes() const { return bytes_; }
  virtual int packets() const { return packets_; }
  virtual bool full() const = 0;

 protected:
  unsigned char* start_ = nullptr;
  int bytes_ = 0;
  int packets_ = 0;
};

// Native entries: the sequence number as a little-endian T, at most limit.
template <class T, int limit>
class request_packet_builder_t final : public request_packet_builder {
 public:
  void insert(unsigned sequence) override {
    if (full() || start_ == nullptr) return;
    for (unsigned i = 0; i < sizeof(T); ++i) start_[bytes_ + static_cast<int>(i)] = static_cast<unsigned char>(sequence >> (8 * i));
    bytes_ += static_cast<int>(sizeof(T));
    packets_ += 1;
  }
  bool full() const override { return packets_ >= limit; }
};

// MMT entries of 8 bytes: 00 00, the big-endian u32 sequence number, 01 80.
// Full at the entry limit or when the entries would not leave room in a
// 1450-byte request for the MMTP header with counter (18), the extension
// (8), the signalling payload header (2), the message header (3), the AF
// header (1) and the AF body's own 23 bytes.
class request_packet_builder_mmt final : public request_packet_builder {
 public:
  explicit request_packet_builder_mmt(int limit = 127) : limit_(limit) {}
  void insert(unsigned sequence) override;
  bool full() const override;

 private:
  int limit_;
};

// Where the entries of a native request packet start.
constexpr int kNativeRequestEntriesOffset = 16;

// Finishes a native request packet whose entries the builder wrote from
// kNativeRequestEntriesOffset on: clears bytes 0..15 (the source fills the
// packet header when it sends), writes the entry count into bytes 12-13 and,
// for a progressive stream, last_good as a little-endian u32 after the
// entries, and sets the payload size to the end of what was written. The
// buffer must hold 20 bytes beyond the builder's entries. Returns the
// entry count.
int write_native_request_headers(buffer_ptr const& request, const request_packet_builder& builder,
                                 bool progressive, unsigned last_good);
