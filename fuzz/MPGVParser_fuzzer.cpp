// The MPEG-1/2 video parser (header reader, picture scanner, timing) over
// arbitrary bytes. The first byte holds the flags; the rest is cut into
// pictures before each sequence header or picture start code and fed as PES
// payloads in TS-packet-sized pieces, with or without DTS. The parsers are
// kept across inputs (fuzz/kept_parser.h).
#include <cstdint>
#include <memory>

#include "core/flow/MPGVParser.h"
#include "core/flow/ParserHandler.h"
#include "fuzz/kept_parser.h"

namespace {

class sink : public ParserHandler {
 public:
  void OnVideoFrame(const PARSER_COMMON::H264Config& c, const PARSER_COMMON::AVData& f) override {
    for (uint32_t i = 0; i < f.size; ++i) sum_ += f.data[i];
    sum_ += c.width + c.height;
  }
  void OnAudioFrame(const PARSER_COMMON::AudioConfig&, const PARSER_COMMON::AVData&) override {}
  void Reset() override {}

 private:
  unsigned sum_ = 0;
};

// A picture begins with a sequence header, or with a picture start code that
// no sequence header, GOP or extension of the same picture comes before.
bool starts_picture(const uint8_t* p, size_t left, bool& headers) {
  if (left < 4 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  if (p[3] == 0xB3) {
    const bool cut = !headers;
    headers = true;
    return cut;
  }
  if (p[3] == 0x00) {
    const bool cut = !headers;
    headers = false;
    return cut;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  static const std::shared_ptr<ParserHandler> handler = std::make_shared<sink>();
  MPGVParser& parser = fuzz::kept_parser<MPGVParser, 2>((flags >> 2) & 1, [&] {
    return std::make_unique<MPGVParser>(handler, (flags & 4) ? 1 : 2, 0x100);
  });
  const bool aligned = (flags & 2) != 0;
  const bool with_dts = (flags & 1) != 0;
  long long pts = 900000;
  size_t start = 0;
  bool headers = false;
  for (size_t pos = 1; pos <= size; ++pos) {
    if (pos < size && !starts_picture(data + pos, size - pos, headers)) continue;
    for (size_t at = start; at < pos; at += 184) {
      const size_t n = pos - at < 184 ? pos - at : 184;
      parser.packet_ready(data + at, static_cast<unsigned>(n), pts, with_dts ? pts - 3000 : -300, at == start, 0, 0,
                          aligned);
    }
    pts += 3600;
    start = pos;
  }
  static const uint8_t kPicture[] = {0, 0, 1, 0, 0, 0x0F, 0xFF, 0xF8, 0, 0, 1, 1};
  parser.packet_ready(kPicture, sizeof(kPicture), pts, -300, true, 0, 0, true);
  return 0;
}
