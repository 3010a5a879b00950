/*
 * Drives the platform audio converter through its pull interface, decoding AAC, MP3 and AC-3
 * packets to 16-bit stereo PCM. `input_proc` hands the converter the one packet held in an
 * `input_record` and then reports `kInputUsedUp`. `decode_one` keeps calling `fill_complex_buffer`
 * until that status comes back, collecting the PCM produced. The tests compare the output with
 * reference decodes, check that a bad packet gives an error status and that the next good packet
 * still decodes, and check that unsupported format pairs are refused without creating a converter.
 */
#include "platform/audio_converter.h"

#include <gtest/gtest.h>

#include "tests/platform/media_samples.h"

using namespace platform;

namespace {

using platform_test::bytes;

// A status of the test's own choosing, distinct from 0 and from any converter error, so
// `decode_one` can tell that the input ran out rather than failed.
constexpr int32_t kInputUsedUp = -2;

// What the caller hands the input routine: one packet, taken once.
struct input_record {
  uint32_t channels = 0;
  uint32_t size = 0;
  const uint8_t* data = nullptr;
  audio_stream_packet_description description;
};

int32_t input_proc(audio_converter*, uint32_t* io_packets, audio_buffer_list* io_data,
                   audio_stream_packet_description** out_descriptions, void* user) {
  auto* r = static_cast<input_record*>(user);
  // Once the packet has been taken, the routine reports zero packets and the used-up status.
  if (r->size == 0) {
    *io_packets = 0;
    return kInputUsedUp;
  }
  // The converter may pass null when it needs no packet descriptions.
  if (out_descriptions) *out_descriptions = &r->description;
  io_data->buffers[0].number_channels = r->channels;
  io_data->buffers[0].data_byte_size = r->size;
  io_data->buffers[0].data = const_cast<uint8_t*>(r->data);
  // Clearing the size makes the next call report used up, so each packet is handed over exactly
  // once.
  r->size = 0;
  return 0;
}

audio_stream_format pcm_of(double rate, uint32_t channels) { return pcm16_format(rate, channels); }

// One packet through the converter as a player decodes it: fill until the
// input routine says the packet is used up. Answers the last status.
int32_t decode_one(audio_converter& c, const uint8_t* data, uint32_t size, uint32_t channels,
                   uint32_t samples_per_frame, bytes& pcm) {
  // The record's description carries the packet size as its byte count.
  input_record r{channels, size, data, {0, 0, size}};
  // Four bytes per sample per channel is twice what 16-bit output needs: 1024 x 2 x 4 = 8192 bytes
  // against the 4096 expected.
  std::vector<uint8_t> buffer(samples_per_frame * channels * 4);
  for (;;) {
    audio_buffer_list list;
    list.buffers[0] = {channels, static_cast<uint32_t>(buffer.size()), buffer.data()};
    // Asks for one packet's worth of PCM frames; the converter rewrites the count with what it
    // produced.
    uint32_t packets = samples_per_frame;
    const int32_t status = c.fill_complex_buffer(input_proc, &r, &packets, &list, nullptr);
    if (status != 0 && status != kInputUsedUp) return status;
    // The converter also rewrites data_byte_size to the bytes actually written, so only those are
    // kept.
    if (packets > 0) pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + list.buffers[0].data_byte_size);
    // The used-up status can come with output, so the output is kept first and only then does the
    // loop stop.
    if (status == kInputUsedUp) return status;
  }
}

struct codec_case {
  const char* file;
  uint32_t format_id;
  double rate;
  uint32_t samples_per_frame;
  size_t strip;  // header bytes taken off each packet (ADTS)
};

}  // namespace

