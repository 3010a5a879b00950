#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/player/audio_test_support.h"
#include "tests/support/log_capture.h"

using namespace audio_test;

namespace {

constexpr uint32_t kChannels = 2;
constexpr int64_t kStart = 900000;

const bytes& opus_packet_of(size_t i) {
  static const std::vector<bytes> packets = platform_test::packets_by_sizes("../player/opus_sample.opus");
  return packets.at(i);
}

}  // namespace

// Every decoder turns ffmpeg-made streams into the 16-bit PCM ffmpeg's own
// decode gives, one chunk per frame at the frame's time, and counts each.
TEST(audioDecoder, decodes_samples_to_ffmpegs_pcm) {
  for (const codec_case& c : kCodecs) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<recording_delegate>();
    auto decoder = make_decoder(c, rec);
    const auto frames = sample_frames(c, kStart);
    ASSERT_GT(frames.size(), 10u);
    for (const auto& f : frames) EXPECT_TRUE(decoder->decode(f));

    ASSERT_EQ(rec->chunks.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const chunk& k = rec->chunks[i];
      EXPECT_EQ(k.pts, frames[i]->PTS().value) << i;
      EXPECT_EQ(k.frames, c.samples_per_frame) << i;
      EXPECT_EQ(k.format.format_id, platform::audio_format_id::linear_pcm);
      EXPECT_EQ(k.format.format_flags, 4u);
      EXPECT_EQ(k.format.bits_per_channel, 16u);
      EXPECT_EQ(k.format.bytes_per_frame, 2 * kChannels);
      EXPECT_EQ(k.format.channels_per_frame, kChannels);
      EXPECT_EQ(k.format.sample_rate, c.rate);
    }
    EXPECT_EQ(rec->decoded, static_cast<int>(frames.size()));
    EXPECT_EQ(rec->failed, 0);
    // The renderer is told the byte size of one decoded frame; Opus leaves
    // the set-up to the first chunk.
    EXPECT_EQ(rec->setups, c.codec == 5 ? std::vector<int64_t>{}
                                        : std::vector<int64_t>{int64_t{c.samples_per_frame} * kChannels * 2});

    const bytes ours = rec->all_pcm();
    const bytes reference = platform_test::read_sample(std::string(c.file) + ".s16");
    ASSERT_FALSE(reference.empty());
    if (c.reference_skip == 0) {
      EXPECT_TRUE(ours == reference);
    } else {
      // ffmpeg leaves out the pre-skip and trims the end; we play every sample.
      ASSERT_GE(ours.size(), c.reference_skip + reference.size());
      EXPECT_TRUE(std::equal(reference.begin(), reference.end(), ours.begin() + c.reference_skip));
    }
  }
}

// Opus access units of several packets, with trims and control extensions:
// one chunk per packet, the PCM of each as when decoded alone (trims are not
// applied), times advancing by the packets' samples at the stream's own rate.
TEST(opusAudioDecoder, access_units_of_several_packets) {
  struct au_case {
    const char* name;
    uint32_t rate;
    size_t per_unit;
    opus_header_fields header;
    int64_t step;  // ticks between the packets of a unit
    int64_t announced;
  };
  const au_case cases[] = {
      {"three packets", 48000, 3, {}, 1800, 960},
      {"trims and an extension of 200", 48000, 2, {100, 50, 200}, 1800, 960},
      {"24 kHz", 24000, 3, {}, 1800, 480},
  };
  for (const au_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each packet alone, for the PCM it gives.
    auto single = std::make_shared<recording_delegate>();
    auto alone = opusAudioDecoder::initWithSettings(audio_settings(5, kChannels, c.rate, 0));
    alone->setDelegate(single);
    for (size_t i = 0; i < 12; ++i) ASSERT_TRUE(alone->decode(audio_frame(opus_access_unit({opus_packet_of(i)}), 0)));

    auto rec = std::make_shared<recording_delegate>();
    auto decoder = opusAudioDecoder::initWithSettings(audio_settings(5, kChannels, c.rate, 0));
    decoder->setDelegate(rec);
    decoder->setStatsDelegate(rec);
    for (size_t first = 0; first < 12; first += c.per_unit) {
      std::vector<bytes> packets;
      for (size_t i = first; i < first + c.per_unit; ++i) packets.push_back(opus_packet_of(i));
      EXPECT_TRUE(decoder->decode(audio_frame(opus_access_unit(packets, c.header), kStart + 100 * int64_t(first))));
    }
    EXPECT_EQ(decoder->samplingRate(), c.rate);
    EXPECT_EQ(decoder->outFormat().sample_rate, c.rate);
    ASSERT_EQ(rec->chunks.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      const size_t first = i - i % c.per_unit;
      EXPECT_EQ(rec->chunks[i].pts, kStart + 100 * int64_t(first) + c.step * int64_t(i % c.per_unit)) << i;
      EXPECT_EQ(rec->chunks[i].frames, c.announced) << i;
      EXPECT_TRUE(rec->chunks[i].pcm == single->chunks[i].pcm) << i;
      EXPECT_EQ(rec->chunks[i].pcm.size(), size_t(c.announced) * kChannels * 2) << i;
    }
    EXPECT_EQ(rec->decoded, 12);
  }
}

