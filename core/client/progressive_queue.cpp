/*
 * Keeps progressive-download packets by index in a ring of fixed slots whose bytes a subclass
 * stores through write and read. m_first is the front index, m_latestGoodIndex the end of the
 * gap-free run from it, and highest_ the newest index seen. insert places packets and extends the
 * run through advance_last; pop and discard_front take the front; at reads a slot into a buffer
 * lent by the provider. Packets may wait in their slots while the queue is empty; the run starts
 * with the expected index, or with any index when none is set.
 */
#include "core/client/progressive_queue.h"

#include "core/common/logging.h"

// One slot per whole kSlotBytes: 14520 bytes give 10 slots and 14000 give 9; zero or less gives
// none, and the methods then return early.
progressive_queue::progressive_queue(int capacity_bytes, progressive_queue_provider* provider)
    : provider_(provider), size_(capacity_bytes > 0 ? capacity_bytes / kSlotBytes : 0) {
  slots_.resize(static_cast<size_t>(size_));
  PELK_LOG(1, 0) << "progressive_queue::progressive_queue - size=" << size_;
}

progressive_queue::~progressive_queue() = default;

bool progressive_queue::length_fits(const char* what, unsigned slot, int len) {
  // An empty or negative length is refused the same way as an oversize one.
  if (len > 0 && len <= kSlotBytes) return true;
  ++refused_lengths_;
  PELK_LOG(3, 0) << "progressive_queue::" << what << " - length does not fit a slot; slot=" << slot
                 << " len=" << len;
  return false;
}

void progressive_queue::free_slot(slot& s) {
  s.index = -1;
  s.size = 0;
  s.ts_from = -1;
  s.ts_to = -1;
  s.packet.reset();
}

bool progressive_queue::set_speed_limits(std::list<speed_limit> const& filling,
                                         std::list<speed_limit> const& draining) {
  const std::pair<const std::list<speed_limit>*, std::list<speed_limit>*> lists[] = {{&filling, &filling_},
                                                                                      {&draining, &draining_}};
  // Filling is checked and replaced before draining, so a bad draining threshold returns false
  // with the new filling limits already in place.
  for (auto const& [given, held] : lists) {
    if (given->empty()) continue;
    for (auto const& l : *given) {
      // Written as a negation so that a NaN threshold is refused too.
      if (!(l.threshold >= 0 && l.threshold <= 1)) return false;
    }
    *held = *given;
    held->sort();
  }
  return true;
}

bool progressive_queue::write_slot(slot& s, unsigned n, int index, buffer_ptr const& packet) {
  const int len = static_cast<int>(packet.payload_size());
  if (!length_fits("write", n, len) || !write(n, packet.data(), len)) {
    PELK_LOG(3, 0) << "progressive_queue::insert - write failed at " << n << " new=" << index
                   << " queue=" << s.index;
    return false;
  }
  s.size = len;
  return true;
}

