/*
 * Checks ts_proxy_queue and its two header helpers against a local UDP peer and a temporary
 * directory. Each inserted packet leaves as one datagram holding what follows its header. With
 * payload_header on, the header length comes from the helper; with it off, 18 bytes are dropped in
 * these cases. When a file prefix is given, the same bytes go to a rolling file. Further tests
 * cover multicast detection and its TTL, logging of an unparsable local address, and file
 * creation: mode 0600, rollover past a size limit, and no writes through a planted symlink.
 */
#include "core/client/ts_proxy_queue.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/log_capture.h"
#include "tests/support/udp_test_peer.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using boost::asio::ip::udp;

// A directory of its own under the system's temporary one, removed at the end.
struct temp_dir {
  // mkdtemp fills in the XXXXXX in place and creates the directory with owner-only access.
  temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "pelk_proxy_XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~temp_dir() {
    // The error_code overload keeps removal failures from throwing in the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path path;
};

bytes file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A packet: header bytes, then n transport-stream bytes (0x47, then a count).
delayed_buffer packet(const bytes& header, size_t n) {
  buffer_ptr p(new buffer_impl(1500));
  std::memcpy(p.data(), header.data(), header.size());
  // Every 188th body byte is 0x47; the others take the low byte of their index.
  for (size_t i = 0; i < n; ++i) p.data()[header.size() + i] = i % 188 == 0 ? 0x47 : static_cast<uint8_t>(i);
  p.set_payload_size(static_cast<unsigned>(header.size() + n));
  return delayed_buffer{0, 1, false, p};
}

bytes tail(const delayed_buffer& d, size_t from) { return bytes(d.packet.data() + from, d.packet.data() + d.packet.payload_size()); }

TEST(ts_proxy_queue, header_lengths) {
  struct Case {
    bytes header;
    int length;
  };
  // These are first header bytes and the lengths the native helper gives for them. The MMT helper
  // gives 12 even for a lone zero byte.
  const Case kCases[] = {{{0x00}, 1}, {{0x01, 0}, 2}, {{0x13, 0, 0, 0xC0}, 12}, {{0x03, 0, 0, 0x40}, 5}, {{0x10}, 6}};
  pelk_ts_proxy_queue_helper native;
  for (const auto& c : kCases) {
    delayed_buffer d = packet(c.header, 20);
    EXPECT_EQ(native.get_header_size(d.packet), c.length) << int(c.header[0]);
  }
  mmt_ts_proxy_queue_helper mmt;
  EXPECT_EQ(mmt.get_header_size(packet({0}, 20).packet), 12);
}

TEST(ts_proxy_queue, sends_each_packet_as_one_datagram) {
  pelk_test::udp_test_peer receiver;
  ASSERT_TRUE(receiver.ok());
  boost::asio::io_context io;
  struct Case {
    bool payload_header;
    bytes header;
    size_t skipped;
  };
  // Without payload_header, all 18 header bytes are dropped. With it, the 12 the helper gives for
  // the 0x13 header are dropped.
  const Case kCases[] = {{false, bytes(18, 0x5A), 18}, {true, {0x13, 0, 0, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8}, 12}};
  for (const auto& c : kCases) {
    ts_proxy_queue q(io, receiver.local_endpoint(), "", "", c.payload_header, false);
    EXPECT_FALSE(q.multicast());
    delayed_buffer d = packet(c.header, 1316);
    EXPECT_EQ(q.insert(d), 0);
    bytes got;
    udp::endpoint from;
    ASSERT_TRUE(receiver.receive(got, from, 2000));
    EXPECT_EQ(got.size(), 1316u);
    EXPECT_EQ(got, tail(d, c.skipped));
    // The insert sent the packet at once, so read finds nothing and sets remaining to 0.
    int remaining = -1;
    EXPECT_FALSE(q.read(&remaining).first);
    EXPECT_EQ(remaining, 0);
  }
  // A packet shorter than its header sends nothing.
  ts_proxy_queue q(io, receiver.local_endpoint(), "127.0.0.1", "", true, false);
  // header_lengths gives the 0x03 header five bytes, and only three are present.
  q.insert(packet({0x03, 0, 0}, 0));
  bytes got;
  udp::endpoint from;
  EXPECT_FALSE(receiver.receive(got, from, 50));
}

