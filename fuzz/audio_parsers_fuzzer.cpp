// The audio elementary-stream parsers over arbitrary bytes. The first byte
// picks the family (AAC, AC-3/E-AC-3, MPEG audio, Opus) and the strip flag;
// the rest is cut into PES payloads at each 0x47 byte and fed in TS-payload
// sized pieces, so the base's frame-boundary repair runs too.
#include <cstdint>
#include <memory>

#include "core/flow/AACParser.h"
#include "core/flow/AC3Parser.h"
#include "core/flow/MP3Parser.h"
#include "core/flow/OpusParser.h"
#include "core/flow/ParserHandler.h"

namespace {

class sink : public ParserHandler {
 public:
  void OnVideoFrame(const PARSER_COMMON::H264Config&, const PARSER_COMMON::AVData&) override {}
  // Reads every delivered byte, so that a frame pointing outside its buffer
  // is caught.
  void OnAudioFrame(const PARSER_COMMON::AudioConfig& c, const PARSER_COMMON::AVData& f) override {
    for (uint32_t i = 0; i < f.size; ++i) sum_ += f.data[i];
    sum_ += c.channels;
  }
  void Reset() override {}

 private:
  unsigned sum_ = 0;
};

std::shared_ptr<Parser> make(uint8_t selector, const std::shared_ptr<ParserHandler>& handler) {
  const bool strip = (selector & 4) != 0;
  switch (selector & 3) {
    case 0:
      return std::make_shared<AACParser>(handler, 15, 0x100, strip);
    case 1:
      return std::make_shared<AC3Parser>(handler, 129, 0x100, strip);
    case 2:
      return std::make_shared<MP3Parser>(handler, 3, 0x100, strip);
    default:
      return std::make_shared<OpusParser>(handler, 6, 0x100, strip, static_cast<int8_t>(selector));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  ++data;
  --size;
  std::shared_ptr<ParserHandler> handler = std::make_shared<sink>();
  std::shared_ptr<Parser> parser = make(selector, handler);
  const bool aligned = (selector & 8) != 0;
  long long pts = 2700000;
  size_t start = 0;
  for (size_t pos = 1; pos <= size; ++pos) {
    if (pos < size && data[pos] != 0x47) continue;
    for (size_t at = start; at < pos; at += 184) {
      const size_t n = pos - at < 184 ? pos - at : 184;
      parser->packet_ready(data + at, static_cast<unsigned>(n), pts, -300, at == start, 0, 0, aligned);
    }
    pts += 21600000 / 10;
    start = pos + 1;
  }
  // One more PES start hands on the last payload.
  static const uint8_t kTail[] = {0xFF, 0xF1, 0x0B, 0x77, 0x7F, 0xE0};
  parser->packet_ready(kTail, sizeof(kTail), pts, -300, true, 0, 0, true);
  return 0;
}
