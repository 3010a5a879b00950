// The whole demuxer with every parser of the full factory over arbitrary
// bytes. The first byte picks the chunk size, the feed-all-audio and the
// length-prefix flags; a chunk may be marked discontinuous.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/flow/ParserHandler.h"
#include "core/flow/full_parser_factory.h"
#include "core/flow/parsers_notifier.h"
#include "core/flow/ts_demuxer.h"

namespace {

class sink : public ParserHandler, public parsers_notifier {
 public:
  void OnVideoFrame(const PARSER_COMMON::H264Config& c, const PARSER_COMMON::AVData& f) override { touch(f); }
  void OnAudioFrame(const PARSER_COMMON::AudioConfig& c, const PARSER_COMMON::AVData& f) override { touch(f); }
  void Reset() override {}
  void on_new_parser(int, std::shared_ptr<Parser>) override {}
  void on_unknown_parser(int, std::shared_ptr<Parser>) override {}
  void on_pmt_parse_completed(int, int) override {}
  void on_stream_changed(const parser_map&, const parser_map&, const parser_map&, const parser_map&,
                         const parser_map&) override {}
  void on_parser_stopped(int, std::shared_ptr<Parser>) override {}
  void on_parser_replaced(int, std::shared_ptr<Parser>) override {}

 private:
  // Reads every delivered byte, so that a frame pointing outside its buffer
  // is caught.
  void touch(const PARSER_COMMON::AVData& f) {
    for (uint32_t i = 0; i < f.size; ++i) sum_ += f.data[i];
  }
  unsigned sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  static const size_t kChunks[] = {1, 17, 188, 1316, 4096, 100, 7, 376};
  const size_t chunk = kChunks[mode & 7];
  auto s = std::make_shared<sink>();
  std::shared_ptr<ParserHandler> handler = s;
  auto factory = std::make_shared<full_ts_demuxer::full_parser_factory>(handler);
  ts_demuxer demuxer(false, factory, (mode & 8) != 0, nullptr, nullptr, true, s, (mode & 16) != 0);
  for (size_t pos = 0; pos < size; pos += chunk) {
    const size_t n = size - pos < chunk ? size - pos : chunk;
    buffer_ptr b(new buffer_impl(static_cast<unsigned>(n)));
    std::memcpy(b.data(), data + pos, n);
    b.set_payload_size(static_cast<unsigned>(n));
    b.discontinuity((mode & 32) != 0 && pos / chunk == 3);
    demuxer.demux(b);
  }
  if (mode & 64) demuxer.reset();
  return 0;
}
