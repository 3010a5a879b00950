#include "core/client/pelk_pseudo_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// What the application's callbacks saw, in order.
struct Seen {
  std::vector<std::string> events;
  void* handle = nullptr;
  std::string last_stream_id;
  uint8_t last_valid = 9;
};

void on_status(void* handle, PELK_STATUS s, void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->handle = handle;
  seen->events.push_back("status " + std::to_string(s));
}
void on_stream(void* handle, PELK_STREAM_INFO info, void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->events.push_back("stream " + std::to_string(info.valid));
  seen->last_valid = info.valid;
  seen->last_stream_id.assign(info.stream_id ? info.stream_id : "", info.stream_id_length);
}
void on_bitrate(void* handle, int index, int bitrate, const char* name, void* user) {
  static_cast<Seen*>(user)->events.push_back("bitrate " + std::to_string(index) + " " + std::to_string(bitrate) +
                                             " " + name);
}

PELK_CALLBACKS all_callbacks(Seen& seen) { return {on_status, on_stream, on_bitrate, &seen}; }

sourceInfo description() {
  sourceInfo info;
  info.stream_id = "stream-7";
  info.stream_type = 6;
  info.duration = 42;
  info.file_size = 1234;
  info.session_id = "s1";
  info.remote_address = "127.0.0.1";
  return info;
}

TEST(pelk_pseudo_client, status_bookkeeping_and_callbacks) {
  pelk_pseudo_client client;
  Seen seen;
  int handle = 0;
  client.set_callbacks(&handle, all_callbacks(seen));
  EXPECT_EQ(client.get_status(), PELK_STATUS_DISCONNECTED);
  EXPECT_EQ(client.get_reconnections(), 0);

  const eConnectionStatus kReports[] = {connection_connecting, connection_connecting, connection_connected,
                                        connection_connected,  connection_disconnecting, connection_disconnected,
                                        connection_connecting, connection_connected};
  for (auto s : kReports) client.on_connection_status(s);
  const std::vector<std::string> kWant = {"status 1", "status 2", "status 3", "status 0", "status 1", "status 2"};
  EXPECT_EQ(seen.events, kWant);
  EXPECT_EQ(seen.handle, &handle);
  EXPECT_EQ(client.get_status(), PELK_STATUS_CONNECTED);
  EXPECT_EQ(client.get_reconnections(), 1);
  EXPECT_GT(client.get_last_status_change_time(), 1600000000);

  client.on_migrate_done(2, 800000, "mid");
  EXPECT_EQ(seen.events.back(), "bitrate 2 800000 mid");

  client.set_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
  client.on_connection_status(connection_disconnected);
  client.on_migrate_done(1, 1, "x");
  EXPECT_EQ(seen.events.size(), kWant.size() + 1);
}

TEST(pelk_pseudo_client, stream_header_cache) {
  pelk_pseudo_client client;
  Seen seen;
  client.set_callbacks(nullptr, all_callbacks(seen));
  PELK_STREAM_INFO info;
  EXPECT_FALSE(client.get_header(info));
  EXPECT_EQ(info.valid, 0);

  sourceInfo src = description();
  client.on_stream_info(src, true);
  EXPECT_TRUE(client.is_progressive());
  ASSERT_TRUE(client.get_header(info));
  EXPECT_EQ(info.valid, 1);
  EXPECT_EQ(info.file_size, 1234);
  EXPECT_EQ(info.duration, 42);
  EXPECT_EQ(info.type_flag_2, 1);
  EXPECT_EQ(info.type_flag_4, 1);
  EXPECT_EQ(std::string(info.stream_id, info.stream_id_length), "stream-7");
  EXPECT_EQ(std::string(info.session_id, info.session_id_length), "s1");
  EXPECT_EQ(std::string(info.remote_address, info.remote_address_length), "127.0.0.1");
  EXPECT_EQ(seen.last_stream_id, "stream-7");

  // No file size and no duration come out as -1.
  sourceInfo live;
  live.stream_type = 2;
  client.on_stream_info(live, false);
  ASSERT_TRUE(client.get_header(info));
  EXPECT_EQ(info.file_size, -1);
  EXPECT_EQ(info.duration, -1);
  EXPECT_EQ(info.type_flag_2, 1);
  EXPECT_EQ(info.type_flag_4, 0);

  client.on_stream_stopped();
  EXPECT_FALSE(client.get_header(info));
  EXPECT_EQ(seen.last_valid, 0);
  const std::vector<std::string> kWant = {"stream 1", "stream 1", "stream 0"};
  EXPECT_EQ(seen.events, kWant);

  client.on_stream_info(src, false);
  client.clear();
  EXPECT_FALSE(client.get_header(info));
}

// Statuses 0 and 2 wake a waiting connect, 1 and 3 do not; a report between
// arm_wait and the wait is kept.
TEST(pelk_pseudo_client, connect_wait) {
  struct Row {
    std::vector<eConnectionStatus> reports;
    bool wakes;
  };
  const Row kRows[] = {
      {{connection_connecting}, false},
      {{connection_connecting, connection_connected}, true},
      {{connection_connecting, connection_connected, connection_disconnecting}, true},
      {{connection_connecting, connection_disconnected}, true},
  };
  for (const auto& row : kRows) {
    pelk_pseudo_client client;
    client.arm_wait();
    for (auto s : row.reports) client.on_connection_status(s);
    EXPECT_EQ(client.wait4connect_for(50), row.wakes) << row.reports.size();
  }

  pelk_pseudo_client client;
  client.on_connection_status(connection_connecting);
  client.on_connection_status(connection_disconnecting);
  client.arm_wait();
  EXPECT_FALSE(client.wait4connect_for(20));
  std::thread worker([&] { client.on_connection_status(connection_disconnected); });
  EXPECT_TRUE(client.wait4connect());
  worker.join();
}

}  // namespace
