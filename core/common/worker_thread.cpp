#include "core/common/worker_thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "core/common/leaving_threads.h"
#include "core/common/logging.h"
#include "core/common/threading.h"
#include "core/common/time_utils.h"

std::atomic<int64_t> worker_thread::objcount{0};

worker_thread::worker_thread(int poll_interval_ms, const std::string& name)
    : worker_thread(false, poll_interval_ms, false, nullptr, name) {}

worker_thread::worker_thread(bool no_thread, int poll_interval_ms, bool performance,
                             std::shared_ptr<boost::asio::io_context> service,
                             const std::string& name)
    : poll_interval_(poll_interval_ms),
      io_service_(service ? std::move(service) : std::make_shared<boost::asio::io_context>()),
      performance_(performance),
      no_thread_(no_thread),
      name_(name) {
  work_.emplace(io_service_->get_executor());
  // Before any thread of ours starts; and the earlier, the more statics are
  // destroyed only after exit has waited for our leaving threads.
  leaving_threads::register_exit_wait();
  const int64_t count = ++objcount;
  PELK_LOG(1, 0) << "worker_thread::worker_thread created. objcount=" << count;
}

worker_thread::~worker_thread() {
  const int64_t count = --objcount;
  PELK_LOG(1, 0) << "worker_thread::~worker_thread created. objcount=" << count;
  stop(true);
  PELK_LOG(1, 0) << "worker_thread::~worker_thread stop done";
}

std::shared_ptr<worker_thread::thread_handle> worker_thread::load_thread() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return thread_;
}

void worker_thread::store_thread(std::shared_ptr<thread_handle> t) {
  std::shared_ptr<thread_handle> old;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    old = std::move(thread_);
    thread_ = std::move(t);
  }
  // old goes here: an unjoined thread is detached
}

bool worker_thread::on_worker_thread() const {
  return has_native_id_.load() && pthread_equal(pthread_self(), native_id_.load()) != 0;
}

void worker_thread::renew_work_guard() {
  // The new guard is made before the old one goes: the service's work count
  // must not touch zero, or the service stops itself.
  std::lock_guard<std::mutex> lock(work_mutex_);
  work_guard fresh(io_service_->get_executor());
  work_.reset();
  work_.emplace(std::move(fresh));
}

worker_thread::outside_stop::outside_stop(worker_thread& w) : w_(w) {
  std::lock_guard<std::mutex> lock(w_.thread_mutex_);
  ++w_.outside_stops_;
}

worker_thread::outside_stop::~outside_stop() {
  std::lock_guard<std::mutex> lock(w_.thread_mutex_);
  if (--w_.outside_stops_ == 0) w_.stops_over_.notify_all();
}

void worker_thread::resume() {
  std::shared_ptr<thread_handle> ended;
  {
    std::unique_lock<std::mutex> lock(thread_mutex_);
    if (outside_stops_ > 0) {
      // The stop joins the current thread: asked to carry on, that thread
      // would never end, and the stop never return. On the worker thread
      // (an exit job) waiting would wait for the stop that waits for it.
      if (on_worker_thread()) return;
      stops_over_.wait(lock, [this] { return outside_stops_ == 0; });
    }
    if (!paused_.load()) return;
    if (!no_thread_ && thread_ && thread_->t.joinable() && !thread_ending_) {
      // The thread is paused but still in its exit jobs: it carries on after
      // them. A second thread beside it would run jobs at the same time,
      // and nothing would join the first one.
      restart_pending_.store(true);
      return;
    }
    ended = std::move(thread_);
  }
  // An ended thread has run its exit jobs and only returns: joined here, so
  // no thread of this worker outlives a later stop.
  if (ended && ended->t.joinable() && ended->t.get_id() != std::this_thread::get_id()) ended->t.join();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!paused_.load()) return;  // another caller started it meanwhile
  paused_.store(false);
  renew_work_guard();
  if (no_thread_) return;
  auto handle = std::make_shared<thread_handle>();
  std::shared_ptr<worker_thread> self = shared_from_this();
  thread_ending_ = false;
  handle->t = std::thread([this, self]() mutable { thread_main(std::move(self)); });
  thread_ = std::move(handle);
}

