/*
 * Tests pattern_matcher, which cuts a pattern at each occurrence of its token into typed pieces
 * and then matches data against those pieces in order. The cut cases check which pieces
 * process_pattern produces. They also check that two tokens in a row are refused while the pieces
 * cut before them are kept. process_data returns 1 on a match, 0 on a mismatch, and 3 when there
 * are no pieces, leaving the captures map as it was. The last test calls each piece type's match
 * directly with a chosen start position.
 */
#include "core/common/pattern_matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// How a pattern is cut: 'E' exact_match, 'A' any_match_until_token, 'G'
// grab_the_rest, each with its text.
std::vector<std::string> describe(const pattern_matcher& m) {
  std::vector<std::string> out;
  for (const auto& p : m.sub_patterns()) {
    char kind = '?';
    // The checks are separate ifs, so the last type that matches sets the letter; '?' stays for a
    // piece of none of the three types.
    if (dynamic_cast<const pattern_matcher::exact_match*>(p.get())) kind = 'E';
    if (dynamic_cast<const pattern_matcher::any_match_until_token*>(p.get())) kind = 'A';
    if (dynamic_cast<const pattern_matcher::grab_the_rest*>(p.get())) kind = 'G';
    // Kind letter plus the piece's text; for example, "xy.*.cd" gives "Exy." and then "A.cd", the
    // literal before the star and the literal the run stops at.
    out.push_back(std::string(1, kind) + p->text());
  }
  return out;
}

struct CutCase {
  const char* pattern;
  bool valid;
  std::vector<std::string> pieces;
};

TEST(PatternMatcher, CutsPatternAtTheToken) {
  const CutCase kCases[] = {
      {"*.ab.cd", true, {"A.ab.cd"}},
      {"xy.*.cd", true, {"Exy.", "A.cd"}},
      {"a*", true, {"Ea", "G"}},
      {"*", true, {"G"}},
      {"abc", true, {"Eabc"}},
      {"a*b*c", true, {"Ea", "Ab", "Ac"}},
      {"*a*", true, {"Aa", "G"}},
      {"", true, {"E"}},
      {"a**b", false, {"Ea"}},  // the pieces cut before the fault stay
      {"**", false, {}},
      {"a*b**", false, {"Ea", "Ab"}},
  };
  for (const auto& c : kCases) {
    // A fresh matcher per case keeps one pattern's pieces out of the next case's description.
    pattern_matcher m("*");
    EXPECT_EQ(m.process_pattern(c.pattern), c.valid) << c.pattern;
    EXPECT_EQ(describe(m), c.pieces) << c.pattern;
  }
}

TEST(PatternMatcher, MultiCharacterAndEmptyTokens) {
  // A two-character token: "a%%b%%" cuts like "a*b*", and "%%%%" is two adjacent tokens, refused
  // like "**".
  pattern_matcher multi("%%");
  ASSERT_TRUE(multi.process_pattern("a%%b%%"));
  EXPECT_EQ(describe(multi), (std::vector<std::string>{"Ea", "Ab", "G"}));
  EXPECT_FALSE(multi.process_pattern("a%%%%"));

  // With an empty token nothing is cut, so the whole pattern, star included, becomes one exact
  // piece.
  pattern_matcher none("");
  ASSERT_TRUE(none.process_pattern("a*b"));
  EXPECT_EQ(describe(none), (std::vector<std::string>{"Ea*b"}));
}

struct MatchCase {
  const char* pattern;
  const char* data;
  int result;
};

TEST(PatternMatcher, MatchesData) {
  const MatchCase kCases[] = {
      {"*.ab.cd", "xy.ab.cd", 1},
      {"*.ab.cd", ".ab.cd", 1},          // the run may be empty
      {"*.ab.cd", "x.ab.cd.ab.cd", 0},   // the run stops at the first literal; data remains
      {"*.ab.cd", "ab.cd", 0},
      {"*.b.cd", "x.y.b.cd", 1},         // the run may hold dots
      {"abc", "abc", 1},
      {"abc", "abcd", 0},
      {"abc", "ab", 0},                  // data ends before the literal
      {"abc", "", 0},
      {"", "", 1},
      {"", "a", 0},
      {"a*", "a", 1},
      {"a*", "abcdef", 1},
      {"a*", "ba", 0},
      {"*", "", 1},
      {"*", "anything", 1},
      {"xy.*.cd", "xy.host.cd", 1},
      {"xy.*.cd", "xy.cd", 0},           // the literal after the token must follow "xy."
      {"a*b*c", "aXbYc", 1},
      {"a*b*c", "abc", 1},
      {"a*b*c", "aXbYcZ", 0},
      {"**", "x", 3},                    // invalid pattern: no pieces
  };
  for (const auto& c : kCases) {
    pattern_matcher m("*");
    m.process_pattern(c.pattern);
    // The map starts with one entry and must come back unchanged for every pattern here, so
    // process_data neither clears nor fills it.
    std::map<std::string, std::string> captures{{"k", "v"}};
    EXPECT_EQ(m.process_data(c.data, captures), c.result) << c.pattern << " / " << c.data;
    EXPECT_EQ(captures, (std::map<std::string, std::string>{{"k", "v"}}));
  }
}

TEST(PatternMatcher, NoPatternGivesThree) {
  pattern_matcher m("*");
  std::map<std::string, std::string> captures;
  EXPECT_EQ(m.process_data("abc", captures), 3);
}

TEST(PatternMatcher, PiecesMatchAtAnyPosition) {
  std::string capture;
  unsigned long pos = 2;
  // Starting at 2 in "abxy.cdz", the run captures "xy", and pos moves past ".cd" to 7, the 'z'.
  pattern_matcher::any_match_until_token any("*", ".cd");
  EXPECT_TRUE(any.match("abxy.cdz", pos, &capture));
  EXPECT_EQ(capture, "xy");
  EXPECT_EQ(pos, 7u);
  pos = 9;  // beyond the data
  EXPECT_FALSE(any.match("abxy.cdz", pos, &capture));

  // grab_the_rest takes everything from pos and sets pos to npos; called again from npos, it still
  // succeeds but leaves the capture untouched.
  pattern_matcher::grab_the_rest rest("*");
  pos = 3;
  EXPECT_TRUE(rest.match("abcdef", pos, &capture));
  EXPECT_EQ(capture, "def");
  EXPECT_EQ(pos, pattern_matcher::npos);
  capture = "kept";
  EXPECT_TRUE(rest.match("abcdef", pos, &capture));
  EXPECT_EQ(capture, "kept");

  // exact_match compares only at pos: "cd" at 2 advances pos to 4, while a start at 3 or at npos
  // fails.
  pattern_matcher::exact_match exact("cd");
  pos = 2;
  EXPECT_TRUE(exact.match("abcd", pos, nullptr));
  EXPECT_EQ(pos, 4u);
  pos = 3;
  EXPECT_FALSE(exact.match("abcd", pos, nullptr));
  pos = pattern_matcher::npos;
  EXPECT_FALSE(exact.match("abcd", pos, nullptr));
}

}  // namespace
