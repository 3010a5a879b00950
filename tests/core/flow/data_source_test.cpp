/*
 * Tests the data_source base through a small subclass and a recording handler. counting_clock lets
 * each test set the millisecond and 90 kHz times and counts the 90 kHz reads. test_source supplies
 * get_type and writes m_start_time directly. recording_handler keeps what deliver_data and
 * check_alert_condition pass on, and can refuse data. The tests cover the future-timestamp gate in
 * deliver_data, the defaults and up_time rounding, up_time read while another thread changes the
 * start time, alert forwarding, and the parsing of old-style data_source_info records, both full
 * and cut short.
 */
#include "core/flow/data_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// A clock that counts how often it is read.
class counting_clock : public chain_clock {
 public:
  int64_t query_ms() const override { return ms; }
  int64_t query_90khz() const override {
    // Only 90 kHz reads are counted, so the tests can show that deliver_data reads this clock only
    // when it has a bound to check.
    ++reads;
    return ticks;
  }
  int64_t ms = 1000000;
  int64_t ticks = 5000000000LL;
  // Mutable because query_90khz is a const override that still has to count.
  mutable int reads = 0;
};

class test_source : public data_source {
 public:
  using data_source::data_source;
  int get_type() override { return 99; }
  void set_start_time(int64_t ms) { m_start_time = ms; }
};

class recording_handler : public data_source_data_handler {
 public:
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence, unsigned timestamp, bool,
                               std::optional<long long> increasing, std::optional<long long> max) override {
    delivered.push_back(sequence);
    last_timestamp = timestamp;
    last_increasing = increasing;
    last_max = max;
    last_payload = payload;
    // deliver_data passes this value back to its caller, so setting accept to false shows that a
    // refusal reaches the caller.
    return accept;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const&) override {
    return true;
  }
  void on_data_source_alert(std::shared_ptr<data_source> source, alerts_enum alert, bool set) override {
    // The raw pointer is stored so the test can compare it with the pointer its shared_ptr holds.
    alerts.push_back({source.get(), alert, set});
  }
  struct alert_call {
    data_source* source;
    unsigned index;
    bool set;
  };
  std::vector<int> delivered;
  std::vector<alert_call> alerts;
  unsigned last_timestamp = 0;
  std::optional<long long> last_increasing, last_max;
  buffer_ptr last_payload;
  bool accept = true;
};

TEST(DataSourceTest, DeliverDataDropsPayloadsStampedTooFarAhead) {
  struct Case {
    std::optional<long long> increasing, max;
    bool delivered;
    const char* log;
  };
  counting_clock clock;
  const long long now = clock.ticks;
  // The limit is now + 10800000 ticks (120 s at 90 kHz). A max that is one tick over it is
  // dropped. An increasing value exactly at the limit passes, and one far over it is dropped even
  // when max is near now. The log names the field that failed, and past values pass.
  const Case kCases[] = {
      {std::nullopt, std::nullopt, true, nullptr},
      {std::nullopt, now + 10800000, true, nullptr},
      {std::nullopt, now + 10800001, false, "max_90khz_time_to_send="},
      {now + 10800000, now, true, nullptr},
      {now + 20000000, now + 5, false, "increasing_90khz_time_to_send="},
      {now - 90000, now - 1, true, nullptr},
  };
  for (const auto& c : kCases) {
    recording_handler handler;
    test_source source(&handler, "cam1", 3);
    source.set_clock(&clock);
    pelk_test::log_capture logs(4);
    // The clock is shared by all the cases, so its read count is reset for each one.
    clock.reads = 0;
    buffer_ptr payload(new buffer_impl(16));
    EXPECT_TRUE(source.deliver_data(buffer_ptr(), payload, 7, 1234, true, c.increasing, c.max));
    EXPECT_EQ(handler.delivered.size(), c.delivered ? 1u : 0u);
    // The clock is read once when either bound is set, and not at all when neither is set.
    EXPECT_EQ(clock.reads, (c.increasing || c.max) ? 1 : 0);
    if (c.delivered) {
      // Every argument reaches the handler unchanged.
      EXPECT_EQ(handler.last_timestamp, 1234u);
      EXPECT_EQ(handler.last_increasing, c.increasing);
      EXPECT_EQ(handler.last_max, c.max);
      EXPECT_EQ(handler.last_payload.get(), payload.get());
    } else {
      EXPECT_TRUE(logs.contains("data_source::deliver_data - packet way in the future; id=cam1"));
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
  // Without a handler every payload is taken; a refusal is passed back.
  test_source orphan(nullptr, "cam2", 0);
  // With no handler, deliver_data still returns true.
  EXPECT_TRUE(orphan.deliver_data(buffer_ptr(), buffer_ptr(), 1, 0, false, std::nullopt, std::nullopt));
  recording_handler refusing;
  refusing.accept = false;
  test_source source(&refusing, "cam3", 0);
  EXPECT_FALSE(source.deliver_data(buffer_ptr(), buffer_ptr(), 1, 0, false, std::nullopt, std::nullopt));
}

TEST(DataSourceTest, DefaultsAndUpTime) {
  counting_clock clock;
  test_source source(nullptr, "cam1", 4);
  source.set_clock(&clock);
  EXPECT_FALSE(source.encrypted());
  EXPECT_FALSE(source.get_info().has_value());
  EXPECT_EQ(source.max_outputs(), 4);
  EXPECT_TRUE(source.compare_remote_addr(""));
  EXPECT_FALSE(source.compare_remote_addr("10.0.0.1"));
  EXPECT_EQ(source.get_remote_addr_gui(), "");
  EXPECT_EQ(source.status(), data_status_offline);
  EXPECT_EQ(source.last_error(), data_error_none);
  EXPECT_EQ(source.get_dtls_certificate_description().result, certificate_details::no_details().result);
  EXPECT_FALSE(source.sub_link("x"));
  EXPECT_TRUE(source.sub_links_info().empty());
  EXPECT_TRUE(source.multicast_out().flag_3);
  EXPECT_EQ(source.multicast_out().fec.fec_type, 'T');

  struct Case {
    int64_t start, now;
    unsigned up;
  };
  // up_time rounds elapsed milliseconds to whole seconds, half up: 1499 ms gives 1 and 1500 ms
  // gives 2. A start time of 0 means not started, whatever the clock says.
  const Case kCases[] = {{0, 123456, 0}, {1000000, 1000000, 0}, {1000000, 1001499, 1}, {1000000, 1001500, 2}};
  for (const auto& c : kCases) {
    source.set_start_time(c.start);
    clock.ms = c.now;
    EXPECT_EQ(source.up_time(), c.up) << c.now - c.start;
  }
}

// The worker thread sets and clears the start time while a statistics
// reader asks for the up time: every answer belongs to one start time.
TEST(DataSourceTest, UpTimeWhileTheStartTimeChanges) {
  counting_clock clock;
  test_source source(nullptr, "cam1", 0);
  source.set_clock(&clock);
  source.set_start_time(0);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // The start time alternates between 0 and clock.ms - 1000, which give 0 and 1 s, so 0 and 1
    // are the only answers a consistent read can give.
    for (int i = 0; i < 200000; ++i) source.set_start_time(i % 2 ? clock.ms - 1000 : 0);
    done.store(true);
  });
  std::set<unsigned> seen;
  while (!done.load()) seen.insert(source.up_time());
  worker.join();
  // Any other value would mean up_time mixed a start time with a clock reading it does not belong
  // to.
  for (unsigned up : seen) EXPECT_TRUE(up == 0 || up == 1) << up;
}

