// The player's reader threads, its audio chain and its presentation clock.
#include <cstdlib>

#include "client_sdk/pelk_sdk_keys.h"
#include "core/common/logging.h"
#include "platform/audio_output_device.h"
#include "platform/main_queue.h"
#include "player/pelkPlayer.h"

using D = PelkPlayerDelegate;

namespace {
// Every presentation time here is in 90 kHz ticks: pictures' stamps, the clock's start and the
// drift check all use this scale, so 90000 ticks make one second.
constexpr int32_t kTicksPerSecond = 90000;
// Audio and pictures may drift this far apart (1/30 s) before the clock is pulled back.
constexpr int64_t kMaxDriftTicks = 3000;
// How long a reader thread sleeps when the client has no frame for it: 0.005 s, so an idle reader
// polls about 200 times a second.
constexpr double kEmptyPoll = 0.005;
// The video reader's wait while no picture view exists; it takes no frames from the client
// meanwhile.
constexpr double kNoViewPoll = 0.01;
constexpr const char* kVideoReadThreadName = "pelk.video.read";
constexpr const char* kAudioReadThreadName = "pelk.audio.read";
}  // namespace

// True only while a client exists and reports itself connected; both reader loops end as soon as
// this turns false.
bool pelkPlayer::clientConnected() const {
  auto c = client();
  return c && c->isConnected();
}

// A missing dictionary, a missing entry or a count of zero all clear hasAudioStream, and that
// sends the pictures' clock to the host clock.
void pelkPlayer::OnStreamParsed(PelkClient&, const platform::dictionary_ref& counts) {
  const auto n = counts ? counts->number_for(pelkStreamSettingsAudioStreamsKey) : nullptr;
  hasAudioStream = n && n->int32_value() > 0;
}

// The format is stored before the thread starts, so the reader reads it when it builds its
// decoder.
void pelkPlayer::OnVideoSettings(PelkClient&, const platform::dictionary_ref& format) {
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    videoParams = format;
  }
  delegate_.send(D::kOnVideoFormatChanged, [&](D& d) { d.onVideoFormatChanged(*this, format); });
  std::lock_guard<std::mutex> lock(threads_mutex_);
  // A running reader keeps going; only a missing or cancelled thread is replaced, and the new
  // thread resets the existing decoder instead of making one.
  if (videoReaderThread && !videoReaderThread->is_cancelled()) return;
  auto self = this->self();
  videoReaderThread = platform::named_thread::start(
      kVideoReadThreadName, [self](platform::named_thread& t) { self->videoReaderThreadEntryPoint(t); });
}

// Any existing audio thread, cancelled or not, blocks a new one; a format arriving here changes
// audioParams, but the chain is rebuilt only when a frame carries a format or rebuildAudioChain is
// set.
void pelkPlayer::OnAudioSettings(PelkClient&, const platform::dictionary_ref& format) {
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    audioParams = format;
  }
  delegate_.send(D::kOnAudioFormatChanged, [&](D& d) { d.onAudioFormatChanged(*this, format); });
  std::lock_guard<std::mutex> lock(threads_mutex_);
  if (audioReaderThread) return;
  auto self = this->self();
  audioReaderThread = platform::named_thread::start(
      kAudioReadThreadName, [self](platform::named_thread& t) { self->audioReaderThreadEntryPoint(t); });
}