// The PCM of every packet, in order, is ffmpeg's 16-bit decode of the same
// file; AAC decodes with and without its ADTS headers.
TEST(audio_converter, pcm_matches_ffmpeg_s16_decode) {
  const codec_case cases[] = {
      {"aac_sample.aac", audio_format_id::mpeg4_aac, 48000, 1024, 0},
      {"aac_sample.aac", audio_format_id::mpeg4_aac, 48000, 1024, 7},
      {"mp3_sample.mp3", audio_format_id::mpeg_layer3, 44100, 1152, 0},
      {"ac3_sample.ac3", audio_format_id::ac3, 48000, 1536, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " strip " + std::to_string(c.strip));
    audio_stream_format in;
    in.sample_rate = c.rate;
    in.format_id = c.format_id;
    in.frames_per_packet = c.samples_per_frame;
    in.channels_per_frame = 2;
    std::unique_ptr<audio_converter> converter;
    ASSERT_EQ(audio_converter::create(in, pcm_of(c.rate, 2), converter), 0);
    const auto packets = platform_test::packets_by_sizes(c.file);
    ASSERT_FALSE(packets.empty());
    bytes pcm;
    for (const auto& p : packets) {
      const size_t before = pcm.size();
      // A strip of 7 skips each ADTS header, so the same AAC file is decoded both with and without
      // one.
      ASSERT_EQ(decode_one(*converter, p.data() + c.strip, static_cast<uint32_t>(p.size() - c.strip), 2,
                           c.samples_per_frame, pcm),
                kInputUsedUp);
      // Each packet must give exactly one frame: for example 1152 samples x 2 channels x 2 bytes =
      // 4608 bytes for MP3.
      EXPECT_EQ(pcm.size() - before, c.samples_per_frame * 4u);
    }
    const bytes expected = platform_test::read_sample(std::string(c.file) + ".s16");
    ASSERT_EQ(pcm.size(), expected.size());
    EXPECT_TRUE(pcm == expected);
  }
}

// A packet that does not decode ends the fill with a status other than the
// input routine's; the converter decodes the next good packet.
TEST(audio_converter, bad_packet_gives_error_status) {
  audio_stream_format in;
  in.sample_rate = 48000;
  in.format_id = audio_format_id::ac3;
  in.channels_per_frame = 2;
  std::unique_ptr<audio_converter> converter;
  ASSERT_EQ(audio_converter::create(in, pcm_of(48000, 2), converter), 0);
  const auto packets = platform_test::packets_by_sizes("ac3_sample.ac3");
  // A packet of repeated filler bytes, the same length as a real one.
  bytes garbage(packets[0].size(), 0x5A);
  bytes pcm;
  const int32_t status = decode_one(*converter, garbage.data(), static_cast<uint32_t>(garbage.size()), 2, 1536, pcm);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, kInputUsedUp);
  EXPECT_TRUE(pcm.empty());
  // A failed packet must not leave the converter stuck: the next good packet yields one full
  // 1536-sample frame.
  EXPECT_EQ(decode_one(*converter, packets[1].data(), static_cast<uint32_t>(packets[1].size()), 2, 1536, pcm),
            kInputUsedUp);
  EXPECT_EQ(pcm.size(), 1536u * 4);
}

TEST(audio_converter, unsupported_formats_refused) {
  audio_stream_format aac;
  aac.sample_rate = 48000;
  aac.format_id = audio_format_id::mpeg4_aac;
  aac.channels_per_frame = 2;
  audio_stream_format opus = aac;
  opus.format_id = 0x6F707573;  // 'opus'
  audio_stream_format none = aac;
  none.format_id = 0;
  audio_stream_format no_channels = aac;
  no_channels.channels_per_frame = 0;
  audio_stream_format float_out = pcm_of(48000, 2);
  float_out.bits_per_channel = 32;
  float_out.bytes_per_frame = 8;
  struct refuse_case {
    const char* what;
    audio_stream_format in, out;
  };
  const refuse_case cases[] = {{"opus in", opus, pcm_of(48000, 2)},
                               {"no format", none, pcm_of(48000, 2)},
                               {"no channels", no_channels, pcm_of(48000, 2)},
                               {"32-bit out", aac, float_out},
                               {"aac out", aac, aac}};
  for (const auto& c : cases) {
    std::unique_ptr<audio_converter> converter;
    // Every refused pair must return format_not_supported and leave the output pointer empty.
    EXPECT_EQ(audio_converter::create(c.in, c.out, converter), audio_status::format_not_supported) << c.what;
    EXPECT_FALSE(converter) << c.what;
  }
}
