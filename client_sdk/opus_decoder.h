#pragma once

#include <cstdint>

struct OpusDecoder;

// One libopus decoder: made for a sample rate and channel count, it decodes
// one Opus packet at a time into 16-bit interleaved PCM in the caller's
// buffer and reports failures through the log (level 4, category 0). Used by
// one thread at a time; no lock.
class opus_decoder {
 public:
  opus_decoder();
  virtual ~opus_decoder();
  opus_decoder(const opus_decoder&) = delete;
  opus_decoder& operator=(const opus_decoder&) = delete;

  // Once per wrapper. False leaves it unusable.
  bool init(int32_t sample_rate, int32_t channels);
  // On entry `size` is the buffer's capacity in bytes and `samples` the most
  // samples per channel the packet may give (the buffer must hold
  // samples x 2 x channels bytes); on success they become the bytes written
  // and the samples per channel decoded.
  bool decode(const uint8_t* packet, int32_t length, uint8_t* pcm, int32_t& size, int32_t& samples);

  int32_t sample_rate() const { return sample_rate_; }
  int32_t channels() const { return channels_; }
  // 90 kHz ticks of `samples` at this decoder's own sample rate (truncated):
  // what a packet decoded below 48 kHz lasts.
  int64_t duration_90khz(int64_t samples) const;

 private:
  OpusDecoder* decoder_ = nullptr;
  int32_t channels_ = 0;
  int32_t sample_rate_ = 0;
};
