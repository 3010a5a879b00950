/*
 * A view that plays one PelkClient stream. connect makes a client with this player as its
 * delegate. The client's callbacks update the player's flags and forward notices to the player's
 * own delegate on the main queue; the picture view is made or resumed when a connection starts and
 * paused when it ends. Application notices drive background and foreground: entering the
 * background drops the connection, and becoming active reconnects. client_ is swapped under its
 * own mutex so the old client is disconnected outside that lock, and videoRenderer_ and
 * pendingTimebase_ share videoRendererLock.
 */
#include "player/pelkPlayer.h"

#include "core/common/logging.h"
#include "platform/main_queue.h"
#include "platform/view_application.h"

using D = PelkPlayerDelegate;

namespace {
// The client's code for a wrong decryption key: never retried.
constexpr int64_t kWrongDecryptionKey = -23;
constexpr double kThreadStopPoll = 0.005;

// Modes 0 and 1 are fixed; for any other mode, setDisplayMode passes true (fit) and a newly made
// view passes false (fill).
platform::view_content_mode content_mode_for(int64_t displayMode, bool fitForOthers) {
  if (displayMode == 0) return platform::view_content_mode::scale_aspect_fit;
  if (displayMode == 1) return platform::view_content_mode::scale_aspect_fill;
  return fitForOthers ? platform::view_content_mode::scale_aspect_fit : platform::view_content_mode::scale_aspect_fill;
}
}  // namespace

std::shared_ptr<pelkPlayer> pelkPlayer::initWithFrame(const platform::view_rect& frame) {
  auto player = std::make_shared<pelkPlayer>(frame);
  player->observeApplication();
  return player;
}

pelkPlayer::pelkPlayer(const platform::view_rect& frame) : platform::view(frame) {
  PELK_LOG(4, 0) << "Using pelk Player SDK version: " << version();
}

pelkPlayer::~pelkPlayer() {
  PELK_LOG(4, 0) << "pelkPlayer::dealloc";
  if (auto c = client(); c && c->isConnected()) c->disconnect();
  // Removing the tokens stops the application notices from calling into a player that is going
  // away.
  for (uint64_t token : observer_tokens_) platform::application_notices::get().remove_observer(token);
  std::lock_guard<std::mutex> lock(videoRendererLock);
  destroyVideoRendererLocked();
  if (videoRenderer_) videoRenderer_->stopRendering();
  videoRenderer_.reset();
  pendingTimebase_.reset();
}

std::string pelkPlayer::version() { return PelkClient::version(); }

void pelkPlayer::observeApplication() {
  using N = platform::application_notices;
  // The closures hold the player weakly, so registering them does not keep it alive.
  std::weak_ptr<pelkPlayer> weak = weak_self();
  auto& notices = N::get();
  // Entering the foreground and resigning active need nothing of the view.
  observer_tokens_.push_back(notices.add_observer(N::kWillEnterForeground, [] {}));
  observer_tokens_.push_back(notices.add_observer(N::kDidEnterBackground, [weak] {
    if (auto p = weak.lock()) p->onEnterBackground();
  }));
  observer_tokens_.push_back(notices.add_observer(N::kWillResignActive, [] {}));
  observer_tokens_.push_back(notices.add_observer(N::kDidBecomeActive, [weak] {
    if (auto p = weak.lock()) p->onBecomeActive();
  }));
}

template <class Fn>
void pelkPlayer::post_notice(std::string_view selector, Fn fn) {
  // The closure holds the player strongly, so it lives until the notice has run on the main queue.
  platform::main_queue::get().async([self = self(), selector, fn = std::move(fn)] {
    self->delegate_.send(selector, [&](D& d) { fn(*self, d); });
  });
}

std::shared_ptr<PelkClient> pelkPlayer::client() const {
  std::lock_guard<std::mutex> lock(client_mutex_);
  return client_;
}

std::shared_ptr<UIImageViewRenderer> pelkPlayer::videoRenderer() const {
  std::lock_guard<std::mutex> lock(videoRendererLock);
  return videoRenderer_;
}

