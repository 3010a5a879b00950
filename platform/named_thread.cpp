/*
 * Runs a body on a detached pthread that keeps its named_thread alive through a heap shared_ptr.
 * It counts live bodies process-wide and marks the object finished under its mutex for waiters.
 */
#include "platform/named_thread.h"

#include <pthread.h>

#include <thread>

#include "core/common/threading.h"

namespace platform {

namespace {
std::atomic<int> g_running{0};
thread_local const std::string* t_current_name = nullptr;
const std::string k_no_name;
}  // namespace

std::shared_ptr<named_thread> named_thread::start(std::string name, body fn) {
  auto t = std::make_shared<named_thread>(std::move(name), std::move(fn));
  // The thread owns a strong reference until its body has returned.
  auto* hold = new std::shared_ptr<named_thread>(t);
  // Counted before creation so running_count never misses a started body; the count is undone if
  // creation fails.
  g_running.fetch_add(1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, &named_thread::entry, hold);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_running.fetch_sub(1);
    delete hold;
    return nullptr;
  }
  return t;
}

void* named_thread::entry(void* arg) {
  auto* hold = static_cast<std::shared_ptr<named_thread>*>(arg);
  (*hold)->run();
  // Released only after run returns, so name_ and the body's captures outlive the body.
  delete hold;
  g_running.fetch_sub(1);
  return nullptr;
}

void named_thread::run() {
  Utils::Threading::set_current_thread_name(name_.c_str());
  // Valid for the body's whole run, as the held reference keeps name_ alive.
  t_current_name = &name_;
  body fn = std::move(fn_);
  fn(*this);
  fn = nullptr;  // the body's captures go before the thread counts as finished
  t_current_name = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so a waiter checking the predicate cannot miss the notify that follows.
    finished_.store(true);
  }
  finished_cv_.notify_all();
}

bool named_thread::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return finished_cv_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

void named_thread::wait_finished() const {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_cv_.wait(lock, [this] { return finished_.load(); });
}

const std::string& named_thread::current_name() {
  return t_current_name != nullptr ? *t_current_name : k_no_name;
}

int named_thread::running_count() { return g_running.load(); }

void named_thread::sleep_for_seconds(double seconds) {
  // Zero or negative durations return at once.
  if (seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace platform
