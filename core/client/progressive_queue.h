#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "core/client/speed_limit.h"
#include "core/common/buffer_ptr.h"

// Lends a progressive store the buffers it reads stored packets into.
class progressive_queue_provider {
 public:
  virtual ~progressive_queue_provider() = default;
  // A free buffer of at least progressive_queue::kSlotBytes, or null.
  virtual buffer_ptr get_read_buffer() = 0;
};

// Keeps the packets of a progressive download by index in a ring of
// 1452-byte slots and hands them out in index order from the front; turns its
// fill level into a download speed factor. Takes no lock: its one user, the
// progressive ready queue, holds its own mutex around every call.
class progressive_queue {
 public:
  static constexpr int kSlotBytes = 1452;

  progressive_queue(int capacity_bytes, progressive_queue_provider* provider);
  virtual ~progressive_queue();
  progressive_queue(const progressive_queue&) = delete;
  progressive_queue& operator=(const progressive_queue&) = delete;

  // The front packet (its index into index_out), or null when it is missing
  // or no read buffer can be had; the store is then unchanged.
  virtual buffer_ptr pop(int* index_out);
  // A copy of the packet in the slot of index (the slot's own index is not
  // compared), or null.
  virtual buffer_ptr at(int index);
  virtual void clear();
  // Frees the front slot without reading it and moves first on; false when
  // the front packet is not present.
  bool discard_front();

  // Each non-empty list replaces its limits (copied, sorted by threshold);
  // false for a list with a threshold outside 0..1 (lists replaced before it
  // stay replaced).
  bool set_speed_limits(std::list<speed_limit> const& filling, std::list<speed_limit> const& draining);
  // False when the packet was refused (outside the window, write failed,
  // slot taken by another index); true when stored or a harmless duplicate.
  bool insert(int index, long long ts_from, long long ts_to, buffer_ptr const& packet, bool overwrite);
  long long time_at(int index) const;
  int first() const { return m_first; }
  int last() const { return m_latestGoodIndex; }
  // The speed factor for the current fill level; true when it changed.
  bool get_speed(double& speed);
  void buffer_status(int& first, int& last, int& highest) const;
  // The gap-free fill percentage; duration gets the milliseconds held
  // without gaps, window_percent the fill including gaps.
  double buffer_fullness(unsigned& duration, double* window_percent, int* last) const;
  void set_expected(int index) { expected_ = index; }
  void set_provider(progressive_queue_provider* provider) { provider_ = provider; }

  int size() const { return size_; }
  int highest() const { return highest_; }
  bool empty() const { return empty_; }
  double current_speed() const { return current_speed_; }
  // Writes and reads refused because their length did not fit a slot.
  uint64_t refused_lengths() const { return refused_lengths_; }

 protected:
  struct slot {
    int index = -1;
    int size = 0;
    long long ts_from = -1;
    long long ts_to = -1;
    buffer_ptr packet;
  };

  // Stores len bytes of data for slot; false when they could not be stored.
  virtual bool write(unsigned slot, unsigned char* data, int len) = 0;
  // Reads len bytes of slot into dst; the count read.
  virtual int read(unsigned slot, unsigned char* dst, int len) = 0;
  // False, counted and logged, when len does not fit one slot.
  bool length_fits(const char* what, unsigned slot, int len);
  void free_slot(slot& s);
  slot& slot_of(int index) { return slots_[static_cast<unsigned>(index) % static_cast<unsigned>(size_)]; }
  const slot& slot_of(int index) const {
    return slots_[static_cast<unsigned>(index) % static_cast<unsigned>(size_)];
  }

  std::vector<slot> slots_;

 private:
  bool write_slot(slot& s, unsigned n, int index, buffer_ptr const& packet);
  // Moves last over the run of present packets after it, filling in
  // missing times from the packet before.
  void advance_last();

  progressive_queue_provider* provider_;
  int size_;
  int m_first = 0;
  int highest_ = -1;
  int m_latestGoodIndex = -1;
  int expected_ = -1;
  double current_speed_ = 1.0;
  double last_fill_ = 0;
  bool empty_ = true;
  uint64_t refused_lengths_ = 0;
  std::list<speed_limit> filling_{{0.1, 1.15}, {0.75, 1.01}, {1, 0}};
  std::list<speed_limit> draining_{{0, 1.15}, {0.15, 1}, {0.9, 0}};
};
