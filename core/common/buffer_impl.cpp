#include "core/common/buffer_impl.h"

#include "core/common/chunked_buffer_pool.h"

buffer_impl::buffer_impl(unsigned capacity_bytes, unsigned headroom)
    : capacity(capacity_bytes), refs_(2), owned_(true) {
  memory_ = new unsigned char[static_cast<size_t>(capacity_bytes) + headroom];
  data = memory_ + headroom;
}

buffer_impl::buffer_impl(unsigned char* pool_memory, unsigned capacity_bytes)
    : data(pool_memory), capacity(capacity_bytes), refs_(0), owned_(false) {}

buffer_impl::~buffer_impl() { delete[] memory_; }

void buffer_impl::add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }

bool buffer_impl::try_claim() {
  int64_t expected = 0;
  return refs_.compare_exchange_strong(expected, 2, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

void buffer_impl::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) - 1 != 1) return;
  // The last handle went: the marks do not travel to the next user.
  discontinuity = 0;
  first = 0;
  fec_tail_removed = 0;
  arrival_90khz = 0;
  if (!owned_) {
    // Take the pool reference out first: the buffer becomes claimable at 0,
    // and dropping the reference may destroy the pool and this buffer.
    std::shared_ptr<chunked_buffer_pool> keep = std::move(pool);
    pool.reset();
    refs_.fetch_sub(1, std::memory_order_release);
    keep.reset();
    return;
  }
  delete this;
}