// The decoder is made once and kept in myVideoDecoder, and a later thread resets it. The local
// copy lets decoding run without decoder_mutex_, and the exit clears the member only if no other
// thread has replaced it.
void pelkPlayer::videoReaderThreadEntryPoint(platform::named_thread& thread) {
  std::shared_ptr<videoDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(decoder_mutex_);
    if (!myVideoDecoder) {
      platform::dictionary_ref params;
      {
        std::lock_guard<std::mutex> p(params_mutex_);
        params = videoParams;
      }
      myVideoDecoder = videoDecoder::initWithSettings(params);
      myVideoDecoder->setDelegate(std::static_pointer_cast<videoDecoderDelegate>(self()));
    } else {
      myVideoDecoder->reset();
    }
    decoder = myVideoDecoder;
  }
  // Checked in both loops, so a disconnect or a cancel ends the thread within one poll period.
  auto running = [&] { return clientConnected() && !thread.is_cancelled(); };
  while (running()) {
    if (!videoRenderer()) {
      platform::named_thread::sleep_for_seconds(kNoViewPoll);
      continue;
    }
    std::shared_ptr<PelkVideoFrame> frame;
    // If this loop ends without a frame, frame stays null and nothing is decoded.
    while (running()) {
      auto c = client();
      if (c && (frame = c->getVideoFrame())) break;
      platform::named_thread::sleep_for_seconds(kEmptyPoll);
    }
    if (frame) decoder->decode(frame);
  }
  decoder->stop();
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  if (myVideoDecoder == decoder) myVideoDecoder.reset();
}

// A frame carrying its own audio format replaces audioParams and rebuilds the chain before it is
// decoded; rebuildAudioChain forces one rebuild with the stored format. The output's state is
// checked after each frame, and the chain is torn down on this thread when the loop ends.
void pelkPlayer::audioReaderThreadEntryPoint(platform::named_thread& thread) {
  while (clientConnected() && !thread.is_cancelled()) {
    auto c = client();
    auto frame = c ? c->getAudioFrame() : nullptr;
    if (!frame) {
      platform::named_thread::sleep_for_seconds(kEmptyPoll);
      continue;
    }
    const auto format = frame->audioFormat();
    if (format || rebuildAudioChain) {
      if (format) {
        std::lock_guard<std::mutex> lock(params_mutex_);
        audioParams = format;
      } else {
        rebuildAudioChain = false;
      }
      createAudioChain();
    }
    decodeAudioFrame(frame);
    watchAudioOutput();
  }
  tearDownAudioChain();
}

// This only reports failure; the flag goes back to playing only through onClockUpdate.
void pelkPlayer::watchAudioOutput() {
  const MyData* d = myAudioRenderer ? myAudioRenderer->myData() : nullptr;
  if (d && d->failed) setAudioOutputPlaying(false);
}

// For example, with an audio stream, a positive audio time base and a playing output, the default
// device's clock is returned; without a default device, or when any condition fails, the host
// clock is returned.
std::shared_ptr<const platform::media_clock> pelkPlayer::presentationClockSource() const {
  if (hasAudioStream && !audioClockMissing && audioOutputPlaying) {
    if (auto device = platform::audio_output_device::default_device()) return device->clock();
  }
  return platform::host_clock::shared();
}

// The value is tested again under the lock, so two threads racing with the same value log and
// switch only once.
void pelkPlayer::setAudioOutputPlaying(bool playing) {
  if (audioOutputPlaying == playing) return;
  std::lock_guard<std::mutex> source_lock(clock_source_mutex_);
  if (audioOutputPlaying == playing) return;
  audioOutputPlaying = playing;
  PELK_LOG(3, 0) << (playing ? "pelkPlayer: the sound plays, pictures follow the audio device's clock"
                             : "pelkPlayer: the audio output cannot play, pictures follow the host clock");
  // The clock goes on from where it stands; an audio report pulls it to the
  // sound once that plays.
  const auto source = presentationClockSource();
  std::lock_guard<std::mutex> lock(videoRendererLock);
  auto clock = pendingTimebase_ ? pendingTimebase_ : videoRenderer_ ? videoRenderer_->controlTimebase() : nullptr;
  // Only a clock that already exists and is driven by the stream's audio is repointed; a stream on
  // the host clock ignores the output's state.
  if (clock && timebaseset && hasAudioStream && !audioClockMissing) clock->set_clock(source);
}

