#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "client_sdk/PelkAudioFrame.h"
#include "client_sdk/opus_decoder.h"
#include "player/audioDecoder.h"

// Decodes Opus access units of a transport stream: each holds one or more
// Opus packets, each behind a control header; every packet becomes one PCM
// chunk. Runs on the caller's thread (the player's audio reader thread)
// only; no lock.
class opusAudioDecoder : public audioDecoder {
 public:
  // One Opus control header as read from an access unit.
  struct control_header {
    bool start_trim_flag = false;
    bool end_trim_flag = false;
    bool control_extension_flag = false;
    uint32_t au_size = 0;          // bytes of the Opus packet that follows
    uint32_t start_trim = 0;
    uint32_t end_trim = 0;
    uint32_t header_length = 0;    // bytes from the prefix to the packet
  };
  enum class header_result { ok, bad_prefix, cut_short };

  // Reads the control header at `data` (at most `size` bytes); the packet it
  // announces may still reach past them (the caller checks).
  static header_result readControlHeader(const uint8_t* data, size_t size, control_header& out);

  // The decoder itself is made by the first decode.
  static std::shared_ptr<opusAudioDecoder> initWithSettings(platform::dictionary_ref settings);
  ~opusAudioDecoder() override;

  bool setupAudioConverter();
  // Decodes every packet of one access unit; false when the decoder cannot
  // be made or the access unit is malformed.
  bool decode(const std::shared_ptr<PelkFrame>& frame) override;

  uint32_t channels() const { return channels_; }
  void setChannels(uint32_t v) { channels_ = v; }
  uint32_t samplingRate() const { return sampling_rate_; }
  void setSamplingRate(uint32_t v) { sampling_rate_ = v; }
  uint32_t bitsPerSample() const { return bits_per_sample_; }
  void setBitsPerSample(uint32_t v) { bits_per_sample_ = v; }
  const platform::audio_stream_format& outFormat() const { return out_format_; }
  // Samples per channel of the first packet that decoded; 0 before.
  int decodedSamples() const { return decoded_samples_; }

  // Samples per channel one packet may give.
  static constexpr int kMaxPacketSamples = 2880;

 private:
  explicit opusAudioDecoder(platform::dictionary_ref settings);
  int64_t announcedSamples() const { return decoded_samples_ ? decoded_samples_ : 960; }

  std::shared_ptr<opus_decoder> decoder_;
  platform::audio_stream_format out_format_;
  int decoded_samples_ = 0;
  uint32_t channels_ = 0;
  uint32_t sampling_rate_ = 0;
  uint32_t bits_per_sample_ = 16;
};
