// The served file mapped, not read: its bytes as they are in the file, the
// refusals of a file that cannot be read, and a broadcaster that serves the
// mapping to a pull of its own stream and a served channel's own stream to a
// pull of that channel.
#include <fstream>

#include "tests/support/scratch_dir.h"
#include "tests/tools/broadcaster_wire.h"
#include "tools/broadcaster/mapped_file.h"

namespace {

using namespace broadcaster_wire;

void write_file(const std::string& path, const bytes& content) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
}

TEST(mapped_file, bytes_of_the_file_or_why_not) {
  pelk_test::scratch_dir tmp("pelk_mapped_file");
  ASSERT_FALSE(tmp.dir.empty());
  bytes several_pages(3 * 4096 + 17);
  for (size_t i = 0; i < several_pages.size(); ++i) several_pages[i] = static_cast<unsigned char>(i * 31 + 7);
  const std::string full = tmp.file("full.ts");
  write_file(full, several_pages);
  const std::string empty = tmp.file("empty.ts");
  write_file(empty, {});
  struct file_case {
    const char* name;
    std::string path;
    bytes content;    // what bytes() holds when the file opens
    bool mapped;
    std::string why;  // empty: the file opens
  };
  const file_case kCases[] = {
      {"a regular file is mapped", full, several_pages, true, ""},
      {"an empty file gives no bytes", empty, {}, false, ""},
      {"a device is read, not mapped", "/dev/null", {}, false, ""},
      {"a missing file", "/missing.ts", {}, false, "No such file or directory"},
      {"a directory", tmp.dir, {}, false, "Is a directory"},
  };
  for (const file_case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string why = "unchanged";
    const std::shared_ptr<const mapped_file> file = mapped_file::open(c.path, why);
    if (!c.why.empty()) {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(why, c.why);
      continue;
    }
    ASSERT_NE(file, nullptr) << why;
    EXPECT_TRUE(why.empty()) << why;
    EXPECT_EQ(file->mapped(), c.mapped);
    EXPECT_TRUE(std::ranges::equal(file->bytes(), c.content));
  }
}

// The broadcaster's own stream comes from the mapping, byte for byte; a
// channel's configuration (made from a copy of the broadcaster's) serves the
// channel's stream, not the mapped file, and shares no copy of it.
TEST(mapped_file, broadcaster_serves_the_mapping_and_each_channel_its_own_stream) {
  pelk_test::scratch_dir tmp("pelk_mapped_file");
  ASSERT_FALSE(tmp.dir.empty());
  broadcaster_config config = base_config(70);  // 10 data packets
  const bytes in_file = config.ts;
  const std::string path = tmp.file("stream.ts");
  write_file(path, in_file);
  std::string why;
  config.ts_file = mapped_file::open(path, why);
  ASSERT_NE(config.ts_file, nullptr) << why;
  config.ts.clear();
  bytes channel_ts = base_config(21).ts;  // 3 data packets, unlike the file's
  for (size_t at = 0; at < channel_ts.size(); at += 188) channel_ts[at + 100] ^= 0xFF;
  config.channels = {{"other", channel_ts, 1000, 0, 0}};
  const broadcaster_config copy = config;
  EXPECT_EQ(copy.ts_bytes().data(), config.ts_bytes().data()) << "a copy shares the mapping";

  broadcaster server(config);
  ASSERT_TRUE(server.start());
  struct pull_case {
    const char* channel;
    const bytes& expected;
  };
  const pull_case kPulls[] = {{"live", in_file}, {"other", channel_ts}};
  uint32_t ssrc = 1;
  for (const pull_case& c : kPulls) {
    SCOPED_TRACE(c.channel);
    raw_client client(server);
    bytes reply;
    std::vector<bytes> data;
    ++ssrc;
    ASSERT_TRUE(client.pull(pull_body(c.channel, {}, 0, 1, ssrc), ssrc, reply, &data));
    const size_t count = (c.expected.size() + 1315) / 1316;
    const std::vector<bytes> more = client.packets(count - data.size());
    data.insert(data.end(), more.begin(), more.end());
    ASSERT_EQ(data.size(), count);
    bytes got;
    for (const bytes& p : data) got.insert(got.end(), p.begin() + 14, p.end());
    EXPECT_TRUE(got == c.expected);
  }
}

}  // namespace
