#include "core/client/frames_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

delayed_buffer entry(int sequence) {
  buffer_ptr p(new buffer_impl(8));
  p.set_payload_size(0);
  return delayed_buffer{sequence * 10, sequence, false, p};
}

TEST(frames_queue, overflow_drops_the_older_half_and_marks_a_discontinuity) {
  pelk_test::log_capture logs(3);
  frames_queue q(2048);
  for (int i = 0; i < 2047; ++i) ASSERT_EQ(q.insert(entry(i)), i + 1);
  EXPECT_EQ(q.insert(entry(2047)), 2048);
  EXPECT_FALSE(logs.contains("frames_queue::insert OVERFLOW"));
  EXPECT_EQ(q.insert(entry(2048)), 1025);
  EXPECT_EQ(logs.count("frames_queue::insert OVERFLOW"), 1u);

  int remaining = -1;
  auto [found, d] = q.read(&remaining);
  ASSERT_TRUE(found);
  EXPECT_EQ(d.sequence, 1024);  // the oldest of the newer half
  EXPECT_EQ(d.release_time, 10240);
  EXPECT_TRUE(d.packet.discontinuity());
  EXPECT_EQ(remaining, 1024);
  auto next = q.read(&remaining);
  ASSERT_TRUE(next.first);
  EXPECT_EQ(next.second.sequence, 1025);
  EXPECT_FALSE(next.second.packet.discontinuity());
}

TEST(frames_queue, empty_read_and_capacity_one) {
  frames_queue q(1);
  int remaining = -1;
  auto r = q.read(&remaining);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second.packet, nullptr);
  EXPECT_EQ(remaining, 0);

  EXPECT_EQ(q.insert(entry(1)), 1);
  EXPECT_EQ(q.insert(entry(2)), 1);  // the first one went
  r = q.read(nullptr);
  ASSERT_TRUE(r.first);
  EXPECT_EQ(r.second.sequence, 2);
  EXPECT_TRUE(r.second.packet.discontinuity());
  // The mark waits for a packet when the queue is empty.
  EXPECT_EQ(q.insert(entry(3)), 1);
  EXPECT_EQ(q.insert(entry(4)), 1);
  EXPECT_FALSE(q.read(nullptr).second.packet == nullptr);
}

TEST(frames_queue, releases_every_held_packet) {
  delayed_buffer d = entry(7);
  {
    frames_queue q(16);
    for (int i = 0; i < 5; ++i) q.insert(d);
    EXPECT_EQ(d.packet.get()->ref_count(), 2 + 5);
    q.read(nullptr);  // a read entry is no longer held either
    EXPECT_EQ(d.packet.get()->ref_count(), 2 + 4);
  }
  EXPECT_EQ(d.packet.get()->ref_count(), 2);
}

// One producer, one consumer: every entry arrives once and in order, with a
// discontinuity mark after each overflow gap. Without overflow, each time the
// reader empties the queue exactly one later insert reports the first entry.
TEST(frames_queue, producer_and_consumer_threads) {
  constexpr int kCount = 20000;
  for (const int capacity : {64, kCount + 1}) {
    SCOPED_TRACE(capacity);
    frames_queue q(capacity);
    int firsts = 0;
    std::thread producer([&] {
      for (int i = 0; i < kCount; ++i) firsts += q.insert(entry(i)) == 1;
      firsts += q.insert(entry(-1)) == 1;
    });
    int last = -1;
    int gaps = 0;
    int marks = 0;
    int emptied = 0;
    for (;;) {
      int remaining = -1;
      auto r = q.read(&remaining);
      if (!r.first) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_GE(remaining, 0);
      emptied += remaining == 0;
      const int s = r.second.sequence;
      if (s == -1) break;
      ASSERT_GT(s, last);
      if (s != last + 1) ++gaps;
      if (r.second.packet.discontinuity()) ++marks;
      last = s;
    }
    producer.join();
    EXPECT_LE(gaps, marks);
    if (capacity > kCount) {
      EXPECT_EQ(firsts, emptied);
    }
  }
}

}  // namespace
