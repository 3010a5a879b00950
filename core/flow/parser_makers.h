#pragma once

#include <memory>

#include "core/flow/ParserHandler.h"

class Parser;

// Where the codec parsers plug into the factories: one maker per parser
// class, each creating its parser with the factory's arguments. A maker whose
// parser is not part of the build returns null; the demuxer then logs that
// the stream's decoder was not created and leaves the stream without parser.
namespace parser_makers {

std::shared_ptr<Parser> make_mpgv(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid);
std::shared_ptr<Parser> make_h265(const std::shared_ptr<ParserHandler>& handler, int stream_type, bool video_flag,
                                  int pid);
std::shared_ptr<Parser> make_aac(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid,
                                 bool audio_flag);
std::shared_ptr<Parser> make_mp3(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid,
                                 bool audio_flag);
std::shared_ptr<Parser> make_ac3(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid,
                                 bool audio_flag);
std::shared_ptr<Parser> make_opus(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid,
                                  bool audio_flag, int channels);

}  // namespace parser_makers
