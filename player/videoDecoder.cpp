/*
 * Drives a platform decompression session from queued video frames and passes the pictures it
 * outputs to a weakly held delegate. decode hands each frame to the serial queue, where decodeStep
 * runs under the recursive lock: it drops frames it cannot use, rebuilds at key frames, builds the
 * format description and then the session when none exists, and submits a sample. The output
 * callback holds only a weak reference and sets the shared failure flag that the next decodeStep
 * reads. generateMediaFormat must run before createDecompSession, because the session is created
 * from format_desc_.
 */
#include "player/videoDecoder.h"

#include <vector>

#include "client_sdk/pelk_sdk_keys.h"
#include "core/common/logging.h"
#include "platform/named_thread.h"
#include "platform/video_status.h"

namespace {

constexpr const char* kQueueLabel = "com.pelk.player.videoDecoder";
constexpr const char* kLeakThreadName = "pelk.video.leak";

// A missing key gives the fallback, so a codec key that is absent reads as 0 and
// generateMediaFormat turns it down.
int int_for(const platform::dictionary& d, const char* key, int fallback = 0) {
  const auto n = d.number_for(key);
  return n ? n->int32_value() : fallback;
}

}  // namespace

// Creation goes through a shared_ptr because decode and createDecompSession call shared_from_this
// and weak_from_this, which need the object to be owned by one.
std::shared_ptr<videoDecoder> videoDecoder::initWithSettings(platform::dictionary_ref settings) {
  return std::shared_ptr<videoDecoder>(new videoDecoder(std::move(settings)));
}

videoDecoder::videoDecoder(platform::dictionary_ref settings) : baseDecoder(std::move(settings), kQueueLabel) {}

videoDecoder::~videoDecoder() {
  {
    // The format is cleared first under the lock; stop then takes the same recursive lock again to
    // tear down and invalidate the session.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    format_desc_.reset();
  }
  stop();
}

bool videoDecoder::decode(const std::shared_ptr<PelkFrame>& frame) {
  auto video = std::dynamic_pointer_cast<PelkVideoFrame>(frame);
  if (!video || !decoderQueue()) return false;
  // The queued step holds both the decoder and the frame, so both stay alive until it runs, even
  // if the caller lets go of them.
  auto self = shared_from_this();
  decoderQueue()->async([self, video] { self->decodeStep(*video); });
  return true;
}

void videoDecoder::stop() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Refusing samples first means a decodeStep that is still queued will not submit into a session
  // that is going away.
  setCanAcceptSamples(false);
  tearDownDecoder();
  if (decompression_session_) {
    decompression_session_->invalidate();
    decompression_session_.reset();
  }
}

void videoDecoder::reset() {
  frame_counter_.store(0);
  dropped_frame_counter_.store(0);
}

void videoDecoder::flushDecoder() {
  auto session = decompressionSession();
  // Blocks the caller until the session has delivered its pending output; does nothing when there
  // is no session.
  if (session) session->wait_for_asynchronous_frames();
}

void videoDecoder::leak() {
  auto session = decompressionSession();
  if (!session) return;
  // The thread's copy of the session keeps it alive after the caller drops its own, so
  // invalidation does not wait on the decode path.
  auto thread = platform::named_thread::start(kLeakThreadName, [session](platform::named_thread&) mutable {
    session->invalidate();
    session.reset();
  });
  if (!thread) {
    // Without a thread of its own the session still has to go.
    PELK_LOG(3, 0) << "videoDecoder::leak - no thread; invalidating the session here.";
    session->invalidate();
  }
}

float videoDecoder::Fps() const { return fps_.load(); }

std::shared_ptr<const platform::video_format_description> videoDecoder::formatDesc() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return format_desc_;
}

std::shared_ptr<platform::video_decompression_session> videoDecoder::decompressionSession() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return decompression_session_;
}

