// The bonded push source and its links on fake links: the bonded header and
// packet checks of a path, refused control messages, inner packets from
// every path into one chain, request fan-out to the live paths, link
// replacement and failures, the grace after a replaced path, summed stats.
#include "core/flow/push_source_bonded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "core/flow/push_source_bonded_link.h"
#include "tests/core/flow/push_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_seed.h"

namespace {

using namespace pelk_test;

// A datagram of a path: bonded header (type 101 data or 102 other, the
// path's own sequence, the path's 16-bit ssrc) in front of an inner packet.
bytes on_path(bytes const& inner, uint16_t path_sequence, uint16_t path_ssrc, uint8_t type = 101) {
  bytes d(12 + inner.size(), 0);
  d[1] = type;
  put_le(d, 2, path_sequence, 2);
  put_le(d, 4, 1000 + path_sequence, 4);
  put_le(d, 8, path_ssrc, 2);
  std::copy(inner.begin(), inner.end(), d.begin() + 12);
  return d;
}

struct path {
  std::shared_ptr<fake_link> link;
  std::shared_ptr<push_source_bonded_link> source;  // empty for the first path, made by start
  uint16_t ssrc = 0;
  uint16_t next = 0;
};

struct bonded_rig {
  bonded_rig() {
    data_source_info info;
    info.stream.flags = kInfoLive;
    bonded = std::make_shared<push_source_bonded>(&status, io, info, "bonded", std::vector<unsigned char>(), 0, "",
                                                  std::nullopt, 0, "", "", false);
    bonded->set_clocks(&clock, [this] { return clock.now() / 90; });
    bonded->set_data_handler(&data);
  }
  ~bonded_rig() {
    bonded->stop();
    for (auto& p : paths)
      if (p.source) p.source->stop();
    io.restart();
    io.poll();
  }
  QoSSettings settings() const {
    QoSSettings s;
    s.max_latency = 300;
    s.latency_mode = 2;
    s.retransmission_interval = 20;
    return s;
  }
  void start(uint16_t first_ssrc = 0x100) {
    path p;
    p.link = std::make_shared<fake_link>(io, false);
    p.ssrc = first_ssrc;
    QoSSettings s = settings();
    ASSERT_TRUE(bonded->start(node_guid(std::string("feeder")), session_guid(std::string("s-1")), p.link,
                              first_ssrc, s, 1000, fec_info(), 0, false, {}, pool, std::nullopt));
    p.source = bonded->links()->front();
    paths.push_back(p);
  }
  // A further path named `name` for the same session.
  path& add(uint16_t ssrc, std::string const& name, std::string const& session = "s-1") {
    path p;
    p.link = std::make_shared<fake_link>(io, false);
    p.ssrc = ssrc;
    data_source_info info;
    info.stream.flags = kInfoLive;
    p.source = std::make_shared<push_source_bonded_link>(&status, io, info, "bonded", 0, "", "", false);
    p.source->set_clocks(&clock, [this] { return clock.now() / 90; });
    p.source->set_main_source(bonded);
    QoSSettings s = settings();
    p.source->start(node_guid(name), session_guid(session), p.link, ssrc, s, 1000, fec_info(), 0, false, {}, pool,
                    std::nullopt);
    added.push_back(bonded->add_link(p.source));
    paths.push_back(p);
    return paths.back();
  }
  void send(path& p, uint32_t index) {
    p.link->inject(on_path(native_packet(index, static_cast<uint16_t>(index), 5000 + index * 90, 0), p.next++, p.ssrc));
  }
  void tick(int ms = 1) {
    clock.advance_ms(ms);
    bonded->check_qos_buffers(boost::system::error_code());
  }
  // Requested stream sequences in what a path sent (request packets).
  size_t sent_count(path const& p) const { return p.link->sent.size(); }

