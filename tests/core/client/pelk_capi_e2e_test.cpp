// The C API end to end against the test broadcaster on loopback: a C99
// program linked with libpelk pulls an ffmpeg-made stream through 5 % loss,
// FEC, payload encryption and DTLS and checks it byte for byte; the
// asynchronous connect reports its statuses in order and nothing after the
// handle is deleted; the calls that wait for the handle's worker are refused
// from its callbacks; what pelk.h says of a read of size 0, of `dropped` and
// of the transport-stream copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client/pelk.h"
#include "core/client/pelk_api_internal.h"
#include "tests/core/client/capi_reading.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_program.h"
#include "tests/support/test_seed.h"
#include "tests/support/udp_test_peer.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using pelk_test::read_all;
using pelk_test::wait_for;

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

broadcaster_config lossy_server(const std::vector<unsigned char>& ts, const char* test) {
  broadcaster_config c;
  c.ts = ts;
  c.packet_rate = 200;
  c.latency_ms = 1000;
  c.seed = pelk_test::test_seed(test);
  c.first.loss = 0.05;
  c.first.delay_ms = 5;
  c.retransmission.delay_ms = 5;
  c.fec.delay_ms = 5;
  c.unimpaired_head = 3;
  // The stream is sent once and ends: the reorder stage gives up on a gap
  // (and so lets the ARQ stage ask for it) only once 11 slots separate its
  // first and last queued packets, so a loss needs 12 packets after it.
  c.unimpaired_tail = 12;
  c.fec_type = 'T';
  c.fec_overhead = 20;
  c.fec_block = 20;
  c.encrypt = true;
  c.dtls = true;
  c.certificate_file = std::string(PELK_TEST_DATA_DIR) + "/certs/ip_only.pem";
  c.key_file = std::string(PELK_TEST_DATA_DIR) + "/certs/ip_only.key";
  return c;
}

TEST(pelk_capi_e2e, c99_program_pulls_the_stream_whole) {
  const std::string ts_path = std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts";
  const std::vector<unsigned char> ts = read_file(ts_path);
  ASSERT_FALSE(ts.empty());
  broadcaster server(lossy_server(ts, "pelk_capi_e2e c99"));
  ASSERT_TRUE(server.start());
  EXPECT_EQ(pelk_test::run_program({PELK_C99_PULL, std::to_string(server.port()), ts_path}, 60000), 0);
  EXPECT_GE(server.stats().pulls + server.stats().old_pulls, 1u);
}

// What the callbacks of one handle saw, and whether any came after delete.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<bool> deleted{false};
  std::atomic<int> after_delete{0};

  void add(const std::string& e) {
    if (deleted) ++after_delete;
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

PELK_CALLBACKS recording(Recorder& r) {
  PELK_CALLBACKS c;
  c.status_changed = [](void*, PELK_STATUS s, void* u) {
    static_cast<Recorder*>(u)->add("status " + std::to_string(s));
  };
  c.new_stream = [](void*, PELK_STREAM_INFO info, void* u) {
    static_cast<Recorder*>(u)->add("stream " + std::to_string(info.valid));
  };
  c.bitrate_changed = nullptr;
  c.user_data = &r;
  return c;
}

TEST(pelk_capi_e2e, async_connect_reports_in_order_and_nothing_after_delete) {
  const std::vector<unsigned char> ts = read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/mpeg2_interlaced.ts");
  broadcaster_config config = lossy_server(ts, "pelk_capi_e2e async");
  config.loop = true;
  broadcaster server(config);
  ASSERT_TRUE(server.start());

  Recorder recorder;
  void* handle = nullptr;
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  ASSERT_EQ(pelk_configure_id(handle, "async-client", "pw"), 0);
  char chan[] = "chan";
  char* names[] = {chan};
  const uint64_t bitrates[] = {1500000};
  ASSERT_EQ(pelk_configure_channel(handle, names, bitrates, 1, false), 0);
  const PELK_CALLBACKS callbacks = recording(recorder);
  ASSERT_EQ(pelk_async_connect(handle, "127.0.0.1", server.port(), 0, false, true, callbacks), 0);
  ASSERT_TRUE(wait_for([&] { return recorder.snapshot().size() >= 3; }, 10000)) << recorder.snapshot().size();
  // Connected: another connect or a listener is refused as busy.
  EXPECT_EQ(pelk_async_connect(handle, "127.0.0.1", server.port(), 0, false, true, callbacks), PELK_BUSY);
  EXPECT_EQ(pelk_accept(handle, 5000, callbacks), PELK_BUSY);

  // Data flows while connected.
  uint8_t buffer[1316];
  int n = 0;
  EXPECT_TRUE(wait_for([&] { return pelk_read(handle, buffer, sizeof buffer, &n, nullptr, nullptr, false, nullptr) == 0; },
                       5000));
  EXPECT_GT(n, 0);

  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
  recorder.deleted = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorder.after_delete.load(), 0);
  // Connecting, the stream header, connected; at the delete disconnecting
  // then disconnected, with at most the stream's stop in between.
  std::vector<std::string> got = recorder.snapshot();
  const std::vector<std::string> kStart = {"status 1", "stream 1", "status 2"};
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), kStart);
  got.erase(std::remove(got.begin() + 3, got.end(), "stream 0"), got.end());
  const std::vector<std::string> kEnd = {"status 3", "status 0"};
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()), kEnd);
}