// The first call stores the start: a call with 900000 sets timebase to 900000, which is 10 s, and
// later starts are ignored. If creating the clock, setting its time or setting its rate fails,
// timebaseset stays false and the next call retries from that stored start.
bool pelkPlayer::configureTimeBaseToRenderer(int64_t startTime) {
  if (timebase == 0) timebase = startTime;
  if (timebaseset) return true;
  std::lock_guard<std::mutex> source_lock(clock_source_mutex_);
  std::shared_ptr<const platform::media_clock> source = presentationClockSource();
  if (hasAudioStream && !audioClockMissing) PELK_LOG(4, 0) << "Creating audio device based clock";
  auto clock = platform::timebase::create(source);
  if (!clock) return false;
  if (!clock->set_time(platform::media_time::make(timebase, kTicksPerSecond)) || !clock->set_rate(1.0)) return false;
  timebaseset = true;
  std::lock_guard<std::mutex> lock(videoRendererLock);
  if (videoRenderer_) {
    videoRenderer_->setControlTimebase(std::move(clock));
  } else {
    // The picture view comes with the connection-start work: it gets this clock then.
    pendingTimebase_ = std::move(clock);
  }
  return true;
}

void pelkPlayer::onDecodedFrame(platform::video_picture_ptr imageBuffer, platform::media_time presentationTimeStamp) {
  bool display;
  {
    platform::object_lock::scope lock(lock_);
    decodedVideoFrames += 1;
    display = canDisplayVideo;
  }
  if (!display || !imageBuffer) return;
  // Without usable audio, the first shown picture's stamp starts the clock; after that, timebase
  // is no longer zero.
  if (timebase == 0 && (!hasAudioStream || audioClockMissing)) configureTimeBaseToRenderer(presentationTimeStamp.value);
  std::lock_guard<std::mutex> lock(videoRendererLock);
  if (videoRenderer_)
    videoRenderer_->renderPixelBuffer(*imageBuffer, platform::media_time::make(presentationTimeStamp.value,
                                                                                kTicksPerSecond));
}

void pelkPlayer::onDecodeFrameFailed(platform::error_ref) { videoDecodeErrors += 1; }
void pelkPlayer::onDecoderCreated() { videoDecodersResets += 1; }

// Each report marks the output playing, then the main queue compares the clocks. A view clock at
// 903000 against audio at 900000 differs by exactly 3000 and is left alone; at 903001 the clock is
// set back to 900000.
void pelkPlayer::onClockUpdate(platform::media_time time) {
  setAudioOutputPlaying(true);  // a buffer has been heard
  platform::main_queue::get().async([self = self(), time] {
    auto renderer = self->videoRenderer();
    auto clock = renderer ? renderer->controlTimebase() : nullptr;
    if (!clock || !time.is_valid()) return;
    const auto audio = time.convert_scale(kTicksPerSecond);
    const int64_t now = clock->time_with_scale(kTicksPerSecond, platform::time_rounding::half_away_from_zero).value;
    if (std::llabs(now - audio.value) > kMaxDriftTicks) clock->set_time(audio);
  });
}

// The flag is written under lock_; the delegate message goes through the main queue with a weak
// reference, so a view already destroyed sends none.
void pelkPlayer::onPause() {
  {
    platform::object_lock::scope lock(lock_);
    is_paused_ = true;
  }
  std::weak_ptr<pelkPlayer> weak = weak_self();
  platform::main_queue::get().async([weak] {
    if (auto p = weak.lock()) p->delegate_.send(D::kOnPause, [&](D& d) { d.onPause(*p); });
  });
}

void pelkPlayer::onResume() {
  {
    platform::object_lock::scope lock(lock_);
    is_paused_ = false;
  }
  std::weak_ptr<pelkPlayer> weak = weak_self();
  platform::main_queue::get().async([weak] {
    if (auto p = weak.lock()) p->delegate_.send(D::kOnResume, [&](D& d) { d.onResume(*p); });
  });
}

void pelkPlayer::endPauseOfReplacedOutput() {
  // The new output has not started, so no report of its own can cross this.
  if (is_paused_.load()) onResume();
}

// Rounds toward zero, unlike the drift check, which rounds half away from zero.
platform::media_time pelkPlayer::getCurrentPTS() const {
  auto renderer = videoRenderer();
  auto clock = renderer ? renderer->controlTimebase() : nullptr;
  if (!clock) return platform::media_time::invalid();
  return clock->time_with_scale(kTicksPerSecond, platform::time_rounding::toward_zero);
}
