#pragma once

#include <cstdint>
#include <memory>

#include "core/flow/ParserHandler.h"
#include "core/flow/PassThroughParser.h"

// Pass-through parser of an SCTE 35 stream (stream type 134): reads each
// packet as a splice_info_section and reports splice_insert commands to the
// ParserHandler as SCTE35_DATA. Fed on the demuxer's thread.
class Scte35Parser : public PassThroughParser {
 public:
  Scte35Parser(std::shared_ptr<unknown_handler> hook, int stream_type, int pid,
               std::shared_ptr<ParserHandler> handler);
  ~Scte35Parser() override;

  void packet_ready(const uint8_t* data, unsigned len, long long pts, long long dts, bool pes_start,
                    unsigned pes_size, int continuity, bool aligned) override;
  void decode_thread() override;
  // One splice_insert; `time` is the packet's time in 90 kHz ticks (-1
  // unknown) and does not reach the record.
  virtual void on_scte35(unsigned long long time, unsigned long long& duration, unsigned& event_id,
                         unsigned short& program_id, long long& pts, bool& out_of_network);

 private:
  std::shared_ptr<ParserHandler> m_handler;
};
