#include "core/common/chunked_buffer_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/test_seed.h"

namespace {

TEST(ChunkedBufferPool, FixedPoolRunsOutAndRecovers) {
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 0, false);
  ASSERT_TRUE(pool->set_size(64));
  std::vector<buffer_ptr> held;
  std::set<unsigned char*> distinct;
  for (int i = 0; i < 64; ++i) {
    buffer_ptr b = pool->GetBuffer();
    ASSERT_TRUE(b != nullptr) << i;
    EXPECT_EQ(b.size(), 1452u);
    EXPECT_EQ(b.payload_size(), 0u);
    distinct.insert(b.data());
    held.push_back(b);
  }
  EXPECT_EQ(distinct.size(), 64u);
  EXPECT_TRUE(pool->GetBuffer() == nullptr);  // 65th

  // Releasing any buffer, the last claimed one included, makes it claimable.
  for (size_t victim : {size_t{10}, size_t{63}}) {
    unsigned char* freed = held[victim].data();
    held[victim].reset();
    buffer_ptr again = pool->GetBuffer();
    ASSERT_TRUE(again != nullptr) << victim;
    EXPECT_EQ(again.data(), freed);
    held[victim] = again;
  }
  // The only free buffer being the one claimed last still serves.
  unsigned char* last = held[63].data();
  held[63].reset();
  buffer_ptr b = pool->GetBuffer();
  ASSERT_TRUE(b != nullptr);
  EXPECT_EQ(b.data(), last);
}

TEST(ChunkedBufferPool, GrowableGrowsByChunk) {
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 512, true);
  ASSERT_TRUE(pool->set_size(8192));
  std::vector<buffer_ptr> held(8192);
  for (auto& h : held) ASSERT_TRUE((h = pool->GetBuffer()) != nullptr);
  EXPECT_EQ(pool->size(), 8192u);
  buffer_ptr extra = pool->GetBuffer();
  EXPECT_TRUE(extra != nullptr);
  EXPECT_EQ(pool->size(), 8704u);
  EXPECT_TRUE(pool->set_size(100));  // not above the size: nothing changes
  EXPECT_EQ(pool->size(), 8704u);
  EXPECT_TRUE(pool->set_size(8707));  // +3 with a chunk of 512 adds 512
  EXPECT_EQ(pool->size(), 9216u);
}

TEST(ChunkedBufferPool, SlotOverflowRefusesGrowth) {
  auto pool = std::make_shared<chunked_buffer_pool>(8, 1, true);
  for (unsigned i = 1; i <= chunked_buffer_pool::kSlots; ++i) ASSERT_TRUE(pool->set_size(i));
  EXPECT_FALSE(pool->set_size(chunked_buffer_pool::kSlots + 1));
  std::vector<buffer_ptr> held;
  for (unsigned i = 0; i < chunked_buffer_pool::kSlots; ++i) held.push_back(pool->GetBuffer());
  EXPECT_TRUE(pool->GetBuffer() == nullptr);
}

TEST(ChunkedBufferPool, ReleasedMarksAreClearedTimestampStays) {
  auto pool = std::make_shared<chunked_buffer_pool>(64, 0, false);
  ASSERT_TRUE(pool->set_size(1));
  {
    buffer_ptr b = pool->GetBuffer();
    b.first(true);
    b.discontinuity(true);
    b.mark_remove_of_FEC_tail();
    b.set_timestamp_90Khz(777);
    b.set_arrival_90khz(5555);
    b.set_payload_size(30);
  }
  buffer_ptr b = pool->GetBuffer();
  ASSERT_TRUE(b != nullptr);
  EXPECT_FALSE(b.first());
  EXPECT_FALSE(b.discontinuity());
  EXPECT_FALSE(b.FEC_tail_was_removed());
  EXPECT_EQ(b.arrival_90khz(), 0) << "a reused buffer starts with no arrival time";
  EXPECT_EQ(b.payload_size(), 0u);
  EXPECT_EQ(b.get()->timestamp, 777u);
}

TEST(ChunkedBufferPool, BuffersKeepThePoolAlive) {
  buffer_ptr b;
  {
    auto pool = std::make_shared<chunked_buffer_pool>(64, 0, false);
    ASSERT_TRUE(pool->set_size(4));
    b = pool->GetBuffer();
  }
  b.data()[0] = 1;  // the pool lives on while its buffer is held
  b.reset();        // now the pool goes; ASan checks nothing leaks
}

// The client connection's pool of 8192 buffers is made when a handle is
// made: its memory comes zeroed and untouched, each page paid for when a
// buffer on it is first used, and consecutive claims walk the one block.
TEST(ChunkedBufferPool, ClientPoolMemoryIsZeroedAndUntouchedUntilUsed) {
  constexpr unsigned kSize = 1452, kCount = 8192;
  auto pool = std::make_shared<chunked_buffer_pool>(kSize, 512, true);
  ASSERT_TRUE(pool->set_size(kCount));
  buffer_ptr first = pool->GetBuffer();  // the scan starts after position 0
  ASSERT_TRUE(first != nullptr);
  unsigned char* block = first.data() - kSize;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) / page * page;
  const size_t length = reinterpret_cast<uintptr_t>(block) + size_t{kSize} * kCount - start;
  std::vector<unsigned char> in_core((length + page - 1) / page);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(start), length, in_core.data()), 0);
  size_t resident = 0;
  for (unsigned char c : in_core) resident += c & 1;
  EXPECT_EQ(resident, 0u) << "of " << in_core.size() << " pages";

  std::vector<buffer_ptr> held;
  held.push_back(first);
  for (unsigned i = 2; i < kCount; ++i) {
    buffer_ptr b = pool->GetBuffer();
    ASSERT_TRUE(b != nullptr) << i;
    ASSERT_EQ(b.data(), block + size_t{i} * kSize) << i;
    held.push_back(b);
  }
  for (const buffer_ptr& b : held) {
    bool zero = true;
    for (unsigned k = 0; k < kSize; ++k) zero = zero && b.data()[k] == 0;
    ASSERT_TRUE(zero);
  }
}

// Several threads claim, hand buffers across and release; no buffer is ever
// held twice. Run under ThreadSanitizer with scripts/test --tsan.
TEST(ChunkedBufferPool, ConcurrentClaimsNeverShareABuffer) {
  const uint64_t seed = pelk_test::test_seed("ChunkedBufferPool.Concurrent");
  auto pool = std::make_shared<chunked_buffer_pool>(32, 16, true);
  ASSERT_TRUE(pool->set_size(64));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t]() {
      std::mt19937 rng(static_cast<uint32_t>(seed + t));
      std::vector<buffer_ptr> mine;
      for (int i = 0; i < 20000; ++i) {
        if (mine.size() < 24 && (rng() & 1)) {
          buffer_ptr b = pool->GetBuffer();
          if (b == nullptr) {
            ++failures;
            continue;
          }
          b.data()[0] = static_cast<unsigned char>(t);
          b.data()[1] = static_cast<unsigned char>(i);
          mine.push_back(b);
        } else if (!mine.empty()) {
          size_t k = rng() % mine.size();
          if (mine[k].data()[0] != t) ++failures;  // someone else wrote into our buffer
          mine.erase(mine.begin() + static_cast<long>(k));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
