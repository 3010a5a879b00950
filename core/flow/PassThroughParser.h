#pragma once

#include <memory>

#include "core/flow/UnknownParser.h"

// Takes whole TS packets of its PID and hands a copy of each to the parser
// hook (none in this system). Fed on the demuxer's thread.
class PassThroughParser : public UnknownParser {
 public:
  PassThroughParser(std::shared_ptr<unknown_handler> hook, int stream_type, int pid);
  ~PassThroughParser() override;

  bool pass_through() override { return true; }
  void packet_ready(const uint8_t* data, unsigned len, long long pts, long long dts, bool pes_start,
                    unsigned pes_size, int continuity, bool aligned) override;
};