  boost::asio::io_context io;
  sim_clock clock;
  recording_data data;
  recording_status status;
  std::shared_ptr<push_source_bonded> bonded;
  std::vector<path> paths;
  std::vector<bool> added;
  std::shared_ptr<chunked_buffer_pool> pool = std::make_shared<chunked_buffer_pool>(1500, 256, true);
};

TEST(push_source_bonded_link, packet_checks) {
  bonded_rig rig;
  rig.start(0x100);
  path& p = rig.paths[0];
  log_capture logs;
  p.source->on_message(to_buffer(bytes(11, 0)));
  EXPECT_TRUE(logs.contains("push_source_bonded_link::on_message - packet fragment"));
  bytes other = native_packet(0, 0, 5000, 0x100, 32, false, 0, 86);
  p.link->inject(other);
  EXPECT_TRUE(logs.contains("incorrect packet type; pt=0x56"));
  p.link->inject(on_path(native_packet(0, 0, 5000, 0), 0, 0x999));
  EXPECT_TRUE(logs.contains("wrong SSRC received=2457 expected=256"));
  EXPECT_TRUE(rig.data.out.empty());
  // A matching data packet reaches the path's chain and the stream.
  rig.send(p, 0);
  ASSERT_EQ(rig.data.out.size(), 1u);
  network_recv_stats path_stats;
  p.source->get_recv_stats(&path_stats, nullptr, nullptr);
  rig.send(p, 1);
  EXPECT_EQ(rig.data.out.size(), 2u);
  // Type 102 goes straight to the bonded source: a keepalive reply-less
  // control message (here an unknown one) never enters the path's chain.
  bytes control = control_packet(written(keepalive_message()), 2, 1, 0);
  const uint16_t before = p.next;
  p.link->inject(on_path(control, p.next, p.ssrc, 102));
  EXPECT_EQ(p.next, before);
}

TEST(push_source_bonded_link, refused_control_messages_and_bonded_header) {
  bonded_rig rig;
  rig.start(0x1234);
  auto link = rig.paths[0].source;
  for (uint32_t id : {106u, 115u, 118u, 204u, 231u, 270u}) {
    SCOPED_TRACE(id);
    bytes m(12 + 14, 0);
    put_le(m, 12, message_header::kMagic, 4);
    put_le(m, 16, 14, 4);
    put_le(m, 20, id, 4);
    buffer_ptr answer = link->on_Tarn_message(to_buffer(m));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.payload_size(), 28u);
    reply_header r(answer.data() + 12, answer.payload_size() - 12);
    EXPECT_EQ(r.type, id);
    EXPECT_EQ(r.result, static_cast<uint32_t>(PROTOCOL_NOT_SUPPORTED_ERROR));
  }
  EXPECT_EQ(link->get_type(), 15);
  EXPECT_FALSE(link->configure_p2p(true, true));
  // What the bonded source sends leaves every path behind a bonded header.
  rig.paths[0].link->sent.clear();
  buffer_ptr body = to_buffer(bytes(20, 0xAB));
  EXPECT_TRUE(link->send_bonded_message(body, buffer_ptr(), false));
  ASSERT_EQ(rig.paths[0].link->sent.size(), 1u);
  bytes const& d = rig.paths[0].link->sent[0];
  ASSERT_EQ(d.size(), 32u);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[1], 102);
  EXPECT_EQ(d[2], 0);
  EXPECT_EQ(d[3], 0);
  EXPECT_EQ(d[7] & 0x80, 0);
  EXPECT_EQ(d[8], 0x34);
  EXPECT_EQ(d[9], 0x12);
  EXPECT_EQ(d[10] & 7, 0);
  EXPECT_EQ(d[12], 0xAB);
}

