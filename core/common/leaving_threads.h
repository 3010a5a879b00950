#pragma once

#include <chrono>

// Counts the threads of the process that are on their way out: a worker
// thread that has decided to end (its worker stopped), from then until the
// last thing it does, or a thread that another one stopped (announced) until
// its last step. A thread that cycles on is not counted. At process exit
// a handler waits, bounded, for the count to reach zero, so a detached thread
// still running its exit jobs finishes before OpenSSL's exit clean-up and the
// static destructors run under it. Each thread counts itself (a thread-local
// flag, no lock); the count has its own mutex, taken alone or last; the
// count, mutex and condition variable are never destroyed.
class leaving_threads {
 public:
  // How long process exit waits for leaving threads.
  static constexpr std::chrono::milliseconds kExitWait{2000};

  // Registers the exit handler once, after OpenSSL's own, so that it runs
  // before OpenSSL's. Any thread.
  static void register_exit_wait();
  // The calling thread is leaving; a second call before carry_on or gone
  // counts nothing more.
  static void leaving();
  // The calling thread goes on after all (a restart): no longer counted.
  static void carry_on();
  // The calling thread's last step: frees its OpenSSL thread state, then
  // is no longer counted.
  static void gone();
  // For a thread that another one stops: the stopping thread counts it
  // (announce), and the stopped thread's last step is announced_gone, which
  // frees its OpenSSL thread state and then takes it off the count. Any
  // thread; pair each announce with one announced_gone.
  static void announce();
  static void announced_gone();
  // Waits up to timeout until no thread but, when it is leaving, the caller
  // is leaving. True when none is.
  static bool wait(std::chrono::milliseconds timeout);

  leaving_threads() = delete;
};
