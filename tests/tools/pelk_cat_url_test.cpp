// pelk-cat's reading of the URL's host and port (for its messages and its
// usage errors) against the library's parser, on one table of URLs: both
// end the user part at the last "@" before the first "/", so a password may
// hold "?" or ":" and a URL the library refuses for an "@" behind that "/"
// is refused at once; no refusal quotes text of the URL that stands before
// an "@".
#include <gtest/gtest.h>

#include <string>

#include "core/client/pelk_url_parser.h"

extern "C" {
#include "tools/pelk_cat/options.h"
}

namespace {

TEST(pelk_cat_url, splits_the_url_as_the_library_does) {
  struct Row {
    const char* url;
    int rc;            // parse: 0 taken, 2 usage error
    const char* host;  // as pelk-cat's messages show it
    int port;
  };
  const Row kRows[] = {
      {"pelk://alice:S3CRET@127.0.0.1:9/chan", 0, "127.0.0.1", 9},
      {"pelk://alice:S3?CRET@127.0.0.1:9/chan", 0, "127.0.0.1", 9},
      {"pelk://alice:S3#C:RET@127.0.0.1:9/chan?kbps=1", 0, "127.0.0.1", 9},
      {"pelk://alice:S3@CRET@host:5000/c", 0, "host", 5000},
      {"pelk://alice:S3/CRET@127.0.0.1:9/chan", 2, nullptr, 0},
      {"pelk://alice:1234/S3CRET@127.0.0.1:9/chan", 2, nullptr, 0},
      {"pelk://alice:/S3CRET@127.0.0.1:9/chan", 2, nullptr, 0},
      {"pelk://host/chan@S3CRET", 2, nullptr, 0},
      {"pelk://S3CRET@host:99999/c", 2, nullptr, 0},
      {"pelk://S3CRET@host:12x/c", 2, nullptr, 0},
      {"pelk://S3CRET@:9/c", 2, nullptr, 0},
      {"pelk://host/c", 0, "host", 2077},
      {"pelk://host:/c", 0, "host", 2077},
      {"pelk://host:1:2/c", 0, "host:1", 2},
      {"pelk://host?x:5/c", 0, "host?x", 5},
      {"pelk://[::1]:7000/c", 0, "[::1]", 7000},
      {"pelk://u:S3CRET@[::1]/c", 0, "[::1]", 2077},
      {"pelk://host:5/c?kbps=1&alt=x@y:1,2", 2, nullptr, 0},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.url);
    char* argv[] = {const_cast<char*>("pelk-cat"), const_cast<char*>(r.url), nullptr};
    options o;
    char why[512] = {};
    ASSERT_EQ(parse(2, argv, &o, why, sizeof why), r.rc) << why;
    EXPECT_EQ(std::string(why).find("S3"), std::string::npos) << why;
    EXPECT_EQ(std::string(why).find("CRET"), std::string::npos) << why;
    if (r.rc != 0) {
      // The library refuses it as well (an empty host at the connect).
      pelk_parsed_url lib(20);
      EXPECT_TRUE(!lib.parse(r.url + 7) || pelk_url_hidden_part_overruns(r.url, 7) || lib.host[0] == 0);
      continue;
    }
    EXPECT_STREQ(o.host, r.host);
    EXPECT_EQ(o.port, r.port);
    pelk_parsed_url lib(20);
    ASSERT_TRUE(lib.parse(r.url + 7));
    EXPECT_FALSE(pelk_url_hidden_part_overruns(r.url, 7));
    const std::string host = o.host;
    EXPECT_TRUE(host == lib.host || host == '[' + std::string(lib.host) + ']') << lib.host;
    EXPECT_EQ(o.port, lib.port == 0 ? 2077 : lib.port);
  }
}

}  // namespace