bool progressive_queue::insert(int index, long long ts_from, long long ts_to, buffer_ptr const& packet,
                               bool overwrite) {
  if (size_ <= 0 || index < 0 || !packet) return false;
  // With 10 slots, index 27 goes to slot 7.
  const unsigned n = static_cast<unsigned>(index) % static_cast<unsigned>(size_);
  PELK_LOG(1, 0) << "progressive_queue::insert - index=" << index << " file index=" << n
                 << " last good=" << m_latestGoodIndex << " ts_from=" << ts_from << " ts_to=" << ts_to;
  slot& s = slots_[n];
  // While empty, an index set by set_expected makes every other index wait in its slot; with none
  // (-1) the first packet to arrive starts the run.
  const bool starting = empty_ && (expected_ < 0 || expected_ == index);
  if (starting) {
    // The store starts only once its first packet is in place: a slot still
    // held by a packet placed before the start, or a failed write, leaves
    // it empty.
    if (s.size > 0 && s.index != index) {
      PELK_LOG(3, 0) << "progressive_queue::insert - overwrite at " << n << " new=" << index
                     << " queue=" << s.index;
      return false;
    }
    // A slot that already holds this index from before the start keeps its packet unwritten.
    if (s.size <= 0) {
      if (!write_slot(s, n, index, packet)) return false;
      s.index = index;
      s.ts_from = ts_from;
      s.ts_to = ts_to;
    }
    m_first = highest_ = m_latestGoodIndex = index;
    empty_ = false;
    // Picks up packets stored behind this one while the queue was empty.
    advance_last();
    return true;
  }
  // Measured from m_first even while empty, where it keeps its old value (0 after clear): with 10
  // slots and m_first 20, index 30 is refused.
  if (static_cast<long long>(index) - m_first >= size_) {
    PELK_LOG(1, 0) << "progressive_queue::insert - very new; index=" << index << " last good=" << m_latestGoodIndex;
    return false;
  }
  if (index > highest_) highest_ = index;
  // An index below the front was already popped or discarded: it is answered true and nothing is
  // stored.
  if (!empty_ && index < m_first) {
    PELK_LOG(1, 0) << "progressive_queue::insert - late (duplicate); index=" << index << " file index=" << n;
    return true;
  }
  if (s.size <= 0) {
    if (!write_slot(s, n, index, packet)) return false;
    s.index = index;
    s.ts_from = ts_from;
    s.ts_to = ts_to;
    if (empty_) return true;
    advance_last();
    // Untimed slots from the front up to this one, free slots included, take this packet's start
    // time; the walk stops at the first slot that already has a time.
    if (index > m_first && s.ts_from != -1) {
      for (int i = m_first; i < index; ++i) {
        slot& earlier = slot_of(i);
        if (earlier.ts_from != -1) break;
        earlier.ts_from = earlier.ts_to = s.ts_from;
      }
    }
    return true;
  }
  if (s.index == index) {
    if (!overwrite) {
      PELK_LOG(2, 0) << "progressive_queue::insert - harmless overwrite; index=" << index << " file index=" << n;
      return true;
    }
    if (!write_slot(s, n, index, packet)) return false;
    s.ts_from = ts_from;
    s.ts_to = ts_to;
    return true;
  }
  PELK_LOG(3, 0) << "progressive_queue::insert - overwrite at " << n << " new=" << index << " queue=" << s.index;
  return false;
}

void progressive_queue::advance_last() {
  long long previous_to = m_latestGoodIndex >= m_first ? slot_of(m_latestGoodIndex).ts_to : 0;
  // Stays inside the window, and the next slot must hold exactly the next index; a slot holding an
  // index a ring apart stops the walk.
  while (m_latestGoodIndex + 1 - m_first < size_) {
    slot& next = slot_of(m_latestGoodIndex + 1);
    if (next.size <= 0 || next.index != m_latestGoodIndex + 1) break;
    ++m_latestGoodIndex;
    // An untimed packet takes the previous end time as both of its times: after a run ending at
    // 900 it gets 900 and 900.
    if (next.ts_from == -1) next.ts_from = next.ts_to = previous_to;
    previous_to = next.ts_to;
  }
}

buffer_ptr progressive_queue::at(int index) {
  if (index < 0 || size_ <= 0) return {};
  const unsigned n = static_cast<unsigned>(index) % static_cast<unsigned>(size_);
  slot& s = slots_[n];
  if (s.size <= 0 || !provider_) return {};
  buffer_ptr b = provider_->get_read_buffer();
  if (!b) return {};
  b.set_offset(0);
  if (!length_fits("read", n, s.size) || b.size() < static_cast<uint32_t>(s.size)) return {};
  const int got = read(n, b.data(), s.size);
  if (got != s.size) {
    PELK_LOG(3, 0) << "progressive_queue::at - read failed at " << n << " index=" << index << " got=" << got;
    return {};
  }
  b.set_payload_size(static_cast<unsigned>(s.size));
  return b;
}

buffer_ptr progressive_queue::pop(int* index_out) {
  // Only a front inside the gap-free run is popped; once the whole run is popped, last is below
  // first and this gives null.
  if (size_ <= 0 || m_latestGoodIndex < m_first) return {};
  slot& s = slot_of(m_first);
  if (s.size <= 0) return {};
  buffer_ptr b = at(m_first);
  if (!b) return {};
  if (index_out) *index_out = m_first;
  // Freed only after a successful read, so a failed read leaves the front in place.
  free_slot(s);
  ++m_first;
  return b;
}