// The control header reader: size coding, trims, extensions, and headers
// that are wrong or cut short never read past the bytes given.
TEST(opusAudioDecoder, reads_control_headers) {
  using r = opusAudioDecoder::header_result;
  struct header_case {
    bytes data;
    r result;
    uint32_t au_size;
    uint32_t header_length;
    uint32_t start_trim;
    uint32_t end_trim;
  };
  bytes extension = {0x7F, 0xE4, 0x0A, 0xC8};
  extension.insert(extension.end(), 200, 0x55);
  bytes extension_short = extension;
  extension_short.pop_back();
  const header_case cases[] = {
      {{0x7F, 0xE0, 0x00}, r::ok, 0, 3, 0, 0},
      {{0x7F, 0xE0, 0xFE}, r::ok, 254, 3, 0, 0},
      {{0x7F, 0xE0, 0xFF, 0x00}, r::ok, 255, 4, 0, 0},
      {{0x7F, 0xE0, 0xFF, 0xFF, 0x5A}, r::ok, 600, 5, 0, 0},
      {{0x7F, 0xF8, 0x05, 0xE0, 0x64, 0x1F, 0xFF}, r::ok, 5, 7, 100, 0x1FFF},  // reserved bits ignored
      {{0x7F, 0xE8, 0x05, 0x00, 0x32}, r::ok, 5, 5, 0, 50},
      {extension, r::ok, 10, 204, 0, 0},  // the packet starts 201 bytes after the extension field
      {extension_short, r::cut_short, 0, 0, 0, 0},
      {{0x7F, 0xC0, 0x05}, r::bad_prefix, 0, 0, 0, 0},
      {{0xFF, 0xE0, 0x05}, r::bad_prefix, 0, 0, 0, 0},
      {{0x7F}, r::bad_prefix, 0, 0, 0, 0},
      {{}, r::bad_prefix, 0, 0, 0, 0},
      {{0x7F, 0xE0}, r::cut_short, 0, 0, 0, 0},
      {{0x7F, 0xE0, 0xFF}, r::cut_short, 0, 0, 0, 0},
      {{0x7F, 0xF0, 0x05, 0x00}, r::cut_short, 0, 0, 0, 0},
      {{0x7F, 0xE4, 0x05}, r::cut_short, 0, 0, 0, 0},
  };
  for (const header_case& c : cases) {
    // The bytes in an allocation of their own size, so a read past them is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.data.size() + 1]);
    std::copy(c.data.begin(), c.data.end(), exact.get());
    opusAudioDecoder::control_header h;
    const r got = opusAudioDecoder::readControlHeader(c.data.empty() ? nullptr : exact.get(), c.data.size(), h);
    EXPECT_EQ(got, c.result) << c.data.size();
    if (c.result != r::ok) continue;
    EXPECT_EQ(h.au_size, c.au_size) << c.data.size();
    EXPECT_EQ(h.header_length, c.header_length) << c.data.size();
    EXPECT_EQ(h.start_trim, c.start_trim) << c.data.size();
    EXPECT_EQ(h.end_trim, c.end_trim) << c.data.size();
  }
}