void worker_thread::pause(bool from_destructor) {
  const bool self_call = on_worker_thread();
  if (!from_destructor) {
    PELK_LOG(1, 0) << "worker_thread::pause self=" << self_call << " destructor=" << 0
                   << " done=" << paused_.load() << " created=" << 0;
  }
  if (self_call) {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!paused_.load()) {
      paused_.store(true);
      restart_pending_.store(false);
      // Counted from here: the process may exit as soon as this job returns.
      leaving_threads::leaving();
    }
    if (from_destructor && thread_ && thread_->t.joinable()) thread_->t.detach();
    return;
  }
  const outside_stop counted(*this);
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!from_destructor) {
      PELK_LOG(1, 0) << "worker_thread::pause locked. done=" << paused_.load() << " created=" << 0
                     << " restart=" << restart_pending_.load();
    }
    // A stop from outside wins over a restart the worker asked for: the
    // thread it joins below must end.
    std::lock_guard<std::mutex> thread_lock(thread_mutex_);
    paused_.store(true);
    restart_pending_.store(false);
  }
  std::shared_ptr<thread_handle> t = load_thread();
  if (!from_destructor) {
    PELK_LOG(1, 0) << "worker_thread::pause - joining; created=" << (t ? 1 : 0);
  }
  if (t && t->t.joinable()) t->t.join();
}

void worker_thread::stop(bool from_destructor) {
  if (!from_destructor) {
    PELK_LOG(1, 0) << "worker_thread::stop()";
  }
  std::optional<outside_stop> counted;
  if (!on_worker_thread()) counted.emplace(*this);
  pause(from_destructor);
  std::vector<permanent_job> permanent;
  std::vector<job> posted;
  std::vector<timed_job> timed;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    permanent.swap(permanent_jobs_);
    permanent_changed_.store(true);
    posted.swap(posted_jobs_);
    timed.swap(timed_jobs_);
    wake_us_.store(kNoWake);
  }
  // The worker's copy goes too, unless a cycle is running it (this runs in
  // one of those jobs, on the worker or on the owner driving run_cycle):
  // then the cycle drops it as it ends paused.
  if (!on_worker_thread() && !in_cycle_.load()) running_permanent_.clear();  // taken again on resume
  permanent.clear();  // destroyed unrun, outside the lock
  posted.clear();
  timed.clear();
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    work_.reset();
  }
  internal_flush_io_service();
  if (!from_destructor) {
    PELK_LOG(1, 0) << "worker_thread::stop() done";
  }
}

void worker_thread::restart() {
  if (on_worker_thread()) {
    {
      // Paused and marked for restart at once: a stop from outside in
      // between would otherwise be overridden and its join never end.
      std::lock_guard<std::mutex> lock(thread_mutex_);
      if (!paused_.load()) {
        paused_.store(true);
        restart_pending_.store(true);
      }
    }
    stop(false);
    renew_work_guard();
    return;
  }
  stop(false);
  resume();
}

void worker_thread::add_job(const job& j) {
  std::lock_guard<std::mutex> lock(job_lock_);
  posted_jobs_.push_back(j);
}

void worker_thread::add_permanent_job(const permanent_job& j) {
  std::lock_guard<std::mutex> lock(job_lock_);
  permanent_jobs_.push_back(j);
  permanent_changed_.store(true);
}

void worker_thread::add_exit_job(const job& j) {
  std::lock_guard<std::mutex> lock(job_lock_);
  exit_jobs_.push_back(j);
}

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the nap word is waited on as a plain 32-bit futex word");

uint32_t* futex_word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps until the steady clock reaches until, unless the word no longer
// holds seen (or it changes and is woken) first. Spurious returns are fine:
// the caller looks again.
void wait_nap(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::steady_clock::time_point until) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
  timespec at{};
  at.tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
  at.tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
  // The steady clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET
  // measures an absolute timeout on.
  ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

