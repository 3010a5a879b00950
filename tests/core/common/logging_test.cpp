/*
 * Checks the logging layer by registering a callback that appends each delivered line, with its
 * level, to a vector. It then asserts on the banner, thresholds, tags, lazy evaluation,
 * redirection and the throw hook. The fixture installs that callback at threshold 1 before each
 * test. Afterwards it turns logging off and restores the default configuration, so no test
 * inherits another's target or threshold. The death tests skip the fixture and manage logging
 * themselves.
 */
#include "core/common/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/throw_exception.hpp>

#include "core/common/version.h"

namespace {

// One delivery: the level as passed and the text copied into a string.
struct Captured {
  int level;
  std::string text;
};

// The statement's own line, without a banner line before it.
std::string last_line(const std::string& text) {
  // Searching back from size() - 2 skips the text's own final newline, so the cut lands on the
  // newline that ends a banner line: a banner line followed by "[W] m\n" gives "[W] m\n", while
  // "[W] m\n" alone finds no earlier newline and comes back whole.
  const size_t cut = text.rfind('\n', text.size() - 2);
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

void capture(void* user, int level, const char* text) {
  static_cast<std::vector<Captured>*>(user)->push_back({level, text});
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With these flags each line carries a bracketed number before its tag, as the banner test's
    // pattern expects.
    configure_logs(false, true, true);
    ASSERT_TRUE(set_advanced_logging(1, capture, &lines_));
  }
  void TearDown() override {
    // lines_ is destroyed with the fixture, so the callback pointing at it must be unregistered
    // first.
    set_no_logging();
    configure_logs(false, true, true);
  }
  std::vector<Captured> lines_;
};

TEST_F(LoggingTest, FirstLineCarriesTheBannerOnce) {
  PELK_LOG(2, 0) << "demo::run - x=" << 5;
  PELK_LOG(2, 0) << "demo::run - again";
  ASSERT_EQ(lines_.size(), 2u);
  const std::string banner = std::string("Pelk ver. ") + GetVersionString() + "\n";
  ASSERT_EQ(lines_[0].text.compare(0, banner.size(), banner), 0) << lines_[0].text;
  const std::regex line(R"(\[\d+\]\[I\] demo::run - x=5\n)");
  EXPECT_TRUE(std::regex_match(lines_[0].text.substr(banner.size()), line)) << lines_[0].text;
  EXPECT_TRUE(std::regex_match(lines_[1].text, std::regex(R"(\[\d+\]\[I\] demo::run - again\n)")))
      << lines_[1].text;
  EXPECT_EQ(lines_[0].level, 2);
}

TEST_F(LoggingTest, ThresholdsAndTags) {
  struct Case {
    int threshold, level;
    bool written;
    const char* tag;
  };
  const Case cases[] = {
      {3, 1, false, ""},     {3, 2, false, ""},     {3, 3, true, "[W] "},
      {3, 4, true, "[E] "},  {3, 5, true, "[F] "},  {1, 1, true, "[D] "},
      {1, 0, false, ""},     {0, 0, true, "[?] "},  {1, 6, true, "[?] "},
      {-2, 5, false, ""},    {-1, 5, false, ""},    {5, 5, true, "[F] "},
  };
  configure_logs(false, false, false);  // lines start with their tag
  for (const auto& c : cases) {
    // Clearing both before and after registering leaves only what the statement itself delivers.
    lines_.clear();
    set_advanced_logging(c.threshold, capture, &lines_);
    lines_.clear();
    PELK_LOG(c.level, 0) << "m";
    // The banner, when due, goes with the first written line.
    ASSERT_EQ(lines_.size(), c.written ? 1u : 0u) << c.threshold << "/" << c.level;
    if (c.written) {
      EXPECT_EQ(last_line(lines_[0].text), std::string(c.tag) + "m\n");
    }
  }
}

TEST_F(LoggingTest, SuppressedStatementEvaluatesNothing) {
  set_advanced_logging(4, capture, &lines_);
  int evaluated = 0;
  auto touch = [&]() { return ++evaluated; };
  // Threshold 4 drops level 2, so touch() in this operand must not run; only the level-4 statement
  // evaluates it.
  PELK_LOG(2, 0) << touch();
  PELK_LOG(4, 1) << touch();  // category 1 shares the level set above
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(LoggingTest, NoLoggingKeepsTargetUntilReconfigured) {
  std::vector<Captured> other;
  set_no_logging();
  PELK_LOG(5, 0) << "dropped";
  EXPECT_TRUE(lines_.empty());
  ASSERT_TRUE(set_advanced_logging(1, capture, &other));
  PELK_LOG(1, 0) << "kept";
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].text.rfind("Pelk ver. ", 0), 0u);  // banner due again
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LoggingTest, NullCallbackChangesNothing) {
  // A null callback is refused and the fixture's threshold-1 capture stays registered, as the next
  // statement shows.
  EXPECT_FALSE(set_advanced_logging(5, nullptr, nullptr));
  PELK_LOG(1, 0) << "still at level 1";
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(LoggingTest, SimpleLoggingWritesToStdout) {
  testing::internal::CaptureStdout();
  set_simple_logging(1);
  // Level 3 is tagged [W] and the bool streams as 1; the callback vector stays empty because
  // output goes to stdout.
  PELK_LOG(3, 4) << "fec::x - y=" << true;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Pelk ver. "), std::string::npos);
  EXPECT_NE(out.find("[W] fec::x - y=1\n"), std::string::npos) << out;
  EXPECT_TRUE(lines_.empty());
}

TEST(LoggingDeathTest, ThrowHookLogsThenAborts) {
  set_no_logging();
  // Nothing is logged at load thresholds, and the hook still never returns.
  EXPECT_DEATH(boost::throw_exception(std::runtime_error("boom")), "");
  // A lambda without captures converts to the plain function pointer the registration takes;
  // writing to stderr lets EXPECT_DEATH match the report.
  set_advanced_logging(1, [](void*, int, const char* t) { std::fputs(t, stderr); }, nullptr);
  EXPECT_DEATH(boost::throw_exception(std::runtime_error("boom")),
               "exception caught in a no-exceptions build. boom");
  set_no_logging();
}

TEST(LoggingDeathTest, ThrowHookReportText) {
  set_simple_logging(5);
  testing::internal::CaptureStdout();
  // Called directly it returns, so its fatal-tagged line can be read back from stdout.
  log_no_exception("call to empty boost::function");
  const std::string out = testing::internal::GetCapturedStdout();
  set_no_logging();
  EXPECT_NE(out.find("[F] exception caught in a no-exceptions build. call to empty boost::function\n"),
            std::string::npos)
      << out;
}

}  // namespace
