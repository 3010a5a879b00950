// The network source on a fake link: supervision and statistics, and a stop
// racing the worker's timers.

#include "core/flow/network_source.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
#include <thread>

#include "core/common/encryption.h"
#include "core/network/keepalive_messages.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/demultiplexed_source.h"
#include "core/flow/mmt_network_source_helpers.h"
#include "core/network/MMT_signalling_tables.h"
#include "tests/core/flow/network_source_rig.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_seed.h"

namespace {

using namespace pelk_test;
// ---- supervision

TEST(network_source, silent_peer_times_out_once) {
  struct silence_case {
    int latency;
    int64_t silent_ms;
    int fatal;
  };
  // The keepalive time-out is 20 s; it never ends a stream before 10 s or
  // before the latency.
  const silence_case kCases[] = {{500, 19000, 0}, {500, 20500, 1}, {30000, 25000, 0}, {30000, 31000, 1}};
  for (const silence_case& c : kCases) {
    SCOPED_TRACE(c.silent_ms);
    source_rig rig;
    rig.init(1000, c.latency);
    rig.start();
    rig.clock.advance_ms(c.silent_ms);
    rig.source->check_connection_status(boost::system::error_code());
    EXPECT_EQ(rig.status.fatal, c.fatal);
    if (!c.fatal) continue;
    EXPECT_EQ(rig.status.last_error, data_error_timeout);
    rig.source->check_connection_status(boost::system::error_code());
    rig.source->on_recv_failed(sendrecv_handler::SR_RECV_FAILED);
    EXPECT_EQ(rig.status.fatal, 1);
  }
}

TEST(network_source, link_and_certificate_failures) {
  struct failure_case {
    std::function<void(test_network_source&)> event;
    bool skip_check;
    bool handshake_complete;
    int fatal;
    data_error error;
  };
  const failure_case kCases[] = {
      {[](test_network_source& s) { s.on_recv_failed(sendrecv_handler::SR_RECV_FAILED); }, false, false, 1,
       data_error_network},
      {[](test_network_source& s) { s.on_dtls_report_status(true, false); }, false, true, 1, data_error_certificate},
      // an unverified peer is accepted when the check is skipped...
      {[](test_network_source& s) { s.on_dtls_report_status(true, false); }, true, true, 0, data_error_none},
      // ...but never a handshake that failed or expired after the peer spoke DTLS
      {[](test_network_source& s) { s.on_dtls_report_status(true, false); }, true, false, 1, data_error_certificate},
      {[](test_network_source& s) { s.on_dtls_report_status(true, true); }, false, true, 0, data_error_none},
  };
  for (const failure_case& c : kCases) {
    source_rig rig;
    rig.source->set_dtls_certificate_check(!c.skip_check);
    rig.link->dtls_complete = c.handshake_complete;
    rig.init();
    rig.start();
    c.event(*rig.source);
    EXPECT_EQ(rig.status.fatal, c.fatal);
    EXPECT_EQ(rig.source->last_error(), c.error);
  }
}

// The 1 s check: statistics, one bitrate report in the source's life, and a
// keepalive each time.
TEST(network_source, connection_check_reports_bitrate_once_and_sends_keepalives) {
  source_rig rig;
  rig.init(1000, 200);
  rig.start();
  uint32_t i = 0;
  for (int second = 0; second < 3; ++second) {
    for (int ms = 0; ms < 1000; ++ms, ++i) {
      rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc, 100));
      rig.tick();
    }
    rig.source->check_connection_status(boost::system::error_code());
  }
  ASSERT_EQ(rig.status.bitrates.size(), 1u);
  EXPECT_FALSE(rig.status.bitrates[0].second);
  EXPECT_EQ(rig.sent_of(200).size(), 3u);
  network_recv_stats stats;
  rig.source->get_recv_stats(&stats, nullptr, nullptr);
  EXPECT_NEAR(stats.packet_rate, 1000u, 20u);
  EXPECT_GT(stats.bitrate, 1000u * 100 * 8 * 95 / 100);
  EXPECT_LT(stats.bitrate, 1000u * 114 * 8 * 105 / 100);
  EXPECT_EQ(stats.loss, 0u);
  EXPECT_EQ(stats.latency, 200u);
  // The keepalive carries the flow and the statistics.
  keepalive_message k(rig.sent_of(200).back().data() + 12, rig.sent_of(200).back().size() - 12);
  EXPECT_EQ(k.network.packets, stats.packets);
  // Between two checks a query sees the figures of the latest check, at
  // twice the packet rate as well: the rates cover the time between checks.
  for (int ms = 0; ms < 500; ++ms, i += 2) {
    rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc, 100));
    rig.link->inject(native_packet(i + 1, static_cast<uint16_t>(i + 1), 900 + (i + 1) * 90, rig.ssrc, 100));
    rig.tick();
  }
  network_recv_stats between;
  rig.source->get_recv_stats(&between, nullptr, nullptr);
  EXPECT_EQ(between.packets, stats.packets);
  EXPECT_EQ(between.packet_rate, stats.packet_rate);
  EXPECT_EQ(between.bitrate, stats.bitrate);
  rig.source->check_connection_status(boost::system::error_code());
  rig.source->get_recv_stats(&between, nullptr, nullptr);
  EXPECT_GT(between.packets, stats.packets);
  EXPECT_GT(between.packet_rate, stats.packet_rate);
}