void videoDecoder::decodeStep(const PelkVideoFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const platform::dictionary_ref newFormat = frame.videoFormat();
  // While samples are refused, frames are only counted as dropped; with no session at all the
  // frame goes on to build one.
  if (!canAcceptSamples() && decompression_session_) {
    ++dropped_frame_counter_;
    return;
  }
  // The failure flag starts true, so a stream's opening non-key frames are dropped until a key
  // frame or a frame with a new format comes in.
  if (lastDecodeHasFailed() && !newFormat && !frame.isKeyFrame()) {
    ++dropped_frame_counter_;
    return;
  }
  // After a failure or a format change, only a key frame tears down the old format and session;
  // the steps below then rebuild both from the new settings.
  if (frame.isKeyFrame() && (lastDecodeHasFailed() || newFormat)) rebuild(newFormat);

  if (!format_desc_) {
    platform::error_ref error;
    if (!generateMediaFormat(error)) return;
    if (!createDecompSession(error)) {
      // Clearing the format on a session failure makes the next frame retry both steps instead of
      // reusing a description with no session.
      format_desc_.reset();
      return;
    }
    // The delegate hears of creation once for each successful format-and-session pair.
    delegate_.send("onDecoderCreated", [](videoDecoderDelegate& d) { d.onDecoderCreated(); });
  }

  auto sample = createSampleBufferFromFrame(frame);
  if (!sample) return;
  const int32_t status = decompression_session_ ? decompression_session_->decode_frame(*sample)
                                                : platform::video_status::invalid_session;
  sample.reset();
  // Counts every sample submitted, whatever the status; only a missing or invalid session raises
  // the failure flag here, other errors come through the output callback.
  ++frame_counter_;
  if (status == platform::video_status::invalid_session) last_decode_has_failed_.store(true);
}

void videoDecoder::rebuild(const platform::dictionary_ref& newFormat) {
  if (format_desc_) {
    // Pending pictures are drained only from a healthy session; after a failure the old session is
    // released without waiting.
    if (!lastDecodeHasFailed() && decompression_session_) decompression_session_->wait_for_asynchronous_frames();
    leak();
    decompression_session_.reset();
    format_desc_.reset();
  }
  // The new format replaces the settings, and generateMediaFormat then reads its parameter sets
  // from them.
  if (newFormat) setSettings(newFormat);
}

bool videoDecoder::generateMediaFormat(platform::error_ref& error) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  error.reset();
  const platform::dictionary_ref s = settings();
  if (!s) return false;

  const int codec = int_for(*s, pelkVideoParamCodecKey);
  // Only codec 3 (HEVC description) and codec 1 (H.264 description) are built; any other value
  // clears the failure flag so frames keep reaching this step, which fails again for each one.
  if (codec != 1 && codec != 3) {
    last_decode_has_failed_.store(false);
    return false;
  }
  // keep holds the data objects so the spans in sets stay valid until the description is created.
  std::vector<platform::data_ref> keep;
  std::vector<std::span<const uint8_t>> sets;
  for (const char* key : {pelkVideoParamVPSKey, pelkVideoParamSPSKey, pelkVideoParamPPSKey}) {
    // The order is VPS, SPS, PPS; the VPS is read only for codec 3, and absent or empty sets are
    // skipped.
    if (key == pelkVideoParamVPSKey && codec != 3) continue;
    auto data = s->data_for(key);
    if (!data || data->size() == 0) continue;
    sets.push_back(data->span());
    keep.push_back(std::move(data));
  }
  const int nalUnitHeaderLength = int_for(*s, pelkVideoParamNalUnitSizeKey);

  std::shared_ptr<const platform::video_format_description> format;
  const int32_t status =
      codec == 3 ? platform::video_format_description::create_from_hevc_parameter_sets(sets, nalUnitHeaderLength, format)
                 : platform::video_format_description::create_from_h264_parameter_sets(sets, nalUnitHeaderLength, format);
  // On failure the field becomes null, so the next decodeStep tries again.
  format_desc_ = status == platform::video_status::ok ? format : nullptr;
  last_decode_has_failed_.store(false);
  if (status != platform::video_status::ok) {
    error = platform::error::make(NSOSStatusErrorDomain, status, "The operation couldn't be completed.");
    return false;
  }
  const auto fps = s->number_for(pelkVideoParamFrameRateKey);
  // The frame rate is stored only on success; without the key it is 0 and samples get no duration.
  fps_.store(fps ? fps->float_value() : 0.0f);
  return true;
}

