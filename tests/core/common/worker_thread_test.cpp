#include "core/common/worker_thread.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/leaving_threads.h"

namespace {

using namespace std::chrono_literals;

// A worker driven cycle by cycle on the test's thread.
std::shared_ptr<worker_thread> manual_worker(int interval_ms = 100) {
  auto w = std::make_shared<worker_thread>(true, interval_ms, false, nullptr, "test");
  w->start();
  return w;
}

void post_handlers(worker_thread& w, int n, std::atomic<int>& ran) {
  for (int i = 0; i < n; ++i) boost::asio::post(w.io_service(), [&ran]() { ++ran; });
}

TEST(WorkerThreadCycle, OrderOfJobsAndHandlers) {
  auto w = manual_worker();
  std::vector<std::string> order;
  w->add_permanent_job([&]() {
    order.push_back("perm");
    return 0;
  });
  w->add_job([&]() {
    order.push_back("job1");
    w->add_job([&]() { order.push_back("nested"); });  // waits for the next cycle
  });
  w->add_job([&]() { order.push_back("job2"); });
  boost::asio::post(w->io_service(), [&]() { order.push_back("handler"); });
  EXPECT_EQ(w->run_cycle(), 3u);  // two jobs and one handler
  EXPECT_EQ(order, (std::vector<std::string>{"perm", "job1", "job2", "handler"}));
  order.clear();
  w->run_cycle();
  EXPECT_EQ(order, (std::vector<std::string>{"perm", "nested"}));
  w->stop();
}

TEST(WorkerThreadCycle, PollingCadence) {
  auto w = manual_worker(100000);  // never due by time during the test
  std::atomic<int> ran{0};
  post_handlers(*w, 30, ran);
  w->run_cycle();  // the first cycle polls: at most 20 pieces of work
  EXPECT_EQ(ran.load(), 20);
  w->run_cycle();  // not due
  EXPECT_EQ(ran.load(), 20);
  w->flush_io_service();
  w->run_cycle();
  EXPECT_EQ(ran.load(), 30);

  // Permanent jobs that already did 25 units still leave one poll_one when due.
  w->add_permanent_job([]() { return 25; });
  post_handlers(*w, 5, ran);
  w->flush_io_service();
  EXPECT_EQ(w->run_cycle(), 26u);
  EXPECT_EQ(ran.load(), 31);
  w->stop();
  EXPECT_EQ(ran.load(), 35);  // stop runs what is still ready on the caller
}

// A timed job runs once, at the first cycle that starts at or after its
// time, after the posted jobs; one still ahead waits; stop drops it unrun.
TEST(WorkerThreadCycle, TimedJobsRunWhenTheirTimeHasCome) {
  auto w = manual_worker();
  std::vector<std::string> order;
  const auto now = std::chrono::steady_clock::now();
  w->add_job_at(now + 1h, [&]() { order.push_back("later"); });
  w->add_job_at(now - 1ms, [&]() { order.push_back("due"); });
  w->add_job([&]() { order.push_back("posted"); });
  EXPECT_EQ(w->run_cycle(), 2u);  // the posted job and the due timed job
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "due"}));
  w->run_cycle();
  EXPECT_EQ(order.size(), 2u);  // run once; the later one still waits
  w->stop();
  w->start();
  w->run_cycle();
  EXPECT_EQ(order.size(), 2u);  // dropped by stop
}

// A kept job is queued once: arming it again, earlier or later, moves it,
// and it runs once, with the time of its last arming.
TEST(WorkerThreadCycle, KeptTimedJobArmedAgainRunsOnce) {
  const auto now = std::chrono::steady_clock::now();
  struct arming {
    std::chrono::milliseconds first, second;
  };
  for (const arming& a : {arming{-1ms, -2ms}, arming{-2ms, -1ms}, arming{1h, -1ms}, arming{-1ms, 1h}}) {
    auto w = manual_worker();
    std::vector<std::chrono::steady_clock::time_point> runs;
    auto job = std::make_shared<const worker_thread::timed_callback>(
        [&](std::chrono::steady_clock::time_point at) { runs.push_back(at); });
    w->add_job_at(now + a.first, job);
    w->add_job_at(now + a.second, job);
    w->run_cycle();
    w->run_cycle();
    const bool due = a.second < 0ms;
    ASSERT_EQ(runs.size(), due ? 1u : 0u) << a.first.count() << " then " << a.second.count();
    if (due) {
      EXPECT_EQ(runs[0], now + a.second);
    }
    w->stop();
  }
}

