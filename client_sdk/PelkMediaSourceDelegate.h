#pragma once

#include <cstdint>
#include <string_view>

#include "platform/dictionary.h"
#include "platform/number.h"
#include "platform/weak_delegate.h"

// How a media source reports to its owner (the client). Each message is sent
// only when the delegate answers `responds_to` for its selector, on the
// thread where the event arises (the connector queue, the connection's
// worker thread or the reader thread); a message must not block for long.
class PelkMediaSourceDelegate : public platform::responder {
 public:
  static constexpr std::string_view kConnectionDidStart = "connectionDidStart";
  static constexpr std::string_view kConnectionDidEnd = "connectionDidEnd:";
  static constexpr std::string_view kConnectionFailed = "connectionFailed:";
  static constexpr std::string_view kOnSourceConnected = "onSourceConnected";
  static constexpr std::string_view kOnSourceDisconnected = "onSourceDisconnected";
  static constexpr std::string_view kOnStreamParsed = "OnStreamParsed:";
  static constexpr std::string_view kOnVideoSettings = "OnVideoSettings:";
  static constexpr std::string_view kOnAudioSettings = "OnAudioSettings:";
  static constexpr std::string_view kOnPelkStatistics = "OnPelkStatistics:not_recovered:dropped:rtt:jitter:";
  static constexpr std::string_view kOnAvailableBitrates = "OnAvailableBitrates:currentBitrate:";
  static constexpr std::string_view kOnBitrateChanged = "OnBitrateChanged:";

  virtual void connectionDidStart() {}
  virtual void connectionDidEnd(int32_t code) {}
  virtual void connectionFailed(int32_t code) {}
  virtual void onSourceConnected() {}
  virtual void onSourceDisconnected() {}
  virtual void OnStreamParsed(const platform::dictionary_ref& counts) {}
  virtual void OnVideoSettings(const platform::dictionary_ref& format) {}
  virtual void OnAudioSettings(const platform::dictionary_ref& format) {}
  virtual void OnPelkStatistics(uint32_t network_bitrate, uint64_t not_recovered, uint64_t dropped, uint32_t rtt,
                                uint32_t jitter) {}
  virtual void OnAvailableBitrates(const platform::number_array& bitrates, const platform::number_ref& current) {}
  virtual void OnBitrateChanged(const platform::number_ref& bitrate) {}
};