void pelkPlayer::connect(std::optional<std::string> url, std::optional<std::string> user,
                         std::optional<std::string> password, std::optional<std::string> decryptionKey,
                         int64_t latency) {
  // The old client is taken out under the lock but disconnected after it is released, with
  // userInitiatedDisconnect set while it goes down.
  std::shared_ptr<PelkClient> old;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    old.swap(client_);
  }
  if (old) {
    userInitiatedDisconnect = true;
    old->disconnect();
  }
  post_notice(D::kOnConnecting, [](pelkPlayer& p, D& d) { d.onConnecting(p); });
  // connectionDidStart raises this count and connectionDidEnd retries only when it is above 0, so
  // a client that never started is not retried.
  reconnections = 0;
  userInitiatedDisconnect = false;
  auto c = PelkClient::PelkClientWithUrl(std::move(url), static_cast<uint64_t>(latency), std::move(user),
                                         std::move(password), std::move(decryptionKey));
  // The delegate is set before the client is published and connected, so its first callbacks
  // already reach the player.
  c->setDelegate(std::static_pointer_cast<PelkClientSDKDelegate>(self()));
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    client_ = c;
  }
  c->connect();
}

void pelkPlayer::disconnect() {
  userInitiatedDisconnect = true;
  std::shared_ptr<PelkClient> c;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    c.swap(client_);
  }
  if (c) c->disconnect();
}

platform::number_array pelkPlayer::availableBitrates() const {
  std::lock_guard<std::mutex> lock(bitrate_mutex_);
  return available_bitrates_;
}

platform::number_ref pelkPlayer::currentBitrate() const {
  std::lock_guard<std::mutex> lock(bitrate_mutex_);
  return current_bitrate_;
}

void pelkPlayer::setCurrentBitrate(const platform::number_ref& bitrate) {
  // A bitrate chosen while there is no connected client is dropped.
  if (auto c = client(); c && c->isConnected()) c->setCurrentBitrate(bitrate);
}

void pelkPlayer::setDisplayMode(int64_t mode) {
  {
    std::lock_guard<std::mutex> lock(videoRendererLock);
    if (videoRenderer_) videoRenderer_->set_content_mode(content_mode_for(mode, true));
  }
  // Stored even when no view exists, so a view made later picks the mode up through displayMode().
  display_mode_ = mode;
}

void pelkPlayer::layout_subviews() {
  platform::view::layout_subviews();
  std::lock_guard<std::mutex> lock(videoRendererLock);
  if (videoRenderer_) videoRenderer_->set_frame(bounds());
}

// Only pauses: the view stays a subview and is resumed by addVideoPlayerLayer on the next
// connection.
void pelkPlayer::destroyVideoRendererLocked() {
  if (videoRenderer_) videoRenderer_->pause();
}

void pelkPlayer::destroyVideoRenderer() {
  std::lock_guard<std::mutex> lock(videoRendererLock);
  destroyVideoRendererLocked();
}

void pelkPlayer::addVideoPlayerLayer() {
  set_background_color(platform::view_color::clear());
  std::lock_guard<std::mutex> lock(videoRendererLock);
  // An existing view is paused and then resumed at once, rather than rebuilt.
  destroyVideoRendererLocked();
  if (videoRenderer_) {
    videoRenderer_->resume();
    return;
  }
  videoRenderer_ = UIImageViewRenderer::initWithFrame(bounds());
  videoRenderer_->set_background_color(platform::view_color::black());
  // A view made now with a mode other than 0 and 1 fills (unlike setDisplayMode).
  videoRenderer_->set_content_mode(content_mode_for(displayMode(), false));
  add_subview(videoRenderer_);
  // A control timebase that arrived before any view existed is handed to the new view.
  if (pendingTimebase_) videoRenderer_->setControlTimebase(std::move(pendingTimebase_));
  pendingTimebase_.reset();
  videoRenderer_->startRendering();
}

void pelkPlayer::connectionDidStart(PelkClient&) {
  hasAudioStream = false;
  reconnections += 1;
  appEnteredToBG = false;
  // With autoReconnect on, statistics carry over across reconnections.
  if (!autoReconnect()) resetStats();
  std::weak_ptr<pelkPlayer> weak = weak_self();
  platform::main_queue::get().async([weak] {
    auto p = weak.lock();
    if (!p) return;
    {
      platform::object_lock::scope lock(p->lock_);
      p->addVideoPlayerLayer();
      p->canDisplayVideo = true;
    }
    p->delegate_.send(D::kOnConnected, [&](D& d) { d.onConnected(*p); });
  });
}

void pelkPlayer::stopReaderThreads() {
  // Each thread is copied under the mutex, cancelled, and polled every 5 ms until it finishes. The
  // mutex is not held while waiting, and the field is cleared only if no other thread was stored
  // there in the meantime.
  for (auto* field : {&videoReaderThread, &audioReaderThread}) {
    std::shared_ptr<platform::named_thread> thread;
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      thread = *field;
    }
    if (!thread) continue;
    thread->cancel();
    while (!thread->is_finished()) platform::named_thread::sleep_for_seconds(kThreadStopPoll);
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (*field == thread) field->reset();
  }
}

