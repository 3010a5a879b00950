// The player's statistics: the figures of every stage of the chain as one
// dictionary.
#include "player/pelkPlayer.h"

// Each report replaces the previous figures rather than adding to them. Holding lock_, which
// getSessionInfo also holds, makes the dictionary show all five figures from one report.
void pelkPlayer::OnPelkStatistics(PelkClient&, uint32_t network_bitrate, uint64_t not_recovered, uint64_t dropped_,
                                  uint32_t rtt_, uint32_t jitter_) {
  platform::object_lock::scope lock(lock_);
  networkBitrate = network_bitrate;
  notRecovered = not_recovered;
  dropped = dropped_;
  rtt = rtt_;
  jitter = jitter_;
}

// Decoder and renderer reports only count; each is one atomic increment made on the reporter's own
// thread, with no lock.
void pelkPlayer::onDecodedAudioFrame() { decodedAudioFrames += 1; }
void pelkPlayer::onDecodeAudioFrameFailed() { decodedAudioFramesFailed += 1; }
void pelkPlayer::onRenderedAudioFrame() { renderedAudioFrames += 1; }
void pelkPlayer::onRenderedSilence() { renderedAudioSilence += 1; }

// Each report overwrites the queue figures, so the dictionary shows only the latest one.
void pelkPlayer::onAudioRendereringInfo(int64_t queue, int64_t min, int64_t max, float rate) {
  audioRendererCurrentQSize = queue;
  audioRendererMinQSize = min;
  audioRendererMaxQSize = max;
  audioRendererPlayRate = rate;
}

// Copies the client's compressed-frame figures into the fields under lock_; when the client
// returns false for a stream, that stream's earlier figures stay.
platform::dictionary_ref pelkPlayer::getSessionInfo() {
  platform::object_lock::scope lock(lock_);
  if (auto c = client()) {
    int64_t received = 0, lost = 0, bytes = 0, queue = 0;
    if (c->getVideoSessionInfo(&received, &lost, &bytes, &queue)) {
      compressedVideoFrames = received;
      compressedVideoFramesDropped = lost;
      compressedVideoFramesTotalBytes = bytes;
      compressedVideoQueueSize = queue;
    }
    // The same locals are reused for audio; if this call fails, they still hold the video figures,
    // but nothing is stored.
    if (c->getAudioSessionInfo(&received, &lost, &bytes, &queue)) {
      compressedAudioFrames = received;
      compressedAudioFramesDropped = lost;
      compressedAudioFramesTotalBytes = bytes;
      compressedAudioQueueSize = queue;
    }
  }
  int64_t decoderDropped = 0;
  {
    std::lock_guard<std::mutex> d(decoder_mutex_);
    // Frames dropped by the decoder are added to those lost by the client: 12 lost and 3 dropped
    // report 15 under one key.
    if (myVideoDecoder) decoderDropped = static_cast<int64_t>(myVideoDecoder->droppedFrameCounter());
  }
  int64_t rendererDropped = 0, rendererShown = 0;
  // The renderer figures are read live and never stored, so resetStats leaves them untouched.
  if (auto r = videoRenderer()) {
    rendererDropped = r->getDroppedFrames();
    rendererShown = r->getRenderedFrames();
  }
  using N = platform::number;
  platform::dictionary::builder b;
  b.set(kPelkPlayerStatisticsNetworkBitrateKey, N::of_uint32(networkBitrate))
      .set(kPelkPlayerStatisticsUnrecoveredPacketsKey, N::of_uint64(notRecovered))
      .set(kPelkPlayerStatisticsDroppedPacketsKey, N::of_uint64(dropped))
      .set(kPelkPlayerStatisticsRTTKey, N::of_uint32(rtt))
      .set(kPelkPlayerStatisticsJitterKey, N::of_uint32(jitter))
      .set(kPelkPlayerStreamSwitchKey, N::of_int64(bitrateSwitches))
      .set(kPelkPlayerTotalVideoFramesReceivedKey, N::of_int64(compressedVideoFrames))
      .set(kPelkPlayerTotalVideoBytesReceivedKey, N::of_int64(compressedVideoFramesTotalBytes))
      .set(kPelkPlayerCompressedVideoFramesDroppedKey, N::of_int64(compressedVideoFramesDropped + decoderDropped))
      .set(kPelkPlayerCompressedVideoQueueSizeKey, N::of_int64(compressedVideoQueueSize))
      .set(kPelkPlayerDecodedVideoFramesKey, N::of_int64(decodedVideoFrames))
      .set(kPelkPlayerVideoDecoderErrors, N::of_int64(videoDecodeErrors))
      .set(kPelkPlayerVideoDecoderResets, N::of_int64(videoDecodersResets))
      .set(kPelkPlayerVideoRendererDropped, N::of_int64(rendererDropped))
      .set(kPelkPlayerVideoRendererRendered, N::of_int64(rendererShown))
      .set(kPelkPlayerTotalAudioFramesReceivedKey, N::of_int64(compressedAudioFrames))
      .set(kPelkPlayerTotalAudioBytesReceivedKey, N::of_int64(compressedAudioFramesTotalBytes))
      .set(kPelkPlayerCompressedAudioFramesDroppedKey, N::of_int64(compressedAudioFramesDropped))
      .set(kPelkPlayerCompressedAudioQueueSizeKey, N::of_int64(compressedAudioQueueSize))
      .set(kPelkPlayerDecodedAudioFramesKey, N::of_int64(decodedAudioFrames))
      .set(kPelkPlayerDecodedAudioFramesFailedKey, N::of_int64(decodedAudioFramesFailed))
      .set(kPelkPlayerAudioRendererQueueSize, N::of_int64(audioRendererCurrentQSize))
      .set(kPelkPlayerAudioRendererMinQueueSize, N::of_int64(audioRendererMinQSize))
      .set(kPelkPlayerAudioRendererMaxQueueSize, N::of_int64(audioRendererMaxQSize))
      .set(kPelkPlayerAudioRendererPlayRate, N::of_float(audioRendererPlayRate))
      .set(kPelkPlayerAudioRendererFramesRendered, N::of_int64(renderedAudioFrames))
      .set(kPelkPlayerAudioRendererSilenceRendered, N::of_int64(renderedAudioSilence));
  return b.build();
}

void pelkPlayer::resetStats() {
  // The fields are grouped by atomic type because each braced list must hold pointers of one type:
  // 64-bit unsigned, 32-bit unsigned, then 64-bit signed.
  for (auto* f : {&notRecovered, &dropped}) *f = 0;
  for (auto* f : {&networkBitrate, &rtt, &jitter}) *f = 0;
  // The compressed-frame figures refill from the client at the next getSessionInfo, and the
  // decoder's drop count is read live, so neither stays at zero.
  for (auto* f : {&compressedVideoFrames, &compressedVideoFramesDropped, &compressedVideoFramesTotalBytes,
                  &compressedVideoQueueSize, &compressedAudioFrames, &compressedAudioFramesDropped,
                  &compressedAudioFramesTotalBytes, &compressedAudioQueueSize, &decodedVideoFrames,
                  &decodedAudioFrames, &decodedAudioFramesFailed, &renderedAudioFrames, &renderedAudioSilence,
                  &bitrateSwitches, &videoDecodeErrors, &videoDecodersResets, &audioRendererCurrentQSize,
                  &audioRendererMinQSize, &audioRendererMaxQSize})
    *f = 0;
  // The only float field, so it gets its own line.
  audioRendererPlayRate = 0.0f;
}
