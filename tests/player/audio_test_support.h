#pragma once

// What the audio decoder and renderer tests share: format dictionaries,
// frames, Opus access units and a delegate that records what a decoder
// hands on.

#include <cstdint>
#include <memory>
#include <vector>

#include "client_sdk/PelkAudioFrame.h"
#include "client_sdk/pelk_sdk_keys.h"
#include "platform/dictionary.h"
#include "platform/number.h"
#include "player/appleAudioDecoder.h"
#include "player/audioDecoder.h"
#include "player/opusAudioDecoder.h"
#include "tests/platform/media_samples.h"

namespace audio_test {

using platform_test::bytes;

inline platform::dictionary_ref audio_settings(uint32_t codec, uint32_t channels, uint32_t rate,
                                               uint32_t samples_per_frame) {
  platform::dictionary::builder b;
  b.set(pelkAudioParamCodecKey, platform::number::of_uint32(codec));
  b.set(pelkAudioParamChannelsKey, platform::number::of_int8(static_cast<int8_t>(channels)));
  b.set(pelkAudioParamSamplingRateKey, platform::number::of_uint32(rate));
  b.set(pelkAudioParamSamplesPerFrame, platform::number::of_uint32(samples_per_frame));
  return b.build();
}

inline std::shared_ptr<PelkAudioFrame> audio_frame(const bytes& payload, int64_t pts) {
  auto f = std::make_shared<PelkAudioFrame>();
  f->setPayload(platform::shared_data::copy(payload.data(), payload.size()));
  f->setPTS(platform::media_time::make(pts, 90000));
  return f;
}

// The fields of one Opus control header as a writer sets them.
struct opus_header_fields {
  int start_trim = -1;  // -1: no start trim
  int end_trim = -1;    // -1: no end trim
  int extension = -1;   // -1: no control extension, else its length
};

// Opus packets behind control headers, as a transport stream carries them.
inline bytes opus_access_unit(const std::vector<bytes>& packets, const opus_header_fields& h = {}) {
  bytes out;
  for (const bytes& p : packets) {
    out.push_back(0x7F);
    out.push_back(static_cast<uint8_t>(0xE0 | (h.start_trim >= 0) << 4 | (h.end_trim >= 0) << 3 |
                                       (h.extension >= 0) << 2));
    size_t n = p.size();
    for (; n >= 255; n -= 255) out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(n));
    for (int trim : {h.start_trim, h.end_trim}) {
      if (trim < 0) continue;
      out.push_back(static_cast<uint8_t>(trim >> 8 & 0x1F));
      out.push_back(static_cast<uint8_t>(trim));
    }
    if (h.extension >= 0) {
      out.push_back(static_cast<uint8_t>(h.extension));
      out.insert(out.end(), static_cast<size_t>(h.extension), 0xA5);
    }
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// One chunk a decoder handed on.
struct chunk {
  bytes pcm;
  bool has_data = false;
  int64_t pts = 0;
  int64_t frames = 0;
  platform::audio_stream_format format;
};

// Records what a decoder hands on and counts its statistics; passes the
// chunks and set-ups on to `next` when set (a renderer). The decoder's thread only.
class recording_delegate : public audioDecoderDelegate, public audioDecoderStatsDelegate {
 public:
  void onDecodedAudioFrame(platform::data_ref pcm, platform::media_time presentationTimeStamp,
                           const platform::audio_stream_format& format, int64_t frames) override {
    chunk c;
    c.has_data = pcm != nullptr;
    if (pcm) c.pcm.assign(pcm->bytes(), pcm->bytes() + pcm->size());
    c.pts = presentationTimeStamp.value;
    c.frames = frames;
    c.format = format;
    chunks.push_back(std::move(c));
    if (next) next->onDecodedAudioFrame(std::move(pcm), presentationTimeStamp, format, frames);
  }
  void setupWithFormat(const platform::audio_stream_format& format, int64_t samplesPerFrame) override {
    setups.push_back(samplesPerFrame);
    if (next) next->setupWithFormat(format, samplesPerFrame);
  }
  void onDecodedAudioFrame() override { ++decoded; }
  void onDecodeAudioFrameFailed() override { ++failed; }

  // Every chunk's PCM, back to back.
  bytes all_pcm() const {
    bytes out;
    for (const chunk& c : chunks) out.insert(out.end(), c.pcm.begin(), c.pcm.end());
    return out;
  }

  std::shared_ptr<audioDecoderDelegate> next;
  std::vector<chunk> chunks;
  std::vector<int64_t> setups;
  int decoded = 0;
  int failed = 0;
};

// A committed sample, the settings the SDK gives for it and how ffmpeg's
// decode of it lines up with ours.
struct codec_case {
  const char* name;
  const char* file;  // under tests/data/platform
  uint32_t codec;
  uint32_t rate;
  uint32_t samples_per_frame;
  size_t reference_skip;  // bytes of our decode before ffmpeg's starts (Opus pre-skip)
};

inline constexpr codec_case kCodecs[] = {
    {"aac", "aac_sample.aac", 0, 48000, 1024, 0},
    {"mp3", "mp3_sample.mp3", 1, 44100, 1152, 0},
    {"ac3", "ac3_sample.ac3", 2, 48000, 1536, 0},
    {"opus", "../player/opus_sample.opus", 5, 48000, 960, 312 * 4},
};

// The decoder the player builds for the case (stereo), handing its chunks
// and counts to `rec`.
inline std::shared_ptr<audioDecoder> make_decoder(const codec_case& c, const std::shared_ptr<recording_delegate>& rec) {
  const auto settings = audio_settings(c.codec, 2, c.rate, c.samples_per_frame);
  std::shared_ptr<audioDecoder> d;
  if (c.codec == 5) {
    d = opusAudioDecoder::initWithSettings(settings);
    d->setDelegate(rec);
  } else {
    d = appleAudioDecoder::initWithSettings(settings, rec);
  }
  d->setStatsDelegate(rec);
  return d;
}

// Each packet of the sample as the SDK hands it on (Opus behind its control
// header), from `start` at the frames' own pace.
inline std::vector<std::shared_ptr<PelkAudioFrame>> sample_frames(const codec_case& c, int64_t start) {
  std::vector<std::shared_ptr<PelkAudioFrame>> frames;
  int64_t pts = start;
  for (const bytes& p : platform_test::packets_by_sizes(c.file)) {
    frames.push_back(audio_frame(c.codec == 5 ? opus_access_unit({p}) : p, pts));
    pts += int64_t{c.samples_per_frame} * 90000 / c.rate;
  }
  return frames;
}

}  // namespace audio_test