// A URL list connects at its first good URL; a connect on a connected handle
// ends the running connection first and counts as a reconnection.
TEST(pelk_capi_e2e, url_list_and_reconnect) {
  const std::vector<unsigned char> ts = read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/mpeg2_interlaced.ts");
  broadcaster_config config = lossy_server(ts, "pelk_capi_e2e urls");
  config.loop = true;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  const std::string port = std::to_string(server.port());
  const std::string good = "pelk://list:pw@127.0.0.1:" + port + "/chan";
  const std::string bad_url = "pelk://list:pw@127.0.0.1:70000/chan";
  const std::string bad_channel = "pelk://list:pw@127.0.0.1:" + port + "/a/../b";
  const char* urls[] = {bad_url.c_str(), bad_channel.c_str(), good.c_str()};

  void* handle = nullptr;
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  Recorder recorder;
  ASSERT_EQ(pelk_connect_urls(handle, urls, 3, false, true, recording(recorder)), 0);
  PELK_STREAM_INFO info;
  ASSERT_EQ(pelk_query_stream_info(handle, &info), 0);
  EXPECT_EQ(info.valid, 1);
  EXPECT_EQ(server.stats().pulls + server.stats().old_pulls, 1u);

  PELK_CONNECTION_STATS cs;
  PELK_NETWORK_STATS ns;
  PELK_ERROR_CORRECTION_STATS es;
  ASSERT_EQ(pelk_query_statistics(handle, &cs, &ns, &es), 0);
  EXPECT_EQ(cs.reconnections, 0);
  EXPECT_EQ(cs.status, static_cast<uint32_t>(PELK_STATUS_CONNECTED));

  // Again on the connected handle: disconnected, then connected anew.
  ASSERT_EQ(pelk_connect_url(handle, good.c_str(), false, true, recording(recorder)), 0);
  ASSERT_EQ(pelk_query_statistics(handle, &cs, &ns, &es), 0);
  EXPECT_EQ(cs.reconnections, 1);
  EXPECT_TRUE(server.wait_until([](const broadcaster_stats& s) { return s.pulls + s.old_pulls >= 2; }, 3000));

  // A bad URL leaves the running connection alone.
  EXPECT_EQ(pelk_connect_url(handle, bad_url.c_str(), false, true, recording(recorder)), PELK_BAD_URL);
  uint8_t buffer[1316];
  int n = 0;
  EXPECT_TRUE(wait_for([&] { return pelk_read(handle, buffer, sizeof buffer, &n, nullptr, nullptr, false, nullptr) == 0; },
                       5000));
  EXPECT_EQ(pelk_disconnect(handle), 0);
  EXPECT_EQ(pelk_disconnect(handle), PELK_NOT_CONNECTED);
  EXPECT_EQ(pelk_query_stream_info(handle, &info), PELK_NOT_CONNECTED);
  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
}

// A clean stream, sent once at 200 packets a second.
broadcaster_config clean_server(const std::vector<unsigned char>& ts) {
  broadcaster_config c;
  c.ts = ts;
  c.packet_rate = 200;
  c.latency_ms = 1000;
  return c;
}

