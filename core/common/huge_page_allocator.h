#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/common/huge_pages.h"

// A standard allocator for large tables that are filled when made (the
// recovery chain's slot rings and request index, 64 K entries each): an
// allocation of at least kThreshold bytes is mapped in huge pages, so filling
// it costs a fault or two instead of hundreds, and so does giving it back;
// smaller ones come from std::allocator. Stateless; any thread.
template <class T>
class huge_page_allocator {
 public:
  using value_type = T;
  static constexpr size_t kThreshold = huge_pages::kSize / 2;

  huge_page_allocator() noexcept = default;
  template <class U>
  huge_page_allocator(const huge_page_allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (n > SIZE_MAX / sizeof(T) || bytes < kThreshold) return std::allocator<T>().allocate(n);
    unsigned char* p = huge_pages::map(bytes);
    if (p == nullptr) std::abort();  // out of memory, as std::allocator without exceptions
    return reinterpret_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kThreshold) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    huge_pages::unmap(reinterpret_cast<unsigned char*>(p), bytes);
  }

  template <class U>
  bool operator==(const huge_page_allocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const huge_page_allocator<U>&) const noexcept {
    return false;
  }
};
