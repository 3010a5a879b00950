/*
 * Pins how failure reasons map to last errors and public codes, and the default behaviours of the
 * client handler interface. One test walks reasons 0 to 60 through last_error_from and then
 * public_code_from. Another checks public_code_from on its own, including out-of-range errors. The
 * last calls unoverridden callbacks through a minimal handler and checks the defaults of
 * sourceInfo.
 */
#include "core/client/result_codes.h"

#include <gtest/gtest.h>

#include <map>

#include "core/client/CTarn_client_handler.h"
#include "core/client/client_session_handler.h"

namespace {

// Every failure reason: its last error, whether the session still sends the
// server a disconnect message, and the public code that follows.
TEST(result_codes, reason_to_last_error_to_public_code) {
  struct Row {
    int last_error;
    bool message;
    int code;
  };
  const std::map<int, Row> kListed = {
      {0, {0, false, 0}},     {13, {0, false, 0}},     {3, {1, true, -2}},      {11, {2, false, -1}},
      {1, {3, false, -1}},    {12, {3, false, -1}},    {6, {4, false, -11}},    {14, {4, false, -11}},
      {40, {4, false, -11}},  {5, {6, false, -10}},    {16, {6, false, -10}},   {8, {8, false, -7}},
      {10, {9, false, -12}},  {7, {10, false, 4}},     {2, {11, false, -15}},   {4, {13, false, -17}},
      {23, {13, true, -17}},  {15, {14, false, -18}},  {21, {15, true, -23}},   {35, {15, true, -23}},
      {44, {16, false, -1}},  {47, {17, false, -24}},
  };
  for (int reason = 0; reason <= 60; ++reason) {
    const auto it = kListed.find(reason);
    // Unlisted reasons, such as 9 or 60, fall back to last error 3, no disconnect message and
    // public code -1.
    const Row want = it != kListed.end() ? it->second : Row{3, false, -1};
    const last_error_entry got = last_error_from(static_cast<data_error>(reason));
    EXPECT_EQ(got.last_error, want.last_error) << "reason " << reason;
    EXPECT_EQ(got.disconnect_message, want.message) << "reason " << reason;
    EXPECT_EQ(public_code_from(got.last_error), want.code) << "reason " << reason;
  }
}

TEST(result_codes, last_error_to_public_code) {
  // Indexed by last error, so kCodes[1] = -2 matches reason 3 above, whose last error is 1.
  const int kCodes[] = {0, -2, -1, -1, -11, -1, -10, -1, -7, -12, 4, -15, -16, -17, -18, -23, -1, -24};
  for (int e = 0; e < 18; ++e) EXPECT_EQ(public_code_from(e), kCodes[e]) << e;
  // Values outside 0..17 on either side all yield PELK_FAILED.
  for (int e : {-1, 18, 19, 1000}) EXPECT_EQ(public_code_from(e), PELK_FAILED) << e;
}

// The interfaces' base behaviours: what an implementer does not override.
struct minimal_client_handler : CTarn_client_handler {
  void on_stream_info(sourceInfo&, bool) override {}
  void on_stream_info_update() override {}
  bool on_stream_frame(buffer_ptr const&, bool, bool, int) override { return true; }
  void on_migrate_done(int, int, std::string const&) override {}
  void on_stream_started() override {}
  void on_stream_stopped() override {}
  void on_first_frame() override {}
  void on_no_frames() override {}
  // Records the status so the test can see a call made through the base reference.
  void on_connection_status(eConnectionStatus s) override { status = s; }
  eConnectionStatus status = connection_disconnected;
};

TEST(connection_events, base_behaviours_and_stream_description) {
  minimal_client_handler h;
  // Of the unoverridden base behaviours, on_file_part must return false, and the others must
  // simply return.
  EXPECT_FALSE(h.on_file_part(buffer_ptr(), 1));
  h.on_permanent_redirect("a", "b");
  h.on_latency_updating();
  h.on_latency_updated(100);
  h.report_adaptive_bitrate(1000);
  CTarn_client_handler& base = h;
  base.on_connection_status(connection_connected);
  // Pins the enum's numeric values: connected is 2 and disconnecting is 3.
  EXPECT_EQ(h.status, 2);
  EXPECT_EQ(connection_disconnecting, 3);

  sourceInfo info;
  // A default sourceInfo holds the maximum of each field's type in file_size and duration.
  EXPECT_EQ(info.file_size, UINT64_MAX);
  EXPECT_EQ(info.duration, UINT32_MAX);
  info.stream_id = "channel";
  info.remote_address = "127.0.0.1";
  const sourceInfo copy(info);
  EXPECT_EQ(copy.stream_id, "channel");
  EXPECT_EQ(copy.remote_address, "127.0.0.1");
}

}  // namespace
