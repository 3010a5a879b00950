#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class chunked_buffer_pool;

// One packet buffer: its bytes, capacity, shared payload end, per-packet
// flags, a 90 kHz timestamp and the datagram's arrival time. Either owns its
// memory (freed with the last handle) or lies in a pool (returned to it with
// the last handle).
// Reference count: 0 free in its pool, 1 last handle being released, n + 1
// while n handles hold it; changed only atomically. Flags, payload end and
// bytes are plain data: one thread works on a packet at a time.
class buffer_impl {
 public:
  // Own memory: capacity bytes after headroom reserved bytes; count 2, ready
  // to be adopted by one buffer_ptr. The bytes are not cleared.
  explicit buffer_impl(unsigned capacity, unsigned headroom = 0);
  // Pool slice: memory owned by the pool; count 0 (free).
  buffer_impl(unsigned char* pool_memory, unsigned capacity);
  virtual ~buffer_impl();
  buffer_impl(const buffer_impl&) = delete;
  buffer_impl& operator=(const buffer_impl&) = delete;

  // Drops one reference; called by the handles only.
  void release();
  void add_ref();
  // The pool's claim: count 0 -> 2. False when the buffer is not free.
  bool try_claim();
  int64_t ref_count() const { return refs_.load(std::memory_order_acquire); }

  uint8_t discontinuity = 0;
  uint8_t first = 0;
  unsigned char* data = nullptr;  // first payload byte (after any headroom)
  uint32_t capacity = 0;
  uint32_t payload_end = 0;
  uint32_t timestamp = 0;
  uint8_t fec_tail_removed = 0;
  // When the datagram reached the socket, in Utils::TimeUtils::queryPerformance90Khz
  // ticks, as the kernel stamped it; 0 when unknown (rebuilt, copied in, not stamped).
  int64_t arrival_90khz = 0;
  std::shared_ptr<chunked_buffer_pool> pool;  // set while a pooled buffer is held

 private:
  std::atomic<int64_t> refs_;
  unsigned char* memory_ = nullptr;  // owned allocation, or null for a pool slice
  bool owned_;
};
