// The exported functions' argument and state checks, on a null handle and on
// a handle that never connected: each answers with its code and starts
// nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/client/pelk.h"
#include "tests/support/log_capture.h"

namespace {

const PELK_CALLBACKS kNoCallbacks = {nullptr, nullptr, nullptr, nullptr};

struct GuardRow {
  const char* name;
  std::function<int(void*)> call;
  int on_null;         // the handle is null
  int on_unconnected;  // a fresh handle that never connected
};

std::vector<GuardRow> guard_table() {
  static uint8_t buffer[1316];
  static int n;
  static bool b1, b2;
  static const uint8_t* data;
  static uint32_t u1, u2, u3[PELK_MAX_CHANNELS];
  static int64_t ts;
  static float f;
  static PELK_MEDIA_INFO media;
  static PELK_STREAM_INFO info;
  static PELK_CONNECTION_STATS cs;
  static PELK_NETWORK_STATS ns;
  static PELK_ERROR_CORRECTION_STATS es;
  static const char* urls[] = {"pelk://127.0.0.1/chan"};
  const int kNI = PELK_NOT_INITIALIZED, kNC = PELK_NOT_CONNECTED;
  return {
      // handles, connect and disconnect
      {"connect_url no identity", [](void* h) { return pelk_connect_url(h, "pelk://127.0.0.1/chan", false, true, kNoCallbacks); }, kNI, kNI},
      {"connect_url null url", [](void* h) { return pelk_connect_url(h, nullptr, false, true, kNoCallbacks); }, kNI, 1},
      {"connect_url bad url", [](void* h) { return pelk_connect_url(h, "pelk://host:70000/c", false, true, kNoCallbacks); }, kNI, PELK_BAD_URL},
      {"connect_url empty channel", [](void* h) { return pelk_connect_url(h, "pelk://host/", false, true, kNoCallbacks); }, kNI, PELK_BAD_URL},
      {"connect_urls none", [](void* h) { return pelk_connect_urls(h, urls, 0, false, true, kNoCallbacks); }, kNI, kNC},
      {"connect_urls null list", [](void* h) { return pelk_connect_urls(h, nullptr, 1, false, true, kNoCallbacks); }, kNI, 1},
      {"async_connect null host", [](void* h) { return pelk_async_connect(h, nullptr, 2077, 0, false, true, kNoCallbacks); }, kNI, 1},
      {"async_connect empty host", [](void* h) { return pelk_async_connect(h, "", 2077, 0, false, true, kNoCallbacks); }, kNI, 1},
      {"download_url null url", [](void* h) { return pelk_download_url(h, nullptr, 0, 0, true, kNoCallbacks); }, kNI, 1},
      {"download_url bad url", [](void* h) { return pelk_download_url(h, "pelk://nohost", 0, 0, true, kNoCallbacks); }, kNI, PELK_BAD_URL},
      {"download_url no port", [](void* h) { return pelk_download_url(h, "pelk://u@host/c", 0, 0, true, kNoCallbacks); }, kNI, 1},
      {"accept port 0", [](void* h) { return pelk_accept(h, 0, kNoCallbacks); }, kNI, 1},
      {"disconnect", [](void* h) { return pelk_disconnect(h); }, kNI, kNC},
      {"get_last_error", [](void* h) { return pelk_get_last_error(h); }, kNI, 0},
      // reading
      {"read", [](void* h) { return pelk_read(h, buffer, sizeof buffer, &n, &b1, &b2, false, &n); }, kNI, kNC},
      {"read size 0", [](void* h) { return pelk_read(h, buffer, 0, &n, &b1, &b2, false, &n); }, kNI, kNC},
      {"read null buffer", [](void* h) { return pelk_read(h, nullptr, 10, &n, nullptr, nullptr, false, nullptr); }, kNI, kNC},
      {"get_ready_buffer", [](void* h) { return pelk_get_ready_buffer(h, &data, &n, &b1, &b2, &n); }, kNI, kNC},
      {"mmt_read", [](void* h) { return pelk_mmt_read(h, &data, &u1, &b1, &media, &b2, &ts); }, kNI, kNC},
      {"mmt_config", [](void* h) { return pelk_mmt_config(h, true, true); }, kNI, kNC},
      // queries
      {"query_stream_info", [](void* h) { return pelk_query_stream_info(h, &info); }, kNI, kNC},
      {"query_adaptive_info", [](void* h) { return pelk_query_adaptive_info(h, u3, &u1, &u2); }, kNI, kNC},
      {"query_latency", [](void* h) { return pelk_query_latency(h, &n, &n); }, kNI, kNC},
      {"query_latency null", [](void* h) { return pelk_query_latency(h, &n, nullptr); }, 1, 1},
      {"query_pdl", [](void* h) { return pelk_query_pdl(h, &b1, &f, &u1); }, kNI, kNC},
      {"query_pdl null", [](void* h) { return pelk_query_pdl(h, &b1, nullptr, &u1); }, 1, 1},
      {"query_statistics", [](void* h) { return pelk_query_statistics(h, &cs, &ns, &es); }, kNI, kNC},
      {"query_statistics null", [](void* h) { return pelk_query_statistics(h, &cs, &ns, nullptr); }, 1, 1},
      // stream control
      {"stream_pause", [](void* h) { return pelk_stream_pause(h); }, kNI, kNC},
      {"stream_resume", [](void* h) { return pelk_stream_resume(h); }, kNI, kNC},
      {"stream_seek", [](void* h) { return pelk_stream_seek(h, 50.0f); }, kNI, kNC},
      {"stream_bytes_seek", [](void* h) { return pelk_stream_bytes_seek(h, 100); }, kNI, kNC},
      {"manual_migrate", [](void* h) { return pelk_manual_migrate(h, 1, true); }, kNI, PELK_FAILED},
      {"adaptive_bitrate_switch", [](void* h) { return pelk_adaptive_bitrate_switch(h, 1000000); }, kNI, PELK_FAILED},
      // configuration
      {"configure_id", [](void* h) { return pelk_configure_id(h, "alice", "secret"); }, kNI, 0},
      {"configure_id null", [](void* h) { return pelk_configure_id(h, nullptr, "secret"); }, kNI, 1},
      {"configure_error_correction", [](void* h) { return pelk_configure_error_correction(h, 1000, 0, 1, 20, 30, false, false, 0, false); }, kNI, 0},
      {"configure_error_correction mode 3", [](void* h) { return pelk_configure_error_correction(h, 1000, 3, 1, 20, 30, false, false, 0, false); }, kNI, 1},
      {"configure_error_correction mode -1", [](void* h) { return pelk_configure_error_correction(h, 1000, -1, 1, 20, 30, false, false, 0, false); }, kNI, 1},
      {"configure_adaptive", [](void* h) { return pelk_configure_adaptive(h, 1000000, 0, -1); }, kNI, 0},
      {"configure_decryption", [](void* h) { return pelk_configure_decryption(h, 2, "00112233445566778899aabbccddeeff"); }, kNI, 0},
      {"configure_decryption type 3", [](void* h) { return pelk_configure_decryption(h, 3, "00"); }, kNI, 1},
      {"configure_decryption type -1", [](void* h) { return pelk_configure_decryption(h, -1, "00"); }, kNI, 1},
      {"configure_decryption null key", [](void* h) { return pelk_configure_decryption(h, 0, nullptr); }, kNI, 1},
      {"configure_pdl off", [](void* h) { return pelk_configure_pdl(h, 0, nullptr, nullptr); }, kNI, 0},
      {"configure_pdl file and buffer", [](void* h) { return pelk_configure_pdl(h, 16, "x", buffer); }, kNI, 1},
      {"configure_pdl negative size", [](void* h) { return pelk_configure_pdl(h, -1, nullptr, nullptr); }, kNI, 1},
      {"configure_local_nic", [](void* h) { return pelk_configure_local_nic(h, nullptr, 0); }, kNI, 0},
      {"configure_ts_output_stream", [](void* h) { return pelk_configure_ts_output_stream(h, "127.0.0.1", 9); }, kNI, 0},
      {"configure_ts_output_stream null", [](void* h) { return pelk_configure_ts_output_stream(h, nullptr, 9); }, kNI, 1},
      {"configure_custom_io one", [](void* h) { return pelk_configure_custom_io(h, [](void*, char*, int, sockaddr_in*, void*) { return 0; }, nullptr, nullptr, nullptr); }, kNI, 1},
      {"configure_custom_io none", [](void* h) { return pelk_configure_custom_io(h, nullptr, nullptr, nullptr, nullptr); }, kNI, 0},
      {"get_descriptors", [](void* h) { int a = 7, b = 7; return pelk_get_descriptors(h, &a, &b); }, kNI, PELK_FAILED},
      {"get_descriptors null", [](void* h) { return pelk_get_descriptors(h, nullptr, nullptr); }, kNI, 1},
  };
}

TEST(pelk_capi, guard_table) {
  void* handle = nullptr;
  ASSERT_EQ(pelk_init(), 0);
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  ASSERT_NE(handle, nullptr);
  for (const auto& row : guard_table()) {
    EXPECT_EQ(row.call(nullptr), row.on_null) << row.name << " (null handle)";
    EXPECT_EQ(row.call(handle), row.on_unconnected) << row.name << " (unconnected)";
  }
  EXPECT_EQ(pelk_delete_connection_handle(nullptr), PELK_NOT_INITIALIZED);
  EXPECT_EQ(pelk_init_connection_handle(nullptr), PELK_INVALID_PARAMETER);
  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
  EXPECT_EQ(pelk_destroy(), 0);
}

// Outputs of a refused call keep what the caller put there.
TEST(pelk_capi, refused_calls_write_nothing) {
  void* handle = nullptr;
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  uint8_t buffer[64];
  int n = 77, bitrate = 78;
  bool eos = true, gap = true;
  EXPECT_EQ(pelk_read(handle, buffer, sizeof buffer, &n, &eos, &gap, false, &bitrate), PELK_NOT_CONNECTED);
  EXPECT_EQ(n, 77);
  EXPECT_EQ(bitrate, 78);
  EXPECT_TRUE(eos && gap);
  uint32_t rates[PELK_MAX_CHANNELS] = {5}, count = 9, current = 11;
  EXPECT_EQ(pelk_query_adaptive_info(handle, rates, &count, &current), PELK_NOT_CONNECTED);
  EXPECT_EQ(rates[0], 5u);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(current, 11u);
  int first = 5, second = 6;
  EXPECT_EQ(pelk_get_descriptors(handle, &first, &second), PELK_FAILED);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 6);
  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
}

