#pragma once

#include <cstdint>
#include <mutex>

// The life of one connect of a media source, and the one decision it has to
// make: which end report goes to the delegate. Exactly one goes out per
// connect (a failed connect, or the end of a connection that was announced
// as started), whatever the order in which start, stop and the connection's
// own end report arrive. The caller sends what a step returns, after the step.
// Threads: start's steps on the client's connector queue, the connection's
// end report on its worker thread, stop on any thread. One mutex guards the
// phase; it is held only inside these calls, never while the caller talks to
// the connection or the delegate.
class media_source_state {
 public:
  enum class phase {
    idle,        // made; start has not begun
    cancelled,   // stopped before start began; start reports the failed connect
    connecting,  // start sets up and connects; an end now is a failed connect
    announcing,  // the connect succeeded and start reports it; an end now waits for that
    started,     // the start has been reported; an end now is the end of the connection
    ended,       // the end report has been claimed; nothing more is reported
  };
  enum class report { none, connection_failed, connection_did_end };
  struct end_report {
    report what = report::none;
    int32_t code = 0;
  };
  // What the connection's own end report ends.
  enum class ending {
    nothing,             // the end is claimed already, or nothing had begun: do nothing, leave the handle alone
    failed_connect,      // a connect still running: claimed now, to be reported as a failed connect
    started_connection,  // a connect that succeeded: read the code, then connection_ended()
  };

  // The code of a connect that a stop ended before it could begin.
  static constexpr int32_t kNotConnected = -4;

  // stop: a stop before start makes the start give up; one while the
  // connect runs cuts it short.
  void stop_requested();
  // The code a failed connect is reported with: kNotConnected, as for a
  // connect that a stop ended before it began, when a stop cut the connect
  // short or the code is 0 (no failure is reported as success); else code.
  int32_t failed_connect_code(int32_t code) const;
  // start begins. False when a stop came first: `out` is then the failed
  // connect to report, and start does nothing more.
  bool begin_start(end_report& out);
  // start saw its set-up or connect fail, or found a stop before announcing:
  // the report to send, or none when the end was claimed already.
  end_report start_failed(report what, int32_t code);
  // The connect succeeded: true when start is to announce it (false: the
  // connection's end came first and was reported as a failed connect).
  bool begin_announcing();
  // The start has been reported: the end that came meanwhile, if any.
  end_report announced();
  // The connection reported its end: what that end ends (see `ending`).
  ending end_reported();
  // The code of an end that ended a started connection: the report to send
  // now, or none while the start is still being announced (announced()
  // sends it then).
  end_report connection_ended(int32_t code);

  phase current() const;
  bool started() const { return current() == phase::started; }
  bool ended() const { return current() == phase::ended; }

 private:
  mutable std::mutex mutex_;
  phase phase_ = phase::idle;
  bool stopped_in_connect_ = false;  // a stop came while connecting
  bool end_held_ = false;  // an end came while announcing; its code is held_code_
  int32_t held_code_ = 0;
};
