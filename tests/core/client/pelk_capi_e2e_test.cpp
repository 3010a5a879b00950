// The C API end to end against the test broadcaster on loopback: a C99
// program linked with libpelk pulls an ffmpeg-made stream through 5 % loss,
// FEC, payload encryption and DTLS and checks it byte for byte; the
// asynchronous connect reports its statuses in order and nothing after the
// handle is deleted.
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
#include "tests/support/run_program.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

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

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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

}  // namespace
