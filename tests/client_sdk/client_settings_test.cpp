/*
 * Checks the connection and settings helpers against tables of inputs and expected outputs: error
 * correction chosen by latency, key type by key text length, bitrate and version text, the bitrate
 * switch tracker, result texts and error records, URL acceptance and lossy ASCII conversion of
 * user names. Each table loop streams its input into the failure message, so a failing row names
 * itself.
 */
#include <gtest/gtest.h>

#include "client_sdk/client_connect_args.h"
#include "client_sdk/media_source_settings.h"
#include "client_sdk/pelk_client_errors.h"
#include "tests/support/log_capture.h"

namespace {

using platform::number;

TEST(MediaSourceSettings, ErrorCorrectionFollowsTheLatency) {
  struct Case {
    uint32_t latency;
    int32_t mode, overhead;
  };
  // The overheads fit a straight line from 30 at 2000 to 0 at 6000, rounded down: 3000 gives 22.5,
  // expected as 22. From 6000 up, the mode itself is 0.
  const Case kCases[] = {{0, 2, 30},    {1999, 2, 30}, {2000, 2, 30}, {2500, 2, 26},       {3000, 2, 22},
                         {4000, 2, 15}, {5000, 2, 7},  {5999, 2, 0},  {6000, 0, 0},        {0xFFFFFFFF, 0, 0}};
  for (const auto& c : kCases) {
    const auto f = media_source_settings::fec_for_latency(c.latency);
    EXPECT_EQ(f.fec_mode, c.mode) << c.latency;
    EXPECT_EQ(f.fec_overhead, c.overhead) << c.latency;
  }
}

TEST(MediaSourceSettings, KeyTypeByTextLengthAndBitrate) {
  const std::pair<size_t, int32_t> kKeys[] = {{32, 0}, {48, 1}, {64, 2}, {40, -1}, {0, -1}, {31, -1}, {65, -1}};
  // Only the lengths 32, 48 and 64 map to a type; any other length, including lengths between
  // them, gives -1.
  for (const auto& [length, type] : kKeys) EXPECT_EQ(media_source_settings::decryption_key_type(length), type) << length;

  EXPECT_EQ(media_source_settings::network_bitrate(1000000, 2000), 4000000u);
  // A zero in either argument gives zero bandwidth.
  EXPECT_EQ(media_source_settings::network_bitrate(0, 2000), 0u);
  EXPECT_EQ(media_source_settings::network_bitrate(1000, 0), 0u);
  EXPECT_EQ(media_source_settings::version_text(1, 11, 0, 30334), "1.11.0.30334");
}

TEST(BitrateTracker, ReportsSwitchesBetweenAlternativesOnly) {
  pelk_test::log_capture logs(3);
  const auto ladder = platform::make_number_array(
      {number::of_uint32(800000), number::of_uint32(1500000), number::of_uint32(3000000)});
  platform::number_ref current = (*ladder)[1];
  bitrate_tracker t;
  struct Step {
    int64_t reported;
    int64_t switched;  // 0: nothing reported
    int64_t current_after;
  };
  // current changes only when the reported value is another rung of the ladder; a repeat returns
  // nothing, and a value off the ladder is logged but leaves current as it was.
  const Step kSteps[] = {
      {1500000, 0, 1500000},  // the first read sets the start
      {1500000, 0, 1500000}, {3000000, 3000000, 3000000}, {3000000, 0, 3000000},
      {2000000, 0, 3000000},  // no such alternative: logged, not reported
      {800000, 800000, 800000},
  };
  for (const auto& s : kSteps) {
    const auto r = t.on_read(s.reported, ladder, current);
    EXPECT_EQ(r ? r->int64_value() : 0, s.switched) << s.reported;
    EXPECT_EQ(current->int64_value(), s.current_after) << s.reported;
  }
  EXPECT_TRUE(logs.contains("bitrate=2000000"));

  // Without alternatives nothing is reported.
  bitrate_tracker plain;
  platform::number_ref none;
  // A null ladder and an empty ladder both report nothing, even on the first read.
  EXPECT_EQ(plain.on_read(1, nullptr, none), nullptr);
  EXPECT_EQ(plain.on_read(2, platform::make_number_array({}), none), nullptr);
}

TEST(ClientErrors, TextsAndErrorRecords) {
  const std::pair<int, const char*> kTexts[] = {
      {1, "Invalid Parameter"}, {-1, "Failed to connect to Pelk broadcaster"}, {-2, "Time out"},
      {-9, "Network erros"},    {-17, "Network error"},                        {-19, "Bad URL"},
      {-23, "Encrypted Stream. Wrong Decryption Key"}, {-24, "Certificate Error"},
      {-11, ""}, {-22, ""}, {0, ""}, {2, ""},
  };
  // Codes missing from the table, positive or negative, give empty text.
  for (const auto& [code, text] : kTexts) EXPECT_EQ(pelk_result_text(code), text) << code;
  const auto e = pelk_result_error(-2);
  EXPECT_EQ(e->domain(), "Connection Error");
  EXPECT_EQ(e->code(), -2);
  EXPECT_EQ(e->localized_description(), "Time out");
}

TEST(ClientConnectArgs, UrlChecksAndLossyUser) {
  // The scheme is matched without regard to case, but it needs both slashes; tabs and non-ASCII
  // bytes anywhere, a null string and an empty string are all refused.
  const std::pair<std::optional<std::string>, bool> kUrls[] = {
      {"pelk://host:8000/ch?kbps=800", true}, {"PELK://host/ch", true}, {"PeLk://h", true},
      {"http://host/ch", false},              {"pelk:/host", false},     {"pelk://ho\tst", false},
      {"pelk://caf\xC3\xA9", false},          {std::nullopt, false},     {"", false},
  };
  for (const auto& [url, ok] : kUrls) EXPECT_EQ(client_connect_args::url_acceptable(url), ok) << url.value_or("nil");

  // Each multi-byte sequence turns into one character: a letter with a plain base letter keeps it,
  // any other character becomes '?', and so does a sequence cut off at the end.
  const std::pair<std::string, std::string> kUsers[] = {
      {"alice", "alice"},           {"Ren\xC3\xA9", "Rene"},        {"\xC3\x85sa \xC3\x98", "Asa ?"},
      {"\xE2\x82\xAC" "5", "?5"},   {"bad\xC3", "bad?"},             {"\xF0\x9F\x98\x80!", "?!"},
  };
  for (const auto& [in, out] : kUsers) EXPECT_EQ(client_connect_args::ascii_lossy(in), out) << in;
}

}  // namespace
