#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

// The one thread on which all transport work of a connection runs: each cycle
// runs the permanent jobs, then the posted jobs (the list taken whole), then
// the timed jobs whose time has come, then, when due, polls the asio service
// one handler at a time. Jobs may be added from any thread (job lock); exit
// jobs run under the state lock. Lock order: state lock before job lock; the
// nap lock is taken alone. Always owned by a shared_ptr; the running thread
// holds a strong reference. A thread on its way out counts itself in
// leaving_threads until its very end, so process exit waits for it.
class worker_thread : public std::enable_shared_from_this<worker_thread> {
 public:
  // The nap after a busy cycle (outside performance mode).
  static constexpr std::chrono::milliseconds kBusyNap{1};
  using job = std::function<void()>;
  using permanent_job = std::function<int()>;

  worker_thread(int poll_interval_ms, const std::string& name);
  // no_thread: start() starts no thread and the owner drives run_cycle();
  // performance: poll every cycle and sleep less; service: run this asio
  // service instead of a new one.
  worker_thread(bool no_thread, int poll_interval_ms, bool performance,
                std::shared_ptr<boost::asio::io_context> service, const std::string& name);
  virtual ~worker_thread();
  worker_thread(const worker_thread&) = delete;
  worker_thread& operator=(const worker_thread&) = delete;

  void start() { resume(); }
  // A start while a stop or pause from another thread is under way waits
  // until it is over and then starts a new thread (the stop comes first);
  // made on the worker thread then, it does nothing (the stop wins).
  void resume();
  // Marks the worker paused; from another thread waits for the worker thread
  // to run its exit jobs and end. Never joins the calling thread itself.
  void pause(bool from_destructor = false);
  // pause, then drop permanent and posted jobs, release the work guard and
  // run the service's remaining ready handlers on the calling thread.
  void stop(bool from_destructor = false);
  // stop and run again: the same thread when called from a job on the
  // worker, a new thread otherwise.
  void restart();

  void add_job(const job& j);
  void add_permanent_job(const permanent_job& j);
  void add_exit_job(const job& j);
  // Runs j at the first cycle that starts at or after `at` (the steady
  // clock). The idle sleep between cycles ends early for it, so it runs on
  // time rather than at the next packet or poll; the 1 ms sleep after a busy
  // cycle runs to its end, so there it runs up to a millisecond late. Dropped
  // unrun by stop, like a posted job.
  void add_job_at(std::chrono::steady_clock::time_point at, job j);
  // The same for a job its owner keeps and arms again and again: the worker
  // holds it by its reference count, so arming allocates nothing. It is
  // queued at most once: arming it again before it ran moves it to the new
  // time. The job is called with the time it was added for.
  using timed_callback = std::function<void(std::chrono::steady_clock::time_point)>;
  void add_job_at(std::chrono::steady_clock::time_point at, std::shared_ptr<const timed_callback> j);

  void flush_io_service() { flush_requested_.store(true); }
  void configure_performance(bool on) { performance_.store(on); }
  // The running thread's kernel id; 0 before the first start.
  int get_id() const { return tid_.load(); }
  bool is_stopped() const { return paused_.load(); }
  bool on_worker_thread() const;

  boost::asio::io_context& io_service() { return *io_service_; }
  std::shared_ptr<boost::asio::io_context> io_service_ptr() const { return io_service_; }

  // One cycle on the caller's thread, for a worker made with no_thread.
  uint64_t run_cycle() { return run_one(); }

  static std::atomic<int64_t> objcount;

 private:
  using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // A std::thread that detaches when its handle is dropped unjoined.
  struct thread_handle {
    std::thread t;
    ~thread_handle() {
      if (t.joinable()) t.detach();
    }
  };

  struct timed_job {
    std::chrono::steady_clock::time_point at;
    job j;
    std::shared_ptr<const timed_callback> shared;  // run with at when j is empty
    void run() const {
      if (j) {
        j();
      } else if (shared && *shared) {
        (*shared)(at);
      }
    }
  };
  void add_timed(timed_job&& t);