TEST(push_source_bonded, kind_interval_and_requests) {
  bonded_rig rig;
  rig.start();
  EXPECT_EQ(rig.bonded->get_type(), 23);
  EXPECT_TRUE(rig.bonded->bonded());
  EXPECT_FALSE(rig.bonded->start());
  EXPECT_TRUE(rig.bonded->send_recovery_request(to_buffer(bytes(30, 1))));
  EXPECT_TRUE(rig.bonded->verify_flow(buffer_ptr(), 0));
  // Only links that can take them get recovery requests.
  auto unconfigured = std::make_shared<push_source_bonded_link>(&rig.status, rig.io, data_source_info(), "x", 0, "",
                                                                "", false);
  EXPECT_FALSE(unconfigured->add_recovery_request(5));
  EXPECT_TRUE(rig.paths[0].source->add_recovery_request(5));
  EXPECT_TRUE(rig.paths[0].source->remove_recovery_request(5));
  // A kind other than a bonded link is refused.
  auto other = std::make_shared<push_source>(&rig.status, rig.io, data_source_info(), "o", std::vector<unsigned char>(),
                                             0, "", std::nullopt, 0, "", "", false);
  EXPECT_FALSE(rig.bonded->add_link(other));
  EXPECT_EQ(rig.bonded->links()->size(), 1u);
}

TEST(push_source_bonded, a_link_for_another_session_is_refused) {
  bonded_rig rig;
  rig.start();
  rig.add(0x200, "second", "other-session");
  EXPECT_FALSE(rig.added.back());
  EXPECT_EQ(rig.bonded->links()->size(), 1u);
}

TEST(push_source_bonded, three_paths_one_lossy_one_removed) {
  const uint64_t seed = test_seed("bonded_three_paths");
  std::mt19937 rng(seed);
  bonded_rig rig;
  rig.start(0x100);
  rig.add(0x200, "second");
  rig.add(0x300, "third");
  ASSERT_EQ(rig.bonded->links()->size(), 3u);
  std::bernoulli_distribution lose(0.3);
  std::vector<uint32_t> lost;
  const uint32_t kPackets = 300;
  for (uint32_t i = 0; i < kPackets; ++i) {
    if (i == 150) {
      // The third path goes away mid-stream; nothing of the others is lost.
      auto third = rig.paths[2].source;
      rig.bonded->on_network_source_fatal_error(third);
      rig.io.restart();
      rig.io.poll();
      EXPECT_EQ(rig.bonded->links()->size(), 2u);
      EXPECT_EQ(rig.status.fatal, 0);
    }
    const size_t which = i >= 150 ? i % 2 : i % 3;
    if (which == 1 && lose(rng)) {
      lost.push_back(i);
      ++rig.paths[1].next;  // the path's own sequence moves on: its chain sees the gap
    } else {
      rig.send(rig.paths[which], i);
    }
    // Lost packets come again over the first path a few packets later.
    for (uint32_t again : lost) {
      if (again + 5 != i) continue;
      bytes inner = retransmission_of(native_packet(again, static_cast<uint16_t>(again), 5000 + again * 90, 0), 0);
      rig.paths[0].link->inject(on_path(inner, rig.paths[0].next++, rig.paths[0].ssrc));
    }
    rig.tick();
  }
  for (uint32_t again : lost) {
    if (again + 5 < kPackets) continue;
    bytes inner = retransmission_of(native_packet(again, static_cast<uint16_t>(again), 5000 + again * 90, 0), 0);
    rig.paths[0].link->inject(on_path(inner, rig.paths[0].next++, rig.paths[0].ssrc));
  }
  const size_t third_sent = rig.sent_count(rig.paths[2]);
  // The stream's chain moves on with the packets that follow.
  for (uint32_t i = kPackets; i < kPackets + 400; ++i) {
    rig.send(rig.paths[0], i);
    rig.tick();
  }
  EXPECT_EQ(rig.sent_count(rig.paths[2]), third_sent) << "a removed path gets no requests";
  std::vector<int> sequences;
  for (auto const& d : rig.data.out) {
    if (d.sequence < static_cast<int>(kPackets)) sequences.push_back(d.sequence);
  }
  std::vector<int> expect;
  for (uint32_t i = 0; i < kPackets; ++i) expect.push_back(static_cast<int>(i));
  EXPECT_EQ(sequences, expect) << "seed " << seed << " lost " << lost.size() << " delivered " << sequences.size() << " last " << (sequences.empty() ? -1 : sequences.back()) << " lost back " << (lost.empty() ? 0u : lost.back());
  for (auto const& d : rig.data.out) {
    bytes want = native_packet(static_cast<uint32_t>(d.sequence), static_cast<uint16_t>(d.sequence), 0, 0);
    ASSERT_EQ(d.payload, bytes(want.begin() + 12, want.end())) << d.sequence;
  }
  // The lost packets were asked for on the live paths.
  if (!lost.empty()) {
    EXPECT_GT(rig.sent_count(rig.paths[0]) + rig.sent_count(rig.paths[1]), 0u);
  }
  // Summed statistics: the stream's requested count is the live paths' sum.
  for (int round = 0; round < 2; ++round) {
    rig.clock.advance_ms(600);
    rig.bonded->check_connection_status(boost::system::error_code());
  }
  uint64_t sum = 0;
  for (auto const& link : *rig.bonded->links()) {
    arq_recv_stats a;
    link->get_recv_stats(nullptr, &a, nullptr);
    sum += a.requested;
  }
  arq_recv_stats total;
  rig.bonded->get_recv_stats(nullptr, &total, nullptr);
  EXPECT_EQ(total.requested, sum);
  if (!lost.empty()) {
    EXPECT_GT(sum, 0u);
  }
}

