/*
 * Tests zeroed_block: blocks of each listed size come back zeroed and writable, blocks of at least
 * kHugePage are mapped and aligned to kHugePage, a large mapped block has no resident pages right
 * after construction (checked through mincore), and moves hand over the pointer, leaving the
 * source null.
 */
#include "core/common/zeroed_block.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Pages of [p, p + n) that are in memory.
size_t resident_pages(const unsigned char* p, size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // mincore needs a page-aligned start, so p is rounded down and the length reaches from there to
  // p + n; with 4096-byte pages, p at 5000 and n 100 give start 4096, length 1004, one page.
  const uintptr_t start = reinterpret_cast<uintptr_t>(p) / page * page;
  const size_t length = reinterpret_cast<uintptr_t>(p) + n - start;
  std::vector<unsigned char> in_core((length + page - 1) / page);
  // SIZE_MAX on failure makes the caller's comparison with 0 fail.
  if (mincore(reinterpret_cast<void*>(start), length, in_core.data()) != 0) return SIZE_MAX;
  size_t count = 0;
  // Only the low bit of each byte reports residency.
  for (unsigned char c : in_core) count += c & 1;
  return count;
}

TEST(ZeroedBlock, ZeroedWritableAndMappedWhenLarge) {
  const size_t kSizes[] = {0, 1, 4096, 100000, zeroed_block::kHugePage - 1, zeroed_block::kHugePage,
                           size_t{8192} * 1452};
  for (size_t n : kSizes) {
    zeroed_block b(n);
    ASSERT_NE(b.data(), nullptr) << n;
    // A request for zero bytes still yields a one-byte block.
    const size_t size = n > 0 ? n : 1;
    EXPECT_EQ(b.size(), size);
    EXPECT_EQ(b.mapped(), size >= zeroed_block::kHugePage) << n;
    if (b.mapped()) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % zeroed_block::kHugePage, 0u) << n;
    }
    bool zero = true;
    for (size_t i = 0; i < size; ++i) zero = zero && b.data()[i] == 0;
    EXPECT_TRUE(zero) << n;
    b.data()[0] = 0xA5;
    b.data()[size - 1] = 0x5A;
    EXPECT_EQ(b.data()[size - 1], 0x5A);
  }
}

// The point of the block: memory is not touched when it is taken, only when
// a part of it is first used.
TEST(ZeroedBlock, LargeBlockIsNotTouchedWhenTaken) {
  const size_t n = size_t{8192} * 1452;
  zeroed_block b(n);
  ASSERT_TRUE(b.mapped());
  EXPECT_EQ(resident_pages(b.data(), n), 0u);
}

TEST(ZeroedBlock, MovesOwnership) {
  zeroed_block a(zeroed_block::kHugePage);
  unsigned char* p = a.data();
  zeroed_block b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), p);
  zeroed_block c(10);
  c = std::move(b);
  EXPECT_EQ(c.data(), p);
  EXPECT_TRUE(c.mapped());
  EXPECT_EQ(b.data(), nullptr);
}

}  // namespace
