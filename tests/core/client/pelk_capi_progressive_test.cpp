// Progressive download through the C API against the test broadcaster on
// loopback: an ffmpeg-made file arrives whole through the memory and the
// file store, with and without loss; byte, percentage and time seeks land
// where asked (checked against ffprobe's packet list of the file); a
// recorded stream keeps its video continuity counters going across a seek
// the server serves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/client/pelk.h"
#include "core/client/pelk_api_internal.h"
#include "tests/core/client/capi_reading.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster.h"

namespace {

using pelk_test::wait_for;

using bytes = std::vector<unsigned char>;
constexpr unsigned kTs = 188;
constexpr int kVideoPid = 0x100;

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const bytes& sample() {
  static const bytes ts = read_file(std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.ts");
  return ts;
}

// The PTS of ffprobe's video key frames in the sample (90 kHz).
std::vector<long long> key_frame_pts() {
  std::ifstream in(std::string(PELK_TEST_DATA_DIR) + "/ts/h264_aac.packets.txt");
  std::vector<long long> keys;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string x; std::getline(s, x, ',');) f.push_back(x);
    if (f.size() >= 6 && f[0] == "video" && f[5][0] == 'K') keys.push_back(std::stoll(f[2]));
  }
  return keys;
}

// The PTS of the first video PES in ts, -1 when there is none.
long long first_video_pts(const bytes& ts) {
  for (size_t at = 0; at + kTs <= ts.size(); at += kTs) {
    const unsigned char* p = ts.data() + at;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (pid != kVideoPid || (p[1] & 0x40) == 0) continue;
    const int start = 4 + ((p[3] & 0x20) != 0 ? 1 + p[4] : 0);
    const unsigned char* pes = p + start;
    if (start + 14 > static_cast<int>(kTs) || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0) {
      continue;
    }
    return (static_cast<long long>(pes[9] & 0x0E) << 29) | pes[10] << 22 | (pes[11] & 0xFE) << 14 | pes[12] << 7 |
           pes[13] >> 1;
  }
  return -1;
}

broadcaster_config progressive_server(double loss, const char* test, bool file_transfer) {
  broadcaster_config c;
  c.ts = sample();
  c.packet_rate = 400;
  c.latency_ms = 1000;
  c.seed = pelk_test::test_seed(test);
  c.first.loss = loss;
  c.first.delay_ms = 2;
  c.retransmission.delay_ms = 2;
  c.unimpaired_head = 1;
  c.unimpaired_tail = 2;
  c.progressive = true;
  c.progressive_file_transfer = file_transfer;
  c.progressive_duration_s = 2;
  c.stream_type = file_transfer ? 0 : 2;  // a recorded stream: presentation times
  return c;
}

// One handle with progressive download configured; deleted with the object.
class pdl_handle {
 public:
  explicit pdl_handle(const std::string& cache_file = {}, int cache_size = 1 << 20) {
    EXPECT_EQ(pelk_init_connection_handle(&h_), 0);
    EXPECT_EQ(pelk_configure_id(h_, "pdl-client", "pw"), 0);
    configured_ = pelk_configure_pdl(h_, cache_size, cache_file.empty() ? nullptr : cache_file.c_str(), nullptr);
  }
  ~pdl_handle() { pelk_delete_connection_handle(h_); }
  void* get() const { return h_; }
  int configured() const { return configured_; }

  int download(const broadcaster& server, uint64_t offset) {
    const std::string url = "pelk://127.0.0.1:" + std::to_string(server.port()) + "/chan";
    return pelk_download_url(h_, url.c_str(), 1000000, offset, true, PELK_CALLBACKS{});
  }
  int pull(const broadcaster& server) {
    const std::string url = "pelk://127.0.0.1:" + std::to_string(server.port()) + "/chan";
    return pelk_connect_url(h_, url.c_str(), false, true, PELK_CALLBACKS{});
  }
  // Reads until `limit` bytes were read in all or the end of the stream;
  // what it read (timeout_ms at most).
  bytes read(size_t limit, int timeout_ms = 20000) { return pelk_test::read_all(h_, limit, timeout_ms); }

 private:
  void* h_ = nullptr;
  int configured_ = -1;
};

