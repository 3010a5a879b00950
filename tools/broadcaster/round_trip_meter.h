#pragma once

#include <cstddef>
#include <cstdint>

// The round trip to a receiver, as a sending peer (the broadcaster, the push
// feeder) measures it from the receiver's keep-alives and reports it in its
// keep-alive replies, so that the receiver waits that long before it asks
// for a lost packet again. A keep-alive carries the receiver's estimate of
// the sender's packet clock (the timestamps of the fastest data packets it
// received, moved on by its own clock): that estimate trails the sender's
// clock by the forward delay when the keep-alive leaves, and by the whole
// round trip when it arrives.
// Used on one peer's loop thread; no locks.
class round_trip_meter {
 public:
  // One keep-alive: how many packets the receiver counts, its clock (31-bit,
  // 90 kHz) and the sender's packet clock now. Before the receiver has a
  // packet its clock says nothing about this one; a difference below 0 or
  // above 10 s is no round trip.
  void sample(uint64_t packets_received, uint32_t clock, uint32_t now_90khz);
  bool measured() const { return count_ != 0; }
  // The smallest of the last few samples (a keep-alive that waited in a
  // queue on its way makes one too long, never one too short), in ms;
  // `fallback` when nothing was measured yet.
  uint32_t rtt_ms(uint32_t fallback) const;

 private:
  static constexpr size_t kSamples = 4;
  static constexpr int32_t kLongestTicks = 10 * 90000;
  uint32_t samples_ms_[kSamples] = {};
  size_t count_ = 0;
};
