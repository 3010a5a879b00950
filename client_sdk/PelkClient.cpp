/*
 * Implements the client's connection life and report forwarding. Properties are copied in and out
 * under one mutex. connect() snapshots them and queues a job on the serial connector queue; the
 * job stops the current media source, builds a new one, and adopts and starts it only if the
 * disconnect count still matches the one taken when connect was asked. disconnect() raises that
 * count and stops the current source. Reports from the source update the connection flags under
 * the object lock, then go to the application delegate under their selector names.
 */
#include "client_sdk/PelkClient.h"

#include "client_sdk/PelkMediaSource.h"
#include "client_sdk/client_connect_args.h"
#include "client_sdk/pelk_client_errors.h"
#include "platform/main_queue.h"

using D = PelkClientSDKDelegate;

// The client must be owned by a shared_ptr, because connect() calls shared_from_this();
// make_shared gives it that owner.
std::shared_ptr<PelkClient> PelkClient::PelkClientWithUrl(std::optional<std::string> url, uint64_t latency,
                                                          std::optional<std::string> user,
                                                          std::optional<std::string> password,
                                                          std::optional<std::string> decryption_key) {
  return std::make_shared<PelkClient>(std::move(url), latency, std::move(user), std::move(password),
                                      std::move(decryption_key));
}

PelkClient::PelkClient(std::optional<std::string> url, uint64_t latency, std::optional<std::string> user,
                       std::optional<std::string> password, std::optional<std::string> decryption_key)
    : connector_("com.pelk.client.connector") {
  setPelkUrl(std::move(url));
  setPelkUser(std::move(user));
  setPelkPassword(std::move(password));
  setPelkLatency(latency);
  setPelkDecryptionKey(std::move(decryption_key));
}

// The media source is dropped, not stopped: it lives on until its reader ends.
PelkClient::~PelkClient() = default;

// Each getter returns a copy made under properties_mutex_, so a caller never holds a reference
// into a member that a setter on another thread may replace.
#define PELK_PROPERTY(getter, setter, member)                  \
  std::optional<std::string> PelkClient::getter() const {     \
    std::lock_guard<std::mutex> lock(properties_mutex_);        \
    return member;                                              \
  }                                                             \
  void PelkClient::setter(std::optional<std::string> v) {      \
    std::lock_guard<std::mutex> lock(properties_mutex_);        \
    member = std::move(v);                                      \
  }
PELK_PROPERTY(pelkUrl, setPelkUrl, url_)
PELK_PROPERTY(pelkUser, setPelkUser, user_)
PELK_PROPERTY(pelkPassword, setPelkPassword, password_)
PELK_PROPERTY(pelkDecryptionKey, setPelkDecryptionKey, key_)
#undef PELK_PROPERTY

std::string PelkClient::description() const {
  // Unset values print "(null)". The two getters lock separately, so user and URL may come from
  // two different moments.
  return "User:" + pelkUser().value_or("(null)") + ", URL: " + pelkUrl().value_or("(null)");
}

std::shared_ptr<PelkMediaSource> PelkClient::media_source() const {
  std::lock_guard<std::mutex> lock(source_mutex_);
  return source_;
}

uint64_t PelkClient::disconnects() const {
  std::lock_guard<std::mutex> lock(source_mutex_);
  return disconnects_;
}

bool PelkClient::adopt_media_source(std::shared_ptr<PelkMediaSource> source, uint64_t disconnects) {
  std::shared_ptr<PelkMediaSource> previous;  // released after the lock
  std::lock_guard<std::mutex> lock(source_mutex_);
  // A changed count means a disconnect happened after this connect was asked for. For example, a
  // connect asked at 2 followed by one disconnect finds 3, and the new source is never stored.
  if (disconnects_ != disconnects) return false;
  // The old source moves into `previous`, which is declared before the lock and so is destroyed
  // after it. Any teardown it triggers therefore runs outside source_mutex_.
  previous.swap(source_);
  source_ = std::move(source);
  return true;
}

bool PelkClient::connect() {
  const auto url = pelkUrl();
  // A rejected URL queues nothing and returns false, so no delegate report follows.
  if (!client_connect_args::url_acceptable(url)) return false;
  std::string user = client_connect_args::ascii_lossy(pelkUser().value_or(""));
  std::string password = pelkPassword().value_or("");
  std::string key = pelkDecryptionKey().value_or("");
  // Everything the job needs is captured now: later property changes do not affect this connect,
  // asked_at fixes the count it is judged by, and `self` keeps the client alive until the job
  // runs.
  connector_.async([self = shared_from_this(), url = *url, user = std::move(user), password = std::move(password),
                    key = std::move(key), asked_at = disconnects()]() {
    // The previous source is stopped but stays current until adoption replaces it, so getters may
    // still reach it meanwhile.
    if (auto previous = self->media_source()) previous->stop();
    // Latency is stored as 64 bits but narrowed to 32 for the source.
    auto source = std::make_shared<PelkMediaSource>(url, user, password, key,
                                                    static_cast<uint32_t>(self->pelkLatency()),
                                                    platform::weak_delegate<PelkMediaSourceDelegate>(self));
    if (!self->adopt_media_source(source, asked_at)) {
      // A disconnect came after this connect was asked for: it wins.
      self->connectionFailed(PELK_NOT_CONNECTED);
      return;
    }
    source->start();  // a disconnect from here on stops this source
  });
  return true;
}

