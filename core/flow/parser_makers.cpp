#include "core/flow/parser_makers.h"

#include "core/flow/Parser.h"

// The HEVC, MPEG-1/2 video and audio parsers are not built yet: their makers
// answer null until their classes join the layer.
namespace parser_makers {

std::shared_ptr<Parser> make_mpgv(const std::shared_ptr<ParserHandler>&, int, int) { return nullptr; }

std::shared_ptr<Parser> make_h265(const std::shared_ptr<ParserHandler>&, int, bool, int) { return nullptr; }

std::shared_ptr<Parser> make_aac(const std::shared_ptr<ParserHandler>&, int, int, bool) { return nullptr; }

std::shared_ptr<Parser> make_mp3(const std::shared_ptr<ParserHandler>&, int, int, bool) { return nullptr; }

std::shared_ptr<Parser> make_ac3(const std::shared_ptr<ParserHandler>&, int, int, bool) { return nullptr; }

std::shared_ptr<Parser> make_opus(const std::shared_ptr<ParserHandler>&, int, int, bool, int) { return nullptr; }

}  // namespace parser_makers
