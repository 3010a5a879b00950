/*
 * Hands out fixed-size buffers from chunks made on demand: set_size fills the next empty slot with
 * a chunk of buffers carved from one kernel-zeroed block. GetBuffer walks positions from the last
 * claim through advance and at until try_claim succeeds, and grows the pool when a full circle
 * finds nothing. Slots fill in order and are emptied only by the destructor, so the first null
 * slot ends every walk.
 */
#include "core/common/chunked_buffer_pool.h"

#include <algorithm>
#include <utility>

#include "core/common/logging.h"

chunked_buffer_pool::chunked_buffer_pool(unsigned buffer_size, unsigned growth_chunk, bool can_grow)
    : can_grow_(can_grow), buffer_size_(buffer_size), growth_chunk_(growth_chunk) {
  for (auto& s : slots_) s.store(nullptr, std::memory_order_relaxed);
  PELK_LOG(2, 0) << "chunked_buffer_pool::chunked_buffer_pool - buffer size=" << buffer_size
                 << " chunk size=" << growth_chunk << " grow=" << can_grow
                 << " this=" << static_cast<const void*>(this);
}

chunked_buffer_pool::~chunked_buffer_pool() {
  PELK_LOG(2, 0) << "chunked_buffer_pool::~chunked_buffer_pool " << size()
                 << " this=" << static_cast<const void*>(this);
  for (auto& s : slots_) {
    chunk* c = s.load(std::memory_order_acquire);
    // Chunks fill slots in order, so no chunk follows the first empty slot.
    if (c == nullptr) break;
    for (buffer_impl* b : *c) delete b;
    delete c;
  }
}

bool chunked_buffer_pool::set_size(unsigned total, int) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  const uint32_t current = size_.load(std::memory_order_relaxed);
  // Only grows: asking for fewer buffers than the pool holds changes nothing.
  if (current >= total) return true;
  unsigned slot = 0;
  while (slot < kSlots && slots_[slot].load(std::memory_order_relaxed) != nullptr) ++slot;
  if (slot == kSlots) {
    PELK_LOG(5, 0) << "chunked_buffer_pool::set_size - chunks overflow; this="
                   << static_cast<const void*>(this);
    return false;
  }
  // At least growth_chunk_ buffers per chunk: with 100 held, total 101 and growth_chunk_ 64, count
  // is max(1, 64) = 64 and the pool holds 164.
  const uint32_t count = std::max<uint32_t>(total - current, growth_chunk_);
  PELK_LOG(2, 0) << "chunked_buffer_pool::set_size - current size=" << current
                 << " new size=" << total << " allocating " << count
                 << " this=" << static_cast<const void*>(this);
  // The block comes zeroed from the kernel, page by page as the buffers are
  // first used, instead of being cleared here at once.
  zeroed_block zeroed(static_cast<size_t>(count) * buffer_size_);
  if (zeroed.data() == nullptr) {
    PELK_LOG(5, 0) << "chunked_buffer_pool::set_size - no memory for " << count
                   << " buffers; this=" << static_cast<const void*>(this);
    return false;
  }
  unsigned char* block = zeroed.data();
  // The block is kept for the pool's lifetime; each buffer_impl only points into it at i *
  // buffer_size_.
  blocks_.push_back(std::move(zeroed));
  chunk* c = new chunk();
  c->reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    c->push_back(new buffer_impl(block + static_cast<size_t>(i) * buffer_size_, buffer_size_));
  size_.store(current + count, std::memory_order_relaxed);
  // The chunk is filled before this release store, so a reader whose acquire load sees the pointer
  // also sees every buffer in it.
  slots_[slot].store(c, std::memory_order_release);  // published whole
  return true;
}

uint32_t chunked_buffer_pool::advance(uint32_t p) const {
  // Decodes a position: 770 is (3 << 8) | 2, the fourth buffer of slot 2.
  const uint32_t slot = p & 0xFF;
  const uint32_t index = p >> 8;
  const chunk* c = slots_[slot].load(std::memory_order_acquire);
  // Next buffer in the same chunk, else the first of the next published chunk, else a wrap to slot
  // 0.
  if (c != nullptr && index + 1 < c->size()) return position(index + 1, slot);
  if (slot + 1 < kSlots && slots_[slot + 1].load(std::memory_order_acquire) != nullptr)
    return position(0, slot + 1);
  return position(0, 0);
}

buffer_impl* chunked_buffer_pool::at(uint32_t p) const {
  const chunk* c = slots_[p & 0xFF].load(std::memory_order_acquire);
  // An empty slot, or an index past the chunk's end, gives null; a pool with no chunk yields null
  // at position 0.
  if (c == nullptr || (p >> 8) >= c->size()) return nullptr;
  return (*c)[p >> 8];
}

buffer_ptr chunked_buffer_pool::GetBuffer() {
  const uint32_t start = last_hit_.load(std::memory_order_relaxed);
  uint32_t p = start;
  for (;;) {
    p = advance(p);
    if (p == start) {
      // Full circle. The buffer at the start (the previous claim) is tried
      // last, so a pool whose only free buffer is that one still serves it.
      buffer_impl* b = at(p);
      if (b != nullptr && b->try_claim()) break;
      if (!can_grow_) {
        PELK_LOG(4, 0) << "chunked_buffer_pool::GetBuffer - out of buffers; this="
                       << static_cast<const void*>(this);
        return buffer_ptr();
      }
      PELK_LOG(3, 0) << "chunked_buffer_pool::GetBuffer - out of buffers, growing; size=" << size()
                     << " this=" << static_cast<const void*>(this);
      // Growth adds a whole chunk, and after it the walk passes start and reaches the new buffers.
      if (!set_size(size() + 1)) return buffer_ptr();
      continue;  // the scan goes on from start through the new chunk
    }
    buffer_impl* b = at(p);
    if (b != nullptr && b->try_claim()) break;
  }
  last_hit_.store(p, std::memory_order_relaxed);
  buffer_impl* b = at(p);
  // The buffer holds the pool, so the pool outlives every buffer handed out; shared_from_this
  // needs a shared_ptr owner.
  b->pool = shared_from_this();
  b->payload_end = 0;
  return buffer_ptr(b);
}