std::string temp_dir() {
  char tmpl[] = "/tmp/pelk_pdl_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

}  // namespace

// The whole file arrives byte for byte, in the memory store and in a cache
// file (made 0600, refused when the name exists, removed with the handle),
// without loss and at 5 % loss (its last packets too, and through a store
// smaller than the file) repaired by retransmission; the
// download's figures read as the store holds them.
TEST(pelk_capi_progressive, download_arrives_whole) {
  struct download_case {
    const char* name;
    double loss;
    bool file_store;
    int cache_size;
  };
  // The small store holds a third of the file: packets beyond it wait in the
  // receive chain until the reader has made room.
  const download_case cases[] = {{"memory", 0.0, false, 1 << 20},
                                 {"file", 0.0, true, 1 << 20},
                                 {"memory, 5 % loss", 0.05, false, 1 << 20},
                                 {"file, 5 % loss", 0.05, true, 1 << 20},
                                 {"small memory store, 5 % loss", 0.05, false, 1 << 16}};
  for (const download_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file four times over: enough packets that 5 % loss drops some,
    // and one of them is lost whatever the seed draws.
    broadcaster_config config = progressive_server(c.loss, "pelk_capi_progressive whole", true);
    for (int i = 0; i < 3; ++i) config.ts.insert(config.ts.end(), sample().begin(), sample().end());
    if (c.loss > 0) config.first.drop = {10};
    const bytes file = config.ts;
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    const std::string dir = temp_dir();
    const std::string cache = c.file_store ? dir + "/cache.bin" : std::string();
    {
      pdl_handle h(cache, c.cache_size);
      ASSERT_EQ(h.configured(), 0);
      if (c.file_store) {
        struct stat st {};
        ASSERT_EQ(::stat(cache.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        void* other = nullptr;
        ASSERT_EQ(pelk_init_connection_handle(&other), 0);
        EXPECT_EQ(pelk_configure_pdl(other, 1 << 20, cache.c_str(), nullptr), 1) << "an existing file is refused";
        pelk_delete_connection_handle(other);
        ASSERT_EQ(::stat(cache.c_str(), &st), 0) << "the refusal leaves the file alone";
      }
      ASSERT_EQ(h.download(server, 0), 0);
      // Read while it downloads (a full store asks the server to pause):
      // the figures of a file transfer, which carries no presentation times.
      bytes got = h.read(1316);
      ASSERT_FALSE(got.empty());
      bool progressive = false;
      float fullness = -1;
      uint32_t buffered = 7;
      ASSERT_EQ(pelk_query_pdl(h.get(), &progressive, &fullness, &buffered), 0);
      EXPECT_TRUE(progressive);
      EXPECT_GE(fullness, 0.0f);
      EXPECT_LE(fullness, 100.0f);
      EXPECT_EQ(buffered, 0u);
      const bytes rest = h.read(file.size() + 1 - got.size(), 40000);
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_EQ(got.size(), file.size());
      EXPECT_TRUE(got == file) << "byte-identical, seed " << server.seed();
      if (c.loss > 0) {
        EXPECT_GT(server.stats().first_dropped, 0u) << "seed " << server.seed();
      }
    }
    if (c.file_store) {
      EXPECT_NE(::access(cache.c_str(), F_OK), 0) << "removed with the handle";
    }
    ::rmdir(dir.c_str());
  }
}

// Seeks land where asked. A byte seek into what the store holds is served
// there (also while the download goes on: the packets after it stay
// current); one behind what was read goes to the server, which resumes at
// that byte. A percentage (or a time, as its share of the duration) goes to
// the server, which resumes at the key frame whose GOP holds the target:
// the output is the file from there, and its first video frame is that key
// frame of ffprobe's list.
TEST(pelk_capi_progressive, seeks_land_where_asked) {
  enum class before { all_stored, all_read, some_stored };
  struct seek_case {
    const char* name;
    before step;
    bool percentage;
    double value;  // byte offset or percent
    uint64_t server_seeks;
  };
  const seek_case cases[] = {
      {"bytes, in the store", before::all_stored, false, 20000, 0},
      {"bytes, in the store while downloading", before::some_stored, false, 3 * 1316 + 100, 0},
      {"bytes, already read", before::all_read, false, 5000, 1},
      {"percentage 50", before::all_stored, true, 50.0, 1},
      {"time 1.5 s of 2 s", before::all_read, true, 75.0, 1},
  };
  const std::vector<long long> keys = key_frame_pts();
  ASSERT_EQ(keys.size(), 5u);
  const long long gop = keys[1] - keys[0];
  for (const seek_case& c : cases) {
    SCOPED_TRACE(c.name);
    broadcaster_config config = progressive_server(0.0, "pelk_capi_progressive seeks", true);
    if (c.step == before::some_stored) config.packet_rate = 25;  // about 1.5 s for the file
    broadcaster server(config);
    ASSERT_TRUE(server.start());
    pdl_handle h;
    ASSERT_EQ(h.download(server, 0), 0);
    bool progressive = false;
    float fullness = 0;
    uint32_t buffered = 0;
    const float wanted = c.step == before::some_stored ? 25.0f : 100.0f;
    ASSERT_TRUE(wait_for(
        [&] { return pelk_query_pdl(h.get(), &progressive, &fullness, &buffered) == 0 && fullness >= wanted; },
        20000));
    if (c.step == before::all_read) {
      ASSERT_EQ(h.read(sample().size() + 1).size(), sample().size());
    }
    if (c.percentage) {
      ASSERT_EQ(pelk_stream_seek(h.get(), static_cast<float>(c.value)), 0);
    } else {
      ASSERT_EQ(pelk_stream_bytes_seek(h.get(), static_cast<int64_t>(c.value)), 0);
    }
    const bytes got = h.read(sample().size() + 1);
    EXPECT_EQ(server.stats().seeks, c.server_seeks);
    if (c.step == before::some_stored) {
      EXPECT_FALSE(server.stats().play_rates.empty()) << "the store's speed reached the server";
    }
    uint64_t start = static_cast<uint64_t>(c.value);
    if (c.percentage) {
      ASSERT_FALSE(server.stats().progressive_starts.empty());
      start = server.stats().progressive_starts.back();
      const long long target = keys[0] + static_cast<long long>(2 * 90000 * c.value / 100);
      const long long landed = first_video_pts(got);
      EXPECT_NE(std::find(keys.begin(), keys.end(), landed), keys.end()) << "a key frame: " << landed;
      EXPECT_LE(landed, target);
      EXPECT_LT(target - landed, gop) << "within the GOP of the target";
    }
    ASSERT_LE(start, sample().size());
    EXPECT_EQ(got.size(), sample().size() - start);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sample().begin() + static_cast<long>(start)))
        << "the file from byte " << start << ", differs at "
        << (std::mismatch(got.begin(), got.end(), sample().begin() + static_cast<long>(start)).first - got.begin());
  }
}

