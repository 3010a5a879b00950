// The C API end to end against the test broadcaster where loss meets what a
// real path adds: a round trip the broadcaster knows nothing of (a relay
// delays every datagram both ways), and a stream whose very first or last
// packet is lost. Each pulls a stream sent once and compares it byte for
// byte; the MMT session behind the relay compares every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/client/pelk.h"
#include "tests/support/synthetic_ts.h"
#include "tests/support/test_seed.h"
#include "tests/support/udp_delay_relay.h"
#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/mmt_programme.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

// A live stream sent once at 250 packets a second through 5 % loss on its
// first sends, without FEC, so that every loss is the client's to ask for.
// A latency of 2500 ms leaves room for 8 round trips of 200 ms and more, so
// the client asks for a loss once and then once a round trip (with less
// room it asks twice at once, by design).
constexpr int kLatencyMs = 2500;

broadcaster_config lossy_stream(size_t data_packets, uint64_t seed) {
  broadcaster_config c;
  c.ts = pelk_test::make_synthetic_ts(data_packets * 7);
  c.packet_rate = 250;
  c.latency_ms = kLatencyMs;
  c.seed = seed;
  c.first.loss = 0.05;
  // The stream ends: a loss among the last packets would go unnoticed.
  c.unimpaired_tail = 12;
  return c;
}

// Pulls the channel at 127.0.0.1:port and reads until `size` bytes came or
// a minute passed, or (quiet_ms above 0) nothing came for quiet_ms after
// the first bytes; what arrived.
std::vector<unsigned char> pull(uint16_t port, size_t size, int latency_ms = kLatencyMs, int quiet_ms = 0) {
  std::vector<unsigned char> received;
  void* handle = nullptr;
  if (pelk_init_connection_handle(&handle) != PELK_OK) return received;
  pelk_configure_error_correction(handle, latency_ms, 1, 0, 0, 0, false, false, 0, false);
  const std::string url = "pelk://recovery:pw@127.0.0.1:" + std::to_string(port) + "/chan";
  if (pelk_connect_url(handle, url.c_str(), false, true, PELK_CALLBACKS{}) == PELK_OK) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto last = std::chrono::steady_clock::now();
    uint8_t buffer[1316];
    while (received.size() < size && std::chrono::steady_clock::now() < until) {
      int n = 0;
      const int rc = pelk_read(handle, buffer, sizeof buffer, &n, nullptr, nullptr, false, nullptr);
      if (rc == PELK_OK && n > 0) {
        received.insert(received.end(), buffer, buffer + n);
        last = std::chrono::steady_clock::now();
      } else if (rc == PELK_NO_DATA) {
        if (quiet_ms > 0 && !received.empty() &&
            std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quiet_ms)) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (rc != PELK_OK) {
        break;
      }
    }
  }
  pelk_delete_connection_handle(handle);
  return received;
}

// Behind a 200 ms round trip that only the path makes, the client asks for
// each lost packet about once: the broadcaster reports the round trip it
// measures from the client's keep-alives, and the client waits that long
// before it asks again.
TEST(pelk_capi_stream_recovery_e2e, retransmissions_behind_a_relay_stay_near_one_per_loss) {
  broadcaster_config config = lossy_stream(1200, pelk_test::test_seed("pelk_capi_stream_recovery_e2e relay"));
  config.unimpaired_head = 3;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  pelk_test::udp_delay_relay relay(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()), 100);
  ASSERT_TRUE(relay.ok());

  const std::vector<unsigned char> received = pull(relay.port(), config.ts.size());
  EXPECT_EQ(received.size(), config.ts.size());
  EXPECT_TRUE(received == config.ts) << "the stream did not arrive whole";

  const broadcaster_stats s = server.stats();
  std::printf("lost %llu, requested %llu, retransmitted %llu, round trips reported (ms):",
              static_cast<unsigned long long>(s.first_dropped), static_cast<unsigned long long>(s.requested),
              static_cast<unsigned long long>(s.retransmitted));
  for (const uint32_t rtt : s.reported_rtt_ms) std::printf(" %u", rtt);
  std::printf("\n");
  ASSERT_GT(s.first_dropped, 0u);
  // About 1.2 here on a quiet machine. A client that believed the round trip
  // to be 0 ms asked about 19 times per loss; on a loaded machine a late
  // retransmission is rightly asked for again, which has reached 2.
  EXPECT_LT(static_cast<double>(s.retransmitted) / static_cast<double>(s.first_dropped), 5.0);
  // The relay's delay both ways is the least a measurement can find.
  ASSERT_FALSE(s.reported_rtt_ms.empty());
  EXPECT_GE(s.reported_rtt_ms.back(), 200u);
}

