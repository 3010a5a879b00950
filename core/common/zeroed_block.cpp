#include "core/common/zeroed_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define PELK_ZEROED_BLOCK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELK_ZEROED_BLOCK_ASAN 1
#endif
#endif
#ifdef PELK_ZEROED_BLOCK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Maps length bytes (a multiple of the huge page) at a huge-page boundary:
// over-maps by one huge page and gives back the unaligned head and the tail.
unsigned char* map_aligned(size_t length) {
  const size_t over = length + zeroed_block::kHugePage;
  void* raw = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, zeroed_block::kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + over;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  return reinterpret_cast<unsigned char*>(aligned);
}

}  // namespace

zeroed_block::zeroed_block(size_t bytes) : size_(bytes > 0 ? bytes : 1) {
  if (size_ >= kHugePage) {
    const size_t length = round_up(size_, kHugePage);
    data_ = map_aligned(length);
    if (data_ != nullptr) {
      mapped_ = length;
      // Advice only: without huge pages (or with them switched off) the
      // block works the same with small pages.
      madvise(data_, length, MADV_HUGEPAGE);
#ifdef PELK_ZEROED_BLOCK_ASAN
      // The rounding beyond the asked size is no one's memory.
      ASAN_POISON_MEMORY_REGION(data_ + size_, mapped_ - size_);
#endif
      return;
    }
  }
  data_ = static_cast<unsigned char*>(std::calloc(size_, 1));
  if (data_ == nullptr) size_ = 0;
}

zeroed_block::~zeroed_block() { release(); }

zeroed_block::zeroed_block(zeroed_block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

zeroed_block& zeroed_block::operator=(zeroed_block&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void zeroed_block::release() {
  if (data_ == nullptr) return;
  if (mapped_ != 0) {
#ifdef PELK_ZEROED_BLOCK_ASAN
    ASAN_UNPOISON_MEMORY_REGION(data_ + size_, mapped_ - size_);
#endif
    munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}