// A permanent job that stops the worker it runs on (the owner driving the
// cycles) is not destroyed under its own call: what it holds stays usable
// until it returns.
TEST(WorkerThreadCycle, PermanentJobMayStopItsWorker) {
  auto w = manual_worker();
  auto held = std::make_shared<int>(0);
  w->add_permanent_job([w_raw = w.get(), held]() {
    w_raw->stop();
    ++*held;  // its captures are still alive
    return 1;
  });
  w->run_cycle();
  EXPECT_EQ(*held, 1);
  EXPECT_EQ(held.use_count(), 1) << "the cycle that ended paused let the job go";
}

// A timed job added from another thread runs on the worker thread.
TEST(WorkerThread, TimedJobFromAnotherThread) {
  auto w = std::make_shared<worker_thread>(100000, "test");
  w->start();
  std::promise<bool> ran;
  w->add_job_at(std::chrono::steady_clock::now() + 5ms, [&]() { ran.set_value(w->on_worker_thread()); });
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  w->stop();
}

TEST(WorkerThreadCycle, PauseInsideAJobDiscardsTheRest) {
  auto w = manual_worker();
  int later = 0;
  std::atomic<int> ran{0};
  w->add_job([&]() { w->pause(); });
  w->add_job([&]() { ++later; });
  post_handlers(*w, 1, ran);
  EXPECT_EQ(w->run_cycle(), 2u);  // both counted, the second not run, no polling
  EXPECT_EQ(later, 0);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(w->run_cycle(), 0u);  // paused cycles do nothing
}

TEST(WorkerThreadCycle, EmptyJobIsSkipped) {
  auto w = manual_worker();
  int ran = 0;
  w->add_job(worker_thread::job());
  w->add_job([&]() { ++ran; });
  w->run_cycle();
  EXPECT_EQ(ran, 1);
}

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(WorkerThread, NamesItsThreadAndReportsId) {
  auto w = std::make_shared<worker_thread>(100, "pelk client thread");
  EXPECT_EQ(w->get_id(), 0);
  std::promise<std::string> comm;
  w->add_job([&]() {
    std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(in, name);
    comm.set_value(name);
  });
  w->start();
  EXPECT_EQ(comm.get_future().get(), "pelk client thr");
  EXPECT_NE(w->get_id(), 0);
  w->stop();
}

TEST(WorkerThread, StopFromOutsideRunsExitJobsThenClears) {
  auto w = std::make_shared<worker_thread>(100, "w");
  std::atomic<int> exits{0}, perm{0};
  w->add_exit_job([&]() { ++exits; });
  w->add_permanent_job([&]() {
    ++perm;
    return 0;
  });
  w->start();
  w->start();  // running: nothing changes
  ASSERT_TRUE(eventually([&]() { return perm.load() > 2; }));
  w->stop();
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(w->is_stopped());
  const int after = perm.load();
  w->start();  // a new thread; permanent jobs were cleared, exit jobs stay
  std::promise<void> ran;
  w->add_job([&]() { ran.set_value(); });
  ran.get_future().wait();
  w->stop();
  EXPECT_EQ(perm.load(), after);
  EXPECT_EQ(exits.load(), 2);
}

TEST(WorkerThread, StopNeverStartedStillFlushes) {
  auto w = std::make_shared<worker_thread>(100, "w");
  std::atomic<int> ran{0};
  post_handlers(*w, 3, ran);
  w->stop();
  EXPECT_EQ(ran.load(), 3);
}

TEST(WorkerThread, RestartFromAJobKeepsTheThread) {
  auto w = std::make_shared<worker_thread>(100, "w");
  std::atomic<int> exits{0}, handler{0}, discarded{0};
  std::atomic<int> tid_before{0}, tid_after{0};
  std::promise<void> done;
  w->add_exit_job([&]() { ++exits; });
  w->add_job([&]() {
    tid_before = static_cast<int>(syscall(SYS_gettid));
    boost::asio::post(w->io_service(), [&]() { ++handler; });
    w->restart();
    EXPECT_EQ(handler.load(), 1);  // ready handlers ran inside restart
    w->add_job([&]() {
      tid_after = static_cast<int>(syscall(SYS_gettid));
      done.set_value();
    });
  });
  w->add_job([&]() { ++discarded; });
  w->start();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(tid_before.load(), tid_after.load());
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(discarded.load(), 0);
  w->stop();
  EXPECT_EQ(exits.load(), 2);
}

TEST(WorkerThread, RestartFromOutsideStartsANewThread) {
  auto w = std::make_shared<worker_thread>(100, "w");
  std::atomic<int> exits{0};
  w->add_exit_job([&]() { ++exits; });
  w->start();
  w->restart();
  EXPECT_EQ(exits.load(), 1);
  EXPECT_FALSE(w->is_stopped());
  w->stop();
  EXPECT_EQ(exits.load(), 2);
}