// A seed, from `from` on, whose judgements of `count` first sends drop the
// one at index `lost`.
uint64_t seed_losing(const impairment_model& model, uint64_t from, size_t count, size_t lost) {
  for (uint64_t seed = from;; ++seed) {
    // The broadcaster judges first sends with the generator of class 0.
    link_impairment first(model, link_impairment::derive_seed(seed, 0));
    bool dropped = false;
    for (size_t i = 0; i < count; ++i) {
      const bool gone = first.judge().copies == 0;
      if (i == lost) dropped = gone;
    }
    if (dropped) return seed;
  }
}

// The stream's first or last packet is lost, where no neighbour shows the
// client the gap: the broadcaster names the stream's first sequence before
// the data and its last one after it, so the client asks for that packet.
TEST(pelk_capi_stream_recovery_e2e, a_lost_first_or_last_packet_is_asked_for) {
  constexpr size_t kPackets = 300;
  const struct {
    const char* name;
    size_t lost;
  } cases[] = {{"first", 0}, {"last", kPackets - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = lossy_stream(kPackets, 0);
    config.unimpaired_tail = 0;
    config.first_sequence = 65400;  // the numbers wrap on the way
    config.announce_first_sequence = true;
    config.announce_last_sequence = true;
    config.seed = seed_losing(config.first, pelk_test::test_seed("pelk_capi_stream_recovery_e2e first/last"),
                              kPackets, c.lost);
    std::printf("seed %llu loses the %s packet\n", static_cast<unsigned long long>(config.seed), c.name);
    broadcaster server(config);
    ASSERT_TRUE(server.start());

    const std::vector<unsigned char> received = pull(server.port(), config.ts.size());
    const broadcaster_stats s = server.stats();
    bool dropped = false;
    for (const drop_record& d : s.drops) dropped = dropped || (d.cls == packet_class::first_send && d.index == c.lost);
    EXPECT_TRUE(dropped) << "the packet was not dropped";
    EXPECT_EQ(s.stream_starts_announced, 1u);
    EXPECT_EQ(received.size(), config.ts.size());
    EXPECT_TRUE(received == config.ts) << "the stream did not arrive whole";
  }
}

// The start announcement (204) meets a path that loses and reorders both
// ways: data may overtake it, or it may be lost and resent, or arrive before
// the pull reply and go unanswered. The broadcaster holds the data until the
// client has answered it, so the client always knows where the stream
// starts: the stream arrives whole. An older server sends the data right
// after the announcement, so that it can come late; the client must not
// rewind the stream it is already delivering (the stream from its start
// again after its first packets, or a stall after the last packet message):
// what arrives is the stream from some packet on to its end, each byte once.
TEST(pelk_capi_stream_recovery_e2e, a_late_start_announcement_neither_replays_nor_stalls) {
  constexpr size_t kPackets = 200;
  constexpr int kLatency = 2000;
  const uint64_t seed = pelk_test::test_seed("pelk_capi_stream_recovery_e2e late start");
  for (const bool hold : {true, false}) {
    // The announcement comes late in about a third of the runs: ten runs
    // show a client that rewinds all but certainly.
    const int runs = hold ? 4 : 10;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(std::string(hold ? "the broadcaster holds the data" : "an older broadcaster") + ", run " +
                   std::to_string(run));
      broadcaster_config config;
      config.ts = pelk_test::make_synthetic_ts(kPackets * 7);
      config.packet_rate = 500;
      config.latency_ms = kLatency;
      config.first_sequence = 65500;  // the numbers wrap on the way
      config.announce_first_sequence = true;
      config.announce_last_sequence = true;
      config.hold_data_until_start_answered = hold;
      broadcaster server(config);
      ASSERT_TRUE(server.start());
      pelk_test::relay_impairment path;
      path.loss = 0.05;
      path.reorder = 0.3;
      path.reorder_ms = 200;
      path.seed = seed + static_cast<uint64_t>(run);
      pelk_test::udp_delay_relay relay(
          boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()), 10, path);
      ASSERT_TRUE(relay.ok());

      const std::vector<unsigned char> received = pull(relay.port(), config.ts.size(), kLatency, 4000);
      std::printf("run %d (relay seed %llu): %zu of %zu bytes; the path lost %llu and held back %llu datagrams\n",
                  run, static_cast<unsigned long long>(path.seed), received.size(), config.ts.size(),
                  static_cast<unsigned long long>(relay.lost()), static_cast<unsigned long long>(relay.held_back()));
      if (hold) {
        EXPECT_EQ(received.size(), config.ts.size());
        EXPECT_TRUE(received == config.ts) << "the stream did not arrive whole";
        continue;
      }
      // The stream from a packet on to its end: no byte twice, no stall.
      ASSERT_FALSE(received.empty());
      ASSERT_LE(received.size(), config.ts.size()) << "bytes delivered twice";
      EXPECT_EQ((config.ts.size() - received.size()) % 1316, 0u);
      EXPECT_TRUE(std::equal(received.begin(), received.end(), config.ts.end() - static_cast<long>(received.size())))
          << "not the stream's end from one of its packets on";
      EXPECT_GE(received.size(), config.ts.size() / 2);
    }
  }
}