bool PelkClient::disconnect() {
  std::shared_ptr<PelkMediaSource> source;
  {
    std::lock_guard<std::mutex> lock(source_mutex_);
    // The count is raised even without a source, so connect jobs still queued also fail.
    ++disconnects_;
    source = source_;
  }
  // stop() runs outside source_mutex_. The source stays current after it stops; only a later
  // adoption replaces it.
  if (source) source->stop();
  return true;
}

std::shared_ptr<PelkVideoFrame> PelkClient::getVideoFrame() {
  auto source = media_source();
  return source ? source->get_video_frame() : nullptr;
}

std::shared_ptr<PelkAudioFrame> PelkClient::getAudioFrame() {
  auto source = media_source();
  return source ? source->get_audio_frame() : nullptr;
}

void PelkClient::setCurrentBitrate(const platform::number_ref& bitrate) {
  // A null bitrate is sent on as 0.
  if (auto source = media_source()) source->set_bitrate(bitrate ? bitrate->int32_value() : 0);
}

bool PelkClient::getVideoSessionInfo(int64_t* received, int64_t* dropped, int64_t* bytes, int64_t* queue) {
  auto source = media_source();
  // A null out-pointer is rejected before any value is written.
  if (!source || !received || !dropped || !bytes || !queue) return false;
  source->get_video_stats(*received, *dropped, *bytes, *queue);
  return true;
}

bool PelkClient::getAudioSessionInfo(int64_t* received, int64_t* dropped, int64_t* bytes, int64_t* queue) {
  auto source = media_source();
  if (!source || !received || !dropped || !bytes || !queue) return false;
  source->get_audio_stats(*received, *dropped, *bytes, *queue);
  return true;
}

// These static helpers forward to the media source and the result-code tables without touching any
// client state.
std::string PelkClient::version() { return PelkMediaSource::version(); }
std::string PelkClient::pelk_error_to_string(int64_t code) { return pelk_result_text(code); }
platform::error_ref PelkClient::pelkErrorErrorWithStatus(int64_t code) { return pelk_result_error(code); }

void PelkClient::connectionDidStart() {
  {
    platform::object_lock::scope lock(lock_);
    // The flag is set before the delegate runs, so a delegate that calls isConnected() sees true.
    is_connected_ = true;
  }
  delegate_.send(D::kConnectionDidStart, [&](D& d) { d.connectionDidStart(*this); });
}

void PelkClient::connectionDidEnd(int32_t code) {
  // The error record is built outside the lock. Both flags are cleared because the whole
  // connection has ended.
  const auto error = pelkErrorErrorWithStatus(code);
  {
    platform::object_lock::scope lock(lock_);
    is_connected_ = false;
    is_source_connected_ = false;
  }
  delegate_.send(D::kConnectionDidEnd, [&](D& d) { d.connectionDidEnd(*this, error); });
}

void PelkClient::connectionFailed(int32_t code) {
  const auto error = pelkErrorErrorWithStatus(code);
  // The delegate hears of the failure first; is_connected_ is cleared later on the main queue, so
  // isConnected() may still read true inside this callback.
  delegate_.send(D::kConnectionFailed, [&](D& d) { d.connectionFailed(*this, error); });
  // The job holds a strong reference, so the client outlives it.
  platform::main_queue::get().async([self = shared_from_this()] {
    platform::object_lock::scope lock(self->lock_);
    self->is_connected_ = false;
  });
}

void PelkClient::onSourceConnected() {
  {
    platform::object_lock::scope lock(lock_);
    is_source_connected_ = true;
  }
  delegate_.send(D::kSourceConnected, [&](D& d) { d.sourceConnected(*this); });
}

void PelkClient::onSourceDisconnected() {
  {
    platform::object_lock::scope lock(lock_);
    is_source_connected_ = false;
  }
  delegate_.send(D::kSourceDisconnected, [&](D& d) { d.sourceDisconnected(*this); });
}

// The reports from here on change no client state; each is forwarded to the delegate with the
// client as the first argument.
void PelkClient::OnStreamParsed(const platform::dictionary_ref& counts) {
  delegate_.send(D::kOnStreamParsed, [&](D& d) { d.OnStreamParsed(*this, counts); });
}

void PelkClient::OnVideoSettings(const platform::dictionary_ref& format) {
  delegate_.send(D::kOnVideoSettings, [&](D& d) { d.OnVideoSettings(*this, format); });
}

void PelkClient::OnAudioSettings(const platform::dictionary_ref& format) {
  delegate_.send(D::kOnAudioSettings, [&](D& d) { d.OnAudioSettings(*this, format); });
}

void PelkClient::OnPelkStatistics(uint32_t network_bitrate, uint64_t not_recovered, uint64_t dropped, uint32_t rtt,
                                  uint32_t jitter) {
  delegate_.send(D::kOnPelkStatistics, [&](D& d) {
    d.OnPelkStatistics(*this, network_bitrate, not_recovered, dropped, rtt, jitter);
  });
}

void PelkClient::OnAvailableBitrates(const platform::number_array& bitrates, const platform::number_ref& current) {
  delegate_.send(D::kOnAvailableBitrates, [&](D& d) { d.OnAvailableBitrates(*this, bitrates, current); });
}

void PelkClient::OnBitrateChanged(const platform::number_ref& bitrate) {
  delegate_.send(D::kOnBitrateChanged, [&](D& d) { d.OnBitrateChanged(*this, bitrate); });
}
