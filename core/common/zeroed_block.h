#pragma once

#include <cstddef>

#include "core/common/huge_pages.h"

// One block of zeroed memory taken from the kernel, for large tables and pool
// memory that would otherwise be cleared by hand at set-up: a large block is
// mapped anonymously (the kernel hands out zero pages only when a page is
// first touched) at a 2 MiB boundary and advised for transparent huge pages,
// so a block that is filled over time costs one fault per 2 MiB instead of
// one per 4 KiB page; a small one comes from calloc. Not thread-safe in
// itself: one owner, which frees it in its destructor.
class zeroed_block {
 public:
  // Blocks of at least this many bytes are mapped and advised for huge
  // pages; smaller ones come from calloc.
  static constexpr size_t kHugePage = huge_pages::kSize;

  zeroed_block() = default;
  // bytes zeroed bytes (at least one is taken); data() is null when the
  // memory could not be had.
  explicit zeroed_block(size_t bytes);
  ~zeroed_block();
  zeroed_block(zeroed_block&& other) noexcept;
  zeroed_block& operator=(zeroed_block&& other) noexcept;
  zeroed_block(const zeroed_block&) = delete;
  zeroed_block& operator=(const zeroed_block&) = delete;

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  // True when the block was mapped (and so 2 MiB aligned).
  bool mapped() const { return mapped_; }

 private:
  void release();

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;  // from huge_pages::map, else from calloc
};