// Wakes a nap waiting on the word.
void wake_nap(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Rounded up: a nap that ends at this microsecond ends with the job due.
int64_t steady_us(std::chrono::steady_clock::time_point t) {
  return std::chrono::ceil<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

void worker_thread::add_job_at(std::chrono::steady_clock::time_point at, job j) {
  add_timed(timed_job{at, std::move(j), nullptr});
}

void worker_thread::add_job_at(std::chrono::steady_clock::time_point at, std::shared_ptr<const timed_callback> j) {
  add_timed(timed_job{at, job(), std::move(j)});
}

void worker_thread::add_timed(timed_job&& t) {
  bool earlier = false;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    const int64_t us = steady_us(t.at);
    // A kept job is queued once: arming it again moves it. Left queued, the
    // earlier arming would wake the worker for nothing.
    auto queued = timed_jobs_.end();
    if (t.shared) {
      queued = std::find_if(timed_jobs_.begin(), timed_jobs_.end(),
                            [&](const timed_job& q) { return !q.j && q.shared == t.shared; });
    }
    if (queued == timed_jobs_.end()) {
      timed_jobs_.push_back(std::move(t));
    } else {
      const bool was_first = steady_us(queued->at) == wake_us_.load();
      queued->at = t.at;
      if (was_first && us > wake_us_.load()) {
        int64_t next = kNoWake;
        for (const timed_job& q : timed_jobs_) next = std::min(next, steady_us(q.at));
        wake_us_.store(next);
      }
    }
    earlier = us < wake_us_.load();
    if (earlier) wake_us_.store(us);
  }
  if (!earlier || on_worker_thread()) return;  // the worker, if napping, wakes in time already
  nap_word_.fetch_add(1);
  if (napping_.load()) wake_nap(nap_word_);
}

std::vector<worker_thread::timed_job>& worker_thread::take_due_jobs() {
  std::vector<timed_job>& due = running_due_;
  if (wake_us_.load() == kNoWake) return due;  // no timed job: the list is not looked at
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(job_lock_);
  if (timed_jobs_.empty()) return due;
  int64_t next = kNoWake;
  auto keep = timed_jobs_.begin();
  for (auto& t : timed_jobs_) {
    if (t.at <= now) {
      due.push_back(std::move(t));
    } else {
      next = std::min(next, steady_us(t.at));
      *keep++ = std::move(t);
    }
  }
  timed_jobs_.erase(keep, timed_jobs_.end());
  wake_us_.store(next);
  return due;
}

void worker_thread::nap(uint64_t work) {
  int ms = work == 0 ? 5 : static_cast<int>(kBusyNap.count());
  if (performance_.load()) ms = work == 0 ? 1 : 0;
  if (ms == 0) return;
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
  // Napping is announced before the word is read, and a waker bumps the
  // word before it looks at napping: either the waker sees napping and
  // wakes the futex, or this reads the bumped word and the earlier time.
  napping_.store(true);
  for (;;) {
    const uint32_t seen = nap_word_.load();
    clock::time_point until = end;
    // Only the long, idle nap ends early for a timed job. The nap after a
    // busy cycle (kBusyNap) is never cut short: a job that falls due in it
    // runs at the next cycle, at most a nap late, so a stream whose packets
    // fall due every few hundred microseconds costs one wake-up a nap, not
    // one per due time.
    const int64_t wake = wake_us_.load();
    if (wake != kNoWake && ms > kBusyNap.count()) {
      until = std::min(until, clock::time_point(std::chrono::microseconds(wake)));
    }
    if (paused_.load() || clock::now() >= until) break;
    wait_nap(nap_word_, seen, until);
  }
  napping_.store(false);
}

uint64_t worker_thread::run_one() {
  // Announced before paused_ is read: a stop from another thread then sees
  // the cycle, or the cycle sees the stop.
  in_cycle_.store(true);
  struct cycle_end {
    std::atomic<bool>& flag;
    ~cycle_end() { flag.store(false); }
  } end_of_cycle{in_cycle_};
  const int64_t now = Utils::TimeUtils::steady_ms();
  int64_t work = 0;
  if (paused_.load()) return 0;

  // The worker runs its own copy of the permanent jobs, taken again only
  // when the list changed: a copy every cycle would allocate every cycle.
  if (permanent_changed_.load()) {
    std::lock_guard<std::mutex> lock(job_lock_);
    permanent_changed_.store(false);
    running_permanent_ = permanent_jobs_;
  }
  for (auto& j : running_permanent_) {
    if (!j) {
      log_no_exception("call to empty boost::function");
    } else {
      work += j();
    }
    if (paused_.load()) break;
  }

  if (!paused_.load()) {
    // Taken whole into the worker's list, whose capacity goes back to the
    // posters: neither side allocates once both lists have grown.
    std::vector<job>& posted = running_posted_;
    {
      std::lock_guard<std::mutex> lock(job_lock_);
      if (!posted_jobs_.empty()) posted.swap(posted_jobs_);
    }
    for (auto& j : posted) {
      if (paused_.load()) break;  // the rest are discarded unrun
      if (!j) {
        log_no_exception("call to empty boost::function");
        continue;
      }
      j();
    }
    work += static_cast<int64_t>(posted.size());
    posted.clear();
  }

  if (!paused_.load()) {
    std::vector<timed_job>& due = take_due_jobs();
    for (auto& t : due) {
      if (paused_.load()) break;  // the rest are discarded unrun
      t.run();
    }
    work += static_cast<int64_t>(due.size());
    due.clear();
  }

  if (!paused_.load() &&
      (flush_requested_.load() || performance_.load() || last_poll_time_ + poll_interval_ < now)) {
    flush_requested_.store(false);
    do {
      boost::system::error_code ec;
      const size_t ran = io_service_->poll_one(ec);
      if (ec) {
        PELK_LOG(4, 0) << "worker_thread::run_one() " << ec.category().name() << ":" << ec.value();
      }
      if (ran == 0) {
        if (!paused_.load()) io_service_->restart();
        break;
      }
      ++work;
    } while (work <= 19 && !paused_.load());
    last_poll_time_ = Utils::TimeUtils::steady_ms();
  }
  if (paused_.load()) {
    running_permanent_.clear();  // taken again when the worker resumes
    permanent_changed_.store(true);
  }
  return static_cast<uint64_t>(work);
}

void worker_thread::run_exit_jobs() {
  std::vector<job> exits;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    exits = exit_jobs_;
  }
  int n = 0;
  for (auto& j : exits) {
    ++n;
    PELK_LOG(1, 0) << "worker_thread::thread - doing exit job " << n;
    if (!j) {
      log_no_exception("call to empty boost::function");
    } else {
      j();
    }
    PELK_LOG(1, 0) << "worker_thread::thread - exit job " << n << " done.";
  }
  PELK_LOG(1, 0) << "worker_thread::thread - exit jobs done";
}

