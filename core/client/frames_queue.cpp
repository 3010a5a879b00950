/*
 * Passes released packets from insert to read. On overflow, insert trims the queue under the lock
 * that read also takes, and the next packet read carries the discontinuity mark.
 */
#include "core/client/frames_queue.h"

#include "core/common/logging.h"

frames_queue::frames_queue(int capacity) : capacity_(capacity) {}

frames_queue::~frames_queue() = default;

int frames_queue::insert(delayed_buffer const& d) {
  const uint64_t capacity = capacity_ > 0 ? static_cast<uint64_t>(capacity_) : 0;
  // Below capacity the push takes no lock.
  if (queue_.count() < capacity) return static_cast<int>(queue_.push(d));
  PELK_LOG(3, 0) << "frames_queue::insert OVERFLOW";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At least the oldest goes; then down to half the capacity.
    if (queue_.drop_oldest()) {
      while (queue_.count() > capacity / 2 && queue_.drop_oldest()) {
      }
    }
    discontinuity_pending_ = true;
  }
  return static_cast<int>(queue_.push(d));
}

std::pair<bool, delayed_buffer> frames_queue::read(int* remaining) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t left = 0;
  std::pair<bool, delayed_buffer> out{false, delayed_buffer()};
  if (queue_.pop(out.second, &left)) {
    out.first = true;
    // An entry with a null packet cannot carry the mark, so the mark stays pending for the next
    // entry.
    if (discontinuity_pending_ && out.second.packet != nullptr) {
      out.second.packet.discontinuity(true);
      discontinuity_pending_ = false;
    }
  }
  if (remaining != nullptr) *remaining = static_cast<int>(left);
  return out;
}
