// The H.264 parser (SPS reader, slice and SEI scanner, start-code widening
// and length prefixes) over arbitrary bytes. The first byte holds the flags;
// the rest is cut into access units at each access unit delimiter
// (00 00 00 01 09) and fed as aligned PES payloads. The parsers are kept
// across inputs (fuzz/kept_parser.h).
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/flow/H264Parser.h"
#include "core/flow/ParserHandler.h"
#include "fuzz/kept_parser.h"
#include "fuzz/video_parser_driver.h"

namespace {

class sink : public ParserHandler {
 public:
  void OnVideoFrame(const PARSER_COMMON::H264Config& c, const PARSER_COMMON::AVData& f) override {
    for (uint32_t i = 0; i < f.size; ++i) sum_ += f.data[i];
    for (uint8_t b : c.sps) sum_ += b;
  }
  void OnAudioFrame(const PARSER_COMMON::AudioConfig&, const PARSER_COMMON::AVData&) override {}
  void Reset() override {}

 private:
  unsigned sum_ = 0;
};

bool is_aud(const uint8_t* p, size_t left) {
  return left >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && (p[4] & 0x1F) == 9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  static const std::shared_ptr<ParserHandler> handler = std::make_shared<sink>();
  H264Parser& parser = fuzz::kept_parser<H264Parser, 2>(flags & 1, [&] {
    return std::make_unique<H264Parser>(handler, 27, (flags & 1) != 0, 0x100);
  });
  static const uint8_t kAud[] = {0, 0, 0, 1, 9, 0xF0};
  fuzz::feed_access_units(parser, data, size, (flags & 2) != 0, is_aud, kAud);
  return 0;
}
