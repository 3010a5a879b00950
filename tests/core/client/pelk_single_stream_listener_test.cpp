// The single-stream listener without a feeder: its configuration checks, the
// acceptance decision for a new pusher (brand, identity, what it grants),
// and the acceptor front end's answers to raw first datagrams on loopback.
#include "core/client/pelk_single_stream_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/network/message_types.h"
#include "core/network/protocol_errors.h"
#include "tests/support/quiet_client_handler.h"
#include "tests/support/udp_test_peer.h"

namespace {

using pelk_test::udp_test_peer;

class status_recorder : public pelk_test::quiet_client_handler {
 public:
  void on_connection_status(eConnectionStatus s) override { statuses.push_back(s); }
  std::vector<eConnectionStatus> statuses;  // written by the caller of start here
};

class failure_recorder : public client_session_handler {
 public:
  void connect_ok(bool, int) override {}
  void connect_failed(data_error reason) override { failures.push_back(reason); }
  void seeked() override {}
  void changed(bool) override {}
  std::vector<data_error> failures;
};

pelk_single_stream_listener::configuration valid_config() {
  pelk_single_stream_listener::configuration c;
  c.self_guid = node_guid(std::string("listener-unique"));
  c.end_points.emplace_back(0, "127.0.0.1");
  return c;
}

struct fixture {
  fixture() { worker->start(); }
  ~fixture() {
    listener.reset();
    worker->stop();
  }
  std::shared_ptr<worker_thread> worker = std::make_shared<worker_thread>(false, 1, false, nullptr, "listener test");
  std::shared_ptr<chunked_buffer_pool> pool = std::make_shared<chunked_buffer_pool>(1452, 64, true);
  status_recorder handler;
  failure_recorder failures;
  std::unique_ptr<pelk_single_stream_listener> listener = std::make_unique<pelk_single_stream_listener>(
      &handler, &failures, *worker, nullptr, pelk::increase_on_errors);
};

TEST(pelk_single_stream_listener, configuration_checks) {
  struct Case {
    const char* name;
    const char* type;
    bool self_guid;
    bool end_point;
    bool accepted;
  };
  const Case kCases[] = {
      {"no decryption", "", true, true, true},  {"none", "none", true, true, true},
      {"aes128", "aes128", true, true, true},   {"aes192", "aes192", true, true, true},
      {"aes256", "aes256", true, true, true},   {"aes512", "aes512", true, true, false},
      {"upper case", "AES128", true, true, false}, {"no self guid", "", false, true, false},
      {"no end point", "", true, false, false},
  };
  for (const Case& c : kCases) {
    fixture f;
    pelk_single_stream_listener::configuration config = valid_config();
    config.decryption_type = c.type;
    if (!c.self_guid) config.self_guid = node_guid();
    if (!c.end_point) config.end_points.clear();
    EXPECT_EQ(f.listener->config(config), c.accepted) << c.name;
  }
  // Never configured: start refuses and opens nothing.
  fixture f;
  EXPECT_FALSE(f.listener->start(f.pool));
  EXPECT_TRUE(f.handler.statuses.empty());
  EXPECT_DOUBLE_EQ([&] {
    unsigned fill = 0;
    return f.listener->get_buffer_fullness(fill, nullptr, nullptr);
  }(), -1.0);
}

TEST(pelk_single_stream_listener, acceptance_decision_without_a_stream) {
  struct Case {
    const char* name;
    const char* brand;
    const char* configured_session;  // the handle's identity; empty for none
    const char* pushed_session;
    data_error answer;
    int type = V2_PUSH;
  };
  const Case kCases[] = {
      {"brand pelk", "pelk", "", "any", data_error_none},
      {"empty brand", "", "", "any", data_error_none},
      {"foreign brand", "other", "", "any", data_error_not_supported},
      {"brand is case-sensitive", "Pelk", "", "any", data_error_not_supported},
      {"identity presented", "pelk", "s3cret", "s3cret", data_error_none},
      {"wrong identity", "pelk", "s3cret", "s3cret-", data_error_authentication},
      {"identity prefix", "pelk", "s3cret", "s3cre", data_error_authentication},
      {"no identity presented", "pelk", "s3cret", "", data_error_authentication},
      // A further path of a bonded push has no stream here to join.
      {"bonded link", "pelk", "", "any", data_error_not_supported, 218},
      {"bonded link with the identity", "pelk", "s3cret", "s3cret", data_error_not_supported, 218},
      {"bonded push", "pelk", "", "any", data_error_none, 217},
  };
  for (const Case& c : kCases) {
    fixture f;
    pelk_single_stream_listener::configuration config = valid_config();
    config.session_id = pelk_guid<128, session_guid_t>(std::string(c.configured_session));
    ASSERT_TRUE(f.listener->config(config));
    push_message message(c.type);
    message.node = node_guid(std::string("feeder"));
    message.session = session_guid(std::string(c.pushed_session));
    message.qos.max_latency = 1234;
    message.application_type = 0x0A06;
    push_acceptor_handler::push_accept_config accept;
    const auto remote = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000);
    EXPECT_EQ(f.listener->on_push_can_accept(remote, message, 0, std::nullopt, c.brand, accept), c.answer) << c.name;
    // What the listener grants is filled whatever the answer.
    EXPECT_EQ(accept.node_id, config.self_guid) << c.name;
    EXPECT_EQ(accept.max_outputs, 1) << c.name;
    EXPECT_EQ(accept.max_latency, 1234) << c.name;
  }
}

