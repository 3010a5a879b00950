#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_sdk/PelkAudioFrame.h"
#include "client_sdk/PelkClientSDKDelegate.h"
#include "client_sdk/PelkMediaSourceDelegate.h"
#include "client_sdk/PelkVideoFrame.h"
#include "platform/object_lock.h"
#include "platform/serial_queue.h"

class PelkMediaSource;

// Receives a stream without decoding it: each connect makes a new media
// source and starts it on the client's serial connector queue; the client is
// that source's delegate and passes each report on to its own delegate with
// error records in place of codes. Frames and statistics are taken on the
// caller's thread. A disconnect wins over every connect asked for before it:
// each connect carries the count of disconnects made when it was asked for,
// and its job starts nothing when that count has moved (it reports a failed
// connect instead). Threads: reports come on the connector queue, the
// connection's worker thread and the reader thread, unchanged. The object
// lock guards the writes of the two connection flags; the current media
// source and the disconnect count are kept under a small lock, and the
// source is used through a strong reference.
class PelkClient : public PelkMediaSourceDelegate, public std::enable_shared_from_this<PelkClient> {
 public:
  static std::shared_ptr<PelkClient> PelkClientWithUrl(std::optional<std::string> url, uint64_t latency,
                                                       std::optional<std::string> user,
                                                       std::optional<std::string> password,
                                                       std::optional<std::string> decryption_key);
  PelkClient(std::optional<std::string> url, uint64_t latency, std::optional<std::string> user,
             std::optional<std::string> password, std::optional<std::string> decryption_key);
  ~PelkClient() override;

  std::string description() const;
  // True when the connect was queued; the outcome comes through the delegate.
  bool connect();
  // Always true: stops the current media source, if any, and every connect
  // still queued (each reports a failed connect, -4).
  bool disconnect();
  std::shared_ptr<PelkVideoFrame> getVideoFrame();
  std::shared_ptr<PelkAudioFrame> getAudioFrame();
  void setCurrentBitrate(const platform::number_ref& bitrate);
  // False, values untouched, without a media source or with a null pointer.
  bool getVideoSessionInfo(int64_t* received, int64_t* dropped, int64_t* bytes, int64_t* queue);
  bool getAudioSessionInfo(int64_t* received, int64_t* dropped, int64_t* bytes, int64_t* queue);

  static std::string version();
  static std::string pelk_error_to_string(int64_t code);
  static platform::error_ref pelkErrorErrorWithStatus(int64_t code);

  // Properties (copies in, copies out; any thread).
  std::optional<std::string> pelkUrl() const;
  void setPelkUrl(std::optional<std::string> v);
  std::optional<std::string> pelkUser() const;
  void setPelkUser(std::optional<std::string> v);
  std::optional<std::string> pelkPassword() const;
  void setPelkPassword(std::optional<std::string> v);
  std::optional<std::string> pelkDecryptionKey() const;
  void setPelkDecryptionKey(std::optional<std::string> v);
  uint64_t pelkLatency() const { return latency_.load(); }
  void setPelkLatency(uint64_t v) { latency_.store(v); }
  void setDelegate(std::weak_ptr<PelkClientSDKDelegate> d) { delegate_.set(std::move(d)); }
  bool isConnected() const { return is_connected_.load(); }
  bool isSourceConnected() const { return is_source_connected_.load(); }
  platform::serial_queue& connector_thread() { return connector_; }

  // PelkMediaSourceDelegate: called by the media source only.
  void connectionDidStart() override;
  void connectionDidEnd(int32_t code) override;
  void connectionFailed(int32_t code) override;
  void onSourceConnected() override;
  void onSourceDisconnected() override;
  void OnStreamParsed(const platform::dictionary_ref& counts) override;
  void OnVideoSettings(const platform::dictionary_ref& format) override;
  void OnAudioSettings(const platform::dictionary_ref& format) override;
  void OnPelkStatistics(uint32_t network_bitrate, uint64_t not_recovered, uint64_t dropped, uint32_t rtt,
                        uint32_t jitter) override;
  void OnAvailableBitrates(const platform::number_array& bitrates, const platform::number_ref& current) override;
  void OnBitrateChanged(const platform::number_ref& bitrate) override;

 private:
  std::shared_ptr<PelkMediaSource> media_source() const;
  uint64_t disconnects() const;
  // Makes `source` the current media source unless a disconnect came after
  // the connect that made it (`disconnects` is the count it was asked with).
  bool adopt_media_source(std::shared_ptr<PelkMediaSource> source, uint64_t disconnects);

  mutable std::mutex properties_mutex_;
  std::optional<std::string> url_, user_, password_, key_;
  std::atomic<uint64_t> latency_{0};
  platform::weak_delegate<PelkClientSDKDelegate> delegate_;
  std::atomic<bool> is_connected_{false};
  std::atomic<bool> is_source_connected_{false};
  platform::object_lock lock_;
  mutable std::mutex source_mutex_;
  std::shared_ptr<PelkMediaSource> source_;  // under source_mutex_
  uint64_t disconnects_ = 0;                 // under source_mutex_
  platform::serial_queue connector_;
};
