// Demultiplexing plus H.264 (and, where built, audio) parsing of a 60 s,
// 8 Mbit/s transport stream held in memory, fed in 1316-byte reads, against
// FFmpeg's libavformat demuxing the same bytes through an in-memory reader.
// The sample is PELK_BENCH_TS, or made with ffmpeg when that is on the path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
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

const std::vector<uint8_t>& sample() {
  static const std::vector<uint8_t> bytes = [] {
    std::string path;
    if (const char* env = std::getenv("PELK_BENCH_TS")) {
      path = env;
    } else {
      path = "/tmp/pelk_bench_60s_8mbit.ts";
      std::ifstream probe(path, std::ios::binary);
      if (!probe) {
        const std::string cmd =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -c:v libx264 -preset ultrafast "
            "-b:v 8M -maxrate 8M -bufsize 8M -g 60 -c:a aac -b:a 128k -f mpegts " +
            path;
        if (std::system(cmd.c_str()) != 0) return std::vector<uint8_t>();
      }
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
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

void BM_pelk_ts_demuxer(benchmark::State& state) {
  const auto& ts = sample();
  if (ts.empty()) {
    state.SkipWithError("no sample: set PELK_BENCH_TS or install ffmpeg");
    return;
  }
  uint64_t frames = 0;
  for (auto _ : state) {
    auto handler = std::make_shared<counting_handler>();
    std::shared_ptr<ParserHandler> h = handler;
    ts_demuxer demuxer(false, std::make_shared<full_ts_demuxer::full_parser_factory>(h), true, nullptr, nullptr,
                       true, handler, false);
    buffer_ptr chunk(new buffer_impl(1316));
    for (size_t pos = 0; pos < ts.size(); pos += 1316) {
      const size_t n = std::min<size_t>(1316, ts.size() - pos);
      std::memcpy(chunk.data(), ts.data() + pos, n);
      chunk.set_payload_size(static_cast<unsigned>(n));
      demuxer.demux(chunk);
    }
    frames = handler->frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ts.size()));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_pelk_ts_demuxer)->Unit(benchmark::kMillisecond);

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

void BM_libavformat_mpegts(benchmark::State& state) {
  const auto& ts = sample();
  if (ts.empty()) {
    state.SkipWithError("no sample: set PELK_BENCH_TS or install ffmpeg");
    return;
  }
  av_log_set_level(AV_LOG_QUIET);
  uint64_t frames = 0;
  for (auto _ : state) {
    memory_reader reader{ts.data(), ts.size(), 0};
    auto* io_buffer = static_cast<uint8_t*>(av_malloc(1316));
    AVIOContext* io = avio_alloc_context(io_buffer, 1316, 0, &reader, read_packet, nullptr, nullptr);
    AVFormatContext* ctx = avformat_alloc_context();
    ctx->pb = io;
    const AVInputFormat* format = av_find_input_format("mpegts");
    if (avformat_open_input(&ctx, nullptr, format, nullptr) < 0) {
      state.SkipWithError("avformat_open_input failed");
      break;
    }
    AVPacket* packet = av_packet_alloc();
    frames = 0;
    while (av_read_frame(ctx, packet) >= 0) {
      ++frames;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&ctx);
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ts.size()));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_libavformat_mpegts)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
