/*
 * Tests Utils::resolver::resolve, which turns a host name or address literal plus a port into a
 * UDP endpoint and reports failure by its return value and the error_code. Only loopback names,
 * literals and names under .invalid appear, so outside DNS doesn't affect the results.
 */
#include "core/common/resolver.h"

#include <gtest/gtest.h>

namespace {

struct ResolveCase {
  const char* host;
  bool ok;
};

// Loopback, literals and names that cannot resolve only: no outside network.
TEST(Resolver, LoopbackAndLiterals) {
  const ResolveCase kCases[] = {
      {"localhost", true},   // 127.0.0.1, or the platform's IPv6 loopback
      {"LOCALHOST", true},   // not the special case: the resolver answers
      {"127.0.0.1", true},
      {"::1", true},
      {"host.invalid", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    boost::asio::ip::udp::endpoint ep;
    boost::system::error_code ec;
    EXPECT_EQ(Utils::resolver::resolve(c.host, 4433, ep, ec), c.ok) << c.host;
    // Checked even on failure: the port lands in the endpoint whether or not the name resolves.
    EXPECT_EQ(ep.port(), 4433) << c.host;
    if (c.ok) {
      EXPECT_FALSE(ec) << c.host << ": " << ec.message();
      EXPECT_TRUE(ep.address().is_loopback()) << c.host << " -> " << ep.address().to_string();
    }
  }
}

TEST(Resolver, LiteralsResolveToThemselves) {
  boost::asio::ip::udp::endpoint ep;
  boost::system::error_code ec;
  ASSERT_TRUE(Utils::resolver::resolve("::1", 1, ep, ec));
  // A literal comes back as the same address, not as another loopback form.
  EXPECT_EQ(ep.address().to_string(), "::1");
  ASSERT_TRUE(Utils::resolver::resolve("127.0.0.2", 2, ep, ec));
  EXPECT_EQ(ep.address().to_string(), "127.0.0.2");
  EXPECT_EQ(ep.port(), 2);
}

TEST(Resolver, UnresolvableNameSetsTheError) {
  boost::asio::ip::udp::endpoint ep;
  boost::system::error_code ec;
  EXPECT_FALSE(Utils::resolver::resolve("no-such-host.invalid", 80, ep, ec));
  // A failed lookup must set a non-empty error as well as returning false.
  EXPECT_TRUE(ec);
  EXPECT_FALSE(ec.message().empty());
}

}  // namespace
