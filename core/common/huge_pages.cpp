#include "core/common/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define PELK_HUGE_PAGES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELK_HUGE_PAGES_ASAN 1
#endif
#endif
#ifdef PELK_HUGE_PAGES_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace huge_pages {

namespace {

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

size_t mapped_length(size_t bytes) { return round_up(bytes, kSize); }

unsigned char* map(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kSize) return nullptr;
  const size_t length = mapped_length(bytes);
  // Over-map by one huge page, then give back the unaligned head and the tail.
  const size_t over = length + kSize;
  void* raw = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kSize);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + over;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  unsigned char* data = reinterpret_cast<unsigned char*>(aligned);
  madvise(data, length, MADV_HUGEPAGE);
#ifdef PELK_HUGE_PAGES_ASAN
  ASAN_POISON_MEMORY_REGION(data + bytes, length - bytes);
  // The leak checker scans the heap, stacks and globals, not anonymous
  // mappings: a block held only by a table in this range (a packet in the
  // reorder ring) would read as leaked, and a real leak would be lost among
  // such reports. The range is scanned as a root while it is mapped.
  __lsan_register_root_region(data, bytes);
#endif
  return data;
}

void unmap(unsigned char* data, size_t bytes) {
  if (data == nullptr) return;
  const size_t mapped = mapped_length(bytes);
#ifdef PELK_HUGE_PAGES_ASAN
  __lsan_unregister_root_region(data, bytes);
  ASAN_UNPOISON_MEMORY_REGION(data + bytes, mapped - bytes);
#endif
  munmap(data, mapped);
}

}  // namespace huge_pages
