// Channel migration and adaptive switching of a session end to end against
// the test broadcaster on loopback: migrations asked for by the application
// and by bitrate reports, a refused request, migration on loss, a ladder
// that replaces the source by a rendition, a forced rendition, and a
// bandwidth cap lowered and raised that makes the session step down and up
// while the reader gets one continuous transport stream.
#include "core/client/client_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/quiet_client_handler.h"
#include "tests/support/run_on_worker.h"
#include "tests/support/synthetic_ts.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using steady = std::chrono::steady_clock;

// The synthetic stream with its packets on PID 0x100 + mark, so that a
// packet read names the channel it came from.
std::vector<unsigned char> marked_ts(size_t packets, unsigned char mark) {
  std::vector<unsigned char> ts = pelk_test::make_synthetic_ts(packets);
  for (size_t at = 0; at < ts.size(); at += 188) ts[at + 2] = mark;
  return ts;
}

struct recorder : pelk_test::quiet_client_handler, client_session_handler {
  void on_migrate_done(int index, int bitrate, std::string const& name) override {
    std::lock_guard<std::mutex> lock(mutex);
    migrations.push_back(std::to_string(index) + "/" + std::to_string(bitrate) + "/" + name);
    cv.notify_all();
  }
  void report_adaptive_bitrate(unsigned bitrate) override {
    std::lock_guard<std::mutex> lock(mutex);
    adaptive.push_back(bitrate);
  }
  void connect_ok(bool, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++connected;
    cv.notify_all();
  }
  void connect_failed(data_error reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(reason);
    cv.notify_all();
  }
  void seeked() override {}
  void changed(bool) override {}
  bool wait(const std::function<bool()>& done, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> migrations;
  std::vector<unsigned> adaptive;
  std::vector<data_error> failures;
  int connected = 0;
};

// A block read through the session, with the stream index it came with.
struct read_block {
  int stream_index;
  std::vector<unsigned char> bytes;
};

// One session on its own worker, connected to server on a channel list.
std::shared_ptr<worker_thread> start_worker() {
  auto worker = std::make_shared<worker_thread>(10, "adaptive test");
  worker->start();
  return worker;
}

struct session_under_test {
  session_under_test(uint16_t port, channel_list list, int stream_index, int latency_ms, unsigned initial,
                     int down_threshold, unsigned max_bitrate = 0, std::shared_ptr<custom_io_params> io = nullptr)
      : channels(std::move(list)),
        pool(std::make_shared<chunked_buffer_pool>(1452, 256, true)),
        session(std::make_shared<client_session>(&events, &events, *worker, last_ssrc, pool, true, 0, max_bitrate, initial,
                                                 down_threshold, false)) {
    QoSSettings qos;
    qos.max_latency = latency_ms;
    qos.recovery_delay = 50;
    qos.latency_mode = pelk::increase_on_errors;
    EXPECT_TRUE(session->connect_udp(node_guid(std::string("tester")), "adaptive-test", "",
                                     pelk_guid<128, session_guid_t>(std::string("secret")), channels, stream_index,
                                     qos, "127.0.0.1", port, true, "", 0, std::move(io), pelk::seek_none, 0, false, true));
  }
  ~session_under_test() {
    pelk_test::run_on_worker(*worker, [this] { session->disconnect(true, data_error_stopped); });
    worker->stop();
  }
  // The PIDs of the packets read within timeout_ms (at most want blocks).
  std::vector<int> read_pids(size_t want, int timeout_ms) {
    std::vector<int> pids;
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (pids.size() < want && steady::now() < end) {
      int index = 0;
      buffer_ptr p = session->GetFrame(nullptr, nullptr, nullptr, &index, nullptr, nullptr, nullptr, nullptr);
      if (p && p.payload_size() >= 188) {
        pids.push_back(((p.data()[1] & 0x1F) << 8) | p.data()[2]);
        if (record) read.push_back({index, std::vector<unsigned char>(p.data(), p.data() + p.payload_size())});
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return pids;
  }
  // Reads until a block of pid arrives; false after timeout_ms.
  bool reads_pid(int pid, int timeout_ms) {
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (steady::now() < end) {
      for (int got : read_pids(1, 50)) {
        if (got == pid) return true;
      }
    }
    return false;
  }
  std::vector<std::string> migrations() {
    std::lock_guard<std::mutex> lock(events.mutex);
    return events.migrations;
  }

  recorder events;
  bool record = false;  // keep what is read, with its stream index
  std::vector<read_block> read;
  std::shared_ptr<worker_thread> worker = start_worker();
  unsigned last_ssrc = 0;
  channel_list channels;
  std::shared_ptr<chunked_buffer_pool> pool;
  std::shared_ptr<client_session> session;
};

broadcaster_config channel_server(uint64_t seed) {
  broadcaster_config c;
  c.ts = marked_ts(2000, 0x00);
  c.loop = true;
  c.packet_rate = 200;
  c.latency_ms = 1000;
  c.seed = seed;
  c.channels = {{"low", marked_ts(2000, 0x01), 100, 1000000, 0}, {"high", marked_ts(2000, 0x02), 400, 8000000, 1}};
  return c;
}

// A migrate request posted just before the connection drops its session
// (a failing connection's exit job already queued on the worker): the
// posted job holds the session, so it runs on a live one and lets it go.
TEST(client_migration, a_posted_request_holds_the_session) {
  std::shared_ptr<worker_thread> worker = start_worker();
  unsigned last_ssrc = 0;
  auto session = std::make_shared<client_session>(nullptr, nullptr, *worker, last_ssrc,
                                                  std::make_shared<chunked_buffer_pool>(1452, 16, true), true, 0, 0, 0,
                                                  0, false);
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  worker->add_job([held] { held.wait(); });
  EXPECT_TRUE(session->manual_migrate(0, true));  // automatic again: a job reports the current channel
  std::weak_ptr<client_session> watch = session;
  session.reset();  // the connection object lets go while the request waits
  EXPECT_FALSE(watch.expired()) << "the posted request holds the session";
  hold.set_value();
  // Two cycles: the jobs a cycle ran are let go only after its last one
  // returns, so the first cycle's list is gone once a second has begun.
  pelk_test::run_on_worker(*worker, [] {});
  pelk_test::run_on_worker(*worker, [] {});
  EXPECT_TRUE(watch.expired()) << "and lets it go once it has run";
  worker->stop();
}

TEST(client_migration, requests_reports_and_refusals) {
  broadcaster server(channel_server(pelk_test::test_seed("client_migration")));
  ASSERT_TRUE(server.start());
  session_under_test s(server.port(), {{"low", 1000000}, {"high", 8000000}}, 1, 1000, 2000000, -1);
  ASSERT_TRUE(s.events.wait([&] { return s.events.connected > 0; }, 10000));
  ASSERT_TRUE(s.reads_pid(0x102, 5000)) << "the high channel plays first";

  // The application's requests, in order: what each returns, whether
  // automatic migration is on afterwards, and the migration the server
  // then sees (empty: none) and the application is told of.
  struct request {
    int bitrate;
    bool result, automatic;
    const char* server_sees;
    const char* reported;
    int pid;  // the channel that plays afterwards
  };
  const request kRequests[] = {
      {5000000, false, true, "", "", 0x102},   // no such channel: refused, automatic kept
      {8000000, true, false, "", "", 0x102},   // the current one: nothing to do
      {7, false, false, "", "", 0x102},        // refused again: automatic stays off
      {1000000, true, false, "low", "0/1000000/low", 0x101},
      {0, true, true, "", "0/1000000/low", 0x101},  // live: the current channel is reported at once
  };
  size_t seen = 0;
  size_t reported = 0;
  for (auto const& r : kRequests) {
    EXPECT_EQ(s.session->manual_migrate(r.bitrate, true), r.result) << r.bitrate;
    EXPECT_EQ(s.session->migration_enabled(), r.automatic) << r.bitrate;
    if (*r.reported != 0) {
      ASSERT_TRUE(s.events.wait([&] { return s.events.migrations.size() > reported; }, 5000)) << r.bitrate;
      EXPECT_EQ(s.migrations()[reported++], r.reported);
    }
    pelk_test::run_on_worker(*s.worker, [] {});
    const auto stats = server.stats();
    if (*r.server_sees != 0) {
      ASSERT_EQ(stats.migrations.size(), seen + 1) << r.bitrate;
      EXPECT_EQ(stats.migrations[seen++], r.server_sees);
    } else {
      EXPECT_EQ(stats.migrations.size(), seen) << r.bitrate;
    }
    EXPECT_TRUE(s.reads_pid(r.pid, 5000)) << r.bitrate;
    EXPECT_EQ(s.session->current_channel(), r.pid == 0x101 ? "low" : "high");
  }

  // Bitrate reports from the source (automatic migration is on again): the
  // channel with the highest bitrate not above the report, only with drops.
  struct report {
    unsigned bitrate;
    bool drops;
    const char* server_sees;  // empty: no migration
  };
  const report kReports[] = {
      {9000000, false, ""}, {9000000, true, "high"}, {8500000, true, ""}, {500000, true, "low"},
      {2000000, true, ""},
  };
  for (auto const& r : kReports) {
    pelk_test::run_on_worker(*s.worker, [&] { s.session->on_network_source_bitrate(r.bitrate, r.drops); });
    if (*r.server_sees != 0) {
      ASSERT_TRUE(server.wait_until([&](const broadcaster_stats& st) { return st.migrations.size() > seen; }, 5000));
      EXPECT_EQ(server.stats().migrations[seen++], r.server_sees) << r.bitrate;
      ASSERT_TRUE(s.events.wait([&] { return !s.session->migrating(); }, 5000)) << r.bitrate;
    } else {
      pelk_test::run_on_worker(*s.worker, [] {});
      EXPECT_EQ(server.stats().migrations.size(), seen) << r.bitrate;
    }
  }
  EXPECT_TRUE(s.reads_pid(0x101, 5000));
  EXPECT_TRUE(s.events.failures.empty());
  // Without a ladder there is no rendition to fix.
  EXPECT_FALSE(s.session->manual_migrate(1000000));
  EXPECT_FALSE(s.session->adaptive());
}

TEST(client_migration, lost_packets_move_a_live_session_down) {
  broadcaster_config config = channel_server(pelk_test::test_seed("client_migration"));
  // Losses nobody repairs: every retransmission is lost too.
  config.first.loss = 0.05;
  config.retransmission.loss = 1.0;
  config.unimpaired_head = 50;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  session_under_test s(server.port(), {{"low", 1000000}, {"high", 8000000}}, 1, 1000, 2000000, -1);
  ASSERT_TRUE(s.events.wait([&] { return s.events.connected > 0; }, 10000));
  EXPECT_TRUE(s.reads_pid(0x102, 5000));
  ASSERT_TRUE(server.wait_until([](const broadcaster_stats& st) { return !st.migrations.empty(); }, 15000));
  EXPECT_EQ(server.stats().migrations.front(), "low");
  EXPECT_TRUE(s.reads_pid(0x101, 10000)) << "the low channel plays after the migration";
  EXPECT_EQ(s.session->current_channel(), "low");
}

// Every stream of the ladder also carries PID kSharedPid (each 10th packet),
// so that a switch has a PID whose continuity counters must run on. Each
// PID's counters run without a gap through the loop (9216 and 1024 packets
// per loop), and bytes 12 and 13 of each packet hold its position in the
// loop, so that a packet read twice or out of place shows.
constexpr int kSharedPid = 0x1F0;
constexpr size_t kLadderPackets = 10240;

bool shared_position(size_t i) { return i % 10 == 0; }

std::vector<unsigned char> ladder_ts(unsigned char mark) {
  std::vector<unsigned char> ts = marked_ts(kLadderPackets, mark);
  unsigned counter[2] = {0, 0};
  for (size_t i = 0; i < kLadderPackets; ++i) {
    unsigned char* p = ts.data() + i * 188;
    const bool shared = shared_position(i);
    if (shared) {
      p[1] = static_cast<unsigned char>(kSharedPid >> 8);
      p[2] = static_cast<unsigned char>(kSharedPid & 0xFF);
    }
    p[3] = static_cast<unsigned char>((p[3] & 0xF0) | (counter[shared]++ & 0x0F));
    p[12] = static_cast<unsigned char>(i >> 8);
    p[13] = static_cast<unsigned char>(i & 0xFF);
  }
  return ts;
}

// What was read is one continuous stream: within a stream every PID's
// packets come in loop order, none twice, and their counters step by the
// packets of that PID the loop holds in between (lost packets are skipped,
// not renumbered); across a switch the counters of a PID that both streams
// carry run on from the old stream's last packet.
void expect_continuous(std::vector<read_block> const& read) {
  struct last_seen {
    size_t position;
    int cc;
    int stream;
  };
  std::map<int, last_seen> last;
  std::set<int> previous_pids, current_pids;
  int stream = -1;
  int switches_checked = 0;
  for (read_block const& block : read) {
    if (block.stream_index != stream) {
      previous_pids = std::move(current_pids);
      current_pids.clear();
      stream = block.stream_index;
    }
    for (size_t at = 0; at + 188 <= block.bytes.size(); at += 188) {
      unsigned char const* p = block.bytes.data() + at;
      const int pid = ((p[1] & 0x1F) << 8) | p[2];
      if (pid == 0x1FFF) continue;
      const int cc = p[3] & 0x0F;
      const size_t position = (static_cast<size_t>(p[12]) << 8) | p[13];
      current_pids.insert(pid);
      auto it = last.find(pid);
      if (it != last.end() && it->second.stream == stream) {
        const size_t ahead = (position + kLadderPackets - it->second.position) % kLadderPackets;
        ASSERT_TRUE(ahead > 0 && ahead < kLadderPackets / 2)
            << "pid " << pid << " read at " << position << " after " << it->second.position;
        size_t of_pid = 0;
        for (size_t k = 1; k <= ahead; ++k) {
          of_pid += shared_position((it->second.position + k) % kLadderPackets) == (pid == kSharedPid);
        }
        EXPECT_EQ(cc, static_cast<int>((it->second.cc + of_pid) & 0x0F))
            << "pid " << pid << " at " << position << " in stream " << stream;
      } else if (it != last.end() && previous_pids.count(pid) != 0) {
        EXPECT_EQ(cc, (it->second.cc + 1) & 0x0F) << "pid " << pid << " runs on into stream " << stream;
        ++switches_checked;
      }
      last[pid] = {position, cc, stream};
    }
  }
  EXPECT_GE(switches_checked, 2) << "the step down and the step up carry the shared PID across";
}

// A ladder of two renditions: "ch" is answered with the ladder, each
// rendition is served by its source name. The low one is sent faster than
// its ladder value (1.79 Mbit/s for 1000000), the high one at 3.16 Mbit/s
// (for 1400000), so that on the low one the measured rate can justify the
// climb.
broadcaster_config ladder_server(uint64_t seed) {
  broadcaster_config c;
  c.ts = ladder_ts(0x00);
  c.loop = true;
  c.latency_ms = 1000;
  c.seed = seed;
  pull_outcome ladder;
  ladder.kind = pull_outcome::adaptive;
  ladder.bitrates = {1400000, 1000000};
  c.outcomes = {ladder, pull_outcome{}};
  c.channels = {{"ch.1000000.delayed", ladder_ts(0x01), 170, 0, 0},
                {"ch.1400000.delayed", ladder_ts(0x02), 300, 0, 1}};
  return c;
}

TEST(adaptive_switching, unusable_ladders_are_refused) {
  const std::vector<uint32_t> kLadders[] = {{}, {0, 1000000}, {3000000}};  // empty, malformed, none below the max
  for (auto const& bitrates : kLadders) {
    broadcaster_config config = ladder_server(pelk_test::test_seed("adaptive_switching"));
    config.outcomes.front().bitrates = bitrates;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    session_under_test s(server.port(), {{"ch", 2000000}}, 0, 1000, 5000000, 0, 2000000);
    ASSERT_TRUE(s.events.wait([&] { return !s.events.failures.empty(); }, 10000)) << bitrates.size();
    EXPECT_EQ(s.events.failures.front(), data_error_adaptive_stream);
    EXPECT_FALSE(s.session->adaptive());
    pelk_test::run_on_worker(*s.worker, [] {});
    EXPECT_EQ(server.stats().channels, std::vector<std::string>{"ch"}) << "no rendition asked for";
  }
}

// Under custom I/O the application owns every datagram: a ladder, which
// would need sockets for the renditions' sources, is refused.
TEST(adaptive_switching, refused_under_custom_io) {
  auto io = std::make_shared<custom_io_params>();
  io->read_function = [](void*, char*, int, sockaddr_in*, void*) { return 0; };
  io->send_function = [](void*, char*, int length, sockaddr_in*, void*) { return length; };
  session_under_test s(9, {{"ch", 2000000}}, 0, 1000, 5000000, 0, 0, io);
  pelk_test::run_on_worker(*s.worker, [&] { s.session->on_adaptive_info({1000000, 2000000}); });
  ASSERT_TRUE(s.events.wait([&] { return !s.events.failures.empty(); }, 5000));
  EXPECT_EQ(s.events.failures.front(), data_error_adaptive_stream);
  EXPECT_FALSE(s.session->adaptive());
  EXPECT_FALSE(s.session->candidate_running());
}

TEST(adaptive_switching, ladder_then_a_cap_lowered_and_raised) {
  broadcaster server(ladder_server(pelk_test::test_seed("adaptive_switching")));
  ASSERT_TRUE(server.start());
  // Initial 5000000: the highest rendition below it; a down threshold of 0
  // leaves down time to lost packets.
  session_under_test s(server.port(), {{"ch", 2000000}}, 0, 1000, 5000000, 0);
  s.record = true;
  ASSERT_TRUE(s.events.wait([&] { return s.events.connected > 0; }, 10000));
  ASSERT_TRUE(s.session->adaptive());
  EXPECT_EQ(s.session->adaptive()->active_bitrate(), 1400000u);
  EXPECT_TRUE(s.reads_pid(0x102, 5000)) << "the source was replaced by the high rendition's";
  const auto pulled = server.stats().channels;
  ASSERT_GE(pulled.size(), 2u);
  EXPECT_EQ(pulled[0], "ch");
  EXPECT_EQ(pulled[1], "ch.1400000.delayed");
  std::vector<unsigned> ladder;
  unsigned active = 0;
  ASSERT_TRUE(s.session->get_adaptive_info(ladder, active));
  EXPECT_EQ(ladder, (std::vector<unsigned>{1000000, 1400000}));

  // The cap takes the high rendition's packets: lost packets mean down time,
  // and the session drops to the low rendition at once.
  server.set_bandwidth_limit(2200000);
  auto active_is = [&](unsigned bitrate, int timeout_ms) {
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (steady::now() < end) {
      if (s.session->adaptive()->active_bitrate() == bitrate) return true;
      s.read_pids(100, 50);
    }
    return false;
  };
  ASSERT_TRUE(active_is(1000000, 15000));
  EXPECT_TRUE(s.reads_pid(0x101, 5000));
  const auto replaced = server.stats().replace_targets;
  ASSERT_FALSE(replaced.empty()) << "the candidate asked the server to replace the running session";
  EXPECT_EQ(replaced.front(), "adaptive-test");

  // Without the cap the low rendition's rate justifies the climb: three
  // checks, the back-off after the drop (15 s), then the switch.
  server.set_bandwidth_limit(0);
  ASSERT_TRUE(active_is(1400000, 40000));
  EXPECT_TRUE(s.reads_pid(0x102, 5000));
  std::lock_guard<std::mutex> lock(s.events.mutex);
  EXPECT_EQ(s.events.adaptive, (std::vector<unsigned>{1400000, 1000000, 1400000}));
  EXPECT_TRUE(s.events.failures.empty());
  expect_continuous(s.read);
}

}  // namespace
