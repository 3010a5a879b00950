/*
 * Checks the wrap-aware sequence arithmetic of `sequencer` for 16-, 25- and 32-bit counters and
 * its reading of sequence numbers from raw header bytes. It also checks how `indexed_queue` sizes
 * its ring, orders packets and wraps slot positions, including a large ring placed in huge pages.
 * The remaining tests check `request_packet_builder` entry encoding and its per-builder limits,
 * and how the vector and map request indexes key the same `request_list` entries.
 */
#include "core/recovery/sequencer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/common/buffer_ptr.h"
#include "core/common/huge_pages.h"
#include "core/recovery/indexed_queue.h"
#include "core/recovery/request_packet_builder.h"
#include "core/recovery/requests_access.h"

namespace {

struct DiffCase {
  uint32_t a, b;
  int diff;
};

TEST(SequencerTest, WrapAwareDiff) {
  const sequencer<LiveHeader, 16> live;
  // diff(a, b) is how far a lies ahead of b modulo 2^16: 0 is one past 65535, and the halfway
  // distance 32768 counts as behind (-32768), not ahead.
  const DiffCase kLive[] = {{0, 65535, 1}, {65535, 0, -1}, {100, 100, 0}, {32767, 0, 32767}, {32768, 0, -32768}};
  for (const auto& c : kLive) EXPECT_EQ(live.diff(c.a, c.b), c.diff) << c.a << "," << c.b;
  EXPECT_EQ(live.next(65535), 0u);
  EXPECT_EQ(live.prev(0), 65535u);
  // 65530 + 10 = 65540, which wraps to 65540 - 65536 = 4.
  EXPECT_EQ(live.sum(65530, 10), 4u);

  const sequencer<ProgressiveHeader, 25> p25;
  const sequencer<ProgressiveHeader, 32> p32;
  // 0x2000000 is one past the 25-bit range and compares like 0, so it is one ahead of 0x1FFFFFF,
  // just as 0 is.
  const DiffCase k25[] = {{0, 0x1FFFFFF, 1}, {0x2000000, 0x1FFFFFF, 1}, {0x1FFFFFF, 0x2000000, -1},
                          {0x0FFFFFF, 0, 0x0FFFFFF}, {0x1000000, 0, -0x1000000}};
  for (const auto& c : k25) EXPECT_EQ(p25.diff(c.a, c.b), c.diff) << c.a << "," << c.b;
  // With 32 bits, 0x1FFFFFF is an ordinary value 33554431 ahead of 0; only 0xFFFFFFFF wraps to one
  // behind 0.
  EXPECT_EQ(p32.diff(0, 0x1FFFFFF), -33554431);
  EXPECT_EQ(p32.diff(0, 0xFFFFFFFF), 1);
  EXPECT_EQ(p32.next(0xFFFFFFFF), 0u);

  const sequencer<MMTP_v1, 32> mmt;
  EXPECT_EQ(mmt.diff(0, 0xFFFFFFFF), 1);
  EXPECT_EQ(mmt.diff(0xFFFFFFFF, 0), -1);
  EXPECT_EQ(mmt.next(0xFFFFFFFF), 0u);
}

TEST(SequencerTest, ReadsEachHeaderKind) {
  // Progressive composite: bytes 0-3 = 05 80 34 12, byte 7 = 0x80, byte 11 = 0x01.
  unsigned char progressive[12] = {0x05, 0x80, 0x34, 0x12, 0, 0, 0, 0x80, 0, 0, 0, 0x01};
  EXPECT_EQ((sequencer<ProgressiveHeader, 32>().get(progressive, sizeof(progressive))), 0x07051234u);
  EXPECT_EQ((sequencer<ProgressiveHeader, 25>().get(progressive, sizeof(progressive))), 0x07051234u);
  // The 16-bit reader expects only the low two bytes of the same value.
  EXPECT_EQ((sequencer<LiveHeader, 16>().get(progressive, sizeof(progressive))), 0x1234u);

  unsigned char mmtp[14] = {0x40, 0x00, 0, 1, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0};
  // The expected value is bytes 8 to 11, most significant first.
  EXPECT_EQ((sequencer<MMTP_v1, 32>().get(mmtp, sizeof(mmtp))), 0xDEADBEEFu);

  // Bytes not at hand are never read.
  EXPECT_EQ((sequencer<LiveHeader, 16>().get(progressive, 3)), 0u);
  // Eleven bytes are one short of the progressive field that ends at byte 11, so the read gives 0
  // instead of running past the buffer.
  EXPECT_EQ((sequencer<ProgressiveHeader, 32>().get(progressive, 11)), 0u);
  EXPECT_EQ((sequencer<MMTP_v1, 32>().get(mmtp, 11)), 0u);
}

TEST(IndexedQueueTest, SizesAndPop) {
  // The expected sizes are all powers of two between 16 and 65536, whatever count is asked for.
  EXPECT_EQ(indexed_queue<int*>(32768, 16, true).size(), 65536);
  EXPECT_EQ(indexed_queue<int*>(5, 16, false).size(), 16);
  EXPECT_EQ(indexed_queue<int*>(1001, 16, false).size(), 2048);
  EXPECT_EQ(indexed_queue<int*>(100000, 16, false).size(), 65536);

  int a = 10, b = 13;
  indexed_queue<int*> q(5, 16, false);
  EXPECT_EQ(q.insert(13, &b), nullptr);
  // Inserting a lower sequence than anything queued moves the tail back, so pop order follows
  // sequence, not arrival.
  EXPECT_EQ(q.insert(10, &a), nullptr);  // older: becomes the tail
  EXPECT_EQ(q.front(), &a);
  EXPECT_EQ(q.pop(), &a);
  // tail() reports a slot position, which here equals the sequence 13 because it is below the ring
  // size of 16.
  EXPECT_EQ(q.tail(), 13);
  EXPECT_EQ(q.front(), &b);
  EXPECT_EQ(q.pop(), &b);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.pop(), nullptr);

