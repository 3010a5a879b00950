// The pull client receiving through multicast against the test broadcaster:
// a group that stays silent is left and the server told, and each way a
// server announces a group streams whole through it, inside a network
// namespace of the test's own.
#include "core/flow/pull_source_2.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_broadcaster.h"
#include "tests/support/pull_test_client.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using pelk_test::loopback_broadcaster;

using bytes = std::vector<unsigned char>;

using pelk_test::client_options;
using pelk_test::pull_client;

// Multicast that brings nothing within its check time is left and the
// server told (118); the source still reports that multicast was used.
TEST(pull_multicast, a_silent_group_is_left_and_the_server_told) {
  broadcaster_config config = loopback_broadcaster(7 * 20, pelk_test::test_seed("pull_source_2 silent multicast"));
  config.first.loss = 1.0;  // no payload at all: the check cannot be satisfied by unicast either
  multicast_info_message announce;
  announce.info.group = "239.255.77.77";
  announce.info.port = 47077;
  bytes message(64);
  message.resize(static_cast<size_t>(announce.bufferize(message.data(), message.size())));
  config.messages = {server_message{0, message, true}};
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  pull_client client{client_options{}};
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(client.wait([&] { return client.infos > 0; }, 5000));
  ASSERT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.replies_received >= 1; }, 3000));
  EXPECT_TRUE(client.source()->using_multicast_source());
  ASSERT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.stop_multicasts >= 1; }, 10000));
  EXPECT_FALSE(client.source()->using_multicast_source());
  EXPECT_TRUE(client.source()->pelk_multicast_source());
}

// The older multicast announcement (115): the group as text at byte 12 and
// the port at byte 76.
bytes config_multicast_message(const std::string& group, uint16_t port) {
  bytes m(78, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, 0xBF4A111E);
  put32(4, 78);
  put32(8, V2_CONFIG_MULTICAST);
  std::copy(group.begin(), group.end(), m.begin() + 12);
  m[76] = static_cast<unsigned char>(port);
  m[77] = static_cast<unsigned char>(port >> 8);
  return m;
}

// The body of the multicast test, run inside a network namespace of its own
// (loopback up, multicast routed over it): for each way a server announces
// multicast, the first sends reach the client only through the group (5 %
// of them lost and asked again over the unicast link), the stream comes out
// whole, and the server's 118 ends reception.
void run_multicast_cases() {
  enum class announce { in_reply, message_242, old_style_115 };
  struct multicast_case {
    const char* name;
    announce how;
  };
  const multicast_case cases[] = {
      {"in the pull reply", announce::in_reply},
      {"message 242", announce::message_242},
      {"older client, message 115", announce::old_style_115},
  };
  const uint64_t seed = pelk_test::test_seed("pull_source multicast");
  uint16_t port = 46000;
  for (const multicast_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = loopback_broadcaster(7 * 1000, seed);
    config.multicast_group = "239.255.42.1";
    config.multicast_port = ++port;
    config.first.loss = 0.05;
    config.unimpaired_head = 5;
    config.unimpaired_tail = 50;
    config.stream_start_delay_ms = 300;  // the announcement goes first, and the client joins
    const bytes stop = {0x1E, 0x11, 0x4A, 0xBF, 12, 0, 0, 0, V2_STOP_MULTICAST, 0, 0, 0};
    const server_message stop_at_end{2500, stop, true};
    if (c.how == announce::in_reply) {
      config.multicast_in_reply = true;
      config.messages = {stop_at_end};
    } else if (c.how == announce::message_242) {
      multicast_info_message m;
      m.info.group = config.multicast_group;
      m.info.port = config.multicast_port;
      m.info.source = "0.0.0.0";  // any source
      bytes message(64);
      message.resize(static_cast<size_t>(m.bufferize(message.data(), message.size())));
      config.messages = {server_message{-250, message, true}, stop_at_end};
    } else {
      pull_outcome old;
      old.kind = pull_outcome::old_request;
      config.outcomes = {old, pull_outcome{}};
      config.messages = {server_message{-250, config_multicast_message(config.multicast_group, config.multicast_port), true},
                         stop_at_end};
    }
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pull_client client{client_options{}};
    client.connect("127.0.0.1", server.port());
    std::shared_ptr<network_source> source = client.source();
    if (c.how == announce::old_style_115) {
      ASSERT_TRUE(client.wait([&] { return client.fatal; }, 5000));
      client.fall_back("127.0.0.1", server.port());
      ASSERT_TRUE(client.wait([&] { return client.old_source() != nullptr; }, 1000));
      source = client.old_source();
    }
    ASSERT_TRUE(client.wait([&] { return client.ts.size() >= config.ts.size() || client.fatal; }, 8000))
        << client.ts.size() << " of " << config.ts.size();
    EXPECT_TRUE(source->using_multicast_source());
    const size_t answers = config.messages.size();
    ASSERT_TRUE(server.wait_until([&](const broadcaster_stats& s) { return s.replies_received >= answers; }, 5000))
        << "the announcement and the stop are answered";
    client.run([] {});  // the stop has been handled
    EXPECT_FALSE(source->using_multicast_source());
    EXPECT_TRUE(source->pelk_multicast_source());
    EXPECT_EQ(server.stats().stop_multicasts, 0u);
    EXPECT_LT(server.stats().retransmitted, server.stats().first_sent / 4) << "the data came through the group";
    std::lock_guard<std::mutex> lock(client.mutex_);
    EXPECT_FALSE(client.fatal);
    EXPECT_EQ(client.ts, config.ts) << "byte for byte";
    EXPECT_EQ(client.nulls, 0u);
  }
}

TEST(pull_multicast, streams_through_a_group_in_a_network_namespace) {
  if (std::getenv("PELK_IN_NETNS") != nullptr) {
    run_multicast_cases();
    return;
  }
  // A user and network namespace of our own: loopback up and multicast
  // routed over it, so the test needs no privilege and touches no real
  // interface. Where namespaces are not allowed the test is skipped.
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "user and network namespaces are not available here (unshare -rn failed)";
  }
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  const std::string command =
      std::string("unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on && "
                  "ip route add 224.0.0.0/4 dev lo && PELK_IN_NETNS=1 exec \"$0\" "
                  "--gtest_filter=pull_multicast.streams_through_a_group_in_a_network_namespace' '") +
      self + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed (its output is above)";
}

}  // namespace