// The 28-byte error reply: the UDP acceptor's reply header (type 96, class
// 3, the request's counter), then magic, length 16, the request's type and
// the result.
void expect_error_reply(const std::vector<uint8_t>& reply, uint32_t counter, uint32_t type, uint32_t result,
                        const char* name) {
  ASSERT_EQ(reply.size(), 28u) << name;
  EXPECT_EQ(udp_test_peer::payload_type(reply), 96u) << name;
  EXPECT_EQ(udp_test_peer::delivery_class(reply), 3u) << name;
  EXPECT_EQ(udp_test_peer::counter(reply), counter) << name;
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
           static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
  };
  EXPECT_EQ(le32(12), 0xBF4A111Eu) << name;
  EXPECT_EQ(le32(16), 16u) << name;
  EXPECT_EQ(le32(20), type) << name;
  EXPECT_EQ(le32(24), result) << name;
}

TEST(pelk_single_stream_listener, front_end_answers_what_it_cannot_pass_on) {
  fixture f;
  ASSERT_TRUE(f.listener->config(valid_config()));
  ASSERT_TRUE(f.listener->start(f.pool));
  ASSERT_EQ(f.handler.statuses, std::vector<eConnectionStatus>{connection_connecting});
  const unsigned short port = f.listener->port(0);
  ASSERT_NE(port, 0);
  udp_test_peer peer;
  ASSERT_TRUE(peer.ok());
  const udp_test_peer::endpoint target(boost::asio::ip::make_address("127.0.0.1"), port);

  struct Case {
    const char* name;
    uint32_t magic;
    uint32_t type;
    uint32_t result;
  };
  // The second magic is passed on; no one handles a type that is no push.
  const Case kCases[] = {
      {"bad magic", 0x12345678, V2_PUSH, PROTOCOL_PID_ERROR},
      {"zero magic", 0, 201, PROTOCOL_PID_ERROR},
      {"not a push", 0xBF4A111E, 201, PROTOCOL_NOT_SUPPORTED_ERROR},
      {"second magic, not a push", 0xBF4A111F, 225, PROTOCOL_NOT_SUPPORTED_ERROR},
  };
  uint32_t counter = 1;
  for (const Case& c : kCases) {
    std::vector<uint8_t> body(14, 0);
    for (int i = 0; i < 4; ++i) {
      body[static_cast<size_t>(i)] = static_cast<uint8_t>(c.magic >> (8 * i));
      body[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(c.type >> (8 * i));
    }
    body[4] = 14;
    ASSERT_TRUE(peer.send_to(target, udp_test_peer::control_packet(96, 1, counter, 7, body)));
    std::vector<uint8_t> reply;
    udp_test_peer::endpoint from;
    ASSERT_TRUE(peer.receive(reply, from, 3000)) << c.name;
    expect_error_reply(reply, counter, c.type, c.result, c.name);
    ++counter;
  }
  // No source came of any of them. The stop runs on the worker, as the
  // connection object runs it: the front end's receive loop is there.
  std::promise<void> stopped;
  f.worker->add_job([&] {
    f.listener->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  EXPECT_TRUE(f.failures.failures.empty());
  EXPECT_EQ(f.listener->port(0), 0);
}

}  // namespace
