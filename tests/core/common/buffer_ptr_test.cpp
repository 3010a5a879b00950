/*
 * Checks buffer_ptr, a counted handle on a buffer_impl. Copying and resetting move the count, and
 * empty handles equal nullptr. Each handle keeps its own offset, while the payload end, flags and
 * times live in the shared buffer. ts() reads a native header or a stored value, and clone() makes
 * an unpooled copy.
 */
#include "core/common/buffer_ptr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(BufferPtr, CountFollowsHandles) {
  buffer_impl* raw = new buffer_impl(1500);
  EXPECT_EQ(raw->ref_count(), 2);  // the adopting handle's reference
  {
    // Adopting the fresh buffer leaves the count at 2. Each further handle adds one and each reset
    // takes one away.
    buffer_ptr a(raw);
    EXPECT_EQ(raw->ref_count(), 2);
    buffer_ptr b(a);
    EXPECT_EQ(raw->ref_count(), 3);
    b = b;  // self-assignment keeps the buffer and the count
    EXPECT_EQ(raw->ref_count(), 3);
    buffer_ptr c;
    c = a;
    EXPECT_EQ(raw->ref_count(), 4);
    c.reset();
    EXPECT_EQ(raw->ref_count(), 3);
  }
  // ASan reports a leak or a double free if the last release went wrong.
}

TEST(BufferPtr, EmptyHandlesAreHarmless) {
  buffer_ptr a(nullptr);
  a.reset();
  EXPECT_TRUE(a == nullptr);
  buffer_ptr b = buffer_ptr::empty();
  EXPECT_TRUE(b == nullptr);
  EXPECT_TRUE(buffer_ptr::empty() == nullptr);
  b = new buffer_impl(16);
  EXPECT_TRUE(b != nullptr);
}

// Worked values: a's payload is 200, and b at offset 12 sees 188. b's size of 100 puts the shared
// end at 12 + 100 = 112 from the start, which is what a then reports.
TEST(BufferPtr, OffsetsAreOwnPayloadEndIsShared) {
  buffer_ptr a(new buffer_impl(1500));
  a.set_payload_size(200);
  buffer_ptr b(a);
  b.set_offset(12);
  EXPECT_EQ(a.payload_size(), 200u);
  EXPECT_EQ(b.payload_size(), 188u);
  EXPECT_EQ(b.data(), a.data() + 12);
  b.set_payload_size(100);
  EXPECT_EQ(a.payload_size(), 112u);
  EXPECT_EQ(b.payload_size(), 100u);
  b.discontinuity(true);
  b.first(true);
  b.set_arrival_90khz(123456789);
  EXPECT_TRUE(a.discontinuity());
  EXPECT_TRUE(a.first());
  EXPECT_EQ(a.arrival_90khz(), 123456789);
  EXPECT_EQ(a.size(), 1500u);
}

TEST(BufferPtr, HeadroomPrecedesData) {
  buffer_impl* raw = new buffer_impl(100, 28);
  buffer_ptr a(raw);
  std::memset(a.data(), 0xAB, 100);  // ASan checks the whole capacity is ours
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(a.payload_size(), 0u);
}

TEST(BufferPtr, TimestampFromNativeHeaderOrStored) {
  buffer_ptr a(new buffer_impl(64));
  // Byte 1 of 0x56 makes ts() read bytes 4 to 7 little-endian with the top bit cleared, so FF 03
  // 02 01 becomes 0x7F030201. With the other header, ts() returns the value given to
  // set_timestamp_90Khz.
  const unsigned char native[8] = {0x80, 0x56, 0, 0, 0x01, 0x02, 0x03, 0xFF};
  std::memcpy(a.data(), native, 8);
  a.set_payload_size(8);
  EXPECT_EQ(a.ts(), 0x7F030201u);
  const unsigned char mmt[8] = {0x40, 0x00, 0, 0, 0x01, 0x02, 0x03, 0xFF};
  std::memcpy(a.data(), mmt, 8);
  a.set_timestamp_90Khz(12345);
  EXPECT_EQ(a.ts(), 12345u);
}

TEST(BufferPtr, CloneCopiesHeaderBytesAndKeepsOffset) {
  buffer_ptr a(new buffer_impl(1500));
  for (int i = 0; i < 40; ++i) a.data()[i] = static_cast<unsigned char>(i);
  a.data()[1] = 0x56;  // native
  a.set_payload_size(40);
  a.set_offset(12);
  a.discontinuity(true);
  a.mark_remove_of_FEC_tail();
  a.set_arrival_90khz(987654321);
  const uint32_t ts = a.ts();
  buffer_ptr c = a.clone();
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(c.offset(), 12);
  EXPECT_EQ(c.payload_size(), 28u);
  EXPECT_EQ(c.size(), 1500u);
  // Starting 12 bytes before data() compares all 40 bytes, so the bytes ahead of the offset must
  // be copied too.
  EXPECT_EQ(std::memcmp(c.data() - 12, a.data() - 12, 40), 0);
  EXPECT_TRUE(c.discontinuity());
  EXPECT_FALSE(c.first());
  EXPECT_TRUE(c.FEC_tail_was_removed());
  EXPECT_EQ(c.arrival_90khz(), 987654321);
  EXPECT_EQ(c.get()->timestamp, ts);
  EXPECT_EQ(c.get()->pool, nullptr);
}

}  // namespace
