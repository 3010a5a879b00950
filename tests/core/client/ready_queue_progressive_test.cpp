#include "core/client/ready_queue_progressive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/flow/ts_tools.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace {

using bytes = std::vector<unsigned char>;
constexpr int kFront = 12;  // bytes in front of a received packet's offset

struct recorder : ready_queue_handler {
  void started() override { ++started_calls; }
  bool on_file_part(buffer_ptr const&, unsigned) override { return false; }
  bool on_frame(buffer_ptr const&, bool, bool, int, unsigned) override { return false; }
  void on_rate_adjust(double speed) override { speeds.push_back(speed); }
  void on_migrate_done(int index) override { migrations.push_back(index); }
  void on_first_frame() override {}
  void on_no_frames() override {}

  int started_calls = 0;
  std::vector<double> speeds;
  std::vector<int> migrations;
};

buffer_ptr make_packet(const bytes& content) {
  buffer_ptr p(new buffer_impl(kFront + 1452));
  std::memset(p.data(), 0xC5, kFront);
  p.set_offset(kFront);
  std::memcpy(p.data(), content.data(), content.size());
  p.set_payload_size(static_cast<unsigned>(content.size()));
  return p;
}

// A file-transfer packet: the one-byte header (seek sequence in bits 0-1)
// and unit payload bytes, each the packet's index.
bytes file_part(int seek_seq, int index, unsigned unit) {
  bytes b(1 + unit, static_cast<unsigned char>(index));
  b[0] = static_cast<unsigned char>(seek_seq & 3);
  return b;
}

struct queue_setup {
  bool file_transfer = false;
  bool payload_header = true;
  bool pts = false;
  unsigned unit = 1316;
  unsigned base = 100;
};

class progressive : public ::testing::Test {
 protected:
  ready_queue_progressive& make(queue_setup s) {
    q_ = std::make_unique<ready_queue_progressive>(s.base, &handler_, nullptr, 64 * 1452, std::list<speed_limit>{},
                                                   std::list<speed_limit>{}, s.file_transfer, s.pts, false, nullptr,
                                                   s.payload_header, nullptr, s.unit, pelk::dynamic_latency, false,
                                                   std::string(), clock_);
    return *q_;
  }
  bool feed(const bytes& content, int sequence) {
    data_error error = data_error_none;
    return q_->queueBuffer(make_packet(content), sequence, true, error, 0, 0);
  }
  buffer_ptr next(int* index = nullptr) {
    bool key = false, eof = false;
    int stream = 0;
    buffer_ptr p = q_->GetPacket(&key, nullptr, &eof, &stream, nullptr, nullptr, nullptr);
    if (index) *index = stream;
    return p;
  }

  pelk_test::manual_clock clock_;
  recorder handler_;
  std::unique_ptr<ready_queue_progressive> q_;
};

TEST_F(progressive, byte_seeks_inside_and_outside_the_store) {
  struct seek_case {
    unsigned long long position;
    bool served;
    int front;          // first index after the seek
    unsigned payload;   // payload bytes of the front packet
  };
  const seek_case cases[] = {{13160, true, 10, 1316},
                             {13200, true, 10, 1316 - 40},
                             {13160 + 1316 * 3 + 5, true, 13, 1311},
                             {20 * 1316, true, 20, 0},
                             {20 * 1316 + 1, false, 0, 0},
                             {13159, false, 0, 0}};
  for (auto const& c : cases) {
    auto& q = make({.file_transfer = true, .payload_header = false});
    for (int i = 10; i < 20; ++i) ASSERT_TRUE(feed(file_part(0, i, 1316), i));
    EXPECT_EQ(q.seek(pelk::seek_byte_offset, c.position), c.served) << c.position;
    EXPECT_EQ(q.fake_seek_sequence(), c.served ? 1 : 0);
    // Served or not, the next packets the server sends must stay current.
    EXPECT_EQ(q.expected_seek_sequence(), 1);
    int first = 0, last = 0, highest = 0;
    q.buffer_status(first, last, highest);
    if (!c.served) {
      EXPECT_EQ(last, -1) << "cleared";
      continue;
    }
    EXPECT_EQ(first, c.front) << c.position;
    if (c.payload == 0) continue;
    buffer_ptr p = next();
    ASSERT_TRUE(p) << c.position;
    EXPECT_EQ(p.payload_size(), c.payload) << c.position;
    EXPECT_EQ(p.data()[0], c.front) << "payload bytes, header stripped";
  }
}

TEST_F(progressive, buffered_bytes_never_go_below_zero) {
  auto& q = make({.file_transfer = true, .payload_header = false, .unit = 100});
  EXPECT_EQ(q.buffered_bytes(), 0) << "empty store";
  for (int i = 10; i < 14; ++i) ASSERT_TRUE(feed(file_part(0, i, 100), i));
  EXPECT_EQ(q.buffered_bytes(), 3 * 100) << "last - first units";
  for (int i = 10; i < 14; ++i) ASSERT_TRUE(next()) << i;
  EXPECT_EQ(q.buffered_bytes(), 0) << "read to its end";
}

