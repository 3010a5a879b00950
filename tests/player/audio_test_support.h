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
#include "player/audioDecoder.h"
#include "tests/platform/media_samples.h"

namespace audio_test {

using platform_test::bytes;

inline platform::dictionary_ref audio_settings(uint32_t codec, uint32_t channels, uint32_t rate,
                                               uint32_t samples_per_frame) {
  platform::dictionary::builder b;
  b.set(pelkAudioParamCodecKey, platform::number::of_uint64(codec));
  b.set(pelkAudioParamChannelsKey, platform::number::of_int8(static_cast<int8_t>(channels)));
  b.set(pelkAudioParamSamplingRateKey, platform::number::of_uint64(rate));
  b.set(pelkAudioParamSamplesPerFrame, platform::number::of_uint64(samples_per_frame));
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

}  // namespace audio_test
