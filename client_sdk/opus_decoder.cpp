/*
 * Wraps one libopus decoder, which it owns from init until destruction. decode limits the samples
 * libopus may write to the caller's sample count and at most 5760. When the caller's buffer is
 * smaller than that bound, it decodes into a scratch buffer and copies the result only if it fits.
 */
#include "client_sdk/opus_decoder.h"

#include <opus.h>

#include <cstring>
#include <vector>

#include "core/common/logging.h"

opus_decoder::opus_decoder() = default;

opus_decoder::~opus_decoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

bool opus_decoder::init(int32_t sample_rate, int32_t channels) {
  int error = 0;
  decoder_ = opus_decoder_create(sample_rate, channels, &error);
  // Failure is judged by the libopus error code first; a handle returned together with an error is
  // destroyed.
  if (error < 0) {
    PELK_LOG(4, 0) << "opus_decoder::init - failed to init. error=" << error << " ";
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
    return false;
  }
  if (decoder_ == nullptr) {
    PELK_LOG(4, 0) << "opus_decoder::init - failed. opus decoder is null.";
    return false;
  }
  channels_ = channels;
  sample_rate_ = sample_rate;
  return true;
}

bool opus_decoder::decode(const uint8_t* packet, int32_t length, uint8_t* pcm, int32_t& size, int32_t& samples) {
  if (decoder_ == nullptr) {
    PELK_LOG(4, 0) << "opus_decoder::decode - decoder was not initialzied";
    return false;
  }
  // The most one packet decodes to: 120 ms at 48 kHz.
  constexpr int32_t kMaxSamples = 5760;
  const int32_t max_samples = samples < kMaxSamples ? samples : kMaxSamples;
  // Example: stereo with samples 960 needs 960 × 2 × 2 = 3840 bytes, so a 3840-byte buffer is
  // decoded into directly.
  const int64_t room = static_cast<int64_t>(max_samples > 0 ? max_samples : 0) * 2 * channels_;
  int n = OPUS_BAD_ARG;
  if (pcm != nullptr && size >= room) {
    n = opus_decode(decoder_, packet, length, reinterpret_cast<opus_int16*>(pcm), max_samples, 0);
  } else if (pcm != nullptr && max_samples > 0) {
    // The caller's buffer is smaller than the samples it allows: decode aside
    // so libopus never writes past it, and copy what fits.
    std::vector<opus_int16> scratch(static_cast<size_t>(max_samples) * channels_);
    n = opus_decode(decoder_, packet, length, scratch.data(), max_samples, 0);
    // If the decoded samples do not fit, nothing is copied, and the size check below returns
    // false.
    if (n > 0 && static_cast<int64_t>(n) * 2 * channels_ <= size)
      std::memcpy(pcm, scratch.data(), static_cast<size_t>(n) * 2 * channels_);
  }
  if (n < 0) {
    PELK_LOG(4, 0) << "opus_decoder::decode - failed to decode frame. error=" << n << " ";
    return false;
  }
  // Bytes = samples × 2 bytes × channels.
  const int32_t needed = n * 2 * channels_;
  if (size >= needed) {
    samples = n;
    size = needed;
    return true;
  }
  PELK_LOG(4, 0) << "opus_decoder::decode - pcm_decoded_buffer_size too small. buffer size=" << size
                 << " requested buffer size=" << needed;
  return false;
}

int64_t opus_decoder::duration_90khz(int64_t samples) const {
  if (sample_rate_ <= 0) return 0;
  // Example: 480 samples at 24000 Hz gives 480 × 90000 / 24000 = 1800 ticks.
  return static_cast<int64_t>(static_cast<double>(samples) * 90000.0 / sample_rate_);
}
