// What a pull reply may make the client hold: the latency and the packet
// rate a server names are range-checked against the client's configuration
// before they size the receive chain. A latency above the client's ceiling
// is clamped to the ceiling; a negative one and a packet rate out of range
// are refused with a log line and the client's own is kept.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/common/buffer_impl.h"
#include "core/flow/pull_source.h"
#include "core/flow/pull_source_2.h"
#include "core/network/message_types.h"
#include "core/flow/server_limits.h"
#include "core/network/pull_messages.h"
#include "core/network/stream_info_messages.h"
#include "tests/support/fake_link.h"
#include "tests/support/log_capture.h"

namespace {

class sink final : public data_source_data_handler, public network_source_status_handler, public pull_source_handler {
 public:
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const&, int, unsigned, bool, std::optional<long long>,
                               std::optional<long long>) override {
    return true;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const&) override {
    return true;
  }
  void on_network_source_fatal_error(std::shared_ptr<network_source>) override {}
  void on_adaptive_info(std::vector<unsigned> const&) override {}
};

// A successful pull reply with its stream information, behind the 12-byte
// packet header.
buffer_ptr success_reply(uint32_t latency, int32_t settings_latency, uint32_t rate, bool progressive) {
  pull_reply reply;
  reply.ssrc = 0x5151;
  reply.flags = kReplyStreamInfo;
  reply.max_latency = latency;
  reply.qos.max_latency = settings_latency;
  stream_info_run run;
  run.info.flags = progressive ? kInfoProgressive : 0;
  run.info.max_packet_rate = rate;
  run.info.payload_size = 1316;
  buffer_ptr b(new buffer_impl(1500, 0));
  std::memset(b.data(), 0, 12);
  const int n = reply.bufferize(b.data() + 12, 1488);
  const int m = n > 0 ? run.bufferize(b.data() + 12 + n, static_cast<size_t>(1488 - n), false) : 0;
  EXPECT_GT(m, 0);
  b.set_payload_size(static_cast<unsigned>(12 + n + m));
  return b;
}

// The latency the source's receive chain was built with; the source is then
// stopped and its last jobs run.
unsigned chain_latency_then_stop(network_source& source, boost::asio::io_context& io) {
  unsigned latency = 0, time_to_drop = 0, delay = 0;
  source.get_qos_info(latency, time_to_drop, delay);
  source.stop();
  io.restart();
  io.poll();
  return latency;
}

