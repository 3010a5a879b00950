/*
 * Tests the slot stores behind progressive_queue: a memory_queue on its own or lent memory, a
 * file_queue over a caller's FILE or its own cache file, and a dynamic_memory_queue. The
 * parameterised `stores` fixture builds one kind per run from the same pool_provider. Each store
 * keeps packets by index in slots of kSlot bytes and hands them back in index order through read
 * buffers lent by the provider. The plain tests use memory_queue for the window, timing, fullness
 * and speed rules. The last test checks the cache file's life on disk.
 */
#include "core/client/progressive_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/client/dynamic_memory_queue.h"
#include "core/client/file_queue.h"
#include "core/client/memory_queue.h"
#include "core/common/chunked_buffer_pool.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
// Capacities are given in bytes; a store gets capacity / kSlot slots, rounded down, and none for a
// capacity below one slot or not positive.
constexpr int kSlot = progressive_queue::kSlotBytes;

// Lends read buffers from a fixed pool; `dry` makes it lend none.
struct pool_provider : progressive_queue_provider {
  // The pool hands out buffers of kSlot bytes, so any packet a store accepts fits in one read
  // buffer.
  pool_provider() : pool(std::make_shared<chunked_buffer_pool>(kSlot, 8, false)) { pool->set_size(8, 0); }
  // A dry provider returns a null handle, and the no_read_buffer test shows pop then returns
  // nothing and leaves the store as it was.
  buffer_ptr get_read_buffer() override { return dry ? buffer_ptr() : pool->GetBuffer(); }
  std::shared_ptr<chunked_buffer_pool> pool;
  bool dry = false;
};

// A packet of len bytes, every byte seed + its position.
buffer_ptr make_packet(int len, int seed) {
  // At least one byte is allocated, so a packet of length 0 still has a buffer behind it.
  buffer_ptr p(new buffer_impl(static_cast<unsigned>(len > 0 ? len : 1)));
  // The byte value wraps through unsigned char: seed 10 at position 250 gives 260, stored as 4.
  for (int i = 0; i < len; ++i) p.data()[i] = static_cast<unsigned char>(seed + i);
  p.set_payload_size(static_cast<unsigned>(len));
  return p;
}

bool same_bytes(buffer_ptr const& p, int len, int seed) {
  // A null handle or a different payload length fails before any byte is compared.
  if (!p || p.payload_size() != static_cast<uint32_t>(len)) return false;
  for (int i = 0; i < len; ++i)
    if (p.data()[i] != static_cast<unsigned char>(seed + i)) return false;
  return true;
}

