/*
 * Keeps what every player decoder shares: the settings dictionary and an optional serial queue.
 * The default decode and stop do nothing, and the static initialiser only logs and answers null,
 * so each working decoder supplies its own three.
 */
#include "player/baseDecoder.h"

#include "core/common/logging.h"

baseDecoder::baseDecoder(platform::dictionary_ref settings, const char* queueName) : settings_(std::move(settings)) {
  if (queueName) decoder_queue_ = std::make_shared<platform::serial_queue>(queueName);
}

baseDecoder::~baseDecoder() { decoder_queue_.reset(); }

std::shared_ptr<baseDecoder> baseDecoder::initWithSettings(platform::dictionary_ref) {
  PELK_LOG(5, 0) << "baseDecoder::initWithSettings - initWithSettigs should be called from actual decoder implementation";
  return nullptr;
}

bool baseDecoder::decode(const std::shared_ptr<PelkFrame>&) { return false; }

void baseDecoder::stop() {}

// Answers a copy of the reference taken under the mutex, so a concurrent setSettings cannot
// replace it halfway through the read.
platform::dictionary_ref baseDecoder::settings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

void baseDecoder::setSettings(platform::dictionary_ref settings) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  settings_ = std::move(settings);
}
