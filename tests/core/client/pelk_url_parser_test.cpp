#include "core/client/pelk_url_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Channel {
  std::string name;
  uint64_t bitrate;
};

struct UrlCase {
  const char* text;
  bool ok;
  int count;  // channels left by the parse (also on failure)
  const char* host;
  uint16_t port;
  std::vector<Channel> channels;
  const char* node = "";
  const char* session = "";
};

std::string show(const char* s) { return s ? s : "(null)"; }

void check(const UrlCase& c, int capacity) {
  SCOPED_TRACE(std::string("url ") + c.text);
  pelk_parsed_url url(capacity);
  ASSERT_EQ(url.parse(c.text), c.ok);
  EXPECT_EQ(url.count, c.count);
  if (c.host)
    EXPECT_EQ(show(url.host), c.host);
  else
    EXPECT_EQ(url.host, nullptr);
  EXPECT_EQ(url.port, c.port);
  for (size_t i = 0; i < c.channels.size(); ++i) {
    EXPECT_EQ(show(url.names[i]), c.channels[i].name) << i;
    EXPECT_EQ(url.bitrates[i], c.channels[i].bitrate) << i;
  }
  if (c.ok) {
    EXPECT_STREQ(url.node_id, c.node);
    EXPECT_STREQ(url.session_id, c.session);
  }
}

// The URL forms applications write.
TEST(pelk_url_parser, url_table) {
  const UrlCase kCases[] = {
      {"host/chan", true, 1, "host", 0, {{"chan", 0}}},
      {"u:p@host:2088/chan?kbps=3000", true, 1, "host", 2088, {{"chan", 3000000}}, "u", "p"},
      {"u@host/chan", true, 1, "host", 0, {{"chan", 0}}, "u", ""},
      {"a@b@host:1/c", true, 1, "host", 1, {{"c", 0}}, "a@b", ""},
      {"a:b@c@host/c", true, 1, "host", 0, {{"c", 0}}, "a", "b@c"},
      {"[::1]:7000/c", true, 1, "::1", 7000, {{"c", 0}}},
      {"[::1]/c", true, 1, "::1", 0, {{"c", 0}}},
      {"host:/c", true, 1, "host", 0, {{"c", 0}}},
      {"host:65535/c", true, 1, "host", 65535, {{"c", 0}}},
      {"host/chan?kbps=1000&alt=low,500&alt=mid,800",
       true, 3, "host", 0, {{"chan", 1000000}, {"low", 500000}, {"mid", 800000}}},
      {"host/chan?kbps=1000&other=1", true, 1, "host", 0, {{"chan", 1000000}}},
      {"host/chan?kbps=1000&alt=a%20b,5 &alt=c,6", true, 3, "host", 0, {{"chan", 1000000}, {"a b", 5000}, {"c", 6000}}},
      {"host/chan?foo", true, 1, "host", 0, {{"chan?foo", 0}}},
      {"host/my%20chan", true, 1, "host", 0, {{"my chan", 0}}},
      {"host/a%2541", true, 1, "host", 0, {{"aA", 0}}},
      {"host/chan%", true, 1, "host", 0, {{"chan", 0}}},
      {"host/x%4", true, 1, "host", 0, {{"x@4", 0}}},
      {"host/a/b/c", true, 1, "host", 0, {{"a/b/c", 0}}},
      {"host/chan  ?kbps=1&alt=low  ,2", true, 2, "host", 0, {{"chan", 1000}, {"low  ", 2000}}},
      {"/chan", true, 1, "", 0, {{"chan", 0}}},
  };
  for (const auto& c : kCases) check(c, 20);
}