TEST(DataSourceTest, AlertsReachTheDataHandlerWithTheSource) {
  recording_handler handler;
  auto source = std::make_shared<test_source>(&handler, "cam1", 0);
  source->check_alert_condition(true, 3);
  ASSERT_EQ(handler.alerts.size(), 1u);
  EXPECT_EQ(handler.alerts[0].source, source.get());
  EXPECT_EQ(handler.alerts[0].index, 3u);
  EXPECT_TRUE(handler.alerts[0].set);

  // A source no shared_ptr owns reports nothing (and does not abort).
  test_source unowned(&handler, "cam2", 0);
  unowned.check_alert_condition(true, 4);
  // The count is still 1: the second call added nothing.
  EXPECT_EQ(handler.alerts.size(), 1u);
}

TEST(DataSourceInfoTest, DefaultAndOldStyleDescription) {
  const data_source_info empty;
  EXPECT_EQ(empty.stream_ex.value, 1u);
  EXPECT_EQ(empty.progressive.value, 0xFFFFFFFFu);
  EXPECT_EQ(empty.peer_build, 0);

  // A zeroed record of kOldStyleSize bytes, with a few bytes set, so that each field checked below
  // comes from known offsets.
  std::vector<unsigned char> record(data_source_info::kOldStyleSize, 0);
  record[740] = 0xFF;
  record[741] = 0xFF;
  record[1239] = 0x0C;
  record[84] = 0x34;
  record[85] = 0x12;
  record[746] = 0x01;
  record[753] = 0x80;
  const data_source_info info(record.data(), record.size(), "1.2.3.4");
  EXPECT_EQ(info.stream.bitrate, 744477600u);
  EXPECT_EQ(info.stream.max_packet_rate, 65535u);
  EXPECT_EQ(info.stream.flags, 0x07);  // first flag, and bits 2 and 3 of the flag byte
  EXPECT_EQ(info.stream.stream_type, 12);
  EXPECT_EQ(info.stream_ex.value, 0u);
  EXPECT_EQ(info.live.value, 0x1234);
  EXPECT_EQ(info.file_download.file_size, 0x8000000000000001ull);
  EXPECT_EQ(info.file_download.value, 0xFFFFFFFFu);
  EXPECT_EQ(info.remote_addr, "1.2.3.4");

  // A record cut short: fields beyond it keep their defaults.
  const data_source_info cut(record.data(), 742, "");
  EXPECT_EQ(cut.stream.max_packet_rate, 65535u);
  EXPECT_EQ(cut.stream.flags, 0x01);
  EXPECT_EQ(cut.file_download.file_size, 0u);
  EXPECT_EQ(cut.progressive.value, 0xFFFFFFFFu);
}

}  // namespace