// A read of size 0 on a connected handle reads nothing, clears its outputs
// and takes nothing from the stream: the bytes around it join up.
TEST(pelk_capi_e2e, read_of_size_zero_takes_nothing) {
  const std::vector<unsigned char> ts = read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts");
  broadcaster server(clean_server(ts));
  ASSERT_TRUE(server.start());
  void* handle = nullptr;
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  const std::string url = "pelk://zero:pw@127.0.0.1:" + std::to_string(server.port()) + "/chan";
  ASSERT_EQ(pelk_connect_url(handle, url.c_str(), false, true, PELK_CALLBACKS{}), 0);
  // 100 bytes first: the read stops inside a packet, which the size-0
  // read must leave where it is.
  std::vector<unsigned char> got = read_all(handle, 100, 20000);
  ASSERT_EQ(got.size(), 100u);
  uint8_t buffer[4] = {1, 2, 3, 4};
  int n = 7, bitrate = 8;
  bool eos = true, gap = true;
  EXPECT_EQ(pelk_read(handle, buffer, 0, &n, &eos, &gap, true, &bitrate), 0);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(eos);
  EXPECT_FALSE(gap);
  EXPECT_EQ(bitrate, 0);
  EXPECT_EQ(buffer[0], 1);
  const std::vector<unsigned char> rest = read_all(handle, ts.size() - got.size(), 20000);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got == ts);
  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
}

// `dropped` counts each sequence number the receive order skipped, even
// when a retransmission then brought it back (not_recovered stays 0).
TEST(pelk_capi_e2e, dropped_counts_what_retransmission_repaired) {
  const std::vector<unsigned char> one = read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts");
  std::vector<unsigned char> ts;
  for (int i = 0; i < 8; ++i) ts.insert(ts.end(), one.begin(), one.end());  // about 290 packets
  broadcaster_config config = lossy_server(ts, "pelk_capi_e2e dropped");
  config.fec_type = 0;  // repairs come from retransmissions alone
  config.fec_overhead = 0;
  config.dtls = false;
  config.encrypt = false;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  void* handle = nullptr;
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  const std::string url = "pelk://dropped:pw@127.0.0.1:" + std::to_string(server.port()) + "/chan";
  ASSERT_EQ(pelk_connect_url(handle, url.c_str(), false, true, PELK_CALLBACKS{}), 0);
  const std::vector<unsigned char> got = read_all(handle, ts.size(), 60000);
  EXPECT_TRUE(got == ts) << "seed " << server.seed();
  const uint64_t lost = server.stats().first_dropped;
  ASSERT_GT(lost, 0u) << "seed " << server.seed();
  // The figures are those of the latest once-a-second check.
  PELK_CONNECTION_STATS cs;
  PELK_NETWORK_STATS ns;
  PELK_ERROR_CORRECTION_STATS es;
  EXPECT_TRUE(wait_for(
      [&] { return pelk_query_statistics(handle, &cs, &ns, &es) == 0 && es.arq_recovered >= lost; }, 20000))
      << "seed " << server.seed();
  EXPECT_EQ(es.not_recovered, 0u);
  EXPECT_EQ(es.fec_recovered, 0u);
  EXPECT_EQ(es.arq_recovered, lost);
  EXPECT_EQ(ns.dropped, lost) << "seed " << server.seed();
  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
}