  // Wrap: 14 and 17 of a 16-slot ring lie in slots 14 and 1.
  q.insert(14, &a);
  q.insert(17, &b);
  EXPECT_EQ(q.tail(), 14);
  // 17 mod 16 = 1, so the head slot is 1 while span() counts sequences 14 to 17 as 3 apart.
  EXPECT_EQ(q.head(), 1);
  EXPECT_EQ(q.span(), 3);
  q.pop();
  // After 14 leaves, the only entry is 17, in slot 1.
  EXPECT_EQ(q.tail(), 1);
}

// The reorder filter's ring of 65536 packet handles is made with every
// connection: it lies in huge pages (2 MiB aligned), so making and freeing it
// costs a page fault or two instead of 256; its slots start empty and work as
// any others. A small ring stays on the heap.
TEST(IndexedQueueTest, LargeRingLiesInHugePages) {
  indexed_queue<buffer_ptr> ring(32768, 16, true);
  ASSERT_EQ(ring.size(), 65536);
  // The first slot's address must fall on a huge-page boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&ring.slot(0)) % huge_pages::kSize, 0u);
  bool empty = true;
  for (int i = 0; i < ring.size(); ++i) empty = empty && !ring.slot(i);
  EXPECT_TRUE(empty);
  buffer_ptr packet(new buffer_impl(16));
  ring.insert(65535, packet);
  EXPECT_EQ(packet.get()->ref_count(), 3);  // held by the ring too
  EXPECT_EQ(ring.pop().get(), packet.get());
  // The entry left behind has to be released when the ring is destroyed.
  ring.insert(7, packet);  // left in the ring: freed with it

  indexed_queue<buffer_ptr> small(5, 16, false);
  small.insert(3, packet);
  EXPECT_EQ(small.front().get(), packet.get());
}

TEST(RequestBuilderTest, EntriesAndLimits) {
  unsigned char buf[1500] = {};
  request_packet_builder_t<unsigned short, 670> live;
  live.buffer(buf);
  // Each live entry takes two bytes, low byte first: 0x1234 lands as 0x34 then 0x12.
  live.insert(5);
  live.insert(0x1234);
  EXPECT_EQ(live.bytes(), 4);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[2], 0x34);
  EXPECT_EQ(buf[3], 0x12);

  request_packet_builder_mmt mmt(127);
  mmt.buffer(buf);
  mmt.insert(0x0A0B0C0D);
  const unsigned char kEntry[8] = {0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x80};
  EXPECT_EQ(0, memcmp(buf, kEntry, 8));

  struct LimitCase {
    request_packet_builder* builder;
    int limit;
  };
  request_packet_builder_t<unsigned int, 335> progressive;
  const LimitCase kLimits[] = {{&live, 670}, {&progressive, 335}, {&mmt, 127}};
  for (const auto& c : kLimits) {
    c.builder->buffer(buf);
    // 1000 inserts exceed every limit, and the builder must stop counting once full.
    for (int i = 0; i < 1000; ++i) c.builder->insert(static_cast<unsigned>(i));
    EXPECT_TRUE(c.builder->full());
    EXPECT_EQ(c.builder->packets(), c.limit);  // a full builder writes nothing more
  }
}

TEST(RequestsAccessTest, LiveIndexSharesLow16Bits) {
  request_list list;
  vector_requests_access live(list);
  map_requests_access progressive(list);
  list.push_back({65541, 0, 0, 0});
  // The vector index keys on the low 16 bits, so 65541 is reached as 5; the map index keys on the
  // whole value.
  live.insert(65541, list.begin());
  progressive.insert(65541, list.begin());
  EXPECT_EQ(live.find(5), list.begin());
  EXPECT_EQ(progressive.find(5), list.end());
  EXPECT_EQ(progressive.find(65541), list.begin());
  // Erasing key 5 removes the entry that was stored under 65541, since both share one slot.
  live.erase(5);
  EXPECT_EQ(live.find(65541), list.end());
  live.insert(7, list.begin());
  live.clear();
  EXPECT_EQ(live.find(7), list.end());
}

}  // namespace
