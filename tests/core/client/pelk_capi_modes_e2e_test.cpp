// The C API against the test broadcaster in each of its three ways of
// sending (a live stream, a recorded stream, a file download) and each way
// the client can take a stream (a plain pull, a pull with the progressive
// store, a download): the form of the packets' headers is the one the server
// sends, whatever the client asked for (a live stream taken as a download
// keeps its live form). Every combination either gives the file back byte
// for byte or ends the connection with "not supported by the peer" (-10)
// before a byte is read; none delivers misaligned or repeated bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/client/pelk.h"
#include "tests/core/client/capi_reading.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class served { live, recorded, download };
enum class taken { pull, pull_with_store, download };

const char* name_of(served s) {
  switch (s) {
    case served::live:
      return "live stream";
    case served::recorded:
      return "recorded stream";
    default:
      return "file download";
  }
}

const char* name_of(taken t) {
  switch (t) {
    case taken::pull:
      return "pulled";
    case taken::pull_with_store:
      return "pulled into the store";
    default:
      return "downloaded";
  }
}

// The broadcaster's configuration for one way of sending, with some loss
// on the first sends (retransmissions repair it) so that late packets come.
broadcaster_config server_for(served s, const bytes& ts, uint64_t seed) {
  broadcaster_config c;
  c.ts = ts;
  c.packet_rate = 400;
  c.latency_ms = 1000;
  c.seed = seed;
  c.first.loss = 0.03;
  c.first.delay_ms = 2;
  c.retransmission.delay_ms = 2;
  c.unimpaired_head = 2;
  c.unimpaired_tail = 4;
  if (s == served::live) {
    // The client asks for a lost first or last packet of a live stream.
    c.announce_first_sequence = true;
    c.announce_last_sequence = true;
  } else {
    c.progressive = true;
    c.progressive_file_transfer = s == served::download;
    c.progressive_duration_s = 2;
    c.stream_type = s == served::recorded ? 2 : 0;  // a recorded stream: presentation times
  }
  return c;
}

// The connect's result, what the handle read, and the last error once the
// connection failed or ended (0 while it ran).
struct outcome {
  int connect = PELK_FAILED;
  int last_error = 0;
  bytes read;
};

// Reads until `size` bytes, the end of the stream, a failed read or 30 s;
// what it read, and the last error when a read failed.
void read_stream(void* h, size_t size, outcome& o) {
  uint8_t buffer[1316];
  bool eos = false;
  pelk_test::wait_for(
      [&] {
        int n = 0;
        const int want = static_cast<int>(std::min<size_t>(sizeof buffer, size - o.read.size()));
        const int rc = pelk_read(h, buffer, want, &n, &eos, nullptr, false, nullptr);
        if (rc == PELK_OK && n > 0) o.read.insert(o.read.end(), buffer, buffer + n);
        if (rc != PELK_OK && rc != PELK_NO_DATA) {
          o.last_error = pelk_get_last_error(h);
          return true;
        }
        return eos || o.read.size() >= size;
      },
      30000);
}

outcome take(taken t, uint16_t port, size_t size) {
  outcome o;
  void* h = nullptr;
  if (pelk_init_connection_handle(&h) != PELK_OK) return o;
  pelk_configure_error_correction(h, 1000, 1, 0, 0, 0, false, false, 0, false);
  if (t != taken::pull) {
    EXPECT_EQ(pelk_configure_pdl(h, 16 << 20, nullptr, nullptr), PELK_OK);
  }
  const std::string url = "pelk://modes:pw@127.0.0.1:" + std::to_string(port) + "/chan";
  o.connect = t == taken::download ? pelk_download_url(h, url.c_str(), 1000000, 0, true, PELK_CALLBACKS{})
                                   : pelk_connect_url(h, url.c_str(), false, true, PELK_CALLBACKS{});
  if (o.connect == PELK_OK) {
    read_stream(h, size, o);
  } else {
    o.last_error = pelk_get_last_error(h);
  }
  pelk_delete_connection_handle(h);
  return o;
}

TEST(pelk_capi_modes_e2e, the_packets_form_is_the_servers_or_the_connection_ends) {
  const bytes ts = read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts");
  ASSERT_FALSE(ts.empty());
  struct mode_case {
    served server;
    taken client;
    bool served_whole;  // else refused as not supported
  };
  const mode_case cases[] = {
      {served::live, taken::pull, true},
      {served::live, taken::pull_with_store, true},
      {served::live, taken::download, true},
      {served::recorded, taken::pull, false},
      {served::recorded, taken::pull_with_store, true},
      {served::recorded, taken::download, true},
      {served::download, taken::pull, false},
      {served::download, taken::pull_with_store, true},
      {served::download, taken::download, true},
  };
  const uint64_t seed = pelk_test::test_seed("pelk_capi_modes_e2e");
  for (const mode_case& c : cases) {
    SCOPED_TRACE(std::string("a ") + name_of(c.server) + ", " + name_of(c.client));
    broadcaster server(server_for(c.server, ts, seed));
    ASSERT_TRUE(server.start());
    const outcome o = take(c.client, server.port(), ts.size());
    if (c.served_whole) {
      EXPECT_EQ(o.connect, PELK_OK);
      EXPECT_EQ(o.read.size(), ts.size());
      EXPECT_TRUE(o.read == ts) << "not the file byte for byte";
    } else {
      EXPECT_EQ(o.connect, PELK_FAILED);
      EXPECT_EQ(o.last_error, PELK_NOT_SUPPORTED_BY_PEER);
      EXPECT_TRUE(o.read.empty()) << o.read.size() << " bytes read";
    }
  }
}

}  // namespace
