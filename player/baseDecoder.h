#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "client_sdk/PelkFrame.h"
#include "platform/dictionary.h"
#include "platform/serial_queue.h"

// The common part of the player's decoders: the current format dictionary, the
// flag that says a working decoding session exists, and an optional serial
// queue the decode steps run on. Settings are swapped under a small mutex; the
// flag is atomic; subclasses add their own lock for their decode state.
class baseDecoder {
 public:
  // queueName: when not null, a serial queue with that label is made.
  baseDecoder(platform::dictionary_ref settings, const char* queueName);
  virtual ~baseDecoder();
  baseDecoder(const baseDecoder&) = delete;
  baseDecoder& operator=(const baseDecoder&) = delete;

  // The abstract initialiser: every decoder has its own. Logs the failure and
  // answers null.
  static std::shared_ptr<baseDecoder> initWithSettings(platform::dictionary_ref settings);

  // Nothing here; decoders replace both.
  virtual bool decode(const std::shared_ptr<PelkFrame>& frame);
  virtual void stop();

  bool canAcceptSamples() const { return can_accept_samples_.load(); }
  void setCanAcceptSamples(bool v) { can_accept_samples_.store(v); }
  platform::dictionary_ref settings() const;
  void setSettings(platform::dictionary_ref settings);
  const std::shared_ptr<platform::serial_queue>& decoderQueue() const { return decoder_queue_; }

 private:
  std::atomic<bool> can_accept_samples_{false};
  mutable std::mutex settings_mutex_;
  platform::dictionary_ref settings_;
  std::shared_ptr<platform::serial_queue> decoder_queue_;
};