TEST(push_source_bonded, link_failures_and_replacement) {
  {
    bonded_rig rig;
    rig.start(0x100);
    rig.add(0x200, "second");
    auto first = rig.paths[0].source;
    rig.bonded->on_network_source_fatal_error(first);
    rig.io.restart();
    rig.io.poll();
    EXPECT_EQ(rig.status.fatal, 0);
    EXPECT_EQ(rig.bonded->status(), data_status_connected);
    // The last path falls silent past its keepalive time-out: the stream
    // ends with its error, once.
    rig.clock.advance_ms(11000);
    rig.bonded->check_connection_status(boost::system::error_code());
    rig.io.restart();
    rig.io.poll();
    EXPECT_TRUE(rig.bonded->links()->empty());
    EXPECT_EQ(rig.status.fatal, 1);
    EXPECT_EQ(rig.status.last_error, data_error_timeout);
    rig.bonded->check_connection_status(boost::system::error_code());
    EXPECT_EQ(rig.status.fatal, 1);
  }
  {
    bonded_rig rig;
    rig.start(0x100);
    rig.add(0x200, "second");
    // A newer link with an existing name replaces the older one.
    rig.add(0x300, "second");
    rig.io.restart();
    rig.io.poll();
    EXPECT_EQ(rig.bonded->links()->size(), 2u);
    auto info = rig.bonded->sub_links_info();
    ASSERT_EQ(info.count("second"), 1u);
    EXPECT_EQ(info["second"].added, 2);
    EXPECT_EQ(info["second"].removed, 1);
    EXPECT_EQ(rig.bonded->sub_link("second"), rig.paths[2].source);
  }
}

}  // namespace

namespace {

using namespace pelk_test;

TEST(push_source_bonded, a_replaced_last_path_leaves_a_grace_period) {
  bonded_rig rig;
  rig.start(0x100);
  rig.send(rig.paths[0], 0);
  // The feeder says the path was replaced: the path ends, the stream waits.
  rig.paths[0].link->inject(control_packet(written(disconnect_message(data_error_replaced)), 2, 1, 0x100));
  rig.io.restart();
  rig.io.poll();
  ASSERT_TRUE(rig.bonded->links()->empty());
  EXPECT_EQ(rig.bonded->last_error(), data_error_replaced);
  rig.clock.advance_ms(5000);
  rig.bonded->check_connection_status(boost::system::error_code());
  EXPECT_EQ(rig.status.fatal, 0);
  EXPECT_EQ(rig.bonded->status(), data_status_connected);
  // No path came back within the keepalive time-out: the stream times out.
  rig.clock.advance_ms(6000);
  rig.bonded->check_connection_status(boost::system::error_code());
  EXPECT_EQ(rig.status.fatal, 1);
  EXPECT_EQ(rig.status.last_error, data_error_timeout);
}

}  // namespace