// The frames of an MMT download: each as pelk_mmt_read hands it out.
struct mmt_frames {
  std::vector<std::vector<uint8_t>> video, audio;
  bool ended = false;
  // The lowest round trip pelk_query_latency showed once frames came (-1:
  // none): by then the connection has reported its figures for a while.
  int lowest_rtt_ms = -1;
};

// Downloads the MMT stream at 127.0.0.1:port as pelk-cat --mmt does (a
// download, the handle marked for MMT, the download again) and reads its
// frames, as they are stored, until the stream's end came or a minute passed.
mmt_frames download_mmt(uint16_t port) {
  mmt_frames out;
  void* handle = nullptr;
  if (pelk_init_connection_handle(&handle) != PELK_OK) return out;
  pelk_configure_error_correction(handle, kLatencyMs, 1, 0, 0, 0, false, false, 0, false);
  const std::string url = "pelk://recovery:pw@127.0.0.1:" + std::to_string(port) + "/chan";
  bool connected = pelk_download_url(handle, url.c_str(), 0, 0, false, PELK_CALLBACKS{}) == PELK_OK &&
                   pelk_mmt_config(handle, false, false) == PELK_OK &&
                   pelk_download_url(handle, url.c_str(), 0, 0, false, PELK_CALLBACKS{}) == PELK_OK &&
                   pelk_mmt_config(handle, false, false) == PELK_OK;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto next_query = std::chrono::steady_clock::now();
  while (connected && std::chrono::steady_clock::now() < until) {
    if (!out.video.empty() && std::chrono::steady_clock::now() >= next_query) {
      int latency = 0, rtt = 0;
      if (pelk_query_latency(handle, &latency, &rtt) == PELK_OK && (out.lowest_rtt_ms < 0 || rtt < out.lowest_rtt_ms)) {
        out.lowest_rtt_ms = rtt;
      }
      next_query = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    }
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool is_video = false;
    PELK_MEDIA_INFO info{};
    int rc = pelk_mmt_read(handle, &data, &length, nullptr, &info, &is_video, nullptr);
    if (rc == PELK_OK && data && length > 0) {
      (is_video ? out.video : out.audio).emplace_back(data, data + length);
      continue;
    }
    if (rc != PELK_OK && rc != PELK_NO_DATA) break;
    // Once the stream's end is read, the frames still ready are the last.
    if (out.ended) break;
    uint8_t other[1316];
    int n = 0;
    bool end = false;
    rc = pelk_read(handle, other, sizeof other, &n, &end, nullptr, false, nullptr);
    if (end) {
      out.ended = true;
    } else if (rc == PELK_NO_DATA) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (rc != PELK_OK) {
      break;
    }
  }
  pelk_delete_connection_handle(handle);
  return out;
}

