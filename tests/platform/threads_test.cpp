/*
 * Tests named_thread, serial_queue and main_queue by running work on their threads. Results land
 * in variables the jobs capture by reference, and the test reads them only after a wait:
 * wait_finished, polling a flag, the end of a serial_queue's scope, or main_queue's run_until and
 * run_pending. The checks cover thread names, polled cancellation and who owns a thread object.
 * They also cover job order and exclusion on a serial queue, a queue released by its own job, and
 * main-queue jobs running on whichever thread drives the queue.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/main_queue.h"
#include "platform/named_thread.h"
#include "platform/serial_queue.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The kernel stores at most 15 bytes of a thread name, so "pelk.mediasource.read" reads back as
// its first 15 bytes. current_name still gives the whole name. On the test thread, which
// named_thread did not start, it gives the empty string.
TEST(NamedThread, KernelNameIsCutAtFifteenBytesLogNameIsWhole) {
  std::string kernel, logged;
  auto t = named_thread::start("pelk.mediasource.read", [&](named_thread&) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
    logged = named_thread::current_name();
  });
  ASSERT_TRUE(t);
  // kernel and logged are read only after wait_finished succeeds, so the body has finished writing
  // them.
  ASSERT_TRUE(t->wait_finished(10s));
  EXPECT_EQ(kernel, "pelk.mediasourc");
  EXPECT_EQ(logged, "pelk.mediasource.read");
  EXPECT_EQ(t->full_name(), "pelk.mediasource.read");
  EXPECT_EQ(named_thread::current_name(), "");
}

TEST(NamedThread, CancelIsPolledAndTheThreadHoldsItsObject) {
  const int before = named_thread::running_count();
  std::atomic<int> loops{0};
  std::weak_ptr<named_thread> weak;
  {
    auto t = named_thread::start("pelk.test.cancel", [&](named_thread& self) {
      while (!self.is_cancelled()) {
        ++loops;
        named_thread::sleep_for_seconds(0.001);
      }
    });
    weak = t;
    while (loops.load() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(t->is_finished());
    t->cancel();
  }
  // Our reference is gone; the thread's keeps the object until its body returns.
  auto t = weak.lock();
  // The thread may already have returned and dropped its own reference, in which case lock yields
  // null.
  if (t) {
    EXPECT_TRUE(t->wait_finished(10s));
  }
  t.reset();
  // After its body returns, the thread lets go of its reference; this polls for up to about 1 s
  // for that to free the object.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
  // (`before` may still count an earlier test's thread on its way out.)
  for (int i = 0; i < 1000 && named_thread::running_count() > before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_LE(named_thread::running_count(), before);
}

TEST(SerialQueue, RunsJobsInOrderOneAtATimeOnItsThread) {
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::string name;
  {
    serial_queue q("pelk.test.queue");
    for (int i = 0; i < 50; ++i)
      q.async([&, i] {
        // fetch_add returns the earlier count, so a nonzero value means another job was inside at
        // the same moment.
        if (inside.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        inside.fetch_sub(1);
      });
    q.sync([&] {
      name = named_thread::current_name();
      EXPECT_TRUE(q.is_current());
      // A sync from the queue's own thread runs inline; queuing it there would wait on itself. The
      // outer sync runs after the 50 async jobs, so 100 lands at index 50.
      q.sync([&] { order.push_back(100); });  // from its own thread: runs at once
    });
    EXPECT_FALSE(q.is_current());
    q.async([&] { order.push_back(101); });
  }  // the destructor runs what was posted, then ends the thread
  // 50 async jobs, plus the nested sync, plus the job posted just before destruction: 52 entries.
  ASSERT_EQ(order.size(), 52u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order[50], 100);
  EXPECT_EQ(order[51], 101);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(name, "pelk.test.queue");
}

TEST(SerialQueue, MayBeReleasedByItsOwnJob) {
  auto q = std::make_shared<serial_queue>("pelk.test.self");
  std::atomic<bool> ran{false};
  auto* raw = q.get();
  // The job now holds the only owner, so the queue is destroyed on its own thread while that job
  // runs.
  raw->async([q = std::move(q), &ran]() mutable {
    q.reset();  // the last owner goes on the queue's own thread
    ran = true;
  });
  for (int i = 0; i < 5000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(MainQueue, RunsPostedJobsOnTheThreadThatRunsIt) {
  auto& mq = main_queue::get();
  std::vector<int> order;
  bool on_main = false;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) mq.async([&, i] { order.push_back(i); });
    mq.async([&] { on_main = main_queue::is_main_thread(); });
  });
  // run_until runs posted jobs on this thread until the predicate holds or 10 s pass. Inside those
  // jobs is_main_thread is true; back outside them it is false.
  EXPECT_TRUE(mq.run_until([&] { return order.size() == 3 && on_main; }, 10s));
  poster.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(main_queue::is_main_thread());
  // A job posted by a running job still runs within this single run_pending call, so 9 ends up
  // last.
  mq.async([&] { mq.async([&] { order.push_back(9); }); });
  mq.run_pending();
  EXPECT_EQ(order.back(), 9);
  // A predicate that never holds makes run_until give up and return false after its timeout.
  EXPECT_FALSE(mq.run_until([] { return false; }, 20ms));
}

}  // namespace
}  // namespace platform