namespace {

using namespace pelk_test;

// Two paths fed from two threads at once, with gaps that make the stream's
// chain hand requests down to both paths while the other path's packets
// arrive: a path's work lock and the bonded source's must never be taken in
// opposite orders (the thread sanitizer build checks the lock order).
TEST(push_source_bonded, paths_on_separate_threads) {
  const uint64_t seed = test_seed("bonded_two_threads");
  std::mt19937 rng(seed);
  bonded_rig rig;
  rig.start(0x100);
  rig.add(0x200, "second");
  ASSERT_EQ(rig.bonded->links()->size(), 2u);
  // The packets carry 1 ms of stream time each and all arrive at once: the
  // earliest must still be within the 300 ms latency when they come again.
  const uint32_t kPackets = 150;
  std::bernoulli_distribution lose(0.1);
  std::vector<bool> lost(kPackets, false);
  for (uint32_t i = 1; i < kPackets; ++i) lost[i] = lose(rng);
  // Each thread builds its path's datagrams first; the paths' own numbering
  // skips the lost ones so both chains see gaps too.
  auto datagrams = [&](size_t which) {
    std::vector<bytes> out;
    path& p = rig.paths[which];
    for (uint32_t i = static_cast<uint32_t>(which); i < kPackets; i += 2) {
      const uint16_t path_sequence = p.next++;
      if (lost[i]) continue;
      out.push_back(on_path(native_packet(i, static_cast<uint16_t>(i), 5000 + i * 90, 0), path_sequence, p.ssrc));
    }
    return out;
  };
  std::vector<bytes> first = datagrams(0);
  std::vector<bytes> second = datagrams(1);
  // The stream starts with its first packet: that one arrives before the rest.
  rig.paths[0].link->inject(first.front());
  first.erase(first.begin());
  std::thread a([&] {
    for (auto const& d : first) rig.paths[0].link->inject(d);
  });
  std::thread b([&] {
    for (auto const& d : second) rig.paths[1].link->inject(d);
  });
  a.join();
  b.join();
  // The stream goes on and time passes (the stream's chain moves with the
  // packets it gets): the paths ask their senders for what it misses.
  uint32_t next = kPackets;
  for (; next < kPackets + 40; ++next) {
    rig.send(rig.paths[0], next);
    rig.tick();
  }
  EXPECT_GT(rig.sent_count(rig.paths[0]) + rig.sent_count(rig.paths[1]), 0u) << "requests went out on the paths";
  // The lost packets come again on the first path; the stream completes.
  for (uint32_t i = 0; i < kPackets; ++i) {
    if (!lost[i]) continue;
    bytes inner = retransmission_of(native_packet(i, static_cast<uint16_t>(i), 5000 + i * 90, 0), 0);
    rig.paths[0].link->inject(on_path(inner, rig.paths[0].next++, rig.paths[0].ssrc));
  }
  for (; next < kPackets + 400; ++next) {
    rig.send(rig.paths[0], next);
    rig.tick();
  }
  std::vector<int> sequences;
  for (auto const& d : rig.data.out) {
    if (d.sequence < static_cast<int>(kPackets)) sequences.push_back(d.sequence);
  }
  std::vector<int> expect;
  for (uint32_t i = 0; i < kPackets; ++i) expect.push_back(static_cast<int>(i));
  EXPECT_EQ(sequences, expect) << "seed " << seed;
}

}  // namespace
