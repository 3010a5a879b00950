// Stream information updates on a running pull: a late copy of the start
// announcement is answered and left, a restart of the same stream (same
// description, numbering from the same first sequence, new timestamps) is
// taken, whatever the order in which the update, its data and a late start
// announcement arrive; in both packet formats a server may send a live
// stream in, its own and MMTP. The pull client on a fake link and a
// simulated clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/flow/mmt_network_source_helpers.h"
#include "core/flow/pull_source_2.h"
#include "core/network/message_types.h"
#include "core/network/pull_messages.h"
#include "tests/core/flow/network_source_rig.h"

namespace {

using pelk_test::bytes;

constexpr uint16_t kSsrc = 0x5151;
constexpr uint16_t kFirst = 0;  // the stream's first sequence, before and after the restart

// The description the server gives in its pull reply and in its updates.
stream_info_run live_stream(uint32_t first) {
  stream_info_run run;
  run.info.flags = kInfoLive | kInfoPayloadHeader;
  run.info.packet_rate_16 = 1000;
  run.info.max_packet_rate = 1000;
  run.info.payload_size = 1420;
  run.live.flags = 1;
  run.live.next_seq = first;
  return run;
}

bytes with_blocks(bytes message, uint32_t first) {
  bytes blocks(600, 0);
  const int n = live_stream(first).bufferize(blocks.data(), blocks.size(), false);
  EXPECT_GT(n, 0);
  message.insert(message.end(), blocks.begin(), blocks.begin() + n);
  return message;
}

class handlers final : public network_source_status_handler, public pull_source_handler {
 public:
  void on_network_source_fatal_error(std::shared_ptr<network_source>) override { ++fatal; }
  void on_adaptive_info(std::vector<unsigned> const&) override {}
  int fatal = 0;
};

// The pull client. A re-pull's reconnect opens a new link on a network
// this rig does not have: the client is left as that reconnect leaves it,
// connecting, when the server's new pull reply comes.
class pull_client final : public pull_source_2 {
 public:
  using pull_source_2::pull_source_2;
  void reconnecting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = data_status_connecting;
  }
};

// The packet formats of a live stream.
enum class format { native, mmt };

// A pull client connected by a pull reply that describes live_stream(),
// receiving the stream's packets in one format.
struct pull_rig {
  explicit pull_rig(format f = format::native) : mmt(f == format::mmt) {
    link = std::make_shared<pelk_test::fake_link>(io, mmt);
    source = std::make_shared<pull_client>(&status, &status, "update", "chan", io, caller_ssrc, fec_info{}, -1, 3,
                                             false, mmt);
    source->set_data_handler(&data);
    source->set_clocks(&clock, [this] { return clock.now() / 90; });
    QoSSettings qos;
    qos.max_latency = 500;
    source->configure(node_guid(std::string("n")), "c", "", session_guid(std::string("s")), qos, false, "", "",
                      false, false, -1, 0, 0, 0, true, 1420, 0);
    source->init_network(0x1234, link);
    reply(kFirst);
  }
  ~pull_rig() {
    source->stop();
    io.restart();
    io.poll();
  }

