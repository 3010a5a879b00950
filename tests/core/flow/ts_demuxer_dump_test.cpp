// Frame dumps of the demuxer with its stock parsers on every sample: each
// delivered frame (times, size, type, a checksum of its bytes) and every
// notification, with video length-prefixed and as received, must match the
// committed dump in 188-, 1316- and 7-byte chunks. The dumps pin the output
// while the demuxer and parsers are reworked for speed.
//
// PELK_WRITE_DUMPS=1 writes the dumps instead of checking them;
// PELK_DUMP_DIR=<dir> checks (or writes) the samples of another directory
// (every <name>.ts there, dump <name>.dump.txt beside it), such as the long
// benchmark samples that are not committed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/core/flow/ts_test_util.h"

using namespace ts_test;

namespace {

const size_t kChunks[] = {188, 1316, 7};

std::string dump_dir() {
  const char* env = std::getenv("PELK_DUMP_DIR");
  return env ? env : std::string(PELK_TEST_DATA_DIR) + "/ts";
}

std::vector<std::string> samples(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".ts") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

bytes read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The dump of one feed: a header line per video mode, then its trace.
std::vector<std::string> dump(const bytes& data, size_t chunk) {
  std::vector<std::string> lines;
  for (bool length_prefixed : {true, false}) {
    rig r(false, false, length_prefixed);
    r.feed(data, chunk);
    lines.push_back(length_prefixed ? "# length-prefixed" : "# annex-b");
    lines.insert(lines.end(), r.rec->trace.begin(), r.rec->trace.end());
  }
  return lines;
}

std::vector<std::string> read_dump(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(TsDemuxerDumps, EverySampleMatchesItsDumpInEveryChunking) {
  const std::string dir = dump_dir();
  const bool write = std::getenv("PELK_WRITE_DUMPS") != nullptr;
  const auto names = samples(dir);
  ASSERT_FALSE(names.empty()) << dir;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const bytes data = read_path(dir + "/" + name + ".ts");
    const std::string path = dir + "/" + name + ".dump.txt";
    if (write) {
      std::ofstream out(path);
      for (const auto& line : dump(data, kChunks[0])) out << line << "\n";
      continue;
    }
    const auto expected = read_dump(path);
    ASSERT_GT(expected.size(), 2u) << "no dump at " << path << " (PELK_WRITE_DUMPS=1 writes it)";
    for (size_t chunk : kChunks) {
      const auto got = dump(data, chunk);
      ASSERT_EQ(got.size(), expected.size()) << "chunk " << chunk;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "chunk " << chunk << " line " << i;
    }
  }
}
