// The audio elementary-stream parsers over arbitrary bytes. The first byte
// picks the family (AAC, AC-3/E-AC-3, MPEG audio, Opus), the strip flag, the
// alignment flag and whether each PES's first TS payload is short (so that
// frames wait for their end in the next PES). The rest is a sequence of PES
// payloads, each a 16-bit big-endian length and that many bytes (fewer at
// the end), fed in TS-payload sized pieces, so real frames arrive whole and
// the base's frame-boundary repair runs too. The parsers are kept across
// inputs (fuzz/kept_parser.h).
#include <cstdint>
#include <memory>

#include "core/flow/AACParser.h"
#include "core/flow/AC3Parser.h"
#include "core/flow/MP3Parser.h"
#include "core/flow/OpusParser.h"
#include "core/flow/ParserHandler.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/kept_parser.h"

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

std::unique_ptr<AudioParser> make(uint8_t selector, const std::shared_ptr<ParserHandler>& handler) {
  const bool strip = (selector & 4) != 0;
  switch (selector & 3) {
    case 0:
      return std::make_unique<AACParser>(handler, 15, 0x100, strip);
    case 1:
      return std::make_unique<AC3Parser>(handler, 129, 0x100, strip);
    case 2:
      return std::make_unique<MP3Parser>(handler, 3, 0x100, strip);
    default:
      return std::make_unique<OpusParser>(handler, 6, 0x100, strip, 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in{data, size};
  const uint8_t* selector = nullptr;
  if (!in.take(1, selector)) return 0;
  static const std::shared_ptr<ParserHandler> handler = std::make_shared<sink>();
  AudioParser& parser = fuzz::kept_parser<AudioParser, 8>(*selector & 7, [&] { return make(*selector, handler); });
  const bool aligned = (*selector & 8) != 0;
  const size_t first_piece = (*selector & 0x10) ? 40 : 184;
  long long pts = 2700000;
  const uint8_t* length = nullptr;
  while (in.take(2, length)) {
    size_t n = static_cast<size_t>(length[0] << 8 | length[1]);
    if (n > in.size - in.pos) n = in.size - in.pos;
    const uint8_t* pes = nullptr;
    in.take(n, pes);
    for (size_t at = 0; at < n;) {
      const size_t piece = at == 0 ? first_piece : 184;
      const size_t k = n - at < piece ? n - at : piece;
      parser.packet_ready(pes + at, static_cast<unsigned>(k), pts, -300, at == 0, 0, 0, aligned);
      at += k;
    }
    pts += 21600000 / 10;
  }
  // One more PES start hands on the last payload.
  static const uint8_t kTail[] = {0xFF, 0xF1, 0x0B, 0x77, 0x7F, 0xE0};
  parser.packet_ready(kTail, sizeof(kTail), pts, -300, true, 0, 0, true);
  return 0;
}