// The copy to UDP takes a stream whose stream-type byte has bit value 2
// from the reads to the target; without that bit the stream is read as
// usual and nothing reaches the target.
TEST(pelk_capi_e2e, ts_copy_needs_the_stream_flag) {
  const std::vector<unsigned char> ts = read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts");
  struct copy_case {
    const char* name;
    uint8_t stream_type;
    bool copied;
  };
  const copy_case kCases[] = {{"flag set", 2, true}, {"flag clear", 0, false}, {"other bits", 4 | 1, false}};
  for (const copy_case& c : kCases) {
    SCOPED_TRACE(c.name);
    pelk_test::udp_test_peer target;
    ASSERT_TRUE(target.ok());

    broadcaster_config config = clean_server(ts);
    config.stream_type = c.stream_type;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    void* handle = nullptr;
    ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
    ASSERT_EQ(pelk_configure_ts_output_stream(handle, "127.0.0.1", target.port()), 0);
    const std::string url = "pelk://copy:pw@127.0.0.1:" + std::to_string(server.port()) + "/chan";
    ASSERT_EQ(pelk_connect_url(handle, url.c_str(), false, true, PELK_CALLBACKS{}), 0);
    std::vector<unsigned char> copied;
    std::vector<unsigned char> read;
    std::vector<uint8_t> datagram;
    pelk_test::udp_test_peer::endpoint from;
    if (c.copied) {
      while (copied.size() < ts.size() && target.receive(datagram, from, 20000)) {
        copied.insert(copied.end(), datagram.begin(), datagram.end());
      }
      EXPECT_TRUE(copied == ts);
      // Everything was released to the copy: nothing is left for a read.
      read = read_all(handle, ts.size(), 200);
    } else {
      read = read_all(handle, ts.size(), 20000);
      EXPECT_TRUE(read == ts);
      // Released for the reads means released: a copy would be here by now.
      EXPECT_FALSE(target.receive(datagram, from, 0));
    }
    EXPECT_EQ(read.empty(), c.copied);
    EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
  }
}

}  // namespace

namespace {

// The calls that wait for the handle's worker (and the delete, which would
// free the connection under it), made from the handle's status callback on
// that worker, are refused at once with PELK_BUSY and a line each. The
// connection goes on, and ends and is deleted from outside.
TEST(pelk_capi_e2e, waiting_calls_from_a_callback_are_refused) {
  struct Row {
    const char* name;
    int (*call)(void* handle);
  };
  static const char* const kUrls[] = {"pelk://u:pw@127.0.0.1:1/chan"};
  static const Row kRows[] = {
      {"pelk_delete_connection_handle", [](void* h) { return pelk_delete_connection_handle(h); }},
      {"pelk_connect_url", [](void* h) { return pelk_connect_url(h, kUrls[0], false, true, PELK_CALLBACKS{}); }},
      {"pelk_connect_urls", [](void* h) { return pelk_connect_urls(h, const_cast<const char**>(kUrls), 1, false, true,
                                                                     PELK_CALLBACKS{}); }},
      {"pelk_download_url", [](void* h) { return pelk_download_url(h, kUrls[0], 1, 0, true, PELK_CALLBACKS{}); }},
      {"pelk_disconnect", [](void* h) { return pelk_disconnect(h); }},
  };
  struct Seen {
    std::mutex mutex;
    std::vector<int> results;  // one per row, in order
  } seen;

  broadcaster_config config = clean_server(read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts"));
  config.loop = true;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  pelk_test::log_capture logs(4);
  void* handle = nullptr;
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  ASSERT_EQ(pelk_configure_id(handle, "callback-client", "pw"), 0);
  char chan[] = "chan";
  char* names[] = {chan};
  const uint64_t bitrates[] = {1500000};
  ASSERT_EQ(pelk_configure_channel(handle, names, bitrates, 1, false), 0);
  PELK_CALLBACKS callbacks{};
  callbacks.status_changed = [](void* h, PELK_STATUS s, void* u) {
    if (s != PELK_STATUS_CONNECTED) return;
    std::vector<int> got;
    for (const Row& row : kRows) got.push_back(row.call(h));
    auto* self = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->results = got;
  };
  callbacks.user_data = &seen;
  ASSERT_EQ(pelk_async_connect(handle, "127.0.0.1", server.port(), 0, false, true, callbacks), 0);
  auto results = [&] {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.results;
  };
  ASSERT_TRUE(wait_for([&] { return !results().empty(); }, 10000));
  EXPECT_EQ(results(), std::vector<int>(std::size(kRows), PELK_BUSY));
  // Still connected: the stream comes.
  uint8_t buffer[1316];
  int n = 0;
  EXPECT_TRUE(wait_for([&] { return pelk_read(handle, buffer, sizeof buffer, &n, nullptr, nullptr, false, nullptr) == 0; },
                       5000));
  EXPECT_EQ(pelk_disconnect(handle), 0);
  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
  for (const Row& row : kRows) {
    size_t refused = 0;
    for (const auto& line : logs.lines)
      if (line.find(std::string(row.name) + " ") != std::string::npos &&
          line.find("refused: called from a callback of the handle") != std::string::npos)
        ++refused;
    EXPECT_EQ(refused, 1u) << row.name;
  }
}

}  // namespace