fs::path temp_dir() {
  // The process id and test name keep parallel runs and separate tests out of each other's
  // directories. remove_all clears anything left by an earlier run with the same pid.
  fs::path d = fs::temp_directory_path() / ("pelk_pq_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Every kind of store, each built over the same provider.
struct store_kind {
  const char* name;
  std::function<std::unique_ptr<progressive_queue>(int capacity, progressive_queue_provider*)> make;
};

// The parameter 0..4 selects the store kind built in make.
class stores : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override {
    // The store is dropped first, while the FILE it writes to, the lent memory and the directory
    // still exist; lent_ is declared after store_ and would otherwise be destroyed before it.
    store_.reset();
    if (file_) std::fclose(file_);
    fs::remove_all(dir_);
  }
  progressive_queue& make(int capacity) {
    switch (GetParam()) {
      case 0:
        store_ = std::make_unique<memory_queue>(capacity, &provider_);
        break;
      case 1:
        // The lent block is capacity bytes, zeroed, and must stay alive as long as store_.
        lent_.assign(static_cast<size_t>(capacity), 0);
        store_ = std::make_unique<memory_queue>(capacity, &provider_, lent_.data());
        break;
      case 2:
        // "w+b" creates or truncates the file for binary reading and writing.
        file_ = std::fopen((dir_ / "callers.cache").c_str(), "w+b");
        store_ = std::make_unique<file_queue>(capacity, &provider_, file_);
        break;
      case 3:
        store_ = file_queue::create(dir_.string(), capacity, &provider_);
        break;
      default:
        // This kind takes no provider, so it does not depend on pool_provider.
        store_ = std::make_unique<dynamic_memory_queue>(capacity);
        break;
    }
    return *store_;
  }

  pool_provider provider_;
  std::unique_ptr<progressive_queue> store_;
  std::vector<unsigned char> lent_;
  FILE* file_ = nullptr;
  fs::path dir_;
};

// The order of these names must match the cases in make's switch.
std::string kind_name(const ::testing::TestParamInfo<int>& i) {
  static const char* names[] = {"own_memory", "lent_memory", "callers_file", "cache_file", "dynamic"};
  return names[i.param];
}

TEST_P(stores, out_of_order_packets_come_out_in_index_order_with_their_bytes) {
  auto& q = make(100 * kSlot);
  struct step {
    int index, len;
    bool stored;
    int last;
  };
  // 10 starts the store; 12 leaves a gap; 11 closes it; 205 (slot 5) is in
  // the window, 110 is very new; a full-slot packet fits.
  const step steps[] = {{10, 188, true, 10}, {12, 1316, true, 10}, {11, kSlot, true, 12}, {105, 7, true, 12},
                        {110, 1, false, 12}};
  for (auto const& s : steps) {
    EXPECT_EQ(q.insert(s.index, -1, -1, make_packet(s.len, s.index), false), s.stored) << s.index;
    // last is the end of the unbroken run from the start: 12 leaves it at 10 until 11 fills the
    // gap. With 100 slots and first 10, only 10..109 fit, so 110 is refused.
    EXPECT_EQ(q.last(), s.last) << s.index;
  }
  for (int index : {10, 11, 12}) {
    int got = -1;
    buffer_ptr p = q.pop(&got);
    ASSERT_TRUE(p) << index;
    EXPECT_EQ(got, index);
    const int len = index == 10 ? 188 : index == 11 ? kSlot : 1316;
    EXPECT_TRUE(same_bytes(p, len, index)) << index;
  }
  // 105 is held, but pop stops at the gap at 13 and returns nothing.
  EXPECT_FALSE(q.pop(nullptr)) << "13 is missing";
  EXPECT_EQ(q.first(), 13);
  // Index 9 is below first 13, so insert reports success and drops it. time_at then returns -1.
  EXPECT_EQ(q.insert(9, -1, -1, make_packet(10, 1), false), true) << "late duplicate, accepted";
  EXPECT_EQ(q.time_at(9), -1) << "and not stored";
  int first, last, highest;
  // first is the next index to pop, last the end of the popped run (12, below first here), highest
  // the largest index held.
  q.buffer_status(first, last, highest);
  EXPECT_EQ(first, 13);
  EXPECT_EQ(last, 12);
  EXPECT_EQ(highest, 105);
}

TEST_P(stores, duplicates_collisions_and_overwrites) {
  auto& q = make(100 * kSlot);
  ASSERT_TRUE(q.insert(0, 5, 6, make_packet(100, 1), false));
  // Without the overwrite flag the old packet stays, as time_at still returning 5 shows.
  EXPECT_TRUE(q.insert(0, 7, 8, make_packet(50, 2), false)) << "harmless overwrite";
  EXPECT_EQ(q.time_at(0), 5);
  EXPECT_TRUE(q.insert(0, 9, 10, make_packet(60, 3), true)) << "overwrite replaces";
  EXPECT_EQ(q.time_at(0), 9);
  ASSERT_TRUE(q.insert(50, 1, 1, make_packet(10, 4), false));
  int index = -1;
  buffer_ptr p = q.pop(&index);
  EXPECT_TRUE(same_bytes(p, 60, 3));
  // After a full turn of the ring the freed slots take the next indices.
  for (int i = 1; i < 50; ++i) ASSERT_TRUE(q.insert(i, i, i, make_packet(10, i), false));
  for (int i = 1; i < 51; ++i) ASSERT_TRUE(q.pop(nullptr));
  ASSERT_EQ(q.first(), 51);
  EXPECT_TRUE(q.insert(150, 1, 1, make_packet(10, 5), false)) << "slot 50 was freed by the pop";
  q.clear();
  EXPECT_TRUE(q.empty());
  // clear also resets first to 0, so a new run can start anywhere.
  EXPECT_EQ(q.first(), 0);
  EXPECT_FALSE(q.pop(nullptr));
}

TEST_P(stores, a_packet_longer_than_a_slot_is_refused_and_counted) {
  auto& q = make(10 * kSlot);
  pelk_test::log_capture logs(3);
  ASSERT_TRUE(q.insert(3, -1, -1, make_packet(20, 9), false));
  // kSlot + 1 bytes cannot fit in a slot. Neither the new insert nor the overwrite of 3 changes
  // the store; both add to refused_lengths.
  EXPECT_FALSE(q.insert(4, -1, -1, make_packet(kSlot + 1, 1), false));
  EXPECT_FALSE(q.insert(3, -1, -1, make_packet(kSlot + 100, 1), true)) << "overwrite with a longer one";
  EXPECT_EQ(q.refused_lengths(), 2u);
  EXPECT_TRUE(logs.contains("progressive_queue::insert - write failed at 4 new=4 queue=-1"));
  EXPECT_TRUE(same_bytes(q.pop(nullptr), 20, 9)) << "the held packet is untouched";
  EXPECT_EQ(q.last(), 3);
}

INSTANTIATE_TEST_SUITE_P(progressive_queue, stores, ::testing::Range(0, 5), kind_name);

TEST(progressive_queue, slot_count_window_and_expected_start) {
  struct size_case {
    int capacity, slots;
  };
  // Traced: 100 * kSlot + kSlot - 1 still gives 100 slots; kSlot - 1, 0 and -5 give none.
  for (auto c : {size_case{100 * kSlot, 100}, {100 * kSlot + kSlot - 1, 100}, {kSlot - 1, 0}, {0, 0}, {-5, 0}}) {
    memory_queue q(c.capacity, nullptr);
    EXPECT_EQ(q.size(), c.slots) << c.capacity;
    if (c.slots == 0) {
      EXPECT_FALSE(q.insert(0, -1, -1, make_packet(1, 0), false));
    }
  }
  memory_queue q(100 * kSlot, nullptr);
  q.set_expected(100);
  // Index 1 is below the expected start 100. It is accepted and the store stays empty, yet it
  // takes slot 1, which is why 101 is refused below.
  EXPECT_TRUE(q.insert(1, -1, -1, make_packet(1, 0), false)) << "placed before the start";
  EXPECT_TRUE(q.empty());
  ASSERT_TRUE(q.insert(100, -1, -1, make_packet(1, 0), false));
  EXPECT_FALSE(q.empty());
  {
    pelk_test::log_capture logs(3);
    EXPECT_FALSE(q.insert(101, -1, -1, make_packet(1, 0), false)) << "slot 1 still holds 1";
    EXPECT_TRUE(logs.contains("progressive_queue::insert - overwrite at 1 new=101 queue=1"));
  }
  // A start whose slot is still held by an early packet of another index,
  // or whose write fails, leaves the store empty instead of starting it
  // over the wrong bytes.
  memory_queue early(10 * kSlot, nullptr);
  early.set_expected(13);
  ASSERT_TRUE(early.insert(3, -1, -1, make_packet(1, 0), false));
  // 13 maps to slot 3 (13 mod 10), still held by 3.
  EXPECT_FALSE(early.insert(13, -1, -1, make_packet(1, 0), false));
  EXPECT_TRUE(early.empty());
  memory_queue oversized(10 * kSlot, nullptr);
  EXPECT_FALSE(oversized.insert(0, -1, -1, make_packet(kSlot + 1, 0), false));
  EXPECT_TRUE(oversized.empty());
  // With first 100 and 100 slots, 199 is the last index that fits.
  EXPECT_TRUE(q.insert(199, -1, -1, make_packet(1, 0), false));
  EXPECT_FALSE(q.insert(200, -1, -1, make_packet(1, 0), false)) << "very new";
  EXPECT_FALSE(q.insert(-1, -1, -1, make_packet(1, 0), false));
  // A negative index reads as time 0, not -1.
  EXPECT_EQ(q.time_at(-3), 0);
}

TEST(progressive_queue, missing_times_are_filled_from_neighbours) {
  memory_queue q(100 * kSlot, nullptr);
  ASSERT_TRUE(q.insert(0, 4000, 5000, make_packet(1, 0), false));
  ASSERT_TRUE(q.insert(2, -1, -1, make_packet(1, 0), false));
  ASSERT_TRUE(q.insert(1, -1, -1, make_packet(1, 0), false));
  // Index 2 also takes 5000, as shown on the next line, though it was stored before 1.
  EXPECT_EQ(q.time_at(1), 5000) << "takes the previous packet's end";
  EXPECT_EQ(q.time_at(2), 5000);
  // A front packet without time gives no duration; packets before a timed
  // one take its start.
  memory_queue r(100 * kSlot, nullptr);
  ASSERT_TRUE(r.insert(0, -1, -1, make_packet(1, 0), false));
  ASSERT_TRUE(r.insert(1, -1, -1, make_packet(1, 0), false));
  unsigned duration = 1;
  {
    pelk_test::log_capture logs(1);
    r.buffer_fullness(duration, nullptr, nullptr);
    // One "invalid ts" line is logged for each of the two untimed packets.
    EXPECT_EQ(logs.count("progressive_queue::buffer_fullness - invalid ts;"), 2u);
  }
  EXPECT_EQ(duration, 0u);
  ASSERT_TRUE(r.insert(3, 7000, 7100, make_packet(1, 0), false));
  // Once 3 arrives with start 7000, both untimed packets before it take that start, and so does 3.
  EXPECT_EQ(r.time_at(0), 7000);
  EXPECT_EQ(r.time_at(1), 7000);
  EXPECT_EQ(r.time_at(3), 7000);
}

TEST(progressive_queue, fullness_and_durations) {
  memory_queue q(10 * kSlot, nullptr);
  unsigned duration = 7;
  double window = -1;
  int last = 9;
  {
    pelk_test::log_capture logs(1);
    EXPECT_EQ(q.buffer_fullness(duration, &window, &last), 0);
    EXPECT_TRUE(logs.contains("progressive_queue::buffer_fullness - no info; empty=1 last good=-1"));
  }
  EXPECT_EQ(duration, 0u);
  for (int i : {0, 1, 2, 5}) ASSERT_TRUE(q.insert(i, 1000 + i * 40, 1040 + i * 40, make_packet(1, 0), false));
  // Traced: the run 0..2 fills 3 of 10 slots, giving 30; slots up to highest 5 span 6 of 10,
  // giving window 60; duration is the end of 2 (1120) minus the start of 0 (1000), giving 120.
  EXPECT_DOUBLE_EQ(q.buffer_fullness(duration, &window, &last), 30.0);
  EXPECT_DOUBLE_EQ(window, 60.0);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(duration, 120u);
}

TEST(progressive_queue, speed_follows_the_fill_level) {
  struct speed_case {
    int highest;  // fill = (highest + 1) / 100 with first 0
    double speed;
    bool changed;
  };
  // Rising 0.5 -> 1.15, 0.8 -> 1.01, again 0.8 -> unchanged; falling 0.8 ->
  // 0 needs a higher fill first; falling 0.1 -> 1.
  const speed_case steps[] = {{49, 1.15, true}, {79, 1.01, true}, {79, 1.01, false},
                              {89, 1.01, false}, {79, 0, true},   {9, 1, true}};
  memory_queue q(100 * kSlot, nullptr);
  ASSERT_TRUE(q.insert(0, -1, -1, make_packet(1, 0), false));
  for (auto const& s : steps) {
    // The fill counts the window up to the highest index stored; rebuild it.
    q.clear();
    ASSERT_TRUE(q.insert(0, -1, -1, make_packet(1, 0), false));
    if (s.highest > 0) {
      ASSERT_TRUE(q.insert(s.highest, -1, -1, make_packet(1, 0), false));
    }
    double speed = -1;
    // clear does not reset the speed state. The third step at the same fill reports no change, and
    // the 0.9 step keeps 1.01 until the fill falls again.
    EXPECT_EQ(q.get_speed(speed), s.changed) << s.highest;
    EXPECT_DOUBLE_EQ(speed, s.speed) << s.highest;
  }
}

TEST(progressive_queue, speed_lists_are_checked_sorted_and_kept) {
  memory_queue q(100 * kSlot, nullptr);
  // A level above 1 in the rising list, or below 0 in the draining list, makes the whole call
  // fail.
  EXPECT_FALSE(q.set_speed_limits({{0.5, 2}, {1.5, 1}}, {}));
  EXPECT_FALSE(q.set_speed_limits({}, {{-0.1, 2}}));
  // Unsorted lists are sorted; the refused ones above changed nothing.
  EXPECT_TRUE(q.set_speed_limits({{0.6, 1.5}, {0.2, 3}}, {}));
  ASSERT_TRUE(q.insert(0, -1, -1, make_packet(1, 0), false));
  ASSERT_TRUE(q.insert(49, -1, -1, make_packet(1, 0), false));
  double speed = 0;
  q.get_speed(speed);
  // Sorted, the steps are 0.2 → 3 and 0.6 → 1.5; a fill of 0.5 is past 0.2 but not yet 0.6.
  EXPECT_DOUBLE_EQ(speed, 3) << "0.5 filled: the 0.2 step";
  q.clear();
  ASSERT_TRUE(q.insert(0, -1, -1, make_packet(1, 0), false));
  q.get_speed(speed);
  EXPECT_DOUBLE_EQ(speed, 1) << "draining to 0.01 with the default draining list";
}

TEST(progressive_queue, no_read_buffer_leaves_the_store_unchanged) {
  pool_provider provider;
  memory_queue q(10 * kSlot, &provider);
  ASSERT_TRUE(q.insert(0, -1, -1, make_packet(30, 4), false));
  provider.dry = true;
  EXPECT_FALSE(q.pop(nullptr));
  // at also needs a read buffer, and first stays at 0 because nothing was taken.
  EXPECT_FALSE(q.at(0));
  EXPECT_EQ(q.first(), 0);
  provider.dry = false;
  EXPECT_TRUE(same_bytes(q.pop(nullptr), 30, 4));
  memory_queue no_provider(10 * kSlot, nullptr);
  ASSERT_TRUE(no_provider.insert(0, -1, -1, make_packet(30, 4), false));
  // Without a provider pop never has a buffer to fill, so the stored packet cannot come out.
  EXPECT_FALSE(no_provider.pop(nullptr));
}

TEST(file_queue, cache_file_is_private_fresh_and_removed) {
  const fs::path dir = temp_dir();
  pool_provider provider;
  std::string path;
  {
    auto a = file_queue::create(dir.string(), 10 * kSlot, &provider);
    auto b = file_queue::create(dir.string(), 10 * kSlot, &provider);
    ASSERT_TRUE(a && b);
    // Two stores created in the same directory get separate cache files.
    EXPECT_NE(a->path(), b->path());
    path = a->path();
    struct stat st {};
    // lstat does not follow links, so S_ISREG fails if the path is a symlink.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_TRUE(a->insert(7, -1, -1, make_packet(kSlot, 3), false));
    EXPECT_TRUE(same_bytes(a->pop(nullptr), kSlot, 3));
    EXPECT_EQ(fs::file_size(path), 8u * kSlot) << "slot 7 ends at 8 x 1452 (written out by the read)";
  }
  // Destroying each store removes its cache file, leaving the directory empty.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir));
  // create returns null when the directory does not exist.
  EXPECT_FALSE(file_queue::create((dir / "missing").string(), 10 * kSlot, &provider));
  fs::remove_all(dir);
}

}  // namespace