TEST_F(progressive, stale_seek_sequences_are_dropped) {
  auto& q = make({.file_transfer = true, .payload_header = false, .unit = 100});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed(file_part(0, i, 100), i));
  ASSERT_TRUE(q.seek(pelk::seek_byte_offset, 50));  // served: m_fake_seq 1
  // The server knows nothing of a seek served from the store: its packets
  // keep their seek sequence and stay current.
  ASSERT_TRUE(feed(file_part(0, 3, 100), 3));
  int first = 0, last = 0, highest = 0;
  q.buffer_status(first, last, highest);
  EXPECT_EQ(last, 3);
  // Two seeks the store cannot serve: the server counts them too, so its
  // sequence 2 (plus the fake 1) is current and 0 is stale.
  EXPECT_FALSE(q.seek(pelk::seek_byte_offset, 1000000));
  EXPECT_FALSE(q.seek(pelk::seek_byte_offset, 1000000));
  EXPECT_EQ(q.expected_seek_sequence(), 3);
  pelk_test::log_capture logs(3);
  EXPECT_TRUE(feed(file_part(0, 7, 100), 7));
  EXPECT_TRUE(logs.contains(
      "ready_queue_progressive::frame_ready - invalid seek sequence m_expected_seek_seq=3 seekseq=1 m_fake_seq=1"));
  q.buffer_status(first, last, highest);
  EXPECT_EQ(last, -1);
  // The store restarts at the first current packet, whatever its index.
  EXPECT_TRUE(feed(file_part(2, 8, 100), 8));
  q.buffer_status(first, last, highest);
  EXPECT_EQ(last, 8);
}

TEST_F(progressive, speed_is_told_at_most_once_a_second) {
  auto& q = make({.file_transfer = true, .payload_header = false, .unit = 100});
  struct step {
    int advance_ms;
    bool read;  // a GetPacket instead of a stored packet
    size_t speeds;
  };
  // The first stored packet only starts the period; storing and reading
  // share it.
  const step steps[] = {{0, false, 0}, {1000, false, 0}, {1, false, 1}, {500, true, 1},
                        {500, true, 1}, {1, true, 2},    {1001, false, 3}};
  int sequence = 0;
  for (auto const& s : steps) {
    clock_.ms += s.advance_ms;
    if (s.read) {
      next();
    } else {
      ASSERT_TRUE(feed(file_part(0, sequence, 100), sequence));
      ++sequence;
    }
    EXPECT_EQ(handler_.speeds.size(), s.speeds) << "after " << sequence;
  }
  ASSERT_FALSE(handler_.speeds.empty());
  EXPECT_DOUBLE_EQ(handler_.speeds.front(), 1.15);
  (void)q;
}

TEST_F(progressive, encrypted_file_part_without_a_key_is_refused) {
  make({.file_transfer = true, .payload_header = true, .unit = 100});
  bytes b(40, 0);
  b[0] = 0x10;  // encrypted
  data_error error = data_error_none;
  EXPECT_TRUE(q_->queueBuffer(make_packet(b), 0, true, error, 0, 0));
  EXPECT_EQ(error, data_error_encrypted);
  EXPECT_FALSE(next());
}

// A progressive payload header (two bytes) in front of TS packets.
bytes progressive_packet(int stream_index, const unsigned char* ts, int count) {
  bytes b{0x00, static_cast<unsigned char>(stream_index << 1)};
  b.reserve(b.size() + count * TS_PACKET_SIZE);
  b.insert(b.end(), ts, ts + count * TS_PACKET_SIZE);
  return b;
}

