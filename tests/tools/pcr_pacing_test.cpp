// The broadcaster's live pacing: when each data packet of seven 188-byte
// packets is due by the stream's PCRs, worked out by hand for small streams.
#include "tools/broadcaster/pcr_pacing.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/flow/ts_tools.h"
#include "tests/support/synthetic_ts.h"

namespace {

constexpr int64_t kMs = 27000;                          // 27 MHz ticks
constexpr int64_t kWrap = (int64_t{1} << 33) * 300;     // where a 33-bit PCR base wraps

struct pcr_at {
  size_t packet;
  int pid;
  int64_t pcr;  // 27 MHz, below kWrap
};

std::vector<unsigned char> stream_with(size_t packets, const std::vector<pcr_at>& pcrs) {
  std::vector<unsigned char> ts = pelk_test::make_synthetic_ts(packets);
  for (const pcr_at& c : pcrs) {
    unsigned char* p = ts.data() + c.packet * 188;
    p[1] = static_cast<unsigned char>(c.pid >> 8);
    p[2] = static_cast<unsigned char>(c.pid);
    p[3] = static_cast<unsigned char>(0x30 | (p[3] & 0x0F));
    p[4] = 7;
    p[5] = 0x10;
    ts_save_pcr(c.pcr / 300, static_cast<int>(c.pcr % 300), p);
  }
  return ts;
}

}  // namespace

TEST(pcr_pacing, packets_are_due_when_the_clock_reaches_their_last_ts_packet) {
  // PCRs 0, 10 and 30 ms at packets 0, 14 and 28: 1/1.4 ms a packet, then
  // 1/0.7 ms, and beyond the last PCR the last pair's pace. A data packet is
  // due at the time of its seventh packet (6, 13, 20, 27, 34), less that of
  // the first one's (4285.7 us).
  const std::vector<pcr_at> plain = {{0, 0x100, 0}, {14, 0x100, 10 * kMs}, {28, 0x100, 30 * kMs}};
  struct pacing_case {
    const char* what;
    std::vector<pcr_at> pcrs;
  };
  const pacing_case cases[] = {
      {"plain", plain},
      {"the base wraps between the second and third PCR",
       {{0, 0x100, kWrap - 10 * kMs}, {14, 0x100, 0}, {28, 0x100, 20 * kMs}}},
      {"another PID's PCR and one that goes back are passed over",
       {{0, 0x100, 0}, {3, 0x101, 500 * kMs}, {14, 0x100, 10 * kMs}, {20, 0x100, 1 * kMs}, {28, 0x100, 30 * kMs}}},
  };
  for (const pacing_case& c : cases) {
    const pcr_pacing pacing(stream_with(35, c.pcrs), 1316);
    ASSERT_TRUE(pacing.usable()) << c.what;
    const int64_t due[] = {0, 5000, 14286, 24286, 34286};
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(pacing.due_us(i), due[i]) << c.what << ", packet " << i;
    // The whole stream spans 35 packets' worth of clock: a loop starts again after it.
    EXPECT_EQ(pacing.period_us(), 40000) << c.what;
    EXPECT_EQ(pacing.due_us(5), 40000) << c.what;
    EXPECT_EQ(pacing.due_us(12), 80000 + 14286) << c.what;
  }

  // A short last data packet (30 packets: its last is packet 29).
  const pcr_pacing short_tail(stream_with(30, plain), 1316);
  ASSERT_TRUE(short_tail.usable());
  EXPECT_EQ(short_tail.due_us(4), 27143);
  EXPECT_EQ(short_tail.period_us(), 32857);
}

TEST(pcr_pacing, without_two_rising_pcrs_there_is_no_schedule) {
  EXPECT_FALSE(pcr_pacing(stream_with(35, {}), 1316).usable());
  EXPECT_FALSE(pcr_pacing(stream_with(35, {{7, 0x100, 5 * kMs}}), 1316).usable());
  EXPECT_FALSE(pcr_pacing(stream_with(35, {{7, 0x100, 5 * kMs}, {20, 0x100, 5 * kMs}}), 1316).usable());
  EXPECT_FALSE(pcr_pacing(std::vector<unsigned char>(100, 0x47), 1316).usable());
}
