// MPU reassembly and frame extraction of a 20 Mbit/s MMT stream: the H.264
// and AAC test sample (tests/data/mmt, made by ffmpeg) with every video
// sample padded by a filler NAL unit to 100 kB (25 fps), cut into 1400-byte
// aggregated MPU payloads. BM_mpu_tool feeds each MPU through
// handle_mpu_packet and takes every frame out with get_next_frame on the
// same thread (the single reader); BM_memcpy copies the same payload bytes
// once, the floor the tool is compared with. Bytes processed are payload bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/flow/MPU_tool.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

constexpr size_t kVideoSample = 20000000 / 8 / 25;  // 20 Mbit/s at 25 fps

struct stream {
  std::vector<std::vector<buffer_ptr>> mpus;  // per MPU: its payloads, video and audio interleaved by MPU
  size_t bytes = 0;
  bool ok = false;
};

const stream& sample() {
  static stream s = [] {
    stream out;
    mpu_packager video, audio;
    std::vector<uint8_t> v, a;
    const std::string dir = std::string(PELK_BENCH_DATA_DIR) + "/mmt/";
    if (!mpu_packager::read_file(dir + "video.mp4", v) || !video.read(v) ||
        !mpu_packager::read_file(dir + "audio.mp4", a) || !audio.read(a)) {
      return out;
    }
    video.pad_video_samples(kVideoSample);
    const mpu_packager::options opt{1400, true};
    for (size_t i = 0; i < video.fragments().size(); ++i) {
      out.mpus.push_back(video.mpu_payloads(i, static_cast<uint32_t>(2 * i), opt));
    }
    for (size_t i = 0; i < audio.fragments().size(); ++i) {
      out.mpus.push_back(audio.mpu_payloads(i, static_cast<uint32_t>(2 * i + 1), opt));
    }
    for (const auto& m : out.mpus)
      for (const auto& p : m) out.bytes += p.payload_size();
    out.ok = true;
    return out;
  }();
  return s;
}

void BM_mpu_tool(benchmark::State& state) {
  const stream& s = sample();
  if (!s.ok) {
    state.SkipWithError("no MMT sample");
    return;
  }
  MPU_tool tool(false, nullptr);
  PELK_MEDIA_INFO video{}, audio{};
  const MPU_tool::mpu_time_lookup lookup = [](unsigned mpu) -> uint64_t { return 65536000ull + mpu * 65536ull; };
  size_t frames = 0;
  for (auto _ : state) {
    for (const auto& mpu : s.mpus) {
      for (const auto& p : mpu) tool.handle_mpu_packet("", p, "");
      tool.get_file_info(&video, true);
      tool.get_file_info(&audio, false);
      buffer_ptr frame;
      bool is_video = false;
      long long pts = 0;
      while (tool.get_next_frame(frame, &is_video, video, audio, &pts, lookup)) ++frames;
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations() * s.bytes) * 8 / 20e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_mpu_tool)->Unit(benchmark::kMillisecond);

void BM_memcpy(benchmark::State& state) {
  const stream& s = sample();
  if (!s.ok) {
    state.SkipWithError("no MMT sample");
    return;
  }
  std::vector<uint8_t> sink(2000);
  for (auto _ : state) {
    for (const auto& mpu : s.mpus) {
      for (const auto& p : mpu) {
        std::memcpy(sink.data(), p.data(), p.payload_size());
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);

}  // namespace