void pelkPlayer::connectionDidEnd(PelkClient&, const platform::error_ref& error) {
  // The reader threads stop before the clock and display flags are cleared, so that no reader sees
  // them half reset.
  stopReaderThreads();
  {
    platform::object_lock::scope lock(lock_);
    timebaseset = false;
    timebase = 0;
    audioClockMissing = false;
    canDisplayVideo = false;
  }
  {
    // A clock still waiting for a picture view belonged to this connection.
    std::lock_guard<std::mutex> lock(videoRendererLock);
    pendingTimebase_.reset();
  }
  // A disconnect caused by entering the background neither retries nor reports; onBecomeActive
  // reconnects later.
  if (appEnteredToBG) return;
  std::weak_ptr<pelkPlayer> weak = weak_self();
  // A retry needs all of these: the user did not disconnect, autoReconnect is on, the connection
  // had started at least once, and there is an error other than a wrong decryption key.
  if (!userInitiatedDisconnect && autoReconnect() && reconnections > 0 && error &&
      error->code() != kWrongDecryptionKey) {
    // A cleared client means disconnect ran meanwhile, so there is nothing to retry.
    if (!client()) return;
    platform::main_queue::get().async([weak] {
      auto p = weak.lock();
      if (!p) return;
      p->delegate_.send(D::kOnReconnecting, [&](D& d) { d.onReconnecting(*p); });
      if (auto c = p->client()) c->connect();
    });
    return;
  }
  // The final end: pause the view, report the error (null for a clean end), then reset the
  // statistics.
  platform::main_queue::get().async([weak, error] {
    auto p = weak.lock();
    if (!p) return;
    p->destroyVideoRenderer();
    p->delegate_.send(D::kOnDisconnected, [&](D& d) { d.onDisconnected(*p, error); });
    p->resetStats();
  });
}

void pelkPlayer::connectionFailed(PelkClient&, const platform::error_ref& error) {
  platform::main_queue::get().async([self = self(), error] {
    // A delegate without this notice also leaves the view as it is.
    if (!self->delegate_.responds(D::kOnFailedToConnect)) return;
    self->destroyVideoRenderer();
    self->delegate_.send(D::kOnFailedToConnect, [&](D& d) { d.onFailedToConnect(*self, error); });
  });
}

void pelkPlayer::sourceConnected(PelkClient&) {
  post_notice(D::kOnSourceConnected, [](pelkPlayer& p, D& d) { d.onSourceConnected(p); });
}

void pelkPlayer::sourceDisconnected(PelkClient&) {
  post_notice(D::kOnSourceDisconnected, [](pelkPlayer& p, D& d) { d.onSourceDisconnected(p); });
}

void pelkPlayer::OnAvailableBitrates(PelkClient&, const platform::number_array& bitrates,
                                     const platform::number_ref& current) {
  // The list and the current value are replaced together, so a reader never sees one without the
  // other.
  std::lock_guard<std::mutex> lock(bitrate_mutex_);
  available_bitrates_ = bitrates;
  current_bitrate_ = current;
}

void pelkPlayer::OnBitrateChanged(PelkClient&, const platform::number_ref& bitrate) {
  {
    std::lock_guard<std::mutex> lock(bitrate_mutex_);
    current_bitrate_ = bitrate;
  }
  bitrateSwitches += 1;
  post_notice(D::kOnStreamBitrateChanged, [bitrate](pelkPlayer& p, D& d) { d.onStreamBitrateChanged(p, bitrate); });
}

void pelkPlayer::onEnterBackground() {
  auto c = client();
  // Only a live connection is dropped; appEnteredToBG then keeps connectionDidEnd from
  // reconnecting.
  if (!c || !c->isConnected()) return;
  destroyVideoRenderer();
  appEnteredToBG = true;
  c->disconnect();
}

void pelkPlayer::onBecomeActive() {
  // When the app was not in the background, only rebuildAudioChain is set and no reconnect
  // happens.
  if (!appEnteredToBG) {
    rebuildAudioChain = true;
    return;
  }
  delegate_.send(D::kOnReconnecting, [&](D& d) { d.onReconnecting(*this); });
  // Cleared so that a retry in connectionDidEnd waits until this new connection has started.
  reconnections = 0;
  userInitiatedDisconnect = false;
  appEnteredToBG = false;
  if (auto c = client()) {
    c->setDelegate(std::static_pointer_cast<PelkClientSDKDelegate>(self()));
    c->connect();
  }
}