  // The server's successful pull reply, describing the stream from first.
  void reply(uint32_t first) {
    pull_reply reply;
    reply.ssrc = kSsrc;
    reply.flags = kReplyStreamInfo;
    reply.max_latency = 500;
    const bytes message = with_blocks(pelk_test::written(reply), first);
    buffer_ptr b(new buffer_impl(1500, 0));
    std::memset(b.data(), 0, 12);
    std::memcpy(b.data() + 12, message.data(), message.size());
    b.set_payload_size(static_cast<unsigned>(12 + message.size()));
    source->on_Tarn_reply(b);
  }
  // The server's stream information update (class 1, a fresh number).
  void update(uint32_t first = kFirst) {
    stream_message m;
    m.flags = 1;
    link->inject(pelk_test::control_packet(with_blocks(pelk_test::written(m), first), 1, ++counter, kSsrc));
  }
  // The server's re-pull from the same server (short form, no host),
  // then its pull reply, describing the stream from first.
  void repull(uint32_t first) {
    bytes m(76, 0);
    pelk_test::put_le(m, 0, 0xBF4A111E, 4);
    pelk_test::put_le(m, 4, m.size(), 4);
    pelk_test::put_le(m, 8, V2_REPULL_SOURCE, 4);
    link->inject(pelk_test::control_packet(m, 1, ++counter, kSsrc));
    source->reconnecting();
    reply(first);
  }
  // Packets first..first+count-1 of a stream whose first one is stamped ts0
  // (90 kHz, 1 ms apart; an MMTP packet carries that time in 1/65536 s).
  void send(uint16_t first, uint16_t count, uint32_t ts0) {
    for (uint16_t i = 0; i < count; ++i) {
      const uint32_t ts = ts0 + i * 90u;
      link->inject(mmt ? pelk_test::mmt_packet(i, first + i, mmt_stamp(ts), kSsrc)
                       : pelk_test::native_packet(i, static_cast<uint16_t>(first + i), ts, kSsrc));
      tick();
    }
  }
  static uint32_t mmt_stamp(uint32_t ts90) { return static_cast<uint32_t>(uint64_t{ts90} * 65536 / 90000); }
  // The timestamp a packet sent with ts90 comes out with: an MMTP packet's
  // on the chain's 90 kHz timeline.
  unsigned out_stamp(uint32_t ts90) const {
    if (!mmt) return ts90;
    return static_cast<unsigned>(mmt_network_source_helpers::to_90khz(0, mmt_stamp(ts90)) & 0x7FFFFFFF);
  }
  // The chain's latency and more: what it holds has come out.
  void wait() {
    for (int i = 0; i < 700; ++i) tick();
  }
  void stream(uint16_t first, uint16_t count, uint32_t ts0) {
    send(first, count, ts0);
    wait();
  }
  void tick() {
    clock.advance_ms(1);
    source->check_qos_buffers(boost::system::error_code());
  }
  size_t update_answers() const {
    size_t n = 0;
    for (auto const& d : link->sent)
      if (pelk_test::sent_type(d) == static_cast<uint32_t>(V2_SOURCE_UPDATE)) ++n;
    return n;
  }
  // Retransmission requests: what the client sent that is no control message.
  size_t requests() const {
    size_t n = 0;
    for (auto const& d : link->sent)
      if (pelk_test::sent_type(d) == 0) ++n;
    return n;
  }

  const bool mmt;
  boost::asio::io_context io;
  pelk_test::sim_clock clock;
  pelk_test::recording_data data;
  handlers status;
  unsigned caller_ssrc = 0;
  uint32_t counter = 0;
  std::shared_ptr<pelk_test::fake_link> link;
  std::shared_ptr<pull_client> source;
};

// Every case runs with the stream in each format.
const std::pair<format, const char*> kFormats[] = {{format::native, "native packets"}, {format::mmt, "MMTP packets"}};

TEST(pull_source_2_update, restart_plays_on_and_a_late_start_announcement_does_not_replay) {
  struct update_case {
    const char* name;
    bool announced_on_time;  // the start announcement comes before the data, else after 50 packets
    size_t infos_taken;      // updates the client took (the restart among them)
  };
  const update_case cases[] = {
      {"start announcement before the data", true, 2},
      {"start announcement late, after 50 packets", false, 1},
  };
  constexpr uint16_t kPackets = 100;
  constexpr uint32_t kTs = 2700000;  // 30 s
  for (const auto& [f, format_name] : kFormats) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + format_name);
      pull_rig rig(f);
      ASSERT_EQ(rig.source->status(), data_status_connected);
      const size_t infos_before = rig.data.infos.size();
      if (c.announced_on_time) {
        rig.update();
        rig.stream(kFirst, kPackets, kTs);
      } else {
        rig.stream(kFirst, 50, kTs);
        rig.update();
        rig.stream(kFirst + 50, kPackets - 50, kTs + 50 * 90);
      }
      ASSERT_EQ(rig.data.out.size(), kPackets) << "the stream once, from its first packet";
      // The server restarts the stream: the same description and numbers,
      // timestamps 10 s back.
      rig.update();
      rig.stream(kFirst, kPackets, kTs - 900000);
      EXPECT_EQ(rig.data.infos.size() - infos_before, c.infos_taken);
      EXPECT_EQ(rig.update_answers(), 2u) << "each update answered";
      ASSERT_EQ(rig.data.out.size(), 2u * kPackets);
      for (size_t i = 0; i < rig.data.out.size(); ++i) {
        EXPECT_EQ(rig.data.out[i].sequence, static_cast<int>(kFirst + i % kPackets)) << "packet " << i;
      }
      EXPECT_EQ(rig.data.out[kPackets].timestamp, rig.out_stamp(kTs - 900000)) << "the restart's own timestamps";
      EXPECT_EQ(rig.status.fatal, 0);
    }
  }
}

