#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client_sdk/PelkAudioFrame.h"
#include "platform/audio_converter.h"
#include "player/audioDecoder.h"

// Decodes AAC, MPEG audio and AC-3 access units to 16-bit PCM through the
// platform's audio converter, one chunk per frame. Runs on the caller's
// thread (the player's audio reader thread) only; no lock.
class appleAudioDecoder : public audioDecoder {
 public:
  // The input handed to the converter's input routine for one frame.
  struct input_record {
    uint32_t channels = 0;
    uint32_t size = 0;  // 0 once the converter has taken the frame
    const uint8_t* data = nullptr;
    platform::audio_stream_packet_description description;
  };

  // Sets the converter up at once; when that fails the decoder drops every frame.
  static std::shared_ptr<appleAudioDecoder> initWithSettings(platform::dictionary_ref settings,
                                                             std::weak_ptr<audioDecoderDelegate> delegate);
  ~appleAudioDecoder() override;

  bool setupAudioConverter();
  // Decodes one audio frame and hands its PCM on; false when nothing was sent.
  bool decode(const std::shared_ptr<PelkFrame>& frame) override;

  platform::audio_converter* audioConverter() const { return audio_converter_.get(); }
  const platform::audio_stream_format& inFormat() const { return in_format_; }
  const platform::audio_stream_format& outFormat() const { return out_format_; }

  // The converter's input routine; user_data is an input_record.
  static int32_t inInputDataProc(platform::audio_converter* converter, uint32_t* ioNumberDataPackets,
                                 platform::audio_buffer_list* ioData,
                                 platform::audio_stream_packet_description** outDataPacketDescription,
                                 void* inUserData);

  // What the input routine answers once the frame's input is used up.
  static constexpr int32_t kInputUsedUp = -2;

 private:
  explicit appleAudioDecoder(platform::dictionary_ref settings);

  platform::audio_stream_format in_format_;
  platform::audio_stream_format out_format_;
  uint32_t samples_per_frame_ = 0;
  std::vector<uint8_t> decoded_buffer_;  // samples per frame x channels x 4 bytes, made once
  std::unique_ptr<platform::audio_converter> audio_converter_;
};
