#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "core/client/atomic_dynamic_queue.h"
#include "core/client/delayed_buffer.h"

// The bounded queue of released packets between a connection's worker
// thread, which inserts, and its reader thread, which reads. When the reader
// falls behind and the queue is full, the insert drops the older half and
// the next packet read is marked discontinuous.
// Threads: one producer (insert), one consumer (read); the normal insert is
// lock-free. read and the overflow drop share mutex_, which also guards the
// pending discontinuity mark.
class frames_queue {
 public:
  explicit frames_queue(int capacity);
  virtual ~frames_queue();
  frames_queue(const frames_queue&) = delete;
  frames_queue& operator=(const frames_queue&) = delete;

  // Stores a copy of d; returns the number of unread entries after it (1: the
  // queue held nothing before).
  virtual int insert(delayed_buffer const& d);
  // The oldest entry, found = false with an empty entry when none is unread.
  // remaining (when given) gets the unread count left after the entry taken
  // (0 when none was taken).
  virtual std::pair<bool, delayed_buffer> read(int* remaining);

  int capacity() const { return capacity_; }

 private:
  atomic_dynamic_queue<delayed_buffer> queue_;
  const int capacity_;
  std::mutex mutex_;
  bool discontinuity_pending_ = false;  // guarded by mutex_
};
