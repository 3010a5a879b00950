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
  // The header parse of generate_video_mt, one step per header.
  struct sequence_headers;
  // Moves the reader past the first sequence_header_code; false when that
  // leaves nothing to read.
  bool find_sequence_header();
  void read_sequence_header(sequence_headers& h);
  // Walks the start codes after the sequence header up to the picture that
  // completes the configuration; false when the data ends first.
  bool read_headers_to_picture(sequence_headers& h);
  // An extension after its start code; true at the picture coding
  // extension of a picture, which completes the configuration.
  bool read_extension(sequence_headers& h);
  void store_config(const sequence_headers& h);

  // The steps of on_frame_ready. take_config parses the headers of a
  // picture while the configuration is not complete; false drops the
  // picture.
  bool take_config(int64_t t0);
  // The frame duration estimate: the smallest step between decoding
  // times, or between presentation times for pictures without one.
  void track_frame_duration(long long pts, long long dts);
  // Gives a picture without decoding time the predicted one.
  void predict_dts(PARSER_COMMON::AVData& frame, long long dts, int64_t t0);
  void mark_picture_type(PARSER_COMMON::AVData& frame, long long pts, long long dts);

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
