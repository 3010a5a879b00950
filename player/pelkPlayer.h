#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_sdk/PelkClient.h"
#include "client_sdk/PelkClientSDKDelegate.h"
#include "platform/dictionary.h"
#include "platform/media_time.h"
#include "platform/named_thread.h"
#include "platform/number.h"
#include "platform/object_lock.h"
#include "platform/timebase.h"
#include "platform/view.h"
#include "platform/weak_delegate.h"
#include "player/PelkPlayerDelegate.h"
#include "player/UIImageViewRenderer.h"
#include "player/audioDecoder.h"
#include "player/audioQueueRenderer.h"
#include "player/pelk_player_keys.h"
#include "player/videoDecoder.h"

// The view an application places to watch a live stream: one PelkClient per
// connect (the view is its delegate), a picture view as its only subview,
// two reader threads ("pelk.video.read", "pelk.audio.read") feeding the
// video decoder and the audio chain, one presentation clock per connection
// (the audio device's clock, or the host clock without audio), automatic
// reconnection, background handling and statistics. Connection logic lives
// here, the reader threads and clock in pelkPlayer_reading.cpp, the
// statistics in pelkPlayer_statistics.cpp.
// Threads: the application and the posted notices on the main queue; client
// reports on the client's threads; decoded pictures on the decoder's
// callback thread; audio reports on the audio output's thread.
// Locks: the view's own recursive lock (statistics, isPaused, clock flags,
// canDisplayVideo), then videoRendererLock (the picture view); never the
// reverse. The clock-source lock is taken before videoRendererLock. Flags
// written from several threads are atomics.
class pelkPlayer : public platform::view,
                   public PelkClientSDKDelegate,
                   public videoDecoderDelegate,
                   public audioRendererDelegate,
                   public audioDecoderStatsDelegate {
 public:
  static std::shared_ptr<pelkPlayer> initWithFrame(const platform::view_rect& frame);
  ~pelkPlayer() override;

  static std::string version();

  void connect(std::optional<std::string> url, std::optional<std::string> user, std::optional<std::string> password,
               std::optional<std::string> decryptionKey, int64_t latency);
  void disconnect();

  std::weak_ptr<PelkPlayerDelegate> delegate() const { return delegate_.get(); }
  void setDelegate(std::weak_ptr<PelkPlayerDelegate> d) { delegate_.set(std::move(d)); }
  bool autoReconnect() const { return auto_reconnect_.load(); }
  void setAutoReconnect(bool v) { auto_reconnect_.store(v); }
  int64_t displayMode() const { return display_mode_.load(); }
  void setDisplayMode(int64_t mode);
  platform::number_array availableBitrates() const;
  platform::number_ref currentBitrate() const;
  // A switch request to a connected client; the property follows the client's report.
  void setCurrentBitrate(const platform::number_ref& bitrate);
  bool isPaused() const { return is_paused_.load(); }

  // The picture view's clock at 90 kHz, rounded toward zero; invalid
  // without a picture view or clock.
  platform::media_time getCurrentPTS() const;
  // A new dictionary of the 27 statistics entries; any thread.
  platform::dictionary_ref getSessionInfo();
  void resetStats();

  // The picture view (null before the first connection starts).
  std::shared_ptr<UIImageViewRenderer> videoRenderer() const;
  std::shared_ptr<PelkClient> client() const;

  // PelkClientSDKDelegate.
  void connectionDidStart(PelkClient& client) override;
  void connectionDidEnd(PelkClient& client, const platform::error_ref& error) override;
  void connectionFailed(PelkClient& client, const platform::error_ref& error) override;
  void sourceConnected(PelkClient& client) override;
  void sourceDisconnected(PelkClient& client) override;
  void OnStreamParsed(PelkClient& client, const platform::dictionary_ref& counts) override;
  void OnVideoSettings(PelkClient& client, const platform::dictionary_ref& format) override;
  void OnAudioSettings(PelkClient& client, const platform::dictionary_ref& format) override;
  void OnPelkStatistics(PelkClient& client, uint32_t network_bitrate, uint64_t not_recovered, uint64_t dropped,
                        uint32_t rtt, uint32_t jitter) override;
  void OnAvailableBitrates(PelkClient& client, const platform::number_array& bitrates,
                           const platform::number_ref& current) override;
  void OnBitrateChanged(PelkClient& client, const platform::number_ref& bitrate) override;

  // videoDecoderDelegate.
  void onDecodedFrame(platform::video_picture_ptr imageBuffer, platform::media_time presentationTimeStamp) override;
  void onDecodeFrameFailed(platform::error_ref error) override;
  void onDecoderCreated() override;

  // audioRendererDelegate.
  void onClockUpdate(platform::media_time time) override;
  void onRenderedAudioFrame() override;
  void onRenderedSilence() override;
  void onAudioRendereringInfo(int64_t queue, int64_t min, int64_t max, float rate) override;
  void onPause() override;
  void onResume() override;

  // audioDecoderStatsDelegate.
  void onDecodedAudioFrame() override;
  void onDecodeAudioFrameFailed() override;

  // Makes the connection's clock once, starting at `startTime` (90 kHz);
  // false when it could not be made (the next call tries again).
  bool configureTimeBaseToRenderer(int64_t startTime);

  // Application life-cycle handlers (main thread).
  void onEnterBackground();
  void onBecomeActive();

  explicit pelkPlayer(const platform::view_rect& frame);

 protected:
  void layout_subviews() override;

 private:
  std::shared_ptr<pelkPlayer> self() { return std::static_pointer_cast<pelkPlayer>(shared_from_this()); }
  std::weak_ptr<pelkPlayer> weak_self() { return self(); }
  void observeApplication();
  void addVideoPlayerLayer();
  // Pauses the picture view; the caller holds videoRendererLock.
  void destroyVideoRendererLocked();
  void destroyVideoRenderer();
  void stopReaderThreads();
  // Sends a delegate message from the main queue, holding the view strongly.
  template <class Fn>
  void post_notice(std::string_view selector, Fn fn);

  // Reader threads and the audio chain (pelkPlayer_reading.cpp).
  void videoReaderThreadEntryPoint(platform::named_thread& self);
  void audioReaderThreadEntryPoint(platform::named_thread& self);
  void createAudioChain();
  void decodeAudioFrame(const std::shared_ptr<PelkAudioFrame>& frame);
  void tearDownAudioChain();
  // A new audio output starts unpaused: a pause that the output it replaces
  // reported ends here, with onResume, so isPaused reads false again.
  void endPauseOfReplacedOutput();
  bool clientConnected() const;
  // The audio output's state, as the audio chain shows it: a failed output
  // (no queue, no time pitch, a device that will not play) leaves the
  // pictures' clock on the host clock until the sound plays again.
  void watchAudioOutput();
  void setAudioOutputPlaying(bool playing);
  // What the connection's clock runs on: the audio device while the sound
  // plays, else the host clock.
  std::shared_ptr<const platform::media_clock> presentationClockSource() const;

  platform::weak_delegate<PelkPlayerDelegate> delegate_;
  std::atomic<bool> auto_reconnect_{false};
  std::atomic<int64_t> display_mode_{0};
  mutable std::mutex bitrate_mutex_;
  platform::number_array available_bitrates_;  // under bitrate_mutex_
  platform::number_ref current_bitrate_;       // under bitrate_mutex_
  std::atomic<bool> is_paused_{false};

  mutable std::mutex client_mutex_;
  std::shared_ptr<PelkClient> client_;  // under client_mutex_

  mutable std::mutex videoRendererLock;
  std::shared_ptr<UIImageViewRenderer> videoRenderer_;  // under videoRendererLock
  // A clock made before the picture view existed: handed to it when made.
  std::shared_ptr<platform::timebase> pendingTimebase_;  // under videoRendererLock

  mutable platform::object_lock lock_;  // the view's own lock
  std::atomic<bool> userInitiatedDisconnect{false};
  std::atomic<int64_t> reconnections{0};
  std::atomic<bool> appEnteredToBG{false};
  std::atomic<bool> rebuildAudioChain{false};
  bool canDisplayVideo = true;  // under lock_
  std::atomic<bool> hasAudioStream{false};
  // The audio format of this connection has no positive time base: pictures
  // make a host-clock clock as in a stream without audio.
  std::atomic<bool> audioClockMissing{false};
  std::atomic<int64_t> timebase{0};
  std::atomic<bool> timebaseset{false};
  // Guards the choice of the clock's source and the handing over of a new
  // clock, so a change of the audio output's state reaches every clock;
  // taken before videoRendererLock.
  std::mutex clock_source_mutex_;
  std::atomic<bool> audioOutputPlaying{true};  // written under clock_source_mutex_
  std::vector<uint64_t> observer_tokens_;

  // Reader threads; written by the settings handlers and the connection end.
  std::mutex threads_mutex_;
  std::shared_ptr<platform::named_thread> videoReaderThread;  // under threads_mutex_
  std::shared_ptr<platform::named_thread> audioReaderThread;  // under threads_mutex_
  std::mutex params_mutex_;
  platform::dictionary_ref videoParams;  // under params_mutex_
  platform::dictionary_ref audioParams;  // under params_mutex_
  // Owned by the video reader thread while it runs; read by the statistics.
  mutable std::mutex decoder_mutex_;
  std::shared_ptr<videoDecoder> myVideoDecoder;  // under decoder_mutex_
  // The audio chain: built, used and torn down by the audio reader thread only.
  std::shared_ptr<audioDecoder> myAudioDecoder;
  std::shared_ptr<audioQueueRenderer> myAudioRenderer;

  // Statistics (pelkPlayer_statistics.cpp).
  std::atomic<uint32_t> networkBitrate{0};
  std::atomic<uint64_t> notRecovered{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint32_t> rtt{0};
  std::atomic<uint32_t> jitter{0};
  std::atomic<int64_t> bitrateSwitches{0};
  std::atomic<int64_t> compressedVideoFrames{0}, compressedVideoFramesDropped{0}, compressedVideoFramesTotalBytes{0},
      compressedVideoQueueSize{0};
  std::atomic<int64_t> compressedAudioFrames{0}, compressedAudioFramesDropped{0}, compressedAudioFramesTotalBytes{0},
      compressedAudioQueueSize{0};
  std::atomic<int64_t> decodedVideoFrames{0};
  std::atomic<int64_t> videoDecodeErrors{0};
  std::atomic<int64_t> videoDecodersResets{0};
  std::atomic<int64_t> decodedAudioFrames{0};
  std::atomic<int64_t> decodedAudioFramesFailed{0};
  std::atomic<int64_t> renderedAudioFrames{0};
  std::atomic<int64_t> renderedAudioSilence{0};
  std::atomic<int64_t> audioRendererCurrentQSize{0}, audioRendererMinQSize{0}, audioRendererMaxQSize{0};
  std::atomic<float> audioRendererPlayRate{0};
};
