#pragma once

#include <cstdint>

#include "core/common/buffer_ptr.h"

// One packet held by a ready queue until its release time, as it travels
// through the hold list, the frames queue and the transport-stream proxy
// output (copied by value; the packet bytes are shared, not copied). Known
// there as ready_queue::delayed_buffer. Plain data; one thread at a time.
struct delayed_buffer {
  // The sequence of a packet that is no network packet (null stuffing).
  static constexpr int32_t kNoSequence = -333;

  int64_t release_time = 0;  // 90 kHz ticks; 0 when the packet was never held
  int32_t sequence = 0;
  bool progressive = false;  // a progressive-download packet: one more header byte
  buffer_ptr packet;         // its offset points at the payload header when queued
};