// What an Opus access unit that cannot be decoded whole gives.
TEST(opusAudioDecoder, malformed_access_units) {
  const bytes good = opus_packet_of(1);
  const bytes bad = {0x03, 0x00};  // code 3 with no frames: libopus refuses it
  struct bad_case {
    const char* name;
    bytes unit;
    bool answer;
    std::vector<int64_t> times;  // of the chunks, from the unit's time
    std::vector<bool> with_pcm;
    int failed;
  };
  bytes wrong_prefix = opus_access_unit({good});
  wrong_prefix[1] = 0x00;
  bytes past_end = opus_access_unit({good, good});
  past_end.pop_back();
  bytes second_wrong = opus_access_unit({good, good});
  second_wrong[opus_access_unit({good}).size()] = 0x12;
  const bad_case cases[] = {
      {"prefix not 0x3FF", wrong_prefix, false, {0}, {false}, 0},
      {"second header wrong", second_wrong, false, {0, 0}, {true, false}, 0},
      {"packet that does not decode", opus_access_unit({good, bad, good}), true, {0, 1800}, {true, true}, 0},
      {"empty packet", opus_access_unit({good, {}, good}), true, {0, 1800}, {true, true}, 0},
      {"packet past the end", past_end, false, {0}, {true}, 1},
      {"empty access unit", {}, false, {0}, {false}, 0},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    pelk_test::log_capture logs(3);
    auto rec = std::make_shared<recording_delegate>();
    auto decoder = opusAudioDecoder::initWithSettings(audio_settings(5, kChannels, 48000, 0));
    decoder->setDelegate(rec);
    decoder->setStatsDelegate(rec);
    EXPECT_EQ(decoder->decode(audio_frame(c.unit, kStart)), c.answer);
    ASSERT_EQ(rec->chunks.size(), c.times.size());
    for (size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(rec->chunks[i].pts, kStart + c.times[i]) << i;
      EXPECT_EQ(rec->chunks[i].has_data, c.with_pcm[i]) << i;
      EXPECT_EQ(rec->chunks[i].frames, 960) << i;
    }
    EXPECT_EQ(rec->decoded, static_cast<int>(c.times.size()));
    EXPECT_EQ(rec->failed, c.failed);
    EXPECT_EQ(logs.count("failed to decode opus"), c.answer ? 1u : 0u);
  }
}

// A sample rate libopus refuses: no decoder, the frame is dropped, and the
// next frame tries again.
TEST(opusAudioDecoder, set_up_failure_is_retried) {
  pelk_test::log_capture logs(3);
  auto rec = std::make_shared<recording_delegate>();
  auto decoder = opusAudioDecoder::initWithSettings(audio_settings(5, kChannels, 44100, 0));
  decoder->setDelegate(rec);
  decoder->setStatsDelegate(rec);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(decoder->decode(audio_frame(opus_access_unit({opus_packet_of(1)}), 0)));
  EXPECT_TRUE(rec->chunks.empty());
  EXPECT_EQ(rec->decoded + rec->failed, 0);
  EXPECT_EQ(logs.count("opus_decoder::init - failed to init. error="), 2u);
}

// Frames the converter path cannot use.
TEST(appleAudioDecoder, frames_it_cannot_decode) {
  pelk_test::log_capture logs(3);
  {
    // A codec without a converter: every frame is dropped, nothing counted.
    auto rec = std::make_shared<recording_delegate>();
    auto decoder = appleAudioDecoder::initWithSettings(audio_settings(3, kChannels, 48000, 1024), rec);
    decoder->setStatsDelegate(rec);
    EXPECT_EQ(decoder->audioConverter(), nullptr);
    EXPECT_FALSE(decoder->decode(audio_frame({1, 2, 3}, 0)));
    EXPECT_FALSE(decoder->decode(nullptr));
    EXPECT_TRUE(rec->setups.empty());
    EXPECT_EQ(rec->decoded + rec->failed, 0);
    EXPECT_EQ(logs.count("no audio converter, dropping frame"), 1u);
  }
  {
    // Bytes that do not decode: counted as failed, nothing reaches the renderer;
    // the stream decodes again afterwards.
    auto rec = std::make_shared<recording_delegate>();
    auto decoder = appleAudioDecoder::initWithSettings(audio_settings(2, kChannels, 48000, 1536), rec);
    decoder->setStatsDelegate(rec);
    ASSERT_NE(decoder->audioConverter(), nullptr);
    EXPECT_FALSE(decoder->decode(audio_frame(bytes(600, 0x5A), 0)));
    EXPECT_EQ(rec->failed, 1);
    EXPECT_TRUE(rec->chunks.empty());
    EXPECT_EQ(logs.count("Error decoding audio stream: "), 1u);
    const auto packets = platform_test::packets_by_sizes("ac3_sample.ac3");
    EXPECT_TRUE(decoder->decode(audio_frame(packets.at(0), 0)));
    ASSERT_EQ(rec->chunks.size(), 1u);
    EXPECT_EQ(rec->chunks[0].pcm.size(), 1536u * kChannels * 2);
  }
  {
    // A frame decoding to more than the decode buffer holds (its format
    // announced 256 samples, the frame gives 1024): dropped, not counted.
    auto rec = std::make_shared<recording_delegate>();
    auto decoder = appleAudioDecoder::initWithSettings(audio_settings(0, kChannels, 48000, 256), rec);
    decoder->setStatsDelegate(rec);
    EXPECT_EQ(rec->setups, std::vector<int64_t>{256 * kChannels * 2});
    const auto packets = platform_test::packets_by_sizes("aac_sample.aac");
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(decoder->decode(audio_frame(packets.at(i), 0)));
    EXPECT_TRUE(rec->chunks.empty());
    EXPECT_EQ(rec->decoded + rec->failed, 0);
  }
}