TEST(ts_proxy_queue, multicast_target_gets_hop_limit_one) {
  boost::asio::io_context io;
  // Connecting a datagram socket sends nothing; no packet is inserted.
  ts_proxy_queue q(io, udp::endpoint(boost::asio::ip::make_address("239.1.1.1"), 5000), "", "", true, false);
  EXPECT_TRUE(q.multicast());
  // The TTL is read back from the native socket.
  int ttl = 0;
  socklen_t len = sizeof(ttl);
  ASSERT_EQ(getsockopt(q.socket().native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  EXPECT_EQ(ttl, 1);
}

TEST(ts_proxy_queue, bad_local_address_is_logged_and_files_still_written) {
  pelk_test::log_capture logs(4);
  temp_dir dir;
  boost::asio::io_context io;
  pelk_test::udp_test_peer receiver;
  delayed_buffer d = packet(bytes(18, 0), 188);
  std::string name;
  {
    // The constructor logs the bad address and still opens the file. The send at insert then fails
    // and is logged.
    ts_proxy_queue q(io, receiver.local_endpoint(), "not-an-address", (dir.path / "out").string(), false, false);
    EXPECT_TRUE(logs.contains("ts_proxy_queue::ts_proxy_queue - addr from string error; "));
    q.insert(d);
    EXPECT_TRUE(logs.contains("ts_proxy_queue::insert - m_socket.send error; "));
    ASSERT_TRUE(q.file_open());
    name = q.file_name();
  }
  // The file is read after the queue has been destroyed. It holds the 188 bytes that follow the
  // 18-byte header.
  EXPECT_EQ(file_bytes(name), tail(d, 18));
}

// Files: private, never over an existing file or through a link, numbered
// within one minute, a new one after the size limit.
TEST(ts_proxy_queue, rolling_files) {
  temp_dir dir;
  boost::asio::io_context io;
  pelk_test::udp_test_peer receiver;
  const std::string prefix = (dir.path / "cam").string();
  std::vector<std::string> names;
  {
    ts_proxy_queue q(io, receiver.local_endpoint(), "", prefix, true, false);
    ASSERT_TRUE(q.file_open());
    names.push_back(q.file_name());
    EXPECT_EQ(names[0].rfind(prefix + "-", 0), 0u);
    EXPECT_EQ(names[0].substr(names[0].size() - 3), ".ts");
    struct stat st{};
    ASSERT_EQ(stat(names[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    q.set_file_limit(1000);
    delayed_buffer d = packet({0x00}, 600);
    q.insert(d);
    EXPECT_EQ(q.bytes_written(), 600);
    // Against the limit of 1000, the second insert brings the file to 1200 bytes. Only after that
    // does a new file start, with the count back at 0, and the third insert goes there.
    q.insert(d);  // 1200 > 1000: the next file starts
    EXPECT_EQ(q.bytes_written(), 0);
    names.push_back(q.file_name());
    EXPECT_NE(names[1], names[0]);
    q.insert(d);
    EXPECT_EQ(file_bytes(names[0]).size(), 1200u);
  }
  EXPECT_EQ(file_bytes(names[1]).size(), 600u);

  // A link planted at the next name is neither followed nor replaced.
  const fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "keep"; }
  bool linked = false;
  // The symlink to victim is planted at the first name from base-2.ts to base-4.ts that does not
  // exist yet.
  for (int i = 2; i < 5; ++i) {
    const std::string base = names[0].substr(0, names[0].size() - 3);
    const fs::path link = base + "-" + std::to_string(i) + ".ts";
    if (!fs::exists(link)) {
      fs::create_symlink(victim, link);
      linked = true;
      break;
    }
  }
  ASSERT_TRUE(linked);
  {
    ts_proxy_queue q(io, receiver.local_endpoint(), "", prefix, true, false);
    ASSERT_TRUE(q.file_open());
    EXPECT_FALSE(fs::is_symlink(q.file_name()));
    q.insert(packet({0x00}, 188));
  }
  // The victim keeps its contents, and the earlier files remain.
  EXPECT_EQ(file_bytes(victim), (bytes{'k', 'e', 'e', 'p'}));
  for (const auto& n : names) EXPECT_TRUE(fs::exists(n));
}

}  // namespace
