// The push source on a fake link: start, P2P mode and target, the QoS timer
// that ticks only the owner, heartbeat, push messages on a P2P path, stop.
#include "core/flow/push_source.h"

#include <gtest/gtest.h>

#include "core/network/push_messages.h"
#include "tests/core/flow/push_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using namespace pelk_test;

// Each test owns one rig: a push source on a fake link, all on a single io_context, with a
// simulated clock and recorders for data and status; the destructor stops the source and drains io
// before the members go.
struct push_rig {
  // no_qos_timer goes to the source unchanged and live becomes the source's live block, so a test
  // can build a source without its own QoS timer or with a feeder-named first packet.
  explicit push_rig(bool no_qos_timer = false, live_info live = live_info()) {
    link = std::make_shared<fake_link>(io, false);
    data_source_info info;
    info.stream.flags = kInfoLive;
    info.live = live;
    source = std::make_shared<push_source>(&status, io, info, "pushed", std::vector<unsigned char>{9, 9}, 2,
                                           "session", std::nullopt, 5000, "lo", "dev", no_qos_timer);
    // The second clock is computed from the simulated one, so advancing clock moves both together.
    source->set_clocks(&clock, [this] { return clock.now() / 90; });
    source->set_data_handler(&data);
  }
  // restart() clears a stopped state left by an earlier run so that poll() can still run the
  // handlers that are ready after stop().
  ~push_rig() {
    source->stop();
    io.restart();
    io.poll();
  }
  // Only latency, FEC and multiplexing vary between tests; latency mode 2, retransmission interval
  // 40, the feeder, the session s-1 and the rig's ssrc stay fixed.
  bool start(int latency = 500, fec_info fec = fec_info(), std::optional<unsigned> multiplex = std::nullopt) {
    QoSSettings settings;
    settings.max_latency = latency;
    settings.latency_mode = 2;
    settings.retransmission_interval = 40;
    return source->start(node_guid(std::string("feeder")), session_guid(std::string("s-1")), link, ssrc, settings,
                         1000, fec, 0, false, {}, chain_pool, multiplex);
  }
  // Keeps the order in which the fake link sent the messages; the P2P tests read the V2_P2P_TARGET
  // ones from it.
  std::vector<bytes> sent_of(uint32_t type) const {
    std::vector<bytes> out;
    for (auto const& d : link->sent)
      if (sent_type(d) == type) out.push_back(d);
    return out;
  }

  // Declared first, so it is destroyed last, after the link and the source that were built on it.
  boost::asio::io_context io;
  sim_clock clock;
  recording_data data;
  recording_status status;
  std::shared_ptr<fake_link> link;
  std::shared_ptr<push_source> source;
  std::shared_ptr<chunked_buffer_pool> chain_pool = std::make_shared<chunked_buffer_pool>(1500, 64, true);
  uint16_t ssrc = 0x2345;
};

// start() without arguments fails, and configure_p2p(true, true) changes the reported type and
// sets force_p2p; the local port, interface and device are the 5000, lo and dev given to the
// constructor.
TEST(push_source, type_and_p2p_flags) {
  push_rig rig;
  EXPECT_EQ(rig.source->get_type(), 23);
  EXPECT_FALSE(rig.source->bonded());
  EXPECT_FALSE(rig.source->start());
  EXPECT_TRUE(rig.source->configure_p2p(true, true));
  EXPECT_EQ(rig.source->get_type(), 6);
  EXPECT_TRUE(rig.source->force_p2p());
  EXPECT_EQ(rig.source->get_local_port(), 5000u);
  EXPECT_EQ(rig.source->get_local_interface(), "lo");
  EXPECT_EQ(rig.source->get_local_device(), "dev");
}