void worker_thread::thread_main(std::shared_ptr<worker_thread> self) {
  native_id_.store(pthread_self());
  has_native_id_.store(true);
  tid_.store(static_cast<int>(syscall(SYS_gettid)));
  if (!name_.empty()) Utils::Threading::set_current_thread_name(name_.c_str());
  last_poll_time_ = Utils::TimeUtils::steady_ms() - 2 * poll_interval_;

  bool flush_first = true;  // a thread that never ran a cycle still flushes
  for (;;) {
    if (!paused_.load()) {
      const uint64_t work = run_one();
      flush_first = false;
      if (!paused_.load()) {
        nap(work);
        if (!paused_.load()) continue;
        flush_first = true;
      }
    }
    leaving_threads::leaving();
    if (flush_first) {
      PELK_LOG(1, 0) << "worker_thread::thread - leaving thread, doing exit jobs";
      internal_flush_io_service();
    } else {
      PELK_LOG(1, 0) << "worker_thread::thread - done=true, doing exit jobs";
    }
    std::unique_lock<std::mutex> lock(state_lock_);
    run_exit_jobs();
    // Decided after the exit jobs: a start from outside while they ran asks
    // this thread to carry on instead of making a second one.
    if (!carry_on()) break;
    leaving_threads::carry_on();
    PELK_LOG(1, 0) << "worker_thread::thread - restarting...";
  }
  self.reset();  // may destroy the worker: nothing of it is touched after this
  leaving_threads::gone();
}

bool worker_thread::carry_on() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (restart_pending_.exchange(false)) {
    paused_.store(false);
    renew_work_guard();
    return true;
  }
  thread_ending_ = true;
  return false;
}

void worker_thread::internal_flush_io_service() {
  if (!io_service_) return;
  io_service_->restart();
  boost::system::error_code ec;
  size_t ran = io_service_->poll(ec);
  for (int pass = 1; ran > 0 && pass <= 99; ++pass) {
    PELK_LOG(1, 0) << "worker_thread::thread performing poll " << pass;
    if (ec) {
      PELK_LOG(4, 0) << "worker_thread::thread() error=" << ec.category().name() << ":"
                     << ec.value();
    }
    ec.clear();
    ran = io_service_->poll(ec);
  }
}
