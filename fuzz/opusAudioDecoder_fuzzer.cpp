// Input: one Opus access unit as a transport stream carries it (packets
// behind control headers), decoded by a 48 kHz stereo decoder.
#include <cstdint>
#include <memory>

#include "client_sdk/PelkAudioFrame.h"
#include "client_sdk/pelk_sdk_keys.h"
#include "platform/number.h"
#include "player/opusAudioDecoder.h"

namespace {

// Reads the last byte of every chunk, so that a wrong PCM size shows.
class sink : public audioDecoderDelegate {
 public:
  void onDecodedAudioFrame(platform::data_ref pcm, platform::media_time, const platform::audio_stream_format&,
                           int64_t) override {
    if (pcm && pcm->size() > 0) last = static_cast<uint8_t>(last ^ pcm->bytes()[pcm->size() - 1]);
  }
  void setupWithFormat(const platform::audio_stream_format&, int64_t) override {}
  volatile uint8_t last = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto settings = [] {
    platform::dictionary::builder b;
    b.set(pelkAudioParamCodecKey, platform::number::of_uint32(5));
    b.set(pelkAudioParamChannelsKey, platform::number::of_int8(2));
    b.set(pelkAudioParamSamplingRateKey, platform::number::of_uint32(48000));
    return b.build();
  }();
  auto delegate = std::make_shared<sink>();
  auto decoder = opusAudioDecoder::initWithSettings(settings);
  decoder->setDelegate(delegate);
  auto frame = std::make_shared<PelkAudioFrame>();
  frame->setPayload(platform::shared_data::copy(data, size));
  frame->setPTS(platform::media_time::make(0, 90000));
  decoder->decode(frame);
  return 0;
}
