#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio_stream_format.h"
#include "platform/dictionary.h"
#include "platform/media_time.h"
#include "platform/shared_data.h"
#include "platform/weak_delegate.h"
#include "player/baseDecoder.h"

// Where an audio decoder's chunks go (the audio renderer). Both messages come
// on the caller's decode thread (the player's audio reader thread).
class audioDecoderDelegate : public platform::responder {
 public:
  // One chunk: 16-bit interleaved PCM (null for a chunk without PCM), its
  // presentation time, the PCM's format and the samples per channel the
  // decoder announces for its chunks.
  virtual void onDecodedAudioFrame(platform::data_ref pcm, platform::media_time presentationTimeStamp,
                                   const platform::audio_stream_format& format, int64_t frames) = 0;
  // The decoder's output format and the byte size of one decoded frame.
  virtual void setupWithFormat(const platform::audio_stream_format& format, int64_t samplesPerFrame) = 0;
};

// What an audio decoder counts for the player's statistics, on the decode thread.
class audioDecoderStatsDelegate : public platform::responder {
 public:
  virtual void onDecodedAudioFrame() = 0;       // one chunk went to the renderer
  virtual void onDecodeAudioFrameFailed() = 0;  // one frame failed to decode
};

// The common part of the audio decoders: the renderer and statistics
// delegates (weak, read at each use) and the hand-over of one chunk. Decoding
// runs on the caller's thread (no decoder queue); the decoders take no lock.
class audioDecoder : public baseDecoder {
 public:
  ~audioDecoder() override;

  // Counts the chunk as decoded, then passes it to the delegate; false when
  // no delegate takes it.
  bool sendAudioPacketToRenderer(platform::data_ref pcm, platform::media_time presentationTimeStamp,
                                 const platform::audio_stream_format& audioFormat, int64_t samplesInPCM);
  void decodeFrameOK();
  void decodeFrameFailed();

  std::weak_ptr<audioDecoderDelegate> delegate() const { return delegate_.get(); }
  void setDelegate(std::weak_ptr<audioDecoderDelegate> d) { delegate_.set(std::move(d)); }
  std::weak_ptr<audioDecoderStatsDelegate> statsDelegate() const { return stats_delegate_.get(); }
  void setStatsDelegate(std::weak_ptr<audioDecoderStatsDelegate> d) { stats_delegate_.set(std::move(d)); }

  // The PCM format both decoders produce: signed 16-bit interleaved, one
  // frame per packet.
  static platform::audio_stream_format pcmFormat(double sampleRate, uint32_t channels);

 protected:
  explicit audioDecoder(platform::dictionary_ref settings);

  // Sends the delegate's set-up message when it answers it.
  void sendSetup(const platform::audio_stream_format& format, int64_t samplesPerFrame);

 private:
  platform::weak_delegate<audioDecoderDelegate> delegate_;
  platform::weak_delegate<audioDecoderStatsDelegate> stats_delegate_;
};
