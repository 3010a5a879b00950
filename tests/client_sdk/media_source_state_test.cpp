// The end-report decision of one connect, driven through the orders in
// which start's steps, stop and the connection's end report can come.
#include "client_sdk/media_source_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using S = media_source_state;

// The steps as the media source takes them. The connection's end report
// carries code 7 (as read from the handle), a failed connect -2, a failed
// set-up -23; a failed connect's code goes through failed_connect_code.
enum class step { stop, start, setup_fails, connect_fails, stopped_in_connect, announce, announced, end_report };

// Renders a report as the delegate message it stands for, with its code; run filters out reports
// with what == none before calling this, so the empty default is never recorded.
std::string text(const S::end_report& r) {
  switch (r.what) {
    case S::report::connection_failed:
      return "connectionFailed " + std::to_string(r.code);
    case S::report::connection_did_end:
      return "connectionDidEnd " + std::to_string(r.code);
    default:
      return "";
  }
}

// Drives one fresh state through the steps, calling at each the state method the media source
// calls at that point, and returns the delegate messages that would be sent, in order; the state
// alone decides which reports come, so each case's expected list pins down the whole decision.
std::vector<std::string> run(const std::vector<step>& steps) {
  S state;
  std::vector<std::string> sent;
  // Reports with what == none stand for "nothing to send" and are dropped here, so the result
  // holds only real messages.
  const auto send = [&](const S::end_report& r) {
    if (r.what != S::report::none) sent.push_back(text(r));
  };
  for (const step s : steps) {
    switch (s) {
      case step::stop:
        state.stop_requested();
        break;
      case step::start: {
        S::end_report r;
        // Only a refused start can produce a report; when begin_start refuses, r may still be
        // none, as in "started once only", where the second start sends nothing.
        if (!state.begin_start(r)) send(r);
        break;
      }
      case step::setup_fails:
        send(state.start_failed(S::report::connection_did_end, -23));
        break;
      case step::connect_fails:
        // -2 passes through failed_connect_code, which turns it into kNotConnected when a stop
        // came during the connect: "stopped during the connect, which then fails" gives
        // connectionFailed -4, not -2.
        send(state.start_failed(S::report::connection_failed, state.failed_connect_code(-2)));
        break;
      case step::stopped_in_connect:
        // Passes kNotConnected itself, which the cases show prints as -4.
        send(state.start_failed(S::report::connection_failed, state.failed_connect_code(S::kNotConnected)));
        break;
      case step::announce:
        // connectionDidStart is sent only when begin_announcing allows it; after an end reported
        // during the connect it is refused, so "ended during the connect, which then succeeds"
        // sends only connectionFailed 7.
        if (state.begin_announcing()) sent.push_back("connectionDidStart");
        break;
      case step::announced:
        send(state.announced());
        break;
      case step::end_report:
        // end_reported picks the report the connection's end needs; once one end report has gone,
        // or before any start, it gives nothing, which keeps "ended twice" and "end report before
        // start" to at most one end message.
        switch (state.end_reported()) {
          case S::ending::failed_connect:
            // The code 7 also goes through failed_connect_code, so an end reported after a stop
            // during the connect reads -4.
            send({S::report::connection_failed, state.failed_connect_code(7)});
            break;
          case S::ending::started_connection:
            send(state.connection_ended(7));
            break;
          case S::ending::nothing:
            break;
        }
        break;
    }
  }
  return sent;
}

TEST(MediaSourceState, OneEndReportWhateverTheOrder) {
  using enum step;
  struct Case {
    const char* name;
    std::vector<step> steps;
    std::vector<std::string> sent;
  };
  // Each case lists the steps in one order and exactly the messages expected from it; every list
  // holds at most one end report.
  const Case kCases[] = {
      {"started, then ended", {start, announce, announced, end_report}, {"connectionDidStart", "connectionDidEnd 7"}},
      {"ended while the start is announced",
       {start, announce, end_report, announced},
       {"connectionDidStart", "connectionDidEnd 7"}},
      {"ended twice", {start, announce, announced, end_report, end_report}, {"connectionDidStart", "connectionDidEnd 7"}},
      {"ended during the connect, which then fails", {start, end_report, connect_fails}, {"connectionFailed 7"}},
      {"ended during the connect, which then succeeds", {start, end_report, announce, announced}, {"connectionFailed 7"}},
      {"connect fails, then its end is reported", {start, connect_fails, end_report}, {"connectionFailed -2"}},
      {"set-up fails", {start, setup_fails, end_report}, {"connectionDidEnd -23"}},
      {"stopped during the connect, no end report", {start, stop, stopped_in_connect}, {"connectionFailed -4"}},
      // A connect that a stop cut short is reported as not connected, whoever
      // reports it, whatever code the connection gives.
      {"stopped during the connect, end reported first",
       {start, stop, end_report, stopped_in_connect},
       {"connectionFailed -4"}},
      {"stopped during the connect, which then fails", {start, stop, connect_fails}, {"connectionFailed -4"}},
      {"stopped during the connect, end reported, connect fails",
       {start, stop, end_report, connect_fails},
       {"connectionFailed -4"}},
      {"stopped before start", {stop, start, announce, announced, end_report}, {"connectionFailed -4"}},
      {"started once only", {start, announce, announced, start, end_report}, {"connectionDidStart", "connectionDidEnd 7"}},
      {"end report before start", {end_report, start, announce, announced}, {"connectionDidStart"}},
      {"stop after the start", {start, announce, announced, stop, end_report}, {"connectionDidStart", "connectionDidEnd 7"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(run(c.steps), c.sent) << c.name;
}

// The code of a failed connect: its own, unless a stop came while it ran
// or it is 0; a stop before or after the connect changes nothing.
TEST(MediaSourceState, FailedConnectCode) {
  S::end_report r;
  {
    S state;
    ASSERT_TRUE(state.begin_start(r));
    EXPECT_EQ(state.failed_connect_code(-15), -15);
    // A zero code is never passed on as a failure: it becomes kNotConnected.
    EXPECT_EQ(state.failed_connect_code(0), S::kNotConnected);
    state.stop_requested();
    EXPECT_EQ(state.failed_connect_code(-15), S::kNotConnected);
    EXPECT_EQ(state.failed_connect_code(-2), S::kNotConnected);
  }
  {
    S state;
    ASSERT_TRUE(state.begin_start(r));
    ASSERT_TRUE(state.begin_announcing());
    // Once announcing has begun the connect is over, so a later stop leaves the failure code as
    // given: -15 stays -15.
    state.stop_requested();
    EXPECT_EQ(state.failed_connect_code(-15), -15);
  }
}

TEST(MediaSourceState, PhasesOfAConnect) {
  S state;
  EXPECT_EQ(state.current(), S::phase::idle);
  S::end_report r;
  ASSERT_TRUE(state.begin_start(r));
  EXPECT_EQ(state.current(), S::phase::connecting);
  EXPECT_FALSE(state.started());
  ASSERT_TRUE(state.begin_announcing());
  EXPECT_EQ(state.current(), S::phase::announcing);
  EXPECT_EQ(state.announced().what, S::report::none);
  EXPECT_TRUE(state.started());
  EXPECT_EQ(state.end_reported(), S::ending::started_connection);
  // Even code 0 ends a started connection with connection_did_end; afterwards ended() holds and a
  // further end report asks for nothing.
  EXPECT_EQ(state.connection_ended(0).what, S::report::connection_did_end);
  EXPECT_TRUE(state.ended());
  EXPECT_EQ(state.end_reported(), S::ending::nothing);
}

}  // namespace
