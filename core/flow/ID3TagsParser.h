#pragma once

#include <memory>

#include "core/flow/PassThroughParser.h"

// Pass-through parser of a timed ID3 metadata stream (stream type 21 with the
// ID3 metadata descriptor). Fed on the demuxer's thread.
class ID3TagsParser : public PassThroughParser {
 public:
  ID3TagsParser(std::shared_ptr<unknown_handler> hook, int stream_type, int pid);
  ~ID3TagsParser() override;

  void decode_thread() override;
};
