#include "core/common/pelk_guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

using session_guid = pelk_guid<128, session_guid_t>;
using stream_guid = pelk_guid<64, stream_guid_t>;

TEST(PelkGuid, TextUpToTheFieldWidth) {
  const std::string n64(64, 'x');
  stream_guid g;
  g.from(n64);
  EXPECT_EQ(g.to_string(), n64);  // a full field has no terminating zero
  g.from(n64 + "y");
  EXPECT_EQ(g.to_string(), n64);  // one character too many is cut
  std::string out;
  g.to(out);
  EXPECT_EQ(out, n64);

  const char five[5] = {'a', 'b', '\0', 'c', 'd'};
  g.from(five, 5);
  EXPECT_EQ(g.to_string(), "ab");  // copying stops at the first zero byte
  g.from(five, 1);
  EXPECT_EQ(g.to_string(), "a");
  g.from(nullptr, 5);
  EXPECT_FALSE(g);
  g.from("abc", 0);
  EXPECT_FALSE(g);

  // Construction from text copies at most N characters.
  EXPECT_EQ(session_guid(std::string(200, 'q')).to_string(), std::string(128, 'q'));
  EXPECT_EQ(session_guid("node-1", 3).to_string(), "nod");
}

TEST(PelkGuid, RawFieldCopy) {
  node_guid n(std::string("abc"));
  char buf[130];
  std::memset(buf, 0x55, sizeof(buf));
  n.to(buf, 128);
  EXPECT_EQ(std::string(buf, 3), "abc");
  for (int i = 3; i < 128; ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[128], 0x55);

  std::memset(buf, 0x55, sizeof(buf));
  n.to(buf, 130);  // never more than the field
  EXPECT_EQ(buf[128], 0x55);
  std::memset(buf, 0x55, sizeof(buf));
  n.to(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(buf[2], 0x55);  // only the bytes asked for
  n.to(buf, -1);
}

TEST(PelkGuid, ComparesAllBytes) {
  session_guid a, b;
  a.from(std::string("a much longer text that fills more bytes"));
  a.from(std::string("id"));
  b.from(std::string("id"));
  EXPECT_TRUE(a == b);  // from() zeroes the whole field first
  EXPECT_FALSE(a != b);

  session_guid ab(std::string("ab")), abc(std::string("abc")), b1(std::string("b"));
  struct {
    const session_guid& x;
    const session_guid& y;
    bool less;
  } const kOrder[] = {{ab, abc, true}, {abc, ab, false}, {abc, b1, true}, {b1, ab, false}};
  for (const auto& c : kOrder) {
    EXPECT_EQ(c.x < c.y, c.less);
    EXPECT_EQ(c.x > c.y, !c.less);
  }
  session_guid high(std::string("\xff"));
  EXPECT_TRUE(ab < high);  // bytes compare unsigned
}

TEST(PelkGuid, EmptyIdentifier) {
  node_guid n;
  EXPECT_FALSE(n);
  n.from(std::string("z"));
  EXPECT_TRUE(n);
  n.reset();
  EXPECT_FALSE(n);
  EXPECT_TRUE(n == node_guid());

}

// Streamed, a session identifier (the password) shows as "***"; the other
// identifiers show their text. The wire still gets the text.
TEST(PelkGuid, SessionIdentifierDoesNotPrint) {
  const session_guid secret(std::string("hunter2"));
  std::ostringstream os;
  os << secret << "|" << node_guid(std::string("node-1")) << "|" << pelk_guid<64, stream_guid_t>(std::string("s1"));
  EXPECT_EQ(os.str(), "***|node-1|s1");
  EXPECT_EQ(::testing::PrintToString(secret), "***");
  EXPECT_EQ(secret.to_string(), "hunter2");
  char field[session_guid::kSize];
  secret.to(field, session_guid::kSize);
  EXPECT_EQ(std::string(field, 7), "hunter2");
}

}  // namespace
