// The network source on a fake link in its MMT flavour, and the
// demultiplexed source.

#include "core/flow/network_source.h"

#include <gtest/gtest.h>

#include <algorithm>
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
// ---- MMT flavour

bytes mmt_signalling(std::vector<uint8_t> const& message, uint16_t packet_id) {
  // The datagram is a 14-byte MMTP header, two zero bytes of signalling header, then the message.
  // Only the first byte (version 01), the type and the packet id are set, so the message always
  // starts at offset 16.
  bytes p(14 + 2 + message.size(), 0);
  p[0] = 0x40;
  p[1] = 0x02;  // type 2: signalling
  p[2] = static_cast<uint8_t>(packet_id >> 8);
  p[3] = static_cast<uint8_t>(packet_id);
  std::copy(message.begin(), message.end(), p.begin() + 14 + 2);
  return p;
}

// Builds a signalling message holding one table with one asset whose MPU timestamp descriptor
// lists each given pair of MPU sequence number and time.
bytes pa_message_with_times(std::vector<std::pair<uint32_t, uint64_t>> const& times) {
  std::vector<MPU_timestamp> entries;
  for (auto const& t : times) entries.push_back({t.first, t.second});
  MPU_timestamp_descriptor d(entries);
  // The buffer is sized from get_size so serialize fills it exactly; room is the space serialize
  // may use, and EXPECT_TRUE records a failure without stopping the test.
  bytes desc(static_cast<size_t>(d.get_size()), 0);
  unsigned char* out = desc.data();
  int room = static_cast<int>(desc.size());
  EXPECT_TRUE(d.serialize(&out, room));
  // One asset: identifier mapping type 0 (scheme, empty id), type, flags,
  // no locations, the descriptor.
  bytes asset = {0, 0, 0, 0, 0, 0, 'm', 'p', '4', 'v', 0, 0};
  asset.push_back(static_cast<uint8_t>(desc.size() >> 8));
  asset.push_back(static_cast<uint8_t>(desc.size()));
  asset.insert(asset.end(), desc.begin(), desc.end());
  // Table bytes 2 and 3 are filled in once the asset is appended and count the bytes after the
  // first four: a 20-byte asset gives a 29-byte table and a length of 25.
  bytes table = {0x20, 0, 0, 0, 0xFC | 0, 0, 0, 0, 1};
  table.insert(table.end(), asset.begin(), asset.end());
  table[2] = static_cast<uint8_t>((table.size() - 4) >> 8);
  table[3] = static_cast<uint8_t>(table.size() - 4);
  bytes pa = {0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0};
  pa.push_back(static_cast<uint8_t>(table.size() >> 8));
  pa.push_back(static_cast<uint8_t>(table.size()));
  pa.insert(pa.end(), table.begin(), table.end());
  // The length written into bytes 3 to 6 counts the whole message, header included: a 29-byte
  // table gives 10 + 2 + 29 = 41.
  const uint32_t length = static_cast<uint32_t>(pa.size());
  pa[3] = static_cast<uint8_t>(length >> 24);
  pa[4] = static_cast<uint8_t>(length >> 16);
  pa[5] = static_cast<uint8_t>(length >> 8);
  pa[6] = static_cast<uint8_t>(length);
  return pa;
}

