/*
 * Checks opus_decoder on Opus packets taken from a demuxed sample: packets_of splits each queued
 * audio frame into packets, and every packet must decode to the same 16-bit stereo bytes as a
 * reference PCM file, packet after packet. It also checks that too small an output buffer, a
 * malformed packet, a refused sampling rate and a decoder never set up each make decode or init
 * fail and log their text. decode takes the buffer size in bytes and the sample capacity by
 * reference and writes back what it produced. At 24 kHz a 20 ms packet yields 480 samples, 1800
 * ticks of 90 kHz.
 */
#include "client_sdk/opus_decoder.h"

#include <gtest/gtest.h>

#include "tests/client_sdk/sdk_test_util.h"
#include "tests/support/log_capture.h"

namespace sdk_test {
namespace {

TEST(OpusDecoder, DecodesTheSampleLikeFfmpegsLibopus) {
  auto delegate = std::make_shared<recording_delegate>();
  auto source = std::make_shared<fed_source>(delegate);
  source->feed(ts_test::read_file("opus.ts"), 0);
  const ts_test::bytes reference = ts_test::read_file("opus.s16");
  // 51 packets of 960 samples, each sample 2 channels of 2 bytes: 51 × 960 × 4 = 195840 bytes.
  ASSERT_EQ(reference.size(), 51u * 960 * 4);

  opus_decoder dec;
  ASSERT_TRUE(dec.init(48000, 2));
  // Room for 2880 stereo 16-bit samples, 60 ms at 48 kHz.
  std::vector<uint8_t> pcm(2880 * 4);
  size_t at = 0, packets = 0;
  while (auto frame = source->get_audio_frame()) {
    const auto payload = frame->payload();
    for (const auto& [data, length] : packets_of(payload->bytes(), payload->size())) {
      // decode overwrites size and samples with what it produced, so both are reset to the
      // capacity before each packet.
      int32_t size = static_cast<int32_t>(pcm.size()), samples = 2880;
      ASSERT_TRUE(dec.decode(data, length, pcm.data(), size, samples)) << "packet " << packets;
      EXPECT_EQ(size, samples * 4);
      ASSERT_LE(at + size, reference.size());
      // at is the running byte offset into the reference, so each packet is compared with its own
      // slice.
      EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + size, reference.begin() + at)) << "packet " << packets;
      at += size;
      ++packets;
    }
  }
  // Fewer than the 51 reference packets arrive, as the last PES is never handed on.
  EXPECT_GE(packets, 45u);  // the last PES stays with the demuxer
  source->end_run();
}

// The first Opus packet of the sample (20 ms, stereo), kept in `store`.
std::pair<const uint8_t*, int> first_packet(ts_test::bytes& store) {
  auto source = std::make_shared<fed_source>(std::make_shared<recording_delegate>());
  source->feed(ts_test::read_file("opus.ts"), 0);
  auto frame = source->get_audio_frame();
  source->end_run();
  if (!frame) return {nullptr, 0};
  const auto packets = packets_of(frame->payload()->bytes(), frame->payload()->size());
  if (packets.empty()) return {nullptr, 0};
  // The bytes are copied so the returned pointer stays valid once the frame is gone.
  store.assign(packets[0].first, packets[0].first + packets[0].second);
  return {store.data(), packets[0].second};
}

TEST(OpusDecoder, BufferChecksAndFailuresAreLogged) {
  ts_test::bytes store;
  const auto [data, length] = first_packet(store);
  ASSERT_GT(length, 0);

  pelk_test::log_capture logs(4);
  opus_decoder dec;
  ASSERT_TRUE(dec.init(48000, 2));
  std::vector<uint8_t> pcm(11520);
  int32_t size = 11520, samples = 2880;
  EXPECT_TRUE(dec.decode(data, length, pcm.data(), size, samples));
  // 20 ms at 48 kHz is 960 samples; × 4 bytes per stereo sample = 3840 bytes.
  EXPECT_EQ(size, 3840);
  EXPECT_EQ(samples, 960);

  // Too small for what the packet gives: reported, and nothing written past it.
  std::vector<uint8_t> small(3839, 0xAB);
  // One byte short of the 3840 the packet needs, so decode must refuse.
  size = 3839;
  samples = 2880;
  EXPECT_FALSE(dec.decode(data, length, small.data(), size, samples));
  EXPECT_TRUE(logs.contains(
      "opus_decoder::decode - pcm_decoded_buffer_size too small. buffer size=3839 requested buffer size=3840"));

  const uint8_t broken[1] = {0xFF};  // code 3 without its frame count
  size = 11520;
  samples = 2880;
  EXPECT_FALSE(dec.decode(broken, 1, pcm.data(), size, samples));
  EXPECT_TRUE(logs.contains("opus_decoder::decode - failed to decode frame. error=-4 "));

  opus_decoder refused;
  // 44100 Hz is not a rate libopus decodes, so init fails with -1.
  EXPECT_FALSE(refused.init(44100, 2));
  EXPECT_TRUE(logs.contains("opus_decoder::init - failed to init. error=-1 "));
  EXPECT_FALSE(refused.decode(data, length, pcm.data(), size, samples));
  opus_decoder never;
  EXPECT_FALSE(never.decode(data, length, pcm.data(), size, samples));
  // Both the refused decoder and the one never initialised log this text, hence two.
  EXPECT_EQ(logs.count("opus_decoder::decode - decoder was not initialzied"), 2u);
}

TEST(OpusDecoder, BelowFortyEightKilohertzPacketsLastTheirOwnRate) {
  ts_test::bytes store;
  const auto [data, length] = first_packet(store);
  ASSERT_GT(length, 0);

  opus_decoder dec;
  ASSERT_TRUE(dec.init(24000, 2));
  std::vector<uint8_t> pcm(2880 * 4);
  int32_t size = static_cast<int32_t>(pcm.size()), samples = 2880;
  ASSERT_TRUE(dec.decode(data, length, pcm.data(), size, samples));
  EXPECT_EQ(samples, 480);  // 20 ms at 24 kHz
  // 480 samples at 24 kHz last 480 × 90000 / 24000 = 1800 ticks of 90 kHz.
  EXPECT_EQ(dec.duration_90khz(samples), 1800);
}

}  // namespace
}  // namespace sdk_test