// A data handler that asks the source for its statistics from another
// thread when an alert changes, as an owner's monitor would.
struct querying_data : recording_data {
  void on_data_source_alert(std::shared_ptr<data_source> source, alerts_enum alert, bool set) override {
    alerts.push_back({static_cast<unsigned>(alert), set});
    queries.push_back(std::async(std::launch::async, [source] {
      network_recv_stats stats;
      return source->get_recv_stats(&stats, nullptr, nullptr);
    }));
    answered_in_time = answered_in_time && queries.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }
  std::vector<std::pair<unsigned, bool>> alerts;
  std::vector<std::future<bool>> queries;
  bool answered_in_time = true;
};

// Alerts reach the data handler with no lock of the source held, so the
// handler may query the source.
TEST(network_source, alert_handler_may_query_the_source) {
  source_rig rig;
  querying_data data;
  rig.source->set_data_handler(&data);
  rig.init(1000, 0);  // no latency: "no data" at once
  rig.start();
  rig.clock.advance_ms(600);
  rig.source->check_connection_status(boost::system::error_code());
  ASSERT_EQ(data.alerts.size(), 1u);
  EXPECT_EQ(data.alerts[0], (std::pair<unsigned, bool>(1, true)));
  EXPECT_TRUE(data.answered_in_time);
  for (auto& q : data.queries) EXPECT_TRUE(q.get());
}

// With the source's pool empty the check skips the statistics, the bitrate
// report and the keepalive, says so, and goes on checking.
TEST(network_source, connection_check_without_buffers_skips_its_work) {
  source_rig rig;
  rig.init(1000, 200);
  rig.start();
  for (uint32_t i = 0; i < 600; ++i) {
    rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc, 100));
    rig.tick();
  }
  std::vector<buffer_ptr> held = rig.source->hold_pool();
  {
    log_capture logs(4);
    rig.source->check_connection_status(boost::system::error_code());
    EXPECT_TRUE(logs.contains("network_source::check_connection_status - no keepalive buffers; id=rig"));
  }
  EXPECT_TRUE(rig.status.bitrates.empty());
  network_recv_stats stats;
  rig.source->get_recv_stats(&stats, nullptr, nullptr);
  EXPECT_EQ(stats.packet_rate, 0u);
  held.clear();
  rig.clock.advance_ms(1000);
  rig.source->check_connection_status(boost::system::error_code());
  EXPECT_EQ(rig.status.bitrates.size(), 1u);
  EXPECT_EQ(rig.sent_of(200).size(), 1u);
}

TEST(network_source, statistics_measure_injected_loss) {
  source_rig rig;
  rig.init(1000, 50, true);
  rig.start();
  // Never retransmitted: 1 packet in 20 is lost and given up.
  uint32_t i = 0;
  for (int second = 0; second < 2; ++second) {
    for (int ms = 0; ms < 1000; ++ms, ++i) {
      if (i % 20 != 7) rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 900 + i * 90, rig.ssrc));
      rig.tick();
    }
    rig.source->check_connection_status(boost::system::error_code());
  }
  network_recv_stats stats;
  rig.source->get_recv_stats(&stats, nullptr, nullptr);
  // 5 % lost: 5000 thousandths of a percent, within the window's edges.
  EXPECT_NEAR(stats.loss, 5000u, 300u);
  EXPECT_TRUE(rig.status.bitrates.at(0).second);  // gaps seen
  EXPECT_TRUE(rig.source->reset_recv_stats());
  rig.source->get_recv_stats(&stats, nullptr, nullptr);
  EXPECT_EQ(stats.packets, 0u);
  EXPECT_EQ(stats.loss, 0u);
}

TEST(network_source, jitter_drives_the_retransmission_interval) {
  source_rig rig;
  rig.init(1000, 1000);
  rig.start();
  std::mt19937 rng(7);
  // Packets delayed by 0..30 ms at random.
  for (uint32_t i = 0; i < 4000; ++i) {
    rig.clock.advance_ms(1);
    const uint32_t extra = std::uniform_int_distribution<uint32_t>(0, 30)(rng);
    rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 100000 + i * 90 - extra * 90, rig.ssrc));
    rig.source->check_qos_buffers(boost::system::error_code());
  }
  EXPECT_GT(rig.source->jitter_ms(), 20);
  EXPECT_LE(rig.source->jitter_ms(), 31);
}

// ---- threads

// Stop from another thread while the chain tick (1 ms) and the connection
// check run on the worker: no handler may run on a destroyed source, and
// the source goes once the last wait has let go of it.
TEST(network_source, stop_racing_the_tick) {
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    recording_data data;
    recording_status status;
    auto link = std::make_shared<fake_link>(io, false);
    link->record = false;
    auto source = std::make_shared<test_network_source>(&status, &data, "race", io, 0, false, true);
    source->set_v2(true);
    source->init_network(0x77, link);
    QoSSettings settings;
    settings.max_latency = 50;
    settings.recovery_delay = 50;
    auto pool = std::make_shared<chunked_buffer_pool>(1500, 64, true);
    source->init_qos(settings, 1000, false, -1, 0, false, 0, pool, false);
    source->start(std::nullopt);
    source->set_connected();
    std::thread worker([&io] { io.run(); });
    for (uint32_t i = 0; i < 30; ++i) {
      link->inject(native_packet(i, static_cast<uint16_t>(i), 9000 + i * 90, 0x77));
      std::this_thread::sleep_for(std::chrono::microseconds(300 + 97 * (round % 7)));
    }
    std::weak_ptr<test_network_source> weak = source;
    source->stop();
    source.reset();
    link.reset();
    worker.join();
    EXPECT_TRUE(weak.expired()) << round;
  }
}

}  // namespace
