// Many connects and disconnects on one handle against the in-process
// broadcaster: every cycle ends its session, and the process's open file
// descriptors and threads come back to their values before the first.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/client/CTarn_client.h"
#include "core/common/logging.h"
#include "tests/core/common/dtls_harness.h"
#include "tests/support/quiet_client_handler.h"
#include "tests/support/synthetic_ts.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

class counting_handler : public pelk_test::quiet_client_handler {
 public:
  void on_connection_status(eConnectionStatus status) override {
    if (status == connection_disconnected) ++ended;
  }
  std::atomic<int> ended{0};
};

TEST(client_connection_cycles, thousand_connects_leave_nothing_behind) {
  // One root instead of the built-in set: each connect builds a DTLS context,
  // and parsing the whole set under the sanitizers dominates a cycle.
  dtls_harness::test_root_scope trust_test_root;
  broadcaster_config config;
  config.ts = pelk_test::make_synthetic_ts(7 * 100);
  config.loop = true;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  counting_handler events;
  const int kCycles = getenv("PELK_CYCLES") ? atoi(getenv("PELK_CYCLES")) : 1000;
  if (getenv("PELK_DEBUG_LOG")) set_simple_logging(1);
  size_t fds_before = 0;
  size_t threads_before = 0;
  {
    CTarn_client client;
    client.set_handler(&events);
    client.configure_id(node_guid(std::string("cycler")), pelk_guid<128, session_guid_t>());
    client.configure_streams({{"live", 1000000}}, false);
    // Settled after the first cycle: the handle's worker exists from construction.
    fds_before = entries("/proc/self/fd");
    threads_before = entries("/proc/self/task");
    for (int i = 0; i < kCycles; ++i) {
      ASSERT_TRUE(client.connect_udp("127.0.0.1", server.port(), -1, false, true, pelk::seek_none, 0, false, 0, 0, 0,
                                     true))
          << "cycle " << i;
      ASSERT_TRUE(client.disconnect(data_error_stopped)) << "cycle " << i;
    }
    EXPECT_EQ(events.ended.load(), kCycles) << "one end per cycle, none late";
  }
  const int ended = events.ended.load();
  // A worker thread replaced by a restart may still be finishing its exit.
  for (int i = 0; i < 200 && entries("/proc/self/task") > threads_before - 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(entries("/proc/self/fd"), fds_before);
  EXPECT_EQ(entries("/proc/self/task"), threads_before - 1) << "the handle's worker is gone too";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(events.ended.load(), ended) << "no late report after the handle went";
}

}  // namespace