// Each row starts a fresh rig and checks what start() derives: keepalive is 10000 at short latency
// and follows a 25000 latency; a FEC type is reported only when FEC has overhead; new headers come
// with adaptive T FEC or multiplexing, but not with adaptive U.
TEST(push_source, start_settings) {
  struct row {
    const char* name;
    int latency;
    fec_info fec;
    std::optional<unsigned> multiplex;
    int keepalive;
    unsigned char fec_type;
    bool new_headers;
  };
  fec_info t_fec;
  t_fec.enabled = true;
  t_fec.fec_overhead = 20;
  t_fec.fec_type = 'T';
  fec_info no_overhead = t_fec;
  no_overhead.fec_overhead = 0;
  fec_info adaptive_t = t_fec;
  adaptive_t.mode2 = true;
  fec_info adaptive_u = adaptive_t;
  adaptive_u.fec_type = 'U';
  const row kRows[] = {
      {"short latency", 3000, fec_info(), std::nullopt, 10000, 0, false},
      {"long latency", 25000, fec_info(), std::nullopt, 25000, 0, false},
      {"FEC T", 500, t_fec, std::nullopt, 10000, 'T', false},
      {"FEC without overhead", 500, no_overhead, std::nullopt, 10000, 0, false},
      {"adaptive T", 500, adaptive_t, std::nullopt, 10000, 'T', true},
      {"adaptive U", 500, adaptive_u, std::nullopt, 10000, 'U', false},
      {"multiplexed", 500, fec_info(), 2u, 10000, 0, true},
  };
  for (auto const& r : kRows) {
    SCOPED_TRACE(r.name);
    push_rig rig;
    ASSERT_TRUE(rig.start(r.latency, r.fec, r.multiplex));
    EXPECT_EQ(rig.source->keepalive_timeout(), r.keepalive);
    EXPECT_EQ(rig.source->fec_type(), r.fec_type);
    EXPECT_EQ(rig.source->new_headers(), r.new_headers);
    EXPECT_EQ(rig.source->status(), data_status_connected);
    EXPECT_EQ(rig.source->get_client_id(), "feeder");
    EXPECT_EQ(rig.source->get_session_id().to_string(), "s-1");
    EXPECT_EQ(rig.source->get_ssrc(), rig.ssrc);
    EXPECT_EQ(rig.source->session_key(), (std::vector<unsigned char>{9, 9}));
  }
}

TEST(push_source, packets_move_the_chain_and_the_timer_only_ticks_the_owner) {
  push_rig rig;
  ASSERT_TRUE(rig.start(100));
  rig.source->set_deliver_ticks(true);
  // Packet 20 is never injected, so everything after it waits behind the gap.
  for (uint32_t i = 0; i < 50; ++i) {
    if (i != 20) rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 5000 + i * 90, rig.ssrc));
    rig.clock.advance_ms(1);
  }
  const size_t before_gap = rig.data.out.size();
  // Only packets 0 to 19 come before the missing 20.
  EXPECT_EQ(before_gap, 20u);
  // Far beyond the latency: the QoS timer does not give up the gap...
  for (int i = 0; i < 400; ++i) {
    rig.clock.advance_ms(1);
    rig.source->check_qos_buffers(boost::system::error_code());
  }
  EXPECT_EQ(rig.data.out.size(), before_gap);
  // With deliver ticks on, each of the 400 check_qos_buffers calls gives the data handler one
  // tick.
  EXPECT_EQ(rig.data.ticks, 400);
  // ...chain ticks do.
  for (int i = 0; i < 400; ++i) {
    rig.clock.advance_ms(1);
    rig.source->heartbeat();
  }
  // After the heartbeats all 49 injected packets are out, and packet 21 follows 19 at index 20.
  ASSERT_EQ(rig.data.out.size(), 49u);
  EXPECT_EQ(rig.data.out[20].sequence, 21);
}

// The feeder's live block may name its first packet (flag bit 0): the chain
// then starts there, and a first packet lost on the way and resent is
// delivered in its place. Without it, or with a number wider than 16 bits,
// the chain starts at whichever packet comes first and the resent one is
// too late.
TEST(push_source, a_first_packet_named_by_the_feeder_anchors_the_chain) {
  struct row {
    const char* name;
    uint8_t flags;
    uint32_t next_seq;
    int first_delivered;
  };
  // 0x10064 has 100 in its low 16 bits but is wider than 16 bits, so it does not anchor the chain.
  const row kRows[] = {
      {"first packet named", 1, 100, 100},
      {"none named", 0, 100, 101},
      {"out of range", 1, 0x10064, 101},
  };
  for (auto const& r : kRows) {
    SCOPED_TRACE(r.name);
    live_info live;
    live.flags = r.flags;
    live.next_seq = r.next_seq;
    push_rig rig(false, live);
    ASSERT_TRUE(rig.start(100));
    // Packets 101 to 149 arrive first, and 100 comes last as a retransmission.
    for (uint32_t i = 101; i < 150; ++i) {
      rig.link->inject(native_packet(i, static_cast<uint16_t>(i), 5000 + i * 90, rig.ssrc));
      rig.clock.advance_ms(1);
    }
    rig.link->inject(retransmission_of(native_packet(100, 100, 5000 + 100 * 90, rig.ssrc), rig.ssrc));
    for (int i = 0; i < 400; ++i) {
      rig.clock.advance_ms(1);
      rig.source->heartbeat();
    }
    ASSERT_FALSE(rig.data.out.empty());
    EXPECT_EQ(rig.data.out.front().sequence, r.first_delivered);
    EXPECT_EQ(rig.data.out.back().sequence, 149);
    // The size is 150 minus the first delivered packet: 50 when 100 anchors the chain, 49
    // otherwise.
    EXPECT_EQ(rig.data.out.size(), static_cast<size_t>(150 - r.first_delivered));
  }
}

