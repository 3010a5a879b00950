#pragma once

#include <string_view>

#include "platform/dictionary.h"
#include "platform/error.h"
#include "platform/number.h"
#include "platform/weak_delegate.h"

class pelkPlayer;

// What the player view tells the application. Every message is optional: the
// view sends one only when the delegate answers `responds_to` for its
// selector. Most arrive on the main queue; the two format notices come
// synchronously on the client's reader thread (see pelkPlayer).
class PelkPlayerDelegate : public platform::responder {
 public:
  static constexpr std::string_view kOnConnecting = "onConnecting:";
  static constexpr std::string_view kOnConnected = "onConnected:";
  static constexpr std::string_view kOnDisconnected = "onDisconnected:with:";
  static constexpr std::string_view kOnFailedToConnect = "onFailedToConnect:with:";
  static constexpr std::string_view kOnReconnecting = "onReconnecting:";
  static constexpr std::string_view kOnSourceConnected = "onSourceConnected:";
  static constexpr std::string_view kOnSourceDisconnected = "onSourceDisconnected:";
  static constexpr std::string_view kOnStreamBitrateChanged = "onStreamBitrateChanged:newBitrate:";
  static constexpr std::string_view kOnVideoFormatChanged = "onVideoFormatChanged:newFormat:";
  static constexpr std::string_view kOnAudioFormatChanged = "onAudioFormatChanged:newFormat:";
  static constexpr std::string_view kOnPause = "onPause:";
  static constexpr std::string_view kOnResume = "onResume:";

  virtual void onConnecting(pelkPlayer& player) {}
  virtual void onConnected(pelkPlayer& player) {}
  virtual void onDisconnected(pelkPlayer& player, const platform::error_ref& error) {}
  virtual void onFailedToConnect(pelkPlayer& player, const platform::error_ref& error) {}
  virtual void onReconnecting(pelkPlayer& player) {}
  virtual void onSourceConnected(pelkPlayer& player) {}
  virtual void onSourceDisconnected(pelkPlayer& player) {}
  virtual void onStreamBitrateChanged(pelkPlayer& player, const platform::number_ref& bitrate) {}
  virtual void onVideoFormatChanged(pelkPlayer& player, const platform::dictionary_ref& format) {}
  virtual void onAudioFormatChanged(pelkPlayer& player, const platform::dictionary_ref& format) {}
  virtual void onPause(pelkPlayer& player) {}
  virtual void onResume(pelkPlayer& player) {}
};