  void thread_main(std::shared_ptr<worker_thread> self);
  uint64_t run_one();
  // Moves the timed jobs whose time has come out of the list (job lock)
  // into running_due_, which it returns.
  std::vector<timed_job>& take_due_jobs();
  // The sleep after a cycle: 5 ms after an idle cycle, 1 ms after a busy
  // one (performance: 1 ms after an idle one, none after a busy one); the
  // 5 ms sleep ends early when a timed job falls due.
  void nap(uint64_t work);
  void internal_flush_io_service();
  void run_exit_jobs();  // under the state lock
  // After the exit jobs: true when a restart was asked for (the thread goes
  // on, unpaused), false when the thread ends (marked ending).
  bool carry_on();
  void renew_work_guard();
  // Counts a stop or pause from another thread while it lives.
  class outside_stop {
   public:
    explicit outside_stop(worker_thread& w);
    ~outside_stop();
    outside_stop(const outside_stop&) = delete;
    outside_stop& operator=(const outside_stop&) = delete;

   private:
    worker_thread& w_;
  };
  std::shared_ptr<thread_handle> load_thread() const;
  void store_thread(std::shared_ptr<thread_handle> t);

  int64_t poll_interval_;
  std::shared_ptr<boost::asio::io_context> io_service_;
  std::mutex work_mutex_;  // guards work_, replaced from several threads
  std::optional<work_guard> work_;
  int64_t last_poll_time_ = 0;  // steady ms: a wall-clock step neither stops nor floods polls
  mutable std::mutex thread_mutex_;
  std::shared_ptr<thread_handle> thread_;
  // The current thread has run its last exit jobs and only returns (thread
  // lock). The thread lock also orders paused_ and restart_pending_ between
  // a stop, a start and the thread's own decision to go on or end.
  bool thread_ending_ = false;
  // Stops and pauses from other threads under way (thread lock): a start
  // meanwhile waits until they are over (stops_over_), so the thread that a
  // stop joins is never asked to carry on, and a started thread never runs
  // beside the stop's clearing and flushing.
  int outside_stops_ = 0;
  std::condition_variable stops_over_;
  std::mutex state_lock_;
  std::mutex job_lock_;
  std::atomic<pthread_t> native_id_{};
  std::atomic<bool> has_native_id_{false};
  std::atomic<int> tid_{0};
  std::atomic<bool> paused_{true};
  std::atomic<bool> restart_pending_{false};
  std::atomic<bool> flush_requested_{false};
  std::atomic<bool> performance_{false};
  bool no_thread_ = false;
  std::vector<permanent_job> permanent_jobs_;
  std::vector<job> exit_jobs_;
  std::vector<job> posted_jobs_;
  std::vector<timed_job> timed_jobs_;
  // The worker's own lists of a cycle (worker thread only), kept with their
  // capacity: the permanent jobs as last copied (again when
  // permanent_changed_), the posted jobs taken whole, the timed jobs due.
  std::atomic<bool> permanent_changed_{false};
  std::atomic<bool> in_cycle_{false};  // run_one is running (stop leaves its lists alone)
  std::vector<permanent_job> running_permanent_;
  std::vector<job> running_posted_;
  std::vector<timed_job> running_due_;
  // The earliest time in timed_jobs_ (steady microseconds), written under
  // the job lock, read by the nap without it.
  static constexpr int64_t kNoWake = INT64_MAX;
  std::atomic<int64_t> wake_us_{kNoWake};
  // A timed job added from another thread ends a nap early: it bumps the
  // nap word, on which the napping worker waits (a futex), and wakes the
  // worker when napping says it may be waiting. A mutex and condition
  // variable would cost the worker a second system call on every nap.
  std::atomic<uint32_t> nap_word_{0};
  std::atomic<bool> napping_{false};
  std::string name_;
};