// Text that must fail, with the count the free step then uses.
TEST(pelk_url_parser, refused_urls) {
  const UrlCase kCases[] = {
      {"host", false, 0, nullptr, 0, {}},
      {"", false, 0, nullptr, 0, {}},
      {"host/", false, 0, nullptr, 0, {}},
      {"host:70000/c", false, 0, nullptr, 0, {}},
      {"host:12x/c", false, 0, nullptr, 0, {}},
      {"host:-1/c", false, 0, nullptr, 0, {}},
      {"host:+80/c", false, 0, nullptr, 0, {}},
      {"host: 80/c", false, 0, nullptr, 0, {}},
      {"host:4294967297/c", false, 0, nullptr, 0, {}},  // not taken modulo 2^32
      {"host:99999999999999999999999/c", false, 0, nullptr, 0, {}},
      {"host/chan?kbps=abc", false, 20, nullptr, 0, {{"chan", 0}}},
      {"host/chan?kbps=", false, 20, nullptr, 0, {{"chan", 0}}},
      {"host/chan?kbps", false, 20, nullptr, 0, {{"chan", 0}}},
      {"host/chan?kbps=99999999999999999999", false, 20, nullptr, 0, {{"chan", 0}}},
      {"host/chan?kbps=1000&alt=low", false, 1, nullptr, 0, {{"chan", 1000000}}},
      {"host/chan?kbps=1000&alt=low,", false, 1, nullptr, 0, {{"chan", 1000000}}},
      {"host/chan?kbps=1000&alt=low,5x", false, 1, nullptr, 0, {{"chan", 1000000}}},
      {"host/chan?kbps=1000&alt=low,-5", false, 1, nullptr, 0, {{"chan", 1000000}}},
      {"host/chan?kbps=1&alt=a,1&alt=b", false, 2, nullptr, 0, {{"chan", 1000}, {"a", 1000}}},
      {"host/%00", false, 0, nullptr, 0, {}},
      {"host/%zz", false, 0, nullptr, 0, {}},
      {"host/   ", false, 0, nullptr, 0, {}},
  };
  for (const auto& c : kCases) check(c, 20);
}

TEST(pelk_url_parser, capacity_cuts_alternatives) {
  check({"h/c?kbps=1&alt=a,2&alt=b,3&alt=c,4", true, 2, "h", 0, {{"c", 1000}, {"a", 2000}}}, 2);
  check({"h/c?kbps=1&alt=a,2", true, 1, "h", 0, {{"c", 1000}}}, 1);
}

TEST(pelk_url_parser, identities_cut_to_127) {
  const std::string user(300, 'u');
  const std::string pass(200, 'p');
  const std::string text = user + ":" + pass + "@" + std::string(1000, 'h') + "/" + std::string(5000, 'c');
  pelk_parsed_url url(20);
  ASSERT_TRUE(url.parse(text.c_str()));
  EXPECT_EQ(std::string(url.node_id), std::string(127, 'u'));
  EXPECT_EQ(std::string(url.session_id), std::string(127, 'p'));
  EXPECT_EQ(std::string(url.host).size(), 1000u);
  EXPECT_EQ(std::string(url.names[0]).size(), 5000u);
}

TEST(pelk_url_parser, bad_arguments) {
  char* host = reinterpret_cast<char*>(1);
  uint16_t port = 9;
  char* names[2];
  uint64_t bitrates[2];
  char node[kPelkIdentitySize], session[kPelkIdentitySize];
  int count = 0;
  EXPECT_EQ(pelk_parse_path("h/c", &host, &port, names, bitrates, &count, node, session), 0);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(port, 0);
  count = 2;
  EXPECT_EQ(pelk_parse_path(nullptr, &host, &port, names, bitrates, &count, node, session), 0);
  EXPECT_EQ(count, 0);
  count = 2;
  EXPECT_EQ(pelk_parse_path("h/c", &host, &port, names, bitrates, &count, nullptr, session), 0);
  EXPECT_EQ(pelk_parse_free_temp_data(nullptr, 0, nullptr), 1);
}

