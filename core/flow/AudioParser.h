#pragma once

#include <cstdint>
#include <memory>

#include "core/flow/Common.h"
#include "core/flow/Parser.h"
#include "core/flow/ParserHandler.h"

// Base of the audio parsers: splits an assembled PES payload into frames with
// the codec's frame-header parser (generate_audio_mt), keeps the stream's
// AudioConfig and calls ParserHandler::OnAudioFrame once per frame, the time
// advancing by the frame duration. Runs on the parser base's thread.
class AudioParser : public Parser {
 public:
  // strip_header: each frame is delivered without its header_length bytes.
  AudioParser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header);
  ~AudioParser() override;

  bool is_audio() override { return true; }
  int decoding_delay() override { return 0; }
  void on_frame_ready(unsigned char* data, unsigned size, long long pts, long long dts) override;
  void on_frame_ready(buffer_ptr& frame, long long pts, long long dts) override;
  void reset_parser() override;
  // Parses the frame header at the reader's position (the reader is first
  // put at byte 0, bit 7), updates m_config and returns the length of the
  // frame that starts there; 0 when there is no valid frame.
  virtual unsigned generate_audio_mt() = 0;

  // The next n bits MSB first (0 for n <= 0), stepping to the next byte after
  // bit 0. Bits past the remaining bytes read as 0 and set m_overrun.
  unsigned read_bits(int n);

  const PARSER_COMMON::AudioConfig& config() const { return m_config; }

 protected:
  // Puts the reader at byte 0, bit 7 of the remaining bytes.
  void rewind_reader() {
    m_byte_pos = 0;
    m_bit_pos = 7;
    m_overrun = false;
  }

  // Bit reader over the bytes still to split.
  unsigned m_byte_pos = 0;
  int m_bit_pos = 7;
  const uint8_t* m_data = nullptr;
  unsigned m_remaining = 0;
  bool m_overrun = false;

  PARSER_COMMON::AudioConfig m_config;
  std::shared_ptr<ParserHandler> m_handler;
  bool m_strip_header;
};