bytes read_sample(const char* name) {
  std::ifstream f(std::string(PELK_TEST_DATA_DIR) + "/ts/" + name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

int video_pid_of(const bytes& ts) {
  for (size_t i = 0; i + TS_PACKET_SIZE <= ts.size(); i += TS_PACKET_SIZE)
    if (ts_is_video(ts.data() + i)) return ts_header(const_cast<unsigned char*>(ts.data() + i)).PID();
  return -1;
}

TEST_F(progressive, video_continuity_runs_on_across_a_stream_change) {
  make({});
  const bytes ts = read_sample("h264_aac.ts");
  ASSERT_EQ(ts.size() % TS_PACKET_SIZE, 0u);
  const int packets = static_cast<int>(ts.size() / TS_PACKET_SIZE);
  const int pid = video_pid_of(ts);
  ASSERT_GE(pid, 0);
  // The stream played to 60 %, then again from its start as stream index 1
  // (its counters start over).
  const int cut = packets * 6 / 10;
  int sequence = 0;
  for (int at = 0; at < cut; at += 7) {
    ASSERT_TRUE(feed(progressive_packet(0, ts.data() + at * TS_PACKET_SIZE, std::min(7, cut - at)), sequence++));
  }
  for (int at = 0; at < packets; at += 7) {
    ASSERT_TRUE(feed(progressive_packet(1, ts.data() + at * TS_PACKET_SIZE, std::min(7, packets - at)), sequence++));
  }
  bytes out;
  for (buffer_ptr p = next(); p; p = next()) out.insert(out.end(), p.data(), p.data() + p.payload_size());
  ASSERT_EQ(out.size(), (static_cast<size_t>(cut) + packets) * TS_PACKET_SIZE);
  EXPECT_EQ(handler_.migrations, std::vector<int>{1});
  int previous = -1;
  int checked = 0;
  for (size_t i = 0; i + TS_PACKET_SIZE <= out.size(); i += TS_PACKET_SIZE) {
    ts_header h(out.data() + i);
    if (h.PID() != pid) continue;
    if (previous >= 0) {
      EXPECT_EQ(h.continuity_counter(), (previous + 1) & 15) << "packet " << i / TS_PACKET_SIZE;
    }
    previous = h.continuity_counter();
    ++checked;
  }
  EXPECT_GT(checked, 100);
  // Other PIDs are left alone: the audio of the second pass starts over.
  EXPECT_EQ(std::memcmp(out.data() + cut * TS_PACKET_SIZE, ts.data(), 4), 0) << "first packet is no video";
}

TEST_F(progressive, counter_after_a_change_continues_from_the_last) {
  make({});
  // Video PES start (stream id 0xE0) on PID 0x100.
  auto video = [](int cc, bool start) {
    bytes t(TS_PACKET_SIZE, 0xFF);
    t[0] = 0x47;
    t[1] = static_cast<unsigned char>((start ? 0x40 : 0x00) | 0x01);
    t[2] = 0x00;
    t[3] = static_cast<unsigned char>(0x10 | cc);
    if (start) {
      const unsigned char pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
      std::memcpy(t.data() + 4, pes, sizeof(pes));
    }
    return t;
  };
  int sequence = 0;
  auto send = [&](int index, bytes t) { ASSERT_TRUE(feed(progressive_packet(index, t.data(), 1), sequence++)); };
  send(0, video(12, true));
  send(1, video(7, false));
  send(1, video(8, false));
  send(1, video(9, false));
  send(1, video(10, false));
  std::vector<int> counters;
  for (buffer_ptr p = next(); p; p = next()) counters.push_back(p.data()[3] & 15);
  EXPECT_EQ(counters, (std::vector<int>{12, 13, 14, 15, 0}));
}

// The percentage base is the stream's duration in whole seconds and the
// target is measured from the stream's first presentation time; the seek
// lands where the server's would, on the key frame whose group of pictures
// holds the target, and goes to the server when the store cannot show that.
TEST_F(progressive, percentage_seek_lands_on_the_key_frame_of_the_target) {
  const bytes ts = read_sample("h264_aac.ts");
  const int packets = static_cast<int>(ts.size() / TS_PACKET_SIZE);
  struct seek_case {
    const char* name;
    unsigned base;           // duration, s
    unsigned long long pct;  // percent x 100
    int first;               // index of the first packet stored
    int read;                // packets read before the seek
    bool served;
    long long pts;           // of the first video PES read after it
  };
  // The first video PTS is 1480 ms; key frames at 1480, 1960, 2440, 2920
  // and 3400 ms; the last frames decode at about 3440 ms.
  const seek_case cases[] = {
      {"0 %: the first key frame", 2, 0, 0, 0, true, 133200},
      {"50 %: 2480 ms", 2, 5000, 0, 0, true, 219600},
      {"75 %: 2980 ms", 2, 7500, 0, 0, true, 262800},
      {"90 %: 3280 ms", 2, 9000, 0, 0, true, 262800},
      {"the key frame was read already", 2, 2500, 0, 8, false, 0},
      {"the target's key frame is still there", 2, 2500, 0, 7, true, 176400},
      {"100 %: nothing stored decodes after it", 2, 10000, 0, 0, false, 0},
      {"no duration", 0, 5000, 0, 0, false, 0},
      {"duration unknown (-1)", UINT32_MAX, 5000, 0, 0, false, 0},
      {"stored from a later packet: the first time is unknown", 2, 5000, 3, 0, false, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& q = make({.pts = true, .base = c.base});
    int sequence = 0;
    for (int at = 0; at < packets; at += 7, ++sequence) {
      if (sequence < c.first) continue;
      ASSERT_TRUE(feed(progressive_packet(0, ts.data() + at * TS_PACKET_SIZE, std::min(7, packets - at)), sequence));
    }
    EXPECT_EQ(q.stream_origin_ms(), c.first == 0 ? 1480 : -1);
    for (int i = 0; i < c.read; ++i) ASSERT_TRUE(next());
    EXPECT_EQ(q.seek(pelk::seek_percentage, c.pct), c.served) << c.pct;
    if (!c.served) {
      EXPECT_FALSE(next()) << "cleared for the server's restart";
      continue;
    }
    buffer_ptr p = next();
    ASSERT_TRUE(p);
    ASSERT_TRUE(ts_is_video(p.data())) << "starts at the key frame's PES";
    bool video = false;
    long long pts = -1, dts = -1;
    ASSERT_TRUE(ts_parse_pes_pts_with_stream_type(p.data(), video, &pts, &dts, nullptr));
    EXPECT_EQ(pts, c.pts) << c.pct;
  }
}

}  // namespace