TEST(pelk_capi, version) {
  uint32_t major = 0, minor = 0, minor_minor = 9;
  int build = 0;
  ASSERT_EQ(pelk_client_version(&major, &minor, &minor_minor, &build), 0);
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(minor_minor) + "." +
                std::to_string(build),
            "1.11.0.30334");
  EXPECT_EQ(pelk_client_version(&major, nullptr, &minor_minor, &build), 1);
}

}  // namespace

namespace {

// The URL's password reaches no log line at any level, on success paths
// through identity and channel set-up as on refusals.
TEST(pelk_capi, password_never_logged) {
  void* handle = nullptr;
  ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
  {
    pelk_test::log_capture log(1);
    // The channel is refused after the identity was configured.
    EXPECT_EQ(pelk_connect_url(handle, "pelk://alice:s3cr3t@127.0.0.1:1/a/../b", false, true, kNoCallbacks),
              PELK_FAILED);
    EXPECT_EQ(pelk_connect_url(handle, "pelk://alice:s3cr3t@127.0.0.1:70000/c", false, true, kNoCallbacks),
              PELK_BAD_URL);
    EXPECT_EQ(pelk_download_url(handle, "pelk://alice:s3cr3t@127.0.0.1/c", 1, 0, true, kNoCallbacks), 1);
    EXPECT_TRUE(log.contains("pelk_connect_url pelk://***@127.0.0.1:1/a/../b")) << log.lines.size();
    EXPECT_TRUE(log.contains("pelk_download_url pelk://***@127.0.0.1/c"));
    for (const auto& line : log.lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
  EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
}

// Whatever characters the password holds, the URL lines hide it: the
// separators of a URL, an "@", an escape that the parser keeps as it is, a
// "/" behind digits or nothing (which the parser would read as a port and a
// channel), and an upper-case scheme (which is not stripped, so the parser
// reads the user part as a channel). Such a URL is refused before anything of
// it reaches the connection. With and without an identity on the handle, so
// the calls go as far as they can.
TEST(pelk_capi, password_with_separators_never_logged) {
  struct Row {
    const char* scheme;
    const char* password;
    const char* tail;  // a piece of the password that must not show either
    bool refused;      // the hidden user part runs past the first "/"
  };
  const Row kRows[] = {
      {"pelk://", "s3/cr3t", "cr3t", true},        {"pelk://", "s3?cr3t", "cr3t", false},
      {"pelk://", "s3#cr3t", "cr3t", false},       {"pelk://", "s3@cr3t", "cr3t", false},
      {"pelk://", "s3%2Fcr3t", "cr3t", false},     {"pelk://", "s/3@c?r#3t", "c?r#3t", true},
      {"pelk://", "1234/S3CRET", "S3CRET", true},  {"pelk://", "/S3CRET", "S3CRET", true},
      {"pelk://", "1234/", "1234/", true},         {"PELK://", "S3CRET", "S3CRET", true},
      {"PELK://", "1234/S3CRET", "S3CRET", true},  {"Pelk://", "S3CRET", "S3CRET", true},
      // No scheme, and a later "://": not taken for the scheme's.
      {"", "S3CRET@example.com://live", "S3CRET", true},
  };
  for (const bool with_identity : {false, true}) {
    void* handle = nullptr;
    ASSERT_EQ(pelk_init_connection_handle(&handle), 0);
    if (with_identity) {
      ASSERT_EQ(pelk_configure_id(handle, "bob", "other"), 0);
    }
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(row.scheme) + row.password + (with_identity ? " with identity" : ""));
      pelk_test::log_capture log(1);
      const std::string user = std::string(row.scheme) + "alice:" + row.password + "@127.0.0.1";
      // Both calls end before any connection: a refused channel, a download
      // without a port (or a URL that does not parse or is refused).
      const int connected = pelk_connect_url(handle, (user + ":1/a/../b").c_str(), false, true, kNoCallbacks);
      const int downloaded = pelk_download_url(handle, (user + "/c").c_str(), 1, 0, true, kNoCallbacks);
      if (row.refused) {
        EXPECT_EQ(connected, PELK_BAD_URL);
        EXPECT_EQ(downloaded, PELK_BAD_URL);
      }
      EXPECT_TRUE(log.contains(std::string("pelk_connect_url ") + row.scheme + "***@127.0.0.1:1/a/../b"));
      EXPECT_TRUE(log.contains(std::string("pelk_download_url ") + row.scheme + "***@127.0.0.1/c"));
      for (const auto& line : log.lines) {
        EXPECT_EQ(line.find(row.password), std::string::npos) << line;
        EXPECT_EQ(line.find(row.tail), std::string::npos) << line;
      }
    }
    EXPECT_EQ(pelk_delete_connection_handle(handle), 0);
  }
}

// Level -1 silences everything; a callback receives lines with their level.
TEST(pelk_capi, configure_logging) {
  struct Lines {
    std::vector<std::pair<int, std::string>> got;
  } lines;
  auto sink = [](void* user, int level, const char* line) {
    static_cast<Lines*>(user)->got.emplace_back(level, line);
  };
  ASSERT_EQ(pelk_client_configure_logging(1, sink, &lines), 0);
  pelk_configure_adaptive(nullptr, 1, 2, 3);
  ASSERT_FALSE(lines.got.empty());
  EXPECT_EQ(lines.got.back().first, 1);
  EXPECT_NE(lines.got.back().second.find("pelk_configure_adaptive::  initial_bitrate:1 max_bitrate:2 "
                                         "adaptive_down_threshold:3"),
            std::string::npos);
  const size_t before = lines.got.size();
  ASSERT_EQ(pelk_client_configure_logging(-1, sink, &lines), 0);
  pelk_configure_adaptive(nullptr, 1, 2, 3);
  EXPECT_EQ(lines.got.size(), before);
}

}  // namespace
