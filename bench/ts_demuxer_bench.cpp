// Demultiplexing plus H.264 and AAC parsing of two 60 s, 8 Mbit/s 720p
// transport streams held in memory (x264 -preset veryfast -bf 2 with stereo
// AAC, and x264 -preset ultrafast), fed in 1316-byte chunks, against
// libavformat's av_read_frame (parsers on) reading the same bytes through an
// in-memory AVIO with its default 32 KiB buffer, and against a memcpy of the
// same bytes in the same reads. Our demuxer is fed two ways (see `feed`):
// "staged", copied like libavformat's input (the comparison), and "copied",
// every chunk copied on its own. The samples are made at the first run by
// bench/make_ts_samples.sh (Debian's ffmpeg) in PELK_BENCH_DIR (default
// /tmp/pelk_bench); without ffmpeg the benchmarks are skipped. BM_ratios runs
// the three in turn and reports libavformat time / ours and ours / memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/flow/ParserHandler.h"
#include "core/flow/full_parser_factory.h"
#include "core/flow/parsers_notifier.h"
#include "core/flow/ts_demuxer.h"

#ifdef PELK_HAVE_LIBAVFORMAT
extern "C" {
#include <libavformat/avformat.h>
}
#endif

namespace {

constexpr size_t kRead = 1316;
constexpr int kAvioBufferSize = 32768;  // libavformat's default I/O buffer
const char* const kSamples[] = {"veryfast", "ultrafast"};

std::string sample_dir() {
  const char* env = std::getenv("PELK_BENCH_DIR");
  return env ? env : "/tmp/pelk_bench";
}

// The sample's bytes; empty (with a message once) when it cannot be made.
const std::vector<uint8_t>& sample(const std::string& name) {
  static std::map<std::string, std::vector<uint8_t>> loaded;
  auto it = loaded.find(name);
  if (it != loaded.end()) return it->second;
  const std::string path = sample_dir() + "/ts_60s_8mbit_" + name + ".ts";
  std::ifstream probe(path, std::ios::binary);
  if (!probe) {
    const std::string cmd = std::string(PELK_BENCH_SOURCE_DIR) + "/make_ts_samples.sh '" + sample_dir() + "'";
    if (std::system(cmd.c_str()) != 0)
      std::fprintf(stderr, "ts_demuxer_bench: no samples (%s failed; is ffmpeg installed?)\n", cmd.c_str());
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  auto& bytes = loaded[name];
  if (in) {
    bytes.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return bytes;
}

class counting_handler : public ParserHandler, public parsers_notifier {
 public:
  void OnVideoFrame(const PARSER_COMMON::H264Config&, const PARSER_COMMON::AVData& f) override {
    ++frames;
    bytes += f.size;
  }
  void OnAudioFrame(const PARSER_COMMON::AudioConfig&, const PARSER_COMMON::AVData& f) override {
    ++frames;
    bytes += f.size;
  }
  void Reset() override {}
  void on_new_parser(int, std::shared_ptr<Parser>) override {}
  void on_unknown_parser(int, std::shared_ptr<Parser>) override {}
  void on_pmt_parse_completed(int, int) override {}
  void on_stream_changed(const parser_map&, const parser_map&, const parser_map&, const parser_map&,
                         const parser_map&) override {}
  void on_parser_stopped(int, std::shared_ptr<Parser>) override {}
  void on_parser_replaced(int, std::shared_ptr<Parser>) override {}
  uint64_t frames = 0;
  uint64_t bytes = 0;
};

void finish(benchmark::State& state, const std::vector<uint8_t>& ts, uint64_t frames) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ts.size()));
  state.counters["frames"] = static_cast<double>(frames);
}

// How the sample reaches our demuxer, in 1316-byte chunks either way.
enum class feed {
  // The comparison: the bytes are copied into an I/O buffer in reads of
  // about libavformat's buffer size (24 chunks, 31584 bytes), as its AVIO
  // does, and the demuxer gets slices of that buffer without a further copy,
  // as libavformat's packet reader takes its packets out of its buffer.
  staged,
  // Every 1316-byte read copied into the chunk, as a reader thread does with
  // a datagram. The sample lies in main memory, so each such small copy
  // waits for it, which the network's datagrams, just written by the
  // kernel, do not.
  copied,
};
constexpr size_t kStagedRead = 24 * kRead;

// Our demuxer over the sample; returns the frames handed on.
uint64_t run_pelk(const std::vector<uint8_t>& ts, feed how) {
  auto handler = std::make_shared<counting_handler>();
  std::shared_ptr<ParserHandler> h = handler;
  ts_demuxer demuxer(false, std::make_shared<full_ts_demuxer::full_parser_factory>(h), true, nullptr, nullptr, true,
                     handler, false);
  if (how == feed::copied) {
    buffer_ptr chunk(new buffer_impl(kRead));
    for (size_t pos = 0; pos < ts.size(); pos += kRead) {
      const size_t n = std::min(kRead, ts.size() - pos);
      std::memcpy(chunk.data(), ts.data() + pos, n);
      chunk.set_payload_size(static_cast<unsigned>(n));
      demuxer.demux(chunk);
    }
    return handler->frames;
  }
  std::vector<uint8_t> io(kStagedRead);
  // The chunk: a slice of the I/O buffer (a pool buffer without a pool),
  // moved along it.
  buffer_impl slice(io.data(), static_cast<unsigned>(kRead));
  slice.try_claim();
  {
    buffer_ptr chunk(&slice);
    for (size_t read = 0; read < ts.size(); read += kStagedRead) {
      const size_t got = std::min(kStagedRead, ts.size() - read);
      std::memcpy(io.data(), ts.data() + read, got);
      for (size_t pos = 0; pos < got; pos += kRead) {
        slice.data = io.data() + pos;
        chunk.set_payload_size(static_cast<unsigned>(std::min(kRead, got - pos)));
        demuxer.demux(chunk);
      }
    }
  }
  return handler->frames;
}

