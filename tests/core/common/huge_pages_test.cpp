#include "core/common/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/huge_page_allocator.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELK_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELK_TEST_LSAN 1
#endif
#endif
#ifdef PELK_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using table = std::vector<int*, huge_page_allocator<int*>>;

// A table of a million handles is mapped in huge pages, aligned to them.
TEST(HugePages, LargeTableIsMappedAligned) {
  table t(size_t{1} << 20);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data()) % huge_pages::kSize, 0u);
  EXPECT_EQ(t[0], nullptr);
  EXPECT_EQ(t.back(), nullptr);
}

#ifdef PELK_TEST_LSAN
// Leaves the only pointer to a new block in the table's middle (out of
// line, so no register or stack slot of the test keeps it).
__attribute__((noinline)) void store_only_in(table& t, size_t at) { t[at] = new int(7); }

__attribute__((noinline)) void free_from(table& t, size_t at) {
  delete t[at];
  t[at] = nullptr;
}

// The leak checker sees into a mapped table: a block held only there is
// reachable, not leaked, for every mapping made and given back.
TEST(HugePages, LeakCheckerScansMappedTables) {
  auto t = std::make_unique<table>(size_t{1} << 20);
  store_only_in(*t, 123457);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a block held by a mapped table reads as leaked";
  free_from(*t, 123457);
  t.reset();
  for (int i = 0; i < 3; ++i) {
    table again(size_t{1} << 19);
    store_only_in(again, 77);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    free_from(again, 77);
  }
}
#endif

}  // namespace
