// Writes the seed corpus of the MPU tool fuzzer from the MMT test sample
// (tests/data/mmt): the first video and audio MPUs cut in a few ways, each
// followed by the next MPU's metadata so that every sample completes.
//
//   pelk-mpu-fuzz-seeds <repo root>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/broadcaster/mpu_packager.h"
#include "tools/common/shown_argument.h"

namespace {

// Appends one record: the kind byte, the payload size as two bytes with the low byte first, then
// the payload bytes. For example, a size of 1316 (0x524) is written as 0x24, 0x05.
void record(std::vector<uint8_t>& out, uint8_t kind, const buffer_ptr& p) {
  out.push_back(kind);
  out.push_back(static_cast<uint8_t>(p.payload_size()));
  out.push_back(static_cast<uint8_t>(p.payload_size() >> 8));
  out.insert(out.end(), p.data(), p.data() + p.payload_size());
}

}  // namespace

int main(int argc, char** argv) {
  // More than one argument, or one that starts with "-", is a usage error and returns 2.
  if (argc > 2 || (argc == 2 && std::string(argv[1]).rfind("-", 0) == 0)) {
    std::fprintf(stderr, "usage: pelk-mpu-fuzz-seeds [REPO_ROOT] (default: the current directory)\n");
    return 2;
  }
  const std::string root = argc > 1 ? argv[1] : ".";
  mpu_packager tracks[2];
  const char* files[2] = {"video.mp4", "audio.mp4"};
  // Both tracks are read before any seed is written, so a failure here exits 1 and leaves no seed
  // file behind.
  for (int t = 0; t < 2; ++t) {
    std::vector<uint8_t> bytes;
    const std::string path = root + "/tests/data/mmt/" + files[t];
    if (!mpu_packager::read_file(path, bytes)) {
      // errno is saved before shown_argument and fprintf can change it.
      const int error = errno;
      std::fprintf(stderr, "can't read %s: %s\n", shown_argument(path).c_str(), std::strerror(error));
      return 1;
    }
    if (!tracks[t].read(bytes)) {
      std::fprintf(stderr, "can't read %s: %s\n", shown_argument(path).c_str(), tracks[t].error().c_str());
      return 1;
    }
  }
  struct seed {
    const char* name;
    uint8_t flags;
    mpu_packager::options opt;
    size_t fragment;
  };
  const seed seeds[] = {{"aggregated_1400", 3, {1400, true}, 0},
                        {"single_units_600", 3, {600, false}, 1},
                        {"raw_output_push_through", 4, {1400, true}, 0}};
  for (const auto& s : seeds) {
    std::vector<uint8_t> out{s.flags};
    for (int t = 0; t < 2; ++t) {
      // The video track (t = 0) uses MPU 10 and the audio track (t = 1) uses MPU 20.
      const uint32_t mpu = static_cast<uint32_t>(10 * (t + 1));
      const auto payloads = tracks[t].mpu_payloads(s.fragment, mpu, s.opt);
      // Every seventh payload (i = 6, 13, ...) is recorded with kind 3, and the others with kind
      // 0.
      for (size_t i = 0; i < payloads.size(); ++i) record(out, i % 7 == 6 ? 3 : 0, payloads[i]);
      // Only the metadata payloads of the next MPU (mpu + 1), cut from fragment 0, are appended,
      // each recorded with kind 3.
      for (const auto& p : tracks[t].mpu_payloads(0, mpu + 1, s.opt)) {
        if (mpu_packager::is_metadata(p)) record(out, 3, p);
      }
    }
    const std::string path = root + "/fuzz/corpus/MPU_tool_fuzzer/" + s.name;
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    file.close();
    // Checking the stream after close catches a failed open, write or flush alike.
    if (!file) {
      std::fprintf(stderr, "can't write %s\n", shown_argument(path).c_str());
      return 1;
    }
  }
  return 0;
}
