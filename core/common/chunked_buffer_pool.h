#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/common/zeroed_block.h"

// Fixed-size packet buffers handed out without a lock: a claim is one
// compare-and-swap of a buffer's count from 0 to 2, starting just after the
// previous claim. Any thread may claim and release. Growth (set_size) takes
// the pool mutex and publishes each chunk whole through an atomic slot.
// Always owned by a shared_ptr: every claimed buffer holds the pool.
class chunked_buffer_pool : public std::enable_shared_from_this<chunked_buffer_pool> {
 public:
  static constexpr unsigned kSlots = 256;

  chunked_buffer_pool(unsigned buffer_size, unsigned growth_chunk, bool can_grow);
  virtual ~chunked_buffer_pool();
  chunked_buffer_pool(const chunked_buffer_pool&) = delete;
  chunked_buffer_pool& operator=(const chunked_buffer_pool&) = delete;

  // Makes the pool hold at least total buffers; false when no chunk slot is
  // left. The second argument is accepted for callers that pass it (0).
  bool set_size(unsigned total, int = 0);
  // A free buffer (offset 0, payload end 0, flags clear), or an empty handle
  // when none is free and the pool cannot grow.
  buffer_ptr GetBuffer();

  unsigned size() const { return size_.load(std::memory_order_relaxed); }
  unsigned buffer_size() const { return buffer_size_; }

 private:
  using chunk = std::vector<buffer_impl*>;
  // Position: (index within chunk << 8) | slot.
  static uint32_t position(uint32_t index, uint32_t slot) { return (index << 8) | slot; }
  uint32_t advance(uint32_t p) const;
  buffer_impl* at(uint32_t p) const;

  std::atomic<chunk*> slots_[kSlots];
  std::atomic<uint32_t> last_hit_{0};
  std::atomic<uint32_t> size_{0};
  std::mutex pool_mutex_;
  std::vector<zeroed_block> blocks_;  // one per chunk, zeroed by the kernel
  bool can_grow_;
  uint32_t buffer_size_;
  uint32_t growth_chunk_;
};
