#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/job_list.h"
#include "platform/named_thread.h"

namespace platform {

// Runs posted jobs one at a time, in posting order, on a thread of its own
// named by the queue's label. Any thread may post. Destroying the queue runs
// the jobs already posted and then ends its thread; the destructor waits for
// that unless it runs on the queue's own thread (a job dropped the last
// owner), in which case the thread finishes on its own afterwards.
class serial_queue {
 public:
  using job = job_list::job;

  explicit serial_queue(std::string label);
  ~serial_queue();
  serial_queue(const serial_queue&) = delete;
  serial_queue& operator=(const serial_queue&) = delete;

  const std::string& label() const { return label_; }
  // Queues `j`; returns at once.
  void async(job j);
  // Runs `j` on the queue and waits for it; runs it at once when called from
  // the queue's own thread (waiting would never end).
  void sync(job j);
  // True on the queue's own thread.
  bool is_current() const;

 private:
  struct state {
    job_list jobs;
  };

  std::string label_;
  std::shared_ptr<state> state_;
  std::shared_ptr<named_thread> thread_;
};

}  // namespace platform
