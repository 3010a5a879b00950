#pragma once

#include <cstdint>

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
