#pragma once

#include <cstdint>
#include <span>
#include <vector>

// When each data packet of a transport stream goes out at the stream's own
// pace, as from a live encoder: a packet is due when the stream's clock (the
// PCRs of the first PID that carries one, interpolated between them and
// extended at the pace of the nearest pair beyond them) reaches its last
// 188-byte packet. Built once per stream and only read after; no locks.
class pcr_pacing {
 public:
  // `ts` cut into data packets of `packet_bytes` bytes. PCRs that do not rise
  // (a discontinuity) are passed over; fewer than two rising PCRs give a
  // schedule that is not usable.
  pcr_pacing(std::span<const unsigned char> ts, unsigned packet_bytes);

  bool usable() const { return !due_us_.empty(); }
  // Microseconds after the first data packet when packet `index` is due; a
  // looped stream starts again every period_us(). Only when usable().
  int64_t due_us(uint64_t index) const;
  // The time the whole stream takes, first packet to first packet of the next loop.
  int64_t period_us() const { return period_us_; }

 private:
  struct pcr_point {
    int64_t packet;  // index of the 188-byte packet
    int64_t time;    // its PCR, 27 MHz, unwrapped
  };
  // The stream's clock at 188-byte packet `packet`, 27 MHz.
  double time_at(int64_t packet) const;

  std::vector<pcr_point> points_;
  std::vector<int64_t> due_us_;  // per data packet of one pass
  int64_t period_us_ = 0;
};
