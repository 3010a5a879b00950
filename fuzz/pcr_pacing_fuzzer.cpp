// The test broadcaster's PCR pacing over an arbitrary transport stream: the
// first byte picks the data packet size (1 to 7 TS packets), the rest is
// the stream. Every due time of two passes is asked for.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/broadcaster/pcr_pacing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned packet_bytes = 188u * (1u + data[0] % 7u);
  const std::vector<unsigned char> ts(data + 1, data + size);
  pcr_pacing pacing(ts, packet_bytes);
  if (!pacing.usable()) return 0;
  const uint64_t packets = (ts.size() + packet_bytes - 1) / packet_bytes;
  volatile int64_t sink = pacing.period_us();
  for (uint64_t i = 0; i < 2 * packets + 1; ++i) sink = sink + pacing.due_us(i);
  return 0;
}
