// The served file read where it is needed, not at open: its bytes as they
// are in the file, the refusals of a file that cannot be read, a file that
// becomes shorter while served, and a broadcaster that serves the file to a
// pull of its own stream and a served channel's own stream to a pull of that
// channel.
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
    bytes content;    // what the file holds when it opens
    bool on_demand;
    std::string why;  // empty: the file opens
  };
  const file_case kCases[] = {
      {"a regular file is read on demand", full, several_pages, true, ""},
      {"an empty file gives no bytes", empty, {}, true, ""},
      {"a device is read whole at open", "/dev/null", {}, false, ""},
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
    EXPECT_EQ(file->on_demand(), c.on_demand);
    ASSERT_EQ(file->size(), c.content.size());
    bytes got(c.content.size());
    EXPECT_TRUE(file->read(0, got.data(), got.size()));
    EXPECT_TRUE(got == c.content);
    unsigned char past = 0;
    EXPECT_FALSE(file->read(c.content.size(), &past, 1)) << "a byte past the end";
    EXPECT_FALSE(file->shrank());
  }
}

// A file cut short while it is served: the bytes it still holds are read,
// a read past its new end says so (no SIGBUS, as a mapping raised there),
// and the file is marked as shrunk.
TEST(mapped_file, a_file_cut_short_is_noticed_by_the_read_past_its_end) {
  pelk_test::scratch_dir tmp("pelk_mapped_file");
  ASSERT_FALSE(tmp.dir.empty());
  bytes content(5 * 4096);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 13 + 1);
  const std::string path = tmp.file("cut.ts");
  write_file(path, content);
  std::string why;
  const std::shared_ptr<const mapped_file> file = mapped_file::open(path, why);
  ASSERT_NE(file, nullptr) << why;
  write_file(path, bytes(content.begin(), content.begin() + 4096));  // truncated to one page
  bytes got(4096);
  EXPECT_TRUE(file->read(0, got.data(), got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
  EXPECT_FALSE(file->shrank());
  EXPECT_FALSE(file->read(3 * 4096, got.data(), got.size()));
  EXPECT_TRUE(file->shrank());
  EXPECT_EQ(file->size(), content.size()) << "the size it was opened with";
}

// The broadcaster's own stream comes from the file, byte for byte; a
// channel's configuration (made from a copy of the broadcaster's) serves the
// channel's stream, not the file, and shares no copy of it.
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
  EXPECT_EQ(copy.ts_file, config.ts_file) << "a copy shares the file";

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