TEST(pull_source_2_limits, server_latency_and_rate_are_range_checked) {
  constexpr int kConfigured = 500;
  constexpr unsigned kCeiling = server_limits::kMaxClientLatencyMs;
  struct reply_case {
    const char* name;
    uint32_t latency;          // the reply's own field
    int32_t settings_latency;  // its settings block's (0: not used)
    uint32_t rate;
    bool progressive;
    bool download;             // configured as a file transfer (its latency raised to 4000 ms)
    unsigned taken;            // the latency the chain is built with
    bool refused;              // a value refused, the client's own kept
    bool clamped;              // a latency above the ceiling clamped to it
  };
  const reply_case cases[] = {
      {"a server's usual latency", 2000, 0, 1000, false, false, 2000, false, false},
      {"below the configured one", 100, 0, 1000, false, false, 100, false, false},
      {"the client's ceiling", 16000, 0, 1000, true, false, 16000, false, false},
      {"just above it", 16001, 0, 1000, true, false, kCeiling, false, true},
      {"a download asking for 23 days", 1987969035u, 0, 32768, true, true, kCeiling, false, true},
      {"a download asking for 20 s", 20000, 0, 1000, true, true, kCeiling, false, true},
      {"the settings block overrides", 2000, 4000, 1000, false, false, 4000, false, false},
      {"a settings block out of range", 2000, 0x7FFFFFFF, 1000, true, false, kCeiling, false, true},
      {"a rate beyond the limit", 2000, 0, 0xFFFFFFFFu, true, false, 2000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    sink handler;
    unsigned ssrc = 0;
    auto link = std::make_shared<pelk_test::fake_link>(io, false);
    auto source =
        std::make_shared<pull_source_2>(&handler, &handler, "limits", "chan", io, ssrc, fec_info{}, -1, 3, false, false);
    source->set_data_handler(&handler);
    QoSSettings qos;
    qos.max_latency = kConfigured;
    source->configure(node_guid(std::string("n")), "c", "", session_guid(std::string("s")), qos, false, "", "",
                      c.download, false, -1, 0, 0, 0, true, 1420, 0);
    source->init_network(0x1234, link);
    {
      pelk_test::log_capture logs(3);
      source->on_Tarn_reply(success_reply(c.latency, c.settings_latency, c.rate, c.progressive));
      EXPECT_EQ(logs.contains(" refused; max="), c.refused);
      EXPECT_EQ(logs.contains(" clamped to max="), c.clamped);
    }
    EXPECT_EQ(source->status(), data_status_connected);
    EXPECT_EQ(chain_latency_then_stop(*source, io), c.taken);
  }
}

TEST(pull_source_2_limits, bounds_follow_the_configuration) {
  struct bound_case {
    int64_t wire;
    int configured;
    bool acceptable;
  };
  const bound_case cases[] = {{0, 500, true},          {16000, 500, true},    {16001, 500, false},
                              {-1, 500, false},        {20000, 20000, true},  {20001, 20000, false},
                              {1987969035, 500, false}, {16000, 0, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(server_limits::latency_acceptable(c.wire, c.configured), c.acceptable) << c.wire << "," << c.configured;
  }
  EXPECT_TRUE(server_limits::packet_rate_acceptable(0));
  EXPECT_TRUE(server_limits::packet_rate_acceptable(32768));
  EXPECT_FALSE(server_limits::packet_rate_acceptable(32769));
}

// The older client takes the same bounds from its own reply: the latency at
// its fixed place and the packet rate of the stream information.
TEST(pull_source_2_limits, the_older_client_range_checks_its_reply) {
  struct old_case {
    uint32_t latency;
    uint16_t rate;
    unsigned taken;
    size_t refusals;
  };
  // Refusals and clamps: a rate out of range is refused, a latency above
  // the ceiling clamped to it.
  const old_case cases[] = {{2000, 1000, 2000, 0}, {1987969035u, 1000, 16000, 1}, {2000, 0xFFFF, 2000, 1},
                            {0xFFFFFFFFu, 0xFFFF, 16000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.latency) + "/" + std::to_string(c.rate));
    boost::asio::io_context io;
    sink handler;
    unsigned ssrc = 0;
    auto link = std::make_shared<pelk_test::fake_link>(io, false);
    auto source = std::make_shared<pull_source>(nullptr, "id", "live", io, ssrc, -1, 3, 0, false);
    source->set_data_handler(&handler);
    QoSSettings qos;
    qos.max_latency = 500;
    source->configure(node_guid(std::string("node")), session_guid(std::string("session")), qos, false, 0.0f, "", "",
                      false, false, -1, 0);
    source->init_network(0x0A0B0C0D, link);
    const size_t length = pull_source::kReplyLatencyAt + 4;
    buffer_ptr b(new buffer_impl(static_cast<unsigned>(12 + length), 0));
    std::memset(b.data(), 0, 12 + length);
    unsigned char* m = b.data() + 12;
    const auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) m[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put32(0, 0xBF4A111E);
    put32(4, static_cast<uint32_t>(length));
    put32(8, V2_PULL_SOURCE);
    put32(12, 0);  // all ok
    m[20] = 1;     // with the stream information
    m[761] = static_cast<unsigned char>(c.rate);
    m[762] = static_cast<unsigned char>(c.rate >> 8);
    put32(pull_source::kReplyLatencyAt, c.latency);
    b.set_payload_size(static_cast<unsigned>(12 + length));
    {
      pelk_test::log_capture logs(3);
      source->on_Tarn_reply(b);
      EXPECT_EQ(logs.count(" refused; max=") + logs.count(" clamped to max="), c.refusals);
    }
    EXPECT_EQ(chain_latency_then_stop(*source, io), c.taken);
  }
}

}  // namespace
