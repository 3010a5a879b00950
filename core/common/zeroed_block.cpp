/*
 * Gets zeroed memory either from huge_pages::map, for sizes of at least kHugePage, or from calloc,
 * and records which one in mapped_ so that release hands it back to the matching call. A move
 * leaves the source empty, so only one owner frees it.
 */
#include "core/common/zeroed_block.h"

#include <cstdlib>
#include <utility>

#include "core/common/huge_pages.h"

// A request of 0 bytes becomes 1, so calloc is never asked for zero bytes.
zeroed_block::zeroed_block(size_t bytes) : size_(bytes > 0 ? bytes : 1) {
  if (size_ >= kHugePage) {
    data_ = huge_pages::map(size_);
    mapped_ = data_ != nullptr;
    // When mapping fails, the block falls back to calloc of the same size.
    if (mapped_) return;
  }
  data_ = static_cast<unsigned char*>(std::calloc(size_, 1));
  // On failure size() reports 0 alongside a null data().
  if (data_ == nullptr) size_ = 0;
}

zeroed_block::~zeroed_block() { release(); }

zeroed_block::zeroed_block(zeroed_block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

zeroed_block& zeroed_block::operator=(zeroed_block&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void zeroed_block::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    huge_pages::unmap(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}
