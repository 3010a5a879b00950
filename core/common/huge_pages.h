#pragma once

#include <cstddef>

// Anonymous memory in whole transparent huge pages: large tables and pool
// blocks that are zero when first touched and cost one page fault per 2 MiB
// instead of one per 4 KiB page. Any thread; no state of its own.
namespace huge_pages {

constexpr size_t kSize = size_t{2} << 20;

// The length map takes for bytes: whole huge pages.
size_t mapped_length(size_t bytes);
// Maps mapped_length(bytes) at a huge page boundary and advises the range
// for huge pages (advice only: it works the same with small pages). Its
// pages are zero and untouched. Null when nothing could be mapped. Under
// AddressSanitizer the rounding beyond bytes is poisoned, and the bytes
// are a root region of the leak checker until unmap.
unsigned char* map(size_t bytes);
// Gives back a range from map; bytes as asked of map.
void unmap(unsigned char* data, size_t bytes);

}  // namespace huge_pages
