#pragma once

#include <cstdint>
#include <string_view>

#include "platform/dictionary.h"
#include "platform/error.h"
#include "platform/number.h"
#include "platform/weak_delegate.h"

class PelkClient;

// What a client reports to the application. Each message is sent only when
// the delegate answers `responds_to` for its selector; the first argument is
// the client. Messages arrive on the connector queue, the connection's worker
// thread or the reader thread (see PelkClient); a delegate that blocks
// blocks that thread.
class PelkClientSDKDelegate : public platform::responder {
 public:
  static constexpr std::string_view kConnectionDidStart = "connectionDidStart:";
  static constexpr std::string_view kConnectionDidEnd = "connectionDidEnd:with:";
  static constexpr std::string_view kConnectionFailed = "connectionFailed:with:";
  static constexpr std::string_view kSourceConnected = "sourceConnected:";
  static constexpr std::string_view kSourceDisconnected = "sourceDisconnected:";
  static constexpr std::string_view kOnStreamParsed = "OnStreamParsed:with:";
  static constexpr std::string_view kOnVideoSettings = "OnVideoSettings:withVideoSettings:";
  static constexpr std::string_view kOnAudioSettings = "OnAudioSettings:withAudioSettings:";
  static constexpr std::string_view kOnPelkStatistics =
      "OnPelkStatistics:network_bitrate:not_recovered:dropped:rtt:jitter:";
  static constexpr std::string_view kOnAvailableBitrates = "OnAvailableBitrates:withBitrates:currentBitrate:";
  static constexpr std::string_view kOnBitrateChanged = "OnBitrateChanged:newBitrate:";

  virtual void connectionDidStart(PelkClient& client) {}
  virtual void connectionDidEnd(PelkClient& client, const platform::error_ref& error) {}
  virtual void connectionFailed(PelkClient& client, const platform::error_ref& error) {}
  virtual void sourceConnected(PelkClient& client) {}
  virtual void sourceDisconnected(PelkClient& client) {}
  virtual void OnStreamParsed(PelkClient& client, const platform::dictionary_ref& counts) {}
  virtual void OnVideoSettings(PelkClient& client, const platform::dictionary_ref& format) {}
  virtual void OnAudioSettings(PelkClient& client, const platform::dictionary_ref& format) {}
  virtual void OnPelkStatistics(PelkClient& client, uint32_t network_bitrate, uint64_t not_recovered, uint64_t dropped,
                                uint32_t rtt, uint32_t jitter) {}
  virtual void OnAvailableBitrates(PelkClient& client, const platform::number_array& bitrates,
                                   const platform::number_ref& current) {}
  virtual void OnBitrateChanged(PelkClient& client, const platform::number_ref& bitrate) {}
};