// A 20 s recorded stream (H.264 with B-frames, a key frame every second,
// AAC) stored whole: percentage seeks are served from the store, without
// the server, and land on the picture the server's seek would give: the key
// frame whose group of pictures holds that share of the duration, counted
// from the stream's first presentation time (ffprobe's list of the file).
TEST(pelk_capi_progressive, recorded_stream_percentage_seeks_served_from_the_store) {
  const bytes file = read_file(std::string(PELK_TEST_DATA_DIR) + "/progressive/recorded_20s.ts");
  ASSERT_EQ(file.size() % kTs, 0u);
  std::vector<long long> keys;
  {
    std::ifstream in(std::string(PELK_TEST_DATA_DIR) + "/progressive/recorded_20s.video.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.find(",K") != std::string::npos) keys.push_back(std::stoll(line));
    }
  }
  ASSERT_EQ(keys.size(), 20u);
  broadcaster_config config = progressive_server(0.0, "pelk_capi_progressive store seeks", false);
  config.ts = file;
  config.progressive_duration_s = 20;
  broadcaster server(config);
  ASSERT_TRUE(server.start());
  // A store of exactly the stream's packets: full means stored whole.
  const int packets = static_cast<int>((file.size() + 1315) / 1316);
  pdl_handle h({}, packets * 1452);
  ASSERT_EQ(h.configured(), 0);
  ASSERT_EQ(h.pull(server), 0);
  bool progressive = false;
  float fullness = 0;
  uint32_t buffered = 0;
  ASSERT_TRUE(wait_for(
      [&] { return pelk_query_pdl(h.get(), &progressive, &fullness, &buffered) == 0 && fullness >= 100.0f; },
      20000))
      << "fullness " << fullness;
  EXPECT_GE(buffered, 19000u) << "ms held";
  // Forward, each within a group of pictures still held: 10 % (2 s), 50 %,
  // 72.5 % (inside the group of 14 s) and 90 %.
  for (const double percent : {10.0, 50.0, 72.5, 90.0}) {
    SCOPED_TRACE(percent);
    ASSERT_EQ(pelk_stream_seek(h.get(), static_cast<float>(percent)), 0);
    const bytes got = h.read(3 * 1316);
    EXPECT_EQ(server.stats().seeks, 0u) << "served from the store";
    const long long target = keys[0] + static_cast<long long>(20 * 90000 * percent / 100);
    long long expected = -1;
    for (const long long k : keys) {
      if (k <= target) expected = k;
    }
    EXPECT_EQ(first_video_pts(got), expected);
    // The bytes read are the file's from that key frame's first packet on.
    size_t at = 0;
    while (at + kTs <= file.size() && first_video_pts(bytes(file.begin() + static_cast<long>(at),
                                                            file.begin() + static_cast<long>(at + kTs))) != expected) {
      at += kTs;
    }
    ASSERT_LT(at, file.size());
    ASSERT_GE(got.size(), kTs);
    ASSERT_LE(at + got.size(), file.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + static_cast<long>(at))) << "from byte " << at;
  }
}

