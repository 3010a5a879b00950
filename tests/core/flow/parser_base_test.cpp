// The parser base and the audio parser base with a small frame format: a
// 2-byte header 0xAA, length, then payload bytes below 0xAA.
#include "core/flow/AudioParser.h"

#include <gtest/gtest.h>

#include "tests/core/flow/ts_test_util.h"

using namespace ts_test;

namespace {

class toy_audio_parser : public AudioParser {
 public:
  toy_audio_parser(const std::shared_ptr<ParserHandler>& h, bool strip) : AudioParser(h, 200, 0x101, strip) {}
  unsigned generate_audio_mt() override {
    if (read_bits(8) != 0xAA) return 0;
    const unsigned length = read_bits(8);
    if (m_overrun || length < 2) return 0;
    m_config.header_length = 2;
    m_config.frame_duration = 10.0;
    m_config.initialised = true;
    return length;
  }
  int get_next_start_code_pos(const uint8_t* data, unsigned len) override {
    if (!data || len < 2) return -3;
    for (unsigned i = 0; i + 1 < len; ++i)
      if (data[i] == 0xAA) return static_cast<int>(i);
    return -2;
  }
};

// A toy frame of length bytes (at least two): start code, length, fill.
bytes toy_frame(uint8_t length, uint8_t fill) {
  bytes f(length, fill);
  f[0] = 0xAA;
  f[1] = length;
  return f;
}

struct audio_rig {
  explicit audio_rig(bool strip = false) {
    rec = std::make_shared<recorder>();
    parser = std::make_shared<toy_audio_parser>(std::shared_ptr<ParserHandler>(rec), strip);
  }
  void packet(const bytes& d, long long pts, bool start, bool aligned = false) {
    parser->packet_ready(d.data(), static_cast<unsigned>(d.size()), pts, pts, start, 0, 0, aligned);
  }
  std::shared_ptr<recorder> rec;
  std::shared_ptr<toy_audio_parser> parser;
};

constexpr long long kDuration27MHz = 10 * 27000;

}  // namespace

bytes join(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AudioParserBase, FramesOfOnePesAdvanceByTheirDuration) {
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip);
    audio_rig r(strip);
    EXPECT_EQ(r.parser->config().codec, 0);
    const long long p = 90000 * 300;
    r.packet(join({toy_frame(10, 1), toy_frame(12, 2), toy_frame(8, 3)}), p, true);
    r.packet(toy_frame(10, 4), p + 3 * kDuration27MHz, true);  // closes the first PES
    ASSERT_EQ(r.rec->audios.size(), 3u);
    const unsigned sizes[] = {10, 12, 8};
    for (int i = 0; i < 3; ++i) {
      const auto& a = r.rec->audios[i];
      EXPECT_EQ(a.frame.pts, p + i * kDuration27MHz);
      EXPECT_EQ(a.frame.dts, a.frame.pts);
      EXPECT_EQ(a.frame.size, sizes[i] - (strip ? 2 : 0));
      EXPECT_EQ(a.data.front(), strip ? i + 1 : 0xAA);
      EXPECT_EQ(a.config.last_dts, p);
    }
  }
}

TEST(AudioParserBase, FrameStraddlingTwoPesIsDeliveredWhole) {
  audio_rig r;
  const bytes f1 = toy_frame(40, 1);
  const bytes f2 = toy_frame(30, 2);
  const bytes f3 = toy_frame(20, 3);
  // PES 1: f1 and the first 10 bytes of f2; PES 2 starts with f2's other 20
  // bytes (no frame start in its first packet), then f3 in the next packet.
  r.packet(join({f1, bytes(f2.begin(), f2.begin() + 10)}), 1000, true);
  r.packet(bytes(f2.begin() + 10, f2.begin() + 25), 5000, true);
  r.packet(join({bytes(f2.begin() + 25, f2.end()), f3}), -1, false);
  r.packet(toy_frame(10, 4), 9000, true);
  ASSERT_EQ(r.rec->audios.size(), 3u);
  EXPECT_EQ(r.rec->audios[0].data, f1);
  EXPECT_EQ(r.rec->audios[1].data, f2);
  EXPECT_EQ(r.rec->audios[1].frame.pts, 1000 + kDuration27MHz);
  EXPECT_EQ(r.rec->audios[2].data, f3);
  EXPECT_EQ(r.rec->audios[2].frame.pts, 5000);
}

TEST(AudioParserBase, DroppedData) {
  // Before the first PES start, without PTS and after an overflow.
  audio_rig r;
  r.packet(toy_frame(10, 1), 1000, false);
  r.packet(toy_frame(10, 1), -1, true);
  r.packet(toy_frame(10, 1), 2000, true);
  EXPECT_TRUE(r.rec->audios.empty());
  const bytes big(4000, 0x11);
  for (int i = 0; i < 5; ++i) r.packet(big, -1, false);  // 20000 bytes > 16384
  EXPECT_EQ(r.parser->get_demux_dropped(), 1);
  r.packet(toy_frame(10, 2), 3000, false);  // dropped until the next PES start
  r.packet(toy_frame(10, 3), 4000, true);
  r.packet(toy_frame(10, 4), 5000, true);
  ASSERT_EQ(r.rec->audios.size(), 1u);
  EXPECT_EQ(r.rec->audios[0].frame.pts, 4000);
  EXPECT_EQ(r.parser->get_input_frames(), 2);
}

TEST(ParserBase, DecodeThreadHandsOnEveryFrame) {
  audio_rig r;
  r.parser->init(true, nullptr);
  for (int i = 0; i < 50; ++i) r.packet(toy_frame(10, 1), 1000 + i * kDuration27MHz, true);
  r.parser->stop_without_delete_frames();
  EXPECT_EQ(r.rec->audios.size(), 49u);
  EXPECT_EQ(r.parser->get_decode_overflows(), 0);
  r.parser->stop();
}
