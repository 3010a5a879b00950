// The player's audio chain: an audio decoder feeding a new audio queue
// renderer, built on the audio reader thread at each audio format.
#include "client_sdk/pelk_sdk_keys.h"
#include "player/appleAudioDecoder.h"
#include "player/opusAudioDecoder.h"
#include "player/pelkPlayer.h"

namespace {
// The codecs of the audio format dictionary that the player decodes.
constexpr int kCodecAac = 0, kCodecMpegAudio = 1, kCodecAc3 = 2, kCodecOpus = 5;
}  // namespace

void pelkPlayer::createAudioChain() {
  platform::dictionary_ref params;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    params = audioParams;
  }
  if (!params) return;
  const auto codec = params->number_for(pelkAudioParamCodecKey);
  if (!codec) {
    hasAudioStream = false;
    return;
  }
  if (myAudioRenderer) {
    myAudioRenderer->destruct();
    myAudioRenderer.reset();
  }
  myAudioRenderer = audioQueueRenderer::init();
  myAudioRenderer->setDelegate(std::static_pointer_cast<audioRendererDelegate>(self()));
  endPauseOfReplacedOutput();
  if (myAudioDecoder) {
    myAudioDecoder->stop();
    myAudioDecoder.reset();
  }
  switch (codec->int32_value()) {
    case kCodecAac:
    case kCodecMpegAudio:
    case kCodecAc3:
      myAudioDecoder = appleAudioDecoder::initWithSettings(params, myAudioRenderer);
      break;
    case kCodecOpus: {
      auto opus = opusAudioDecoder::initWithSettings(params);
      if (opus) opus->setDelegate(myAudioRenderer);
      myAudioDecoder = std::move(opus);
      break;
    }
    default:
      break;
  }
  if (!myAudioDecoder) {
    // The output made above stays, idle, until the next build or the thread's end.
    hasAudioStream = false;
    return;
  }
  myAudioDecoder->setStatsDelegate(std::static_pointer_cast<audioDecoderStatsDelegate>(self()));
  const auto base = params->number_for(pelkAudioParamTimeBaseKey);
  const int64_t startTime = base ? base->int64_value() : 0;
  if (startTime > 0) {
    watchAudioOutput();  // a decoder sets the output up as it is made
    configureTimeBaseToRenderer(startTime);
  } else {
    // Without a start time the sound cannot pace the pictures: they make a
    // clock of their own on the host clock, as in a stream without audio.
    audioClockMissing = true;
  }
}

void pelkPlayer::decodeAudioFrame(const std::shared_ptr<PelkAudioFrame>& frame) {
  if (myAudioDecoder) myAudioDecoder->decode(frame);
}

void pelkPlayer::tearDownAudioChain() {
  if (myAudioDecoder) {
    myAudioDecoder->stop();
    myAudioDecoder.reset();
  }
  if (myAudioRenderer) {
    myAudioRenderer->stop();
    myAudioRenderer->destruct();
    myAudioRenderer.reset();
  }
}