// The floor: the same bytes copied in the same reads, touched once.
void run_memcpy(const std::vector<uint8_t>& ts, std::vector<uint8_t>& buffer, size_t read_size) {
  for (size_t pos = 0; pos < ts.size(); pos += read_size) {
    const size_t n = std::min(read_size, ts.size() - pos);
    std::memcpy(buffer.data(), ts.data() + pos, n);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
}

#ifdef PELK_HAVE_LIBAVFORMAT
struct memory_reader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int read_packet(void* opaque, uint8_t* buf, int buf_size) {
  auto* r = static_cast<memory_reader*>(opaque);
  const size_t n = std::min<size_t>(static_cast<size_t>(buf_size), r->size - r->pos);
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buf, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

// libavformat's av_read_frame over an in-memory AVIO; -1 when it cannot open.
int64_t run_libavformat(const std::vector<uint8_t>& ts) {
  av_log_set_level(AV_LOG_QUIET);
  memory_reader reader{ts.data(), ts.size(), 0};
  auto* io_buffer = static_cast<uint8_t*>(av_malloc(kAvioBufferSize));
  AVIOContext* io = avio_alloc_context(io_buffer, kAvioBufferSize, 0, &reader, read_packet, nullptr, nullptr);
  AVFormatContext* ctx = avformat_alloc_context();
  ctx->pb = io;
  int64_t frames = -1;
  if (avformat_open_input(&ctx, nullptr, av_find_input_format("mpegts"), nullptr) == 0) {
    AVPacket* packet = av_packet_alloc();
    frames = 0;
    while (av_read_frame(ctx, packet) >= 0) {
      ++frames;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&ctx);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  return frames;
}
#endif

#define PELK_NEED_SAMPLE(ts)                                                                   \
  if ((ts).empty()) {                                                                          \
    state.SkipWithError("no sample: install ffmpeg (see bench/make_ts_samples.sh)");           \
    return;                                                                                    \
  }

size_t read_size(feed how) { return how == feed::staged ? kStagedRead : kRead; }

void BM_pelk_ts_demuxer(benchmark::State& state, const char* name, feed how) {
  const auto& ts = sample(name);
  PELK_NEED_SAMPLE(ts)
  uint64_t frames = 0;
  for (auto _ : state) frames = run_pelk(ts, how);
  finish(state, ts, frames);
}

void BM_memcpy(benchmark::State& state, const char* name, feed how) {
  const auto& ts = sample(name);
  PELK_NEED_SAMPLE(ts)
  std::vector<uint8_t> buffer(read_size(how));
  for (auto _ : state) run_memcpy(ts, buffer, buffer.size());
  finish(state, ts, 0);
}

#ifdef PELK_HAVE_LIBAVFORMAT
void BM_libavformat_mpegts(benchmark::State& state, const char* name) {
  const auto& ts = sample(name);
  PELK_NEED_SAMPLE(ts)
  int64_t frames = 0;
  for (auto _ : state) {
    frames = run_libavformat(ts);
    if (frames < 0) return state.SkipWithError("avformat_open_input failed");
  }
  finish(state, ts, static_cast<uint64_t>(frames));
}
#endif

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The three in turn in every iteration, each timed on the thread's CPU
// clock, so that the ratios hold on a busy machine: libavformat / ours and
// ours / memcpy (the memcpy in the reads of the feed).
void BM_ratios(benchmark::State& state, const char* name, feed how) {
  const auto& ts = sample(name);
  PELK_NEED_SAMPLE(ts)
  std::vector<uint8_t> buffer(read_size(how));
  double ours = 0, copy = 0, av = 0;
  for (auto _ : state) {
    double t0 = thread_seconds();
    run_pelk(ts, how);
    double t1 = thread_seconds();
    ours += t1 - t0;
    run_memcpy(ts, buffer, buffer.size());
    t0 = thread_seconds();
    copy += t0 - t1;
#ifdef PELK_HAVE_LIBAVFORMAT
    if (run_libavformat(ts) < 0) return state.SkipWithError("avformat_open_input failed");
    av += thread_seconds() - t0;
#endif
  }
  if (av > 0) state.counters["libavformat/ours"] = av / ours;
  state.counters["ours/memcpy"] = ours / copy;
}

void register_all() {
  const std::pair<feed, const char*> feeds[] = {{feed::staged, "staged"}, {feed::copied, "copied"}};
  for (const char* name : kSamples) {
    const std::string suffix = std::string("/") + name;
#ifdef PELK_HAVE_LIBAVFORMAT
    benchmark::RegisterBenchmark(("BM_libavformat_mpegts" + suffix).c_str(), BM_libavformat_mpegts, name)
        ->Unit(benchmark::kMillisecond);
#endif
    for (const auto& [how, label] : feeds) {
      const std::string tail = suffix + "/" + label;
      benchmark::RegisterBenchmark(("BM_pelk_ts_demuxer" + tail).c_str(), BM_pelk_ts_demuxer, name, how)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_memcpy" + tail).c_str(), BM_memcpy, name, how)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_ratios" + tail).c_str(), BM_ratios, name, how)->Unit(benchmark::kMillisecond);
    }
  }
}

const int kRegistered = (register_all(), 0);

}  // namespace

