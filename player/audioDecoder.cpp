/*
 * Holds what both audio decoders share: each message to the renderer or statistics delegate is
 * sent by name through a weak delegate, so a missing or unresponsive delegate just receives
 * nothing.
 */
#include "player/audioDecoder.h"

audioDecoder::audioDecoder(platform::dictionary_ref settings) : baseDecoder(std::move(settings), nullptr) {}

audioDecoder::~audioDecoder() = default;

// decodeFrameOK runs before the hand-over, so the chunk is counted as decoded even when no
// delegate takes it; the result is that of the send.
bool audioDecoder::sendAudioPacketToRenderer(platform::data_ref pcm, platform::media_time presentationTimeStamp,
                                             const platform::audio_stream_format& audioFormat, int64_t samplesInPCM) {
  decodeFrameOK();
  return delegate_.send("onDecodedAudioFrame:withPresentationTimeStamp:andFormat:frames:",
                        [&](audioDecoderDelegate& d) {
                          d.onDecodedAudioFrame(std::move(pcm), presentationTimeStamp, audioFormat, samplesInPCM);
                        });
}

void audioDecoder::decodeFrameOK() {
  stats_delegate_.send("onDecodedAudioFrame", [](audioDecoderStatsDelegate& d) { d.onDecodedAudioFrame(); });
}

void audioDecoder::decodeFrameFailed() {
  stats_delegate_.send("onDecodeAudioFrameFailed",
                       [](audioDecoderStatsDelegate& d) { d.onDecodeAudioFrameFailed(); });
}

// The send's result is ignored, so a decoder cannot tell whether the renderer was set up.
void audioDecoder::sendSetup(const platform::audio_stream_format& format, int64_t samplesPerFrame) {
  delegate_.send("setupWithFormat:samplesPerFrame:",
                 [&](audioDecoderDelegate& d) { d.setupWithFormat(format, samplesPerFrame); });
}

platform::audio_stream_format audioDecoder::pcmFormat(double sampleRate, uint32_t channels) {
  return platform::pcm16_format(sampleRate, channels);
}
