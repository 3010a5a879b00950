/*
 * Derives a send schedule for a transport stream from its own PCRs. The constructor collects
 * unwrapped, strictly rising PCR points on the first PID that carries one. It then uses time_at to
 * give each data packet the clock time of its last 188-byte packet, kept in microseconds after the
 * first data packet. due_us repeats that one-pass table every period_us for looped sending.
 */
#include "tools/broadcaster/pcr_pacing.h"

#include <algorithm>
#include <cmath>

#include "core/flow/ts_tools.h"

namespace {

// One full turn of the 27 MHz PCR: the 33-bit base times 300.
constexpr int64_t kPcrWrap = (int64_t{1} << 33) * 300;  // 27 MHz ticks of a 33-bit base
constexpr double kTicksPerUs = 27.0;

}  // namespace

pcr_pacing::pcr_pacing(std::span<const unsigned char> ts, unsigned packet_bytes) {
  const int64_t packets = static_cast<int64_t>(ts.size() / TS_PACKET_SIZE);
  int pcr_pid = -1;
  int64_t wraps = 0;
  for (int64_t i = 0; i < packets; ++i) {
    const unsigned char* p = ts.data() + i * TS_PACKET_SIZE;
    long long base = 0;
    int extension = 0;
    if (p[0] != 0x47 || ts_parse_pcr(&base, &extension, p) != 0) continue;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pcr_pid < 0) pcr_pid = pid;
    if (pid != pcr_pid) continue;
    const int64_t pcr = base * 300 + extension;
    int64_t time = wraps + pcr;
    // A drop of more than half a turn is taken as a wrap, not a jump back.
    if (!points_.empty() && time < points_.back().time - kPcrWrap / 2) {
      wraps += kPcrWrap;
      time += kPcrWrap;
    }
    if (points_.empty() || time > points_.back().time) points_.push_back({i, time});
  }
  if (points_.size() < 2 || packet_bytes == 0 || ts.empty()) {
    points_.clear();
    return;
  }
  const size_t count = (ts.size() + packet_bytes - 1) / packet_bytes;
  // The last 188-byte packet of data packet `chunk`. With 1316-byte packets, chunk 0 ends at byte
  // 1316, so its last packet is 6.
  const auto last_of = [&](size_t chunk) {
    const size_t end = std::min(ts.size(), (chunk + 1) * size_t{packet_bytes});
    return static_cast<int64_t>((end - 1) / TS_PACKET_SIZE);
  };
  const double first = time_at(last_of(0));
  due_us_.reserve(count);
  for (size_t i = 0; i < count; ++i)
    due_us_.push_back(std::llround((time_at(last_of(i)) - first) / kTicksPerUs));
  // The period is at least the last due time plus 1, so the next loop never starts before the last
  // packet of this one.
  period_us_ = std::max<int64_t>(std::llround((time_at(packets) - time_at(0)) / kTicksPerUs), due_us_.back() + 1);
}

double pcr_pacing::time_at(int64_t packet) const {
  // The pair around the packet, or the nearest pair at either end.
  auto after = std::upper_bound(points_.begin(), points_.end(), packet,
                                [](int64_t p, const pcr_point& point) { return p < point.packet; });
  // The clamp always leaves a pair, so packets before the first point or after the last are
  // extrapolated at that pair's pace.
  after = std::clamp(after, points_.begin() + 1, points_.end() - 1);
  const pcr_point& a = *(after - 1);
  const pcr_point& b = *after;
  return static_cast<double>(a.time) + static_cast<double>(b.time - a.time) * static_cast<double>(packet - a.packet) /
                                           static_cast<double>(b.packet - a.packet);
}

int64_t pcr_pacing::due_us(uint64_t index) const {
  const uint64_t count = due_us_.size();
  // Packet count + 2 is due one period after packet 2.
  return static_cast<int64_t>(index / count) * period_us_ + due_us_[index % count];
}