// Fifteen then eleven entries make twenty-six; keeping the last twenty leaves MPUs 7 to 26, so 6
// reads 0, and so does 99, which was never signalled.
TEST(network_source, mmt_package_access_keeps_the_last_twenty_mpu_times) {
  source_rig rig(true);
  rig.init();
  rig.start();
  std::vector<std::pair<uint32_t, uint64_t>> times;
  // Signalled as NTP (32.32 s), handed out in 1/65536 s.
  for (uint32_t s = 1; s <= 15; ++s) times.push_back({s, (1000ull + s) << 16});
  rig.link->inject(mmt_signalling(pa_message_with_times(times), rig.ssrc));
  times.clear();
  for (uint32_t s = 16; s <= 25; ++s) times.push_back({s, (1000ull + s) << 16});
  // Seconds 1 and fraction 0x80008000 give 1 * 65536 + (0x80008000 >> 16) = 0x18000; the low
  // 0x8000 is dropped.
  times.push_back({26, 0x00000001'80008000ull});  // 1.5 s and a fraction below 1/65536 s
  rig.link->inject(mmt_signalling(pa_message_with_times(times), rig.ssrc));
  EXPECT_EQ(rig.source->get_mpu_presentation_time(25), 1025u);
  EXPECT_EQ(rig.source->get_mpu_presentation_time(26), 0x18000u);
  EXPECT_EQ(rig.source->get_mpu_presentation_time(7), 1007u);
  EXPECT_EQ(rig.source->get_mpu_presentation_time(6), 0u);  // the oldest went
  EXPECT_EQ(rig.source->get_mpu_presentation_time(99), 0u);
}

TEST(network_source, mmt_al_fec_and_measurement_messages) {
  source_rig rig(true);
  rig.init();
  rig.start();
  log_capture logs(1);
  // AL-FEC: logged, nothing else.
  bytes al_fec = {0x02, 0x03, 0, 0, 1, 0};
  rig.link->inject(mmt_signalling(al_fec, rig.ssrc));
  EXPECT_TRUE(logs.contains("MMT AL_FEC message"));
  // Measurement configuration mode 3: one reception-quality report now.
  bytes mc = {0x02, 0x05, 1, 0, 1, 0xFF};
  rig.link->inject(mmt_signalling(mc, rig.ssrc));
  ASSERT_EQ(rig.link->sent.size(), 1u);
  bytes const& rqf = rig.link->sent[0];
  // The top two bits of the first byte are the MMTP version, 01 here.
  EXPECT_EQ(rqf[0] & 0xC0, 0x40);
  EXPECT_EQ(rqf[16], 0x02);  // message 0x0208 after the 14-byte header and 2-byte signalling header
  EXPECT_EQ(rqf[17], 0x08);
  // The same version again is ignored.
  rig.link->inject(mmt_signalling(mc, rig.ssrc));
  EXPECT_EQ(rig.link->sent.size(), 1u);
}

// Measurement modes: 0 starts measuring (no keepalive report meanwhile), 3
// reports now (with the ARQ statistics while measuring), 1 too far ahead is
// ignored.
TEST(network_source, mmt_measurement_modes) {
  source_rig rig(true);
  rig.init();
  rig.start();
  auto mc = [](uint8_t version, uint8_t mode, std::vector<uint8_t> values) {
    // The layout is the message id, the version, a u16 length of one mode byte plus the values,
    // then the mode with its top six bits set.
    bytes m = {0x02, 0x05, version, 0, static_cast<uint8_t>(1 + values.size()), static_cast<uint8_t>(0xFC | mode)};
    m.reserve(m.size() + values.size());
    m.insert(m.end(), values.begin(), values.end());
    return m;
  };
  rig.link->inject(mmt_signalling(mc(1, 0, {0, 0, 0, 0, 0, 0, 0, 0}), rig.ssrc));
  EXPECT_FALSE(rig.source->send_keepalive());  // measuring
  EXPECT_TRUE(rig.link->sent.empty());
  // Version 2 differs from the first message, so this mode 3 is acted on and sends two reports
  // while measuring.
  rig.link->inject(mmt_signalling(mc(2, 3, {}), rig.ssrc));
  ASSERT_EQ(rig.link->sent.size(), 2u);
  EXPECT_EQ(rig.link->sent[0][17], 0x08);  // RQF
  EXPECT_EQ(rig.link->sent[1][17], 0x0A);  // ARQF
  EXPECT_EQ(rig.link->sent[1][21], 18);    // eighteen statistics (after the u16 length)
  EXPECT_TRUE(rig.source->send_keepalive());
  EXPECT_EQ(rig.link->sent.size(), 3u);
  log_capture logs(3);
  // Version 3 keeps it from being taken as a repeat; this mode 1 asks for a period the source
  // rejects with a log line.
  rig.link->inject(mmt_signalling(mc(3, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), rig.ssrc));
  EXPECT_TRUE(logs.contains("period is too long"));
}

TEST(network_source, mmt_data_reaches_the_handler_with_its_marker_byte) {
  source_rig rig(true);
  rig.init(1000, 100);
  rig.start();
  sim_packet_format f;
  f.kind = sim_kind::mmtp;
  for (uint32_t i = 0; i < 10; ++i) {
    // Timestamps step by 66 in 1/65536 s, about one millisecond apart, starting at ten seconds.
    buffer_ptr p = make_sim_packet(f, i, i, 65536u * 10 + i * 66, false);
    // The packet id bytes are overwritten with the rig's ssrc so that the source accepts the
    // packets.
    p.data()[2] = static_cast<unsigned char>(rig.ssrc >> 8);
    p.data()[3] = static_cast<unsigned char>(rig.ssrc);
    if (i == 0) p.data()[0] |= 0x02;  // random access point
    rig.link->inject(bytes(p.data(), p.data() + p.payload_size()));
    rig.tick();
  }
  // With a latency of 100 ms, 300 more one-millisecond ticks release every packet still held.
  for (int i = 0; i < 300; ++i) rig.tick();
  ASSERT_EQ(rig.data.out.size(), 10u);
  EXPECT_EQ(rig.data.out[0].payload[0], 0xA4);
  EXPECT_TRUE(rig.data.out[0].random_access);
  EXPECT_EQ(rig.data.out[1].payload[0], 0);
  EXPECT_EQ(get_le32(rig.data.out[3].payload, 1), 3u);  // the index after the marker byte
}

TEST(network_source, mmt_timestamp_wrap_keeps_the_90khz_time_rising) {
  mmt_network_source_helpers h;
  sim_packet_format f;
  f.kind = sim_kind::mmtp;
  // The second timestamp is below the first, so the helper counts one wrap and folds it into the
  // 90 kHz time.
  buffer_ptr a = make_sim_packet(f, 0, 0, 0xFFFFF000u, false);
  buffer_ptr b = make_sim_packet(f, 1, 1, 0x00000100u, false);
  h.get_timestamp(a, true);
  const int64_t before = h.last_timestamp_90khz();
  h.get_timestamp(b, true);
  EXPECT_EQ(h.wrap_count(), 1u);
  EXPECT_GT(h.last_timestamp_90khz(), before);
  EXPECT_EQ(h.last_timestamp_90khz(), mmt_network_source_helpers::to_90khz(1, 0x100));
}

// ---- demultiplexed source

struct fake_parent : data_source {
  // The demultiplexed source is expected to report this parent's latency and output count but its
  // own type.
  fake_parent() : data_source(nullptr, "parent", 4) {}
  int get_type() override { return 24; }
  unsigned max_latency() override { return 321; }
};

TEST(demultiplexed_source, window_statistics_and_forwarding) {
  sim_clock clock;
  auto parent = std::make_shared<fake_parent>();
  data_source_info info;
  info.peer_build = 77;
  auto d = std::make_shared<demultiplexed_source>(info, "parent_x", -1, std::nullopt, parent);
  d->set_clock(&clock);
  EXPECT_EQ(d->get_type(), 13);
  EXPECT_EQ(d->get_info()->peer_build, 77);
  EXPECT_EQ(d->max_latency(), 321u);
  EXPECT_EQ(d->max_outputs(), 4);
  buffer_ptr payload(new buffer_impl(1000));
  payload.set_payload_size(1000);
  // Ten 1000-byte payloads are delivered at time zero of the statistics window.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(d->on_demultiplexed_data(buffer_ptr(), payload, i, 0, false, {}, {}));
  network_recv_stats stats;
  clock.advance_ms(500);
  ASSERT_TRUE(d->get_recv_stats(&stats, nullptr, nullptr));
  EXPECT_EQ(stats.packets, 0u);  // the window is not closed at 500 ms
  clock.advance_ms(1);
  ASSERT_TRUE(d->get_recv_stats(&stats, nullptr, nullptr));
  EXPECT_EQ(stats.packet_rate, 20u);
  // 10 packets in 501 ms round to 20 per second, and 80000 bits in 0.501 s round to 159681 bits
  // per second.
  EXPECT_EQ(stats.bitrate, 159681u);
  EXPECT_EQ(stats.packets, 10u);
  EXPECT_TRUE(d->stop());
  // Once stopped, there are no statistics, the latency is 0 and the remote port is 0.
  EXPECT_FALSE(d->get_recv_stats(&stats, nullptr, nullptr));
  EXPECT_EQ(d->max_latency(), 0u);
  EXPECT_EQ(d->get_remote_endpoint().second, 0);
}

// A demultiplexed stream's data handler may ask its source for statistics
// (here from another thread, as an owner's monitor would) while a packet
// is being delivered.
TEST(demultiplexed_source, data_handler_may_query_the_source) {
  struct querying : recording_data {
    bool on_data_source_new_data(buffer_ptr const& h, buffer_ptr const& payload, int sequence, unsigned ts,
                                 bool rap, std::optional<long long> due, std::optional<long long> latest) override {
      // The query runs on its own thread while this delivery is still in progress.
      queries.push_back(std::async(std::launch::async, [this] {
        network_recv_stats stats;
        return source->get_recv_stats(&stats, nullptr, nullptr);
      }));
      // If the query blocked on the delivery, the two-second wait would time out; once any wait
      // fails, the flag stays false.
      answered_in_time =
          answered_in_time && queries.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      return recording_data::on_data_source_new_data(h, payload, sequence, ts, rap, due, latest);
    }
    std::shared_ptr<data_source> source;
    std::vector<std::future<bool>> queries;
    bool answered_in_time = true;
  };
  auto parent = std::make_shared<fake_parent>();
  auto d = std::make_shared<demultiplexed_source>(data_source_info(), "parent_x", -1, std::nullopt, parent);
  querying data;
  data.source = d;
  d->set_data_handler(&data);
  buffer_ptr payload(new buffer_impl(100));
  payload.set_payload_size(100);
  EXPECT_TRUE(d->on_demultiplexed_data(buffer_ptr(), payload, 1, 0, false, {}, {}));
  EXPECT_TRUE(data.answered_in_time);
  // The futures are kept so that each query's result can be checked here, and each must have
  // succeeded.
  for (auto& q : data.queries) EXPECT_TRUE(q.get());
  EXPECT_EQ(data.out.size(), 1u);
}

}  // namespace