// A recorded stream read past its 50 % key frame, then sought to 50 %: the
// store no longer holds that key frame, so the server resumes at it and
// moves its stream index on, and the client renumbers the video continuity
// counters so the output runs on without a jump. The output is compared with the committed
// reference, which ffprobe reads without a corrupt packet (see
// make_progressive_seek_reference.sh; PELK_WRITE_DUMPS=1 rewrites it).
TEST(pelk_capi_progressive, recorded_stream_seek_keeps_continuity) {
  broadcaster server(progressive_server(0.0, "pelk_capi_progressive continuity", false));
  ASSERT_TRUE(server.start());
  pdl_handle h;
  ASSERT_EQ(h.pull(server), 0);
  constexpr size_t kBefore = 15 * 1316;
  bytes got = h.read(kBefore);
  ASSERT_EQ(got.size(), kBefore);
  ASSERT_EQ(pelk_stream_seek(h.get(), 50.0f), 0);
  const bytes rest = h.read(sample().size());
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(server.stats().seeks, 1u);
  ASSERT_EQ(server.stats().progressive_starts.size(), 2u);
  const uint64_t start = server.stats().progressive_starts.back();
  ASSERT_EQ(got.size(), kBefore + sample().size() - start);

  // The video counters run on across the join; every other byte is the file's.
  int last_cc = -1;
  for (size_t at = 0; at + kTs <= got.size(); at += kTs) {
    const unsigned char* p = got.data() + at;
    const unsigned char* f = at < kBefore ? sample().data() + at : sample().data() + start + (at - kBefore);
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    const bool counted = pid == kVideoPid && (p[3] & 0x10) != 0;
    if (counted) {
      const int cc = p[3] & 0x0F;
      if (last_cc >= 0) {
        EXPECT_EQ(cc, (last_cc + 1) & 0x0F) << "at byte " << at;
      }
      last_cc = cc;
    }
    EXPECT_EQ(p[3] & 0xF0, f[3] & 0xF0) << at;
    EXPECT_TRUE(std::equal(p + 4, p + kTs, f + 4) && std::equal(p, p + 3, f)) << "at byte " << at;
    if (!counted) {
      EXPECT_EQ(p[3], f[3]) << at;
    }
  }
  const std::string reference = std::string(PELK_TEST_DATA_DIR) + "/progressive/h264_aac.seek50.ts";
  if (std::getenv("PELK_WRITE_DUMPS") != nullptr) {
    std::ofstream(reference, std::ios::binary).write(reinterpret_cast<const char*>(got.data()),
                                                     static_cast<std::streamsize>(got.size()));
  }
  EXPECT_TRUE(got == read_file(reference)) << "the ffprobe-checked reference";
}