// A restart of the stream from the number the pull reply named, with the
// description it had, is taken in every order in which its update, its
// data, the old stream's last packets and a late start announcement can
// arrive; a late start announcement is never taken for one. The data after
// an update tells which it is: a restart's packets come again from that
// number with timestamps of their own, whether set back or running on from
// the old stream's; a late copy is followed by the stream going on. The
// late copies: a start announcement after the first packets or among
// reordered ones, one sent again mid-stream, and a re-pull's. Neither asks
// for the stream's start again nor plays it twice.
// Packets out as runs of consecutive sequences and timestamps, 1 ms apart
// (give or take the rounding of a 1/65536 s timestamp): "first-last@timestamp ...".
std::string runs(std::vector<std::pair<int, unsigned>> const& packets) {
  std::string text;
  for (size_t i = 0; i < packets.size(); ++i) {
    const size_t start = i;
    while (i + 1 < packets.size() && packets[i + 1].first == packets[i].first + 1 &&
           packets[i + 1].second - packets[i].second - 88u <= 4u) {
      ++i;
    }
    text += std::to_string(packets[start].first) + "-" + std::to_string(packets[i].first) + "@" +
            std::to_string(packets[start].second) + " ";
  }
  return text;
}

TEST(pull_source_2_update, a_restart_is_taken_whatever_the_order_of_its_update) {
  constexpr uint32_t kOld = 2700000;  // the stream's first timestamp (30 s)
  struct step {
    enum { data, update, repull, wait } what;
    uint16_t first = 0;  // the first packet sent; the first sequence an update or a re-pull's reply names
    uint16_t count = 0;
    uint32_t ts = 0;         // the first packet's timestamp: kOld-based, or the restart's base plus this
    bool restarted = false;  // a packet of the restarted stream
  };
  // Packets expected out: first..first+count-1, the old stream's or the restart's.
  struct run_of {
    uint16_t first;
    uint16_t count;
    bool restarted;
  };
  struct order_case {
    const char* name;
    std::vector<step> steps;
    size_t updates;      // updates the server sent (each is answered)
    size_t infos_taken;  // descriptions the client took (updates, and a re-pull's end and reply)
    std::vector<run_of> out;
    bool asks = false;  // whether packets are lost and asked for
  };
  // The start announcement after the first count packets.
  auto late_after = [](const char* name, uint16_t count) {
    return order_case{name,
                      {{step::data, 0, count, kOld},
                       {step::update},
                       {step::data, count, static_cast<uint16_t>(100 - count), kOld + count * 90u},
                       {step::wait},
                       {step::update},
                       {step::data, 0, 100, 0, true},
                       {step::wait}},
                      2,
                      1,
                      {{0, 100, false}, {0, 100, true}}};
  };
  const std::vector<order_case> cases = {
      {"no start announcement",
       {{step::data, 0, 100, kOld}, {step::wait}, {step::update}, {step::data, 0, 100, 0, true}, {step::wait}},
       1,
       1,
       {{0, 100, false}, {0, 100, true}}},
      {"the restart before a delayed start announcement",
       {{step::data, 0, 100, kOld},
        {step::wait},
        {step::update},
        {step::data, 0, 50, 0, true},
        {step::update},
        {step::data, 50, 50, 50 * 90, true},
        {step::wait}},
       2,
       1,
       {{0, 100, false}, {0, 100, true}}},
      {"the old stream's last packets behind the restart's update",
       {{step::data, 0, 95, kOld},
        {step::update},
        {step::data, 95, 5, kOld + 95 * 90},
        {step::wait},
        {step::data, 0, 100, 0, true},
        {step::wait}},
       1,
       1,
       {{0, 100, false}, {0, 100, true}}},
      // Its first packets come before the chain knows of the restart: they
      // are asked for again, and this link answers no request.
      {"the restart's update behind its first 10 packets",
       {{step::data, 0, 100, kOld},
        {step::wait},
        {step::data, 0, 10, 0, true},
        {step::update},
        {step::data, 10, 90, 10 * 90, true},
        {step::wait}},
       1,
       1,
       {{0, 100, false}, {10, 90, true}},
       true},
      {"a late start announcement among late packets, then the restart",
       {{step::data, 0, 45, kOld},
        {step::data, 46, 4, kOld + 46 * 90},
        {step::update},
        {step::data, 45, 1, kOld + 45 * 90},
        {step::data, 50, 50, kOld + 50 * 90},
        {step::wait},
        {step::update},
        {step::data, 0, 100, 0, true},
        {step::wait}},
       2,
       1,
       {{0, 100, false}, {0, 100, true}}},
      late_after("a late start announcement after the first packet, then the restart", 1),
      late_after("a late start announcement after 10 packets, then the restart", 10),
      late_after("a late start announcement after 50 packets, then the restart", 50),
      {"the start announcement sent again mid-stream, then the restart",
       {{step::update},
        {step::data, 0, 50, kOld},
        {step::update},
        {step::data, 50, 50, kOld + 50 * 90},
        {step::wait},
        {step::update},
        {step::data, 0, 100, 0, true},
        {step::wait}},
       3,
       2,
       {{0, 100, false}, {0, 100, true}}},
      {"a re-pull's late start announcement, then the restart",
       {{step::data, 0, 100, kOld},
        {step::wait},
        {step::repull, 100},
        {step::data, 100, 50, kOld + 100 * 90},
        {step::update, 100},
        {step::data, 150, 50, kOld + 150 * 90},
        {step::wait},
        {step::update, 100},
        {step::data, 100, 100, 100 * 90, true},
        {step::wait}},
       2,
       3,
       {{0, 100, false}, {100, 100, false}, {100, 100, true}}},
  };
  const struct {
    const char* name;
    uint32_t base;  // the restart's first timestamp
  } stamps[] = {
      {"the restart's timestamps set back 10 s", kOld - 900000},
      {"the restart's timestamps running on 2 s after the old stream's", kOld + 100 * 90 + 180000},
  };
  for (const auto& [f, format_name] : kFormats) {
    for (const auto& c : cases) {
      for (const auto& restart : stamps) {
        SCOPED_TRACE(std::string(c.name) + ", " + restart.name + ", " + format_name);
        pull_rig rig(f);
        ASSERT_EQ(rig.source->status(), data_status_connected);
        const size_t infos_before = rig.data.infos.size();
        for (const step& s : c.steps) {
          switch (s.what) {
            case step::data:
              rig.send(s.first, s.count, s.restarted ? restart.base + s.ts : s.ts);
              break;
            case step::update:
              rig.update(s.first);
              break;
            case step::repull:
              rig.repull(s.first);
              break;
            case step::wait:
              rig.wait();
              break;
          }
        }
        EXPECT_EQ(rig.update_answers(), c.updates) << "each update answered";
        EXPECT_EQ(rig.data.infos.size() - infos_before, c.infos_taken);
        std::vector<std::pair<int, unsigned>> expected;  // sequence, timestamp
        for (const run_of& r : c.out) {
          for (uint16_t i = r.first; i < r.first + r.count; ++i) {
            expected.emplace_back(i, rig.out_stamp((r.restarted ? restart.base : kOld) + i * 90u));
          }
        }
        std::vector<std::pair<int, unsigned>> out;
        for (const auto& d : rig.data.out) out.emplace_back(d.sequence, d.timestamp);
        EXPECT_EQ(out, expected) << "out: " << runs(out) << "\nexpected: " << runs(expected);
        if (c.asks) {
          EXPECT_GT(rig.requests(), 0u);
        } else {
          EXPECT_EQ(rig.requests(), 0u) << "nothing asked for again";
        }
        EXPECT_EQ(rig.status.fatal, 0);
      }
    }
  }
}

}  // namespace
