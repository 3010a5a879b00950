/*
 * Each step takes the mutex, checks the phase, moves it forward and returns what the caller should
 * report. Phases only advance: idle to connecting or cancelled, connecting to announcing or ended,
 * announcing to started or ended, started to ended, and cancelled to ended. Each report is
 * returned only on the step that sets ended.
 */
#include "client_sdk/media_source_state.h"

void media_source_state::stop_requested() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A stop in idle becomes cancelled, which begin_start reports. During connecting it only sets a
  // flag that failed_connect_code reads. In later phases it changes nothing here.
  if (phase_ == phase::idle) phase_ = phase::cancelled;
  if (phase_ == phase::connecting) stopped_in_connect_ = true;
}

int32_t media_source_state::failed_connect_code(int32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Example: after a stop during the connect, any code becomes -4, and a code of 0 becomes -4 as
  // well.
  return stopped_in_connect_ || code == 0 ? kNotConnected : code;
}

bool media_source_state::begin_start(end_report& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out = {};
  if (phase_ == phase::idle) {
    phase_ = phase::connecting;
    return true;
  }
  if (phase_ == phase::cancelled) {
    phase_ = phase::ended;
    out = {report::connection_failed, kNotConnected};
  }
  return false;  // a media source starts once
}

media_source_state::end_report media_source_state::start_failed(report what, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Gives no report when the connection's end already claimed this connect.
  if (phase_ != phase::connecting) return {};
  phase_ = phase::ended;
  return {what, code};
}

bool media_source_state::begin_announcing() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (phase_ != phase::connecting) return false;
  phase_ = phase::announcing;
  return true;
}

media_source_state::end_report media_source_state::announced() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (phase_ != phase::announcing) return {};
  // An end that arrived while announcing is reported now, with its held code, after the start.
  if (!end_held_) {
    phase_ = phase::started;
    return {};
  }
  phase_ = phase::ended;
  return {report::connection_did_end, held_code_};
}

media_source_state::ending media_source_state::end_reported() {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (phase_) {
    case phase::connecting:
      phase_ = phase::ended;
      return ending::failed_connect;
    case phase::announcing:
    case phase::started:
      return ending::started_connection;
    default:
      return ending::nothing;
  }
}

media_source_state::end_report media_source_state::connection_ended(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first end during announcing is held; any later one returns no report.
  if (phase_ == phase::announcing && !end_held_) {
    end_held_ = true;
    held_code_ = code;
    return {};
  }
  if (phase_ != phase::started) return {};
  phase_ = phase::ended;
  return {report::connection_did_end, code};
}

media_source_state::phase media_source_state::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return phase_;
}