// With no_qos_timer set, check_qos_buffers gives no tick even when deliver ticks are on.
TEST(push_source, no_qos_timer_ticks_nobody) {
  push_rig rig(true);
  ASSERT_TRUE(rig.start());
  rig.source->set_deliver_ticks(true);
  rig.source->check_qos_buffers(boost::system::error_code());
  EXPECT_EQ(rig.data.ticks, 0);
}

TEST(push_source, push_messages_on_a_p2p_path_get_no_answer) {
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    push_rig rig;
    rig.source->set_p2p_connected(connected);
    ASSERT_TRUE(rig.start());
    log_capture logs;
    buffer_ptr answer = rig.source->on_Tarn_message(to_buffer(push_datagram(feeder_push())));
    EXPECT_FALSE(answer);
    // Only a feeder that is not on a P2P path has its push looked at.
    EXPECT_EQ(logs.contains("unexpected message!! id=pushed msg=202"), !connected);
  }
}

// After configure_p2p(true, false), on_p2p_abort returns 1, leaves P2P, goes back to type 23 and
// sends exactly one target message, with an empty host, port 0 and the rig's ssrc.
TEST(push_source, p2p_abort_sends_one_target_with_the_current_ssrc) {
  push_rig rig;
  rig.source->configure_p2p(true, false);
  ASSERT_TRUE(rig.start());
  EXPECT_EQ(rig.source->on_p2p_abort(), 1u);
  EXPECT_FALSE(rig.source->p2p());
  EXPECT_EQ(rig.source->get_type(), 23);
  auto sent = rig.sent_of(V2_P2P_TARGET);
  ASSERT_EQ(sent.size(), 1u);
  // The message is parsed past a 12-byte prefix of the sent datagram.
  p2p_message m(sent[0].data() + 12, sent[0].size() - 12);
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.port, 0);
  EXPECT_EQ(m.value, rig.ssrc);
  EXPECT_EQ(m.fec_type, 'T');
  EXPECT_FALSE(m.fec.enabled);
}

// set_p2p_target sends one target message with the host and both ports, sets the old-FEC flag for
// enabled FEC, leaves the same-port flag clear with ports 7000 and 7001, and moves both the
// source's and the link's ssrc to 0x4444.
TEST(push_source, p2p_target_moves_the_session_ssrc) {
  push_rig rig;
  ASSERT_TRUE(rig.start());
  fec_info fec;
  fec.enabled = true;
  rig.source->set_p2p_target("10.1.2.3", 7000, 7001, 0x4444, fec);
  auto sent = rig.sent_of(V2_P2P_TARGET);
  ASSERT_EQ(sent.size(), 1u);
  p2p_message m(sent[0].data() + 12, sent[0].size() - 12);
  EXPECT_EQ(m.host, "10.1.2.3");
  EXPECT_EQ(m.port, 7000);
  EXPECT_EQ(m.remote_port, 7001);
  EXPECT_EQ(m.flags & kP2pOldFec, kP2pOldFec);
  EXPECT_EQ(m.flags & kP2pSamePort, 0);
  EXPECT_EQ(rig.source->get_ssrc(), 0x4444u);
  EXPECT_EQ(rig.link->get_ssrc(), 0x4444u);
}

TEST(push_source, failed_reflector_configuration_is_not_a_failure) {
  push_rig rig;
  ASSERT_TRUE(rig.start());
  // 26 zero bytes, then three little-endian 4-byte values are written: the header magic at 12, 14
  // at 16 and 703 at 20.
  bytes message(12 + 14, 0);
  put_le(message, 12, message_header::kMagic, 4);
  put_le(message, 16, 14, 4);
  put_le(message, 20, 703, 4);
  log_capture logs;
  // A send error on this message is only logged as missing reflector support: no fatal status, and
  // the source stays connected.
  rig.source->on_send_failed(to_buffer(message), sendrecv_handler::SR_SendError{});
  EXPECT_TRUE(logs.contains("push_source::on_send_failed - remote side doesn't support reflectors. connection_id="));
  EXPECT_EQ(rig.status.fatal, 0);
  EXPECT_EQ(rig.source->status(), data_status_connected);
}

// After stop the source reports offline, a packet arriving on the link reaches no data handler,
// and a heartbeat is still allowed.
TEST(push_source, stop_ends_the_source) {
  push_rig rig;
  ASSERT_TRUE(rig.start());
  EXPECT_TRUE(rig.source->stop());
  EXPECT_TRUE(rig.source->is_stopped());
  EXPECT_EQ(rig.source->status(), data_status_offline);
  rig.link->inject(native_packet(0, 0, 5000, rig.ssrc));
  EXPECT_TRUE(rig.data.out.empty());
  rig.source->heartbeat();  // harmless once stopped
}

}  // namespace
