#pragma once

#include <cstdint>
#include <memory>

#include "core/flow/Common.h"
#include "core/flow/Parser.h"
#include "core/flow/ParserHandler.h"

// Elementary-stream parser of MPEG-1 and MPEG-2 video (stream types 1 and 2).
// Fills the stream's configuration once, from the first sequence header (with
// its sequence extension and picture coding extension in MPEG-2), estimates
// the frame duration from the time stamps, predicts a decoding time for
// pictures that carry none, marks the picture type and hands each picture,
// start codes and all, to its ParserHandler. Runs on the parser base's
// thread; no lock of its own.
class MPGVParser : public Parser {
 public:
  // Constructing resets the handler (Reset()).
  MPGVParser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid);
  ~MPGVParser() override;

  bool is_audio() override { return false; }
  int decoding_delay() override { return 0; }
  void on_frame_ready(unsigned char* data, unsigned size, long long pts, long long dts) override;
  using Parser::on_frame_ready;
  // Back to waiting for a sequence header; resets the handler every time.
  void reset_parser() override;
  // First 00 00 01 B3 or 00 00 01 00 at an offset below len - 4; -1 when none.
  int get_next_start_code_pos(const uint8_t* data, unsigned len) override;

  // Parses the headers of the picture in m_pes_data into the configuration;
  // it becomes valid at the picture coding extension (MPEG-2) or at the
  // picture header of a sequence without sequence extension (MPEG-1).
  void generate_video_mt();

  const PARSER_COMMON::H264Config& config() const { return m_config; }

 private:
  // The next n bits (0 to 32) most significant first; bits past m_pes_size
  // read as 0.
  uint32_t read_bits(int n);
  // Passes over n bits (not beyond m_pes_size).
  void skip_bits(uint32_t n);
  // Moves the reader to the start of byte `pos`.
  void seek(uint32_t pos);
  // Whether a start code 00 00 01 `code` begins at `pos` with more than 4
  // bytes remaining.
  bool start_code_at(uint32_t pos, uint8_t code) const;

  std::shared_ptr<ParserHandler> m_handler;
  PARSER_COMMON::H264Config m_config;
  uint32_t m_byte_pos = 0;
  int32_t m_bit_pos = 0;
  unsigned char* m_pes_data = nullptr;
  uint32_t m_pes_size = 0;
  int64_t m_last_dts = 0;
  int64_t m_last_pts = 0;
  int64_t m_next_dts = 0;
};
