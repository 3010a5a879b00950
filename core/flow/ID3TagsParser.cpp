/*
 * Pass-through parser of an ID3 stream that only names its decoding thread before running the base
 * class's decode loop.
 */
#include "core/flow/ID3TagsParser.h"

#include "core/common/threading.h"

ID3TagsParser::ID3TagsParser(std::shared_ptr<unknown_handler> hook, int stream_type, int pid)
    : PassThroughParser(std::move(hook), stream_type, pid) {}

ID3TagsParser::~ID3TagsParser() = default;

void ID3TagsParser::decode_thread() {
  Utils::Threading::set_current_thread_name("ID3TagsDecoder thread");
  PassThroughParser::decode_thread();
}