bool progressive_queue::discard_front() {
  if (size_ <= 0 || m_latestGoodIndex < m_first) return false;
  slot& s = slot_of(m_first);
  if (s.size <= 0) return false;
  free_slot(s);
  ++m_first;
  return true;
}

long long progressive_queue::time_at(int index) const {
  if (index < 0) return 0;
  if (size_ <= 0) return -1;
  const slot& s = slot_of(index);
  return s.size > 0 ? s.ts_from : -1;
}

bool progressive_queue::get_speed(double& speed) {
  if (size_ <= 0) return false;
  // Fill counts gaps: with 10 slots, first 20 and highest 24, filled is 0.5.
  const double filled = static_cast<double>(highest_ + 1 - m_first) / size_;
  // A drop since the last call counts as draining; an unchanged level counts as filling.
  if (last_fill_ > filled) {
    speed = 0;
    // The first limit in list order whose threshold lies above the fill wins, and 0 if none does:
    // with limits at 0.2 (speed 1.1) and 0.8 (speed 0) and a fill of 0.5, speed is 0.
    for (auto const& l : draining_) {
      if (l.threshold > filled) {
        speed = l.speed;
        break;
      }
    }
    PELK_LOG(1, 0) << "progressive_queue::get_speed - drying queue; filled="
                   << static_cast<int>(filled * 100 + 0.5) << "% new limit: " << static_cast<int>(speed * 100 + 0.5)
                   << "%";
  } else {
    speed = filling_.empty() ? 0 : filling_.front().speed;
    // Starting from the first limit's speed, the last limit whose threshold lies below the fill
    // wins: with the same limits and a fill of 0.5, speed is 1.1.
    for (auto const& l : filling_) {
      if (l.threshold < filled) speed = l.speed;
    }
    PELK_LOG(1, 0) << "progressive_queue::get_speed - filling queue; filled=" << filled << " new limit: " << speed;
  }
  last_fill_ = filled;
  if (speed == current_speed_) return false;
  current_speed_ = speed;
  return true;
}

void progressive_queue::buffer_status(int& first, int& last, int& highest) const {
  first = m_first;
  last = m_latestGoodIndex;
  highest = highest_;
}

double progressive_queue::buffer_fullness(unsigned& duration, double* window_percent, int* last) const {
  if (size_ <= 0) {
    duration = 0;
    return 0;
  }
  if (window_percent) *window_percent = static_cast<double>(highest_ - m_first + 1) * 100 / size_;
  if (last) *last = m_latestGoodIndex;
  if (empty_ || m_latestGoodIndex < 0) {
    PELK_LOG(1, 0) << "progressive_queue::buffer_fullness - no info; empty=" << empty_
                   << " last good=" << m_latestGoodIndex;
    duration = 0;
  } else {
    // After the whole run is popped, the front slot is free with ts_from -1, so duration comes out
    // 0.
    const long long ts_to = slot_of(m_latestGoodIndex).ts_to;
    const long long ts_from = slot_of(m_first).ts_from;
    const long long d = ts_to - ts_from;
    if (ts_to <= 0 || ts_from < 0 || d < 0) {
      PELK_LOG(1, 0) << "progressive_queue::buffer_fullness - invalid ts; m_latestGoodIndex=" << m_latestGoodIndex
                     << " m_first=" << m_first;
      PELK_LOG(1, 0) << "progressive_queue::buffer_fullness - invalid ts; ts_to=" << ts_to << " ts_from=" << ts_from
                     << " d=" << d;
      duration = 0;
    } else {
      duration = static_cast<unsigned>(d);
    }
  }
  return static_cast<double>(m_latestGoodIndex - m_first + 1) * 100 / size_;
}

// Speed limits, the expected index, the current speed and the refused count survive a clear.
void progressive_queue::clear() {
  for (auto& s : slots_) free_slot(s);
  empty_ = true;
  m_first = 0;
  highest_ = -1;
  m_latestGoodIndex = -1;
}