// Behind a 200 ms round trip that only the path makes, the MMT session's
// client goes by the round trip it measured at its pull: its reception
// reports carry how much later than the fastest one packets come, which is
// no round trip. Taken for one (6-7 ms here) it made the client ask for
// each loss 9 to 12 times; it now asks about once, shows the round trip,
// and every frame comes whole.
TEST(pelk_capi_stream_recovery_e2e, mmt_session_behind_a_relay_keeps_the_measured_round_trip) {
  const std::string dir = std::string(PELK_TEST_DATA_DIR) + "/mmt/";
  mpu_packager video, audio;
  for (auto [track, name] : {std::pair{&video, "video.mp4"}, std::pair{&audio, "audio.mp4"}}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(mpu_packager::read_file(dir + name, bytes));
    ASSERT_TRUE(track->read(bytes)) << track->error();
  }
  broadcaster_config config;
  config.packet_rate = 250;
  config.latency_ms = kLatencyMs;
  config.seed = pelk_test::test_seed("pelk_capi_stream_recovery_e2e mmt relay");
  config.first.loss = 0.05;
  // The client learns where the stream starts from its first packet and
  // notices a loss only from a later one (past its reorder filter).
  config.unimpaired_head = 3;
  config.unimpaired_tail = 30;
  config.mmt.enabled = true;
  // Payloads of at most 200 bytes make the short samples near 600 packets:
  // enough losses to count. Without AL-FEC every loss is the client's to
  // ask for.
  config.mmt.mpus = mmt_programme::interleave({&video, &audio}, mpu_packager::options{200, false});
  config.mmt.al_fec = false;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  pelk_test::udp_delay_relay relay(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()), 100);
  ASSERT_TRUE(relay.ok());

  const mmt_frames got = download_mmt(relay.port());
  const broadcaster_stats s = server.stats();
  std::printf("seed %llu: %llu data packets, lost %llu, requested %llu, retransmitted %llu; the client showed a "
              "round trip of %d ms at the lowest\n",
              static_cast<unsigned long long>(config.seed), static_cast<unsigned long long>(s.first_sent),
              static_cast<unsigned long long>(s.first_dropped), static_cast<unsigned long long>(s.requested),
              static_cast<unsigned long long>(s.retransmitted), got.lowest_rtt_ms);
  EXPECT_TRUE(got.ended);
  // Every sample of both tracks, in order and whole.
  for (auto [track, frames] : {std::pair{&video, &got.video}, std::pair{&audio, &got.audio}}) {
    std::vector<std::vector<uint8_t>> samples;
    for (const mpu_packager::fragment& f : track->fragments()) {
      samples.insert(samples.end(), f.samples.begin(), f.samples.end());
    }
    ASSERT_EQ(frames->size(), samples.size()) << (track == &video ? "video" : "audio");
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_TRUE((*frames)[i] == samples[i]) << "frame " << i;
  }
  ASSERT_GT(s.first_dropped, 0u);
  // 1.0-1.2 here on a quiet machine; 9-12 while the client took the delay
  // beyond the fastest packet for the round trip. On a loaded machine a
  // late retransmission is rightly asked for again.
  EXPECT_LT(static_cast<double>(s.requested) / static_cast<double>(s.first_dropped), 3.0);
  // The relay's delay both ways is the least a measurement can find.
  EXPECT_GE(got.lowest_rtt_ms, 200);
}

}  // namespace
