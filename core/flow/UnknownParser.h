#pragma once

#include <memory>

#include "core/flow/Parser.h"
#include "core/flow/unknown_handler.h"

// Parser of a private or metadata stream without a codec parser: assembles
// PES payloads like any Parser and offers each to the parser hook (none in
// this system, so the stream is only consumed). Fed on the demuxer's thread.
class UnknownParser : public Parser {
 public:
  UnknownParser(std::shared_ptr<unknown_handler> hook, int stream_type, int pid);
  ~UnknownParser() override;

  bool is_audio() override { return false; }
  int decoding_delay() override { return 0; }
  void reset_parser() override {}
  void on_frame_ready(buffer_ptr& frame, long long pts, long long dts) override;
  using Parser::on_frame_ready;

 protected:
  std::shared_ptr<unknown_handler> m_unknown_hook;  // kept, not called here
};