TEST(pelk_url_parser, percent_decoding) {
  struct Row {
    const char* in;
    std::string out;
  };
  const Row kRows[] = {
      {"abc", "abc"},       {"%41%42", "AB"},  {"%2541", "A"},       {"%252541", "A"},
      {"x%", "x"},          {"%4", "@4"},      {"%G1", std::string("\x01")},
      {"a%00b", "a"},       {"%7e%7E", "~~"},  {"%%41", std::string("\x04" "1")},
  };
  for (const auto& r : kRows) EXPECT_EQ(pelk_decode_url_escaped_str(r.in), r.out) << r.in;
}

}  // namespace

namespace {

TEST(pelk_url_parser, url_for_log_hides_user_part) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row kRows[] = {
      {"pelk://u:secret@host:5000/chan", "pelk://***@host:5000/chan"},
      {"pelk://a@b:secret@host/c?kbps=1", "pelk://***@host/c?kbps=1"},
      // The password's own separators: the user part runs to the last "@".
      {"pelk://u:se/cret@host/chan", "pelk://***@host/chan"},
      {"pelk://u:se?cret@host/chan", "pelk://***@host/chan"},
      {"pelk://u:se#cret@host/chan", "pelk://***@host/chan"},
      {"pelk://u:se@cret@host/chan", "pelk://***@host/chan"},
      {"pelk://u:se%2Fcret@host/chan", "pelk://***@host/chan"},
      {"pelk://u:s/e@c?r#et@host:1/chan", "pelk://***@host:1/chan"},
      {"pelk://u:12/34@host/chan", "pelk://***@host/chan"},
      // An "@" behind the slash may end a password; the line cannot tell it
      // from a channel's, and hides up to it.
      {"pelk://host/chan@x", "pelk://***@x"},
      {"pelk://u:secret@host/c?kbps=1&alt=x@y,2", "pelk://***@y,2"},
      {"u:secret@host/chan", "***@host/chan"},
      {"pelk://u:secret@host", "pelk://***@host"},
      {"PELK://u:secret@host/c", "PELK://***@host/c"},
      // A "://" that is not the scheme's: the user part starts at the text's
      // beginning.
      {"u:secret@host/c?x=a://b", "***@host/c?x=a://b"},
      {"u:secret@h://host/c", "***@h://host/c"},
      // Nor is a "://" behind an "@" or a ":" of a user part without the
      // scheme: everything up to the last "@" is hidden.
      {"user:secret@example.com://live@x", "***@x"},
      {"a@://@", "***@"},
      {"u:secret://x@host/c", "***@host/c"},
      {"1pelk://u:secret@host/c", "***@host/c"},
      {"pelk://host/chan", "pelk://host/chan"},
      {nullptr, "(null)"},
  };
  for (const auto& r : kRows) EXPECT_EQ(pelk_url_for_log(r.in), r.out) << (r.in ? r.in : "null");
}

}  // namespace

namespace {

// Whether the parser, reading from an offset of the URL, would take some of
// the text that the log mask hides as host, port and channel.
TEST(pelk_url_parser, hidden_part_overruns_the_first_slash) {
  struct Row {
    const char* url;
    size_t from;  // where the parser's text begins (7 after a stripped "pelk://")
    bool overruns;
  };
  const Row kRows[] = {
      {"pelk://u:secret@host/chan", 7, false},
      {"pelk://u:se@cret@host:1/chan", 7, false},
      {"pelk://host/chan", 7, false},
      {"pelk://u:1234/S3CRET@host/chan", 7, true},
      {"pelk://u:/S3CRET@host/chan", 7, true},
      {"pelk://u:pw@host/c?kbps=1&alt=x@y,2", 7, true},
      {"pelk://host/chan@x", 7, true},
      {"PELK://u:pw@host/chan", 0, true},
      {"PELK://host/chan", 0, false},
      {"u:pw@host/chan", 0, false},
      {"pelk://u:pw@host", 7, false},  // no slash: the parse fails anyway
      {"pelk://u:pw@host/c", 99, false},
      {nullptr, 0, false},
  };
  for (const auto& r : kRows)
    EXPECT_EQ(pelk_url_hidden_part_overruns(r.url, r.from), r.overruns) << (r.url ? r.url : "null");
}

}  // namespace