bool videoDecoder::createDecompSession(platform::error_ref& error) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  error.reset();
  decompression_session_.reset();

  int width = 0;
  int height = 0;
  const platform::dictionary_ref s = settings();
  // Width and height stay 0 unless all four size keys are present.
  if (s && s->contains(pelkVideoParamWidthKey) && s->contains(pelkVideoParamHeightKey) &&
      s->contains(pelkVideoParamAspectRatioWidthKey) && s->contains(pelkVideoParamAspectRatioHeightKey)) {
    width = int_for(*s, pelkVideoParamWidthKey);
    height = int_for(*s, pelkVideoParamHeightKey);
    const int32_t arw = int_for(*s, pelkVideoParamAspectRatioWidthKey);
    const int32_t arh = int_for(*s, pelkVideoParamAspectRatioHeightKey);
    // 32-bit arithmetic as the platform's numbers give it; wraps like the
    // original int multiplication rather than being undefined.
    if (arw > 0 && arh > 0) width = static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(arw)) / arh;
  }

  // The callback holds only a weak reference, so the session does not keep the decoder alive.
  std::weak_ptr<videoDecoder> reference = weak_from_this();
  std::shared_ptr<platform::video_decompression_session> session;
  const int32_t status = platform::video_decompression_session::create(
      format_desc_, width, height,
      [reference](int32_t st, platform::video_picture_ptr picture, platform::media_time pts) {
        decompressionSessionDecodeFrameCallback(reference, st, std::move(picture), pts);
      },
      session);
  if (status != platform::video_status::ok) {
    error = platform::error::make(NSOSStatusErrorDomain, status, "The operation couldn't be completed.");
    return false;
  }
  decompression_session_ = std::move(session);
  // Only a working session reopens the decoder to samples and clears the failure flag.
  setCanAcceptSamples(true);
  last_decode_has_failed_.store(false);
  return true;
}

std::unique_ptr<platform::video_sample> videoDecoder::createSampleBufferFromFrame(const PelkVideoFrame& frame) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  platform::data_ref payload = frame.payload();
  // A frame without payload bytes yields no sample, and decodeStep returns without counting it.
  if (!payload || payload->size() == 0) return nullptr;
  auto sample = std::make_unique<platform::video_sample>();
  sample->data = payload->bytes();
  sample->size = payload->size();
  // The sample holds the payload object, so the data pointer stays valid while the session uses
  // it.
  sample->owner = payload;
  const float fps = fps_.load();
  if (fps > 0) {
    // Duration is in 90 kHz ticks, cut to a whole number: 25 fps gives 3600, and 29.97 fps gives
    // 3003.003, kept as 3003.
    const float ticks = 90000.0f / fps;
    sample->duration = platform::media_time::make(static_cast<int64_t>(ticks), 90000);
  }
  sample->pts = frame.PTS();
  sample->dts = frame.DTS();
  return sample;
}

void videoDecoder::decompressionSessionDecodeFrameCallback(const std::weak_ptr<videoDecoder>& reference,
                                                           int32_t status, platform::video_picture_ptr imageBuffer,
                                                           platform::media_time presentationTimeStamp) {
  auto self = reference.lock();
  // Output that arrives after the decoder is gone is dropped.
  if (!self) return;
  if (status != platform::video_status::ok) {
    auto error = platform::error::make(NSOSStatusErrorDomain, status, "The operation couldn't be completed.");
    self->delegate_.send("onDecodeFrameFailed:", [&](videoDecoderDelegate& d) { d.onDecodeFrameFailed(error); });
    // Raising the flag makes decodeStep drop non-key frames until a key frame rebuilds the
    // session.
    self->last_decode_has_failed_.store(true);
    return;
  }
  self->delegate_.send("onDecodedFrame:withPresentationTimeStamp:", [&](videoDecoderDelegate& d) {
    d.onDecodedFrame(std::move(imageBuffer), presentationTimeStamp);
  });
}