TEST(WorkerThread, StopFromAJobEndsWithoutJoin) {
  auto w = std::make_shared<worker_thread>(100, "w");
  std::atomic<int> exits{0}, handler{0};
  w->add_exit_job([&]() { ++exits; });
  w->add_job([&]() {
    boost::asio::post(w->io_service(), [&]() { ++handler; });
    w->stop();
    EXPECT_EQ(handler.load(), 1);
  });
  w->start();
  ASSERT_TRUE(eventually([&]() { return exits.load() == 1; }));
  EXPECT_TRUE(w->is_stopped());
  w->start();  // a later start makes a new thread
  std::promise<void> ran;
  w->add_job([&]() { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  w->stop();
}

// A start from outside while a thread that stopped itself is still in its
// exit jobs (a connection's own teardown racing the caller's disconnect) puts
// no second thread to work beside it: that thread carries on, and a later
// stop joins the only thread, so no exit job runs once stop has returned.
TEST(WorkerThread, StartWhileTheStoppedThreadEndsKeepsOneThread) {
  auto w = std::make_shared<worker_thread>(100, "w");
  std::atomic<int> in_exit{0}, exits{0}, overlaps{0};
  std::atomic<bool> first{true};
  std::promise<void> entered, release;
  std::shared_future<void> gate = release.get_future().share();
  w->add_exit_job([&, gate]() {
    ++in_exit;
    if (first.exchange(false)) {
      entered.set_value();
      gate.wait();
    }
    ++exits;
    --in_exit;
  });
  w->add_job([&]() { w->stop(); });
  w->start();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  w->start();
  std::promise<void> ran;
  w->add_job([&]() {
    if (in_exit.load() != 0) ++overlaps;
    ran.set_value();
  });
  std::future<void> ran_future = ran.get_future();
  // A second thread would run the job at once, beside the held exit job.
  ran_future.wait_for(300ms);
  release.set_value();
  ASSERT_EQ(ran_future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  w->stop();
  EXPECT_EQ(exits.load(), 2);
  EXPECT_EQ(in_exit.load(), 0);
  EXPECT_TRUE(w->is_stopped());
}

// A start from another thread while a stop from outside waits in the exit
// jobs: the stop returns (its thread ends), and the start then runs a new
// thread. A start from an exit job meanwhile changes nothing: the stop wins.
TEST(WorkerThread, StartDuringAStopFromOutsideWaitsForIt) {
  for (const bool start_from_exit_job : {false, true}) {
    SCOPED_TRACE(start_from_exit_job ? "start from the exit job" : "start from another thread");
    auto w = std::make_shared<worker_thread>(100, "w");
    std::atomic<int> exits{0};
    std::promise<void> entered, release;
    std::shared_future<void> gate = release.get_future().share();
    w->add_exit_job([&, gate]() {
      if (++exits == 1) {
        if (start_from_exit_job) w->start();
        entered.set_value();
        gate.wait();
      }
    });
    w->start();
    std::future<void> stopped = std::async(std::launch::async, [&]() { w->stop(); });
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    std::future<void> started;
    if (!start_from_exit_job) started = std::async(std::launch::async, [&]() { w->start(); });
    std::this_thread::sleep_for(50ms);  // the start, if any, is under way
    release.set_value();
    const bool stop_returned = stopped.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(stop_returned);
    // The thread carried on: it stops itself, so the stop's join returns.
    if (!stop_returned) w->add_job([&]() { w->stop(); });
    stopped.wait();
    if (started.valid()) started.wait();
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(w->is_stopped(), start_from_exit_job);
    if (!start_from_exit_job) {
      std::promise<void> ran;
      w->add_job([&]() { ran.set_value(); });
      EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    }
    w->stop();
    EXPECT_EQ(exits.load(), start_from_exit_job ? 1 : 2);
  }
}

TEST(WorkerThread, LastReferenceDroppedOnTheWorkerDetaches) {
  const int64_t before = worker_thread::objcount.load();
  std::weak_ptr<worker_thread> weak;
  {
    auto w = std::make_shared<worker_thread>(100, "w");
    weak = w;
    w->start();
  }
  // The thread holds the last reference; a job stops it from inside.
  auto w = weak.lock();
  ASSERT_TRUE(w);
  w->add_job([raw = w.get()]() { raw->stop(); });
  w.reset();
  ASSERT_TRUE(eventually([&]() { return weak.expired(); }));
  EXPECT_TRUE(eventually([&]() { return worker_thread::objcount.load() == before; }));
}

// Exit waits only for a thread on its way out: not for one that cycles, nor
// for one that carries on after its exit jobs because a start came while
// they ran.
TEST(WorkerThread, ExitWaitsOnlyForAThreadOnItsWayOut) {
  auto w = std::make_shared<worker_thread>(100, "w");
  // Held by the jobs too: a failed assertion leaves the thread nothing freed.
  struct gate_state {
    std::atomic<bool> first{true};
    std::promise<void> entered;
  };
  auto g = std::make_shared<gate_state>();
  std::future<void> entered = g->entered.get_future();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  w->add_exit_job([g, gate]() {
    if (g->first.exchange(false)) {
      g->entered.set_value();
      gate.wait();
    }
  });
  auto run_a_job = [&]() {
    auto ran = std::make_shared<std::promise<void>>();
    w->add_job([ran]() { ran->set_value(); });
    return ran->get_future().wait_for(10s) == std::future_status::ready;
  };
  w->start();
  ASSERT_TRUE(run_a_job());
  EXPECT_TRUE(leaving_threads::wait(10s)) << "a cycling thread is waited for";
  w->add_job([&]() { w->stop(); });
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(leaving_threads::wait(0ms)) << "a thread in its last exit jobs is not waited for";
  w->start();  // the thread carries on after its exit jobs
  release.set_value();
  ASSERT_TRUE(run_a_job());
  EXPECT_TRUE(leaving_threads::wait(10s)) << "a thread that carried on is waited for";
  w->stop();
}

// A thread that another one stopped is waited for from the announcement to
// its last step, whichever thread announced it.
TEST(WorkerThread, ExitWaitsForAnAnnouncedThreadToItsLastStep) {
  ASSERT_TRUE(leaving_threads::wait(10s));
  std::thread([] { leaving_threads::announce(); }).join();
  EXPECT_FALSE(leaving_threads::wait(0ms));
  std::thread([] { leaving_threads::announced_gone(); }).join();
  EXPECT_TRUE(leaving_threads::wait(0ms));
}

// A worker stopped from its own job (an application's disconnect) while its
// thread holds the last reference ends on that thread, detached. A process
// that exits meanwhile waits for the thread's exit jobs instead of tearing
// down statics and OpenSSL under it. Run in a fresh process of this binary.
TEST(WorkerThreadDeathTest, ExitWaitsForAThreadThatStoppedItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto w = std::make_shared<worker_thread>(100, "w");
        std::atomic<int> step{0};  // 1: the thread holds the last reference; 2: stopped
        w->add_exit_job([]() {
          std::this_thread::sleep_for(300ms);
          static const char kMarker[] = "the exit job ran to its end\n";
          const ssize_t n = ::write(2, kMarker, sizeof kMarker - 1);
          (void)n;
        });
        w->add_job([raw = w.get(), &step]() {
          step.wait(0);
          raw->stop();
          step.store(2);
          step.notify_one();
        });
        w->start();
        w.reset();
        step.store(1);
        step.notify_one();
        step.wait(1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the exit job ran to its end");
}

// A timer that is due at once, re-armed from its own handler, fires once a
// poll: never sooner than the poll interval after the previous firing (the
// poll that ran it ended after it), and, in the middle of the run, within a
// generous tolerance of the interval (the worker sleeps 5 ms between idle
// cycles), measured on the monotonic clock.
TEST(WorkerThread, TimerFiresOnPollCadence) {
  constexpr int kIntervalMs = 100;
  constexpr size_t kFirings = 8;
  auto w = std::make_shared<worker_thread>(kIntervalMs, "w");
  std::vector<std::chrono::steady_clock::time_point> fired;
  std::promise<void> done;
  boost::asio::steady_timer timer(w->io_service());
  std::function<void(const boost::system::error_code&)> on_timer = [&](const boost::system::error_code& ec) {
    if (ec) return;
    fired.push_back(std::chrono::steady_clock::now());
    if (fired.size() == kFirings) {
      done.set_value();
      return;
    }
    // Re-armed for well after this poll: a poll runs every ready handler,
    // so a timer due within a poll stalled by a loaded machine would
    // rightly fire in the same poll.
    timer.expires_after(30ms);
    timer.async_wait(on_timer);
  };
  timer.expires_after(1ms);
  timer.async_wait(on_timer);
  w->start();
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  w->stop();
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < fired.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(fired[i] - fired[i - 1]).count());
  }
  for (int64_t gap : gaps) EXPECT_GE(gap, kIntervalMs) << "a timer ran before its poll was due";
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 2 * kIntervalMs) << "polls fell behind their interval";
}

}  // namespace
