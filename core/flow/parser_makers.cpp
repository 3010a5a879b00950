/*
 * Builds each codec parser as a shared Parser on the heap, handing the handler, stream type, PID
 * and flags straight to that parser's constructor. The demuxer's factory picks which maker to
 * call. No maker here keeps any state.
 */
#include "core/flow/parser_makers.h"

#include "core/flow/AACParser.h"
#include "core/flow/AC3Parser.h"
#include "core/flow/H265Parser.h"
#include "core/flow/MP3Parser.h"
#include "core/flow/MPGVParser.h"
#include "core/flow/OpusParser.h"
#include "core/flow/Parser.h"

// Each maker creates its codec parser with the factory's arguments.
namespace parser_makers {

std::shared_ptr<Parser> make_mpgv(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid) {
  return std::make_shared<MPGVParser>(handler, stream_type, pid);
}

// The flag comes before the PID here, unlike the other makers, and is passed on in that same order
// to H265Parser.
std::shared_ptr<Parser> make_h265(const std::shared_ptr<ParserHandler>& handler, int stream_type, bool video_flag,
                                  int pid) {
  return std::make_shared<H265Parser>(handler, stream_type, video_flag, pid);
}

std::shared_ptr<Parser> make_aac(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid,
                                 bool audio_flag) {
  return std::make_shared<AACParser>(handler, stream_type, pid, audio_flag);
}

std::shared_ptr<Parser> make_mp3(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid,
                                 bool audio_flag) {
  return std::make_shared<MP3Parser>(handler, stream_type, pid, audio_flag);
}

// AC3Parser is the parser whose handler can receive on_audio_format for a newly recognised AC-3
// stream.
std::shared_ptr<Parser> make_ac3(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid,
                                 bool audio_flag) {
  return std::make_shared<AC3Parser>(handler, stream_type, pid, audio_flag);
}

std::shared_ptr<Parser> make_opus(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid,
                                  bool audio_flag, int channels) {
  // Opus is the only maker that takes a channel count, and it passes it through unchanged.
  return std::make_shared<OpusParser>(handler, stream_type, pid, audio_flag, channels);
}

}  // namespace parser_makers
