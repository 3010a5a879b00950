#pragma once

#include <cstdint>
#include <memory>

#include "core/flow/AudioParser.h"
#include "core/flow/ParserHandler.h"

// Elementary-stream parser of AAC in ADTS (stream types 15 and 17): reads
// each ADTS header into the AudioConfig and splits the PES payload into its
// ADTS frames. Runs on the parser base's thread; no lock of its own.
class AACParser : public AudioParser {
 public:
  AACParser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header);
  ~AACParser() override;

  void reset_parser() override;
  // First ADTS sync at or below len - 2; once configured, only a header with
  // layer 0 and the stream's profile, sampling_frequency_index and
  // channel_configuration counts. -2 none, -3 no data.
  int get_next_start_code_pos(const uint8_t* data, unsigned len) override;
  unsigned generate_audio_mt() override;

  // Reads the ADTS header at the reader's position; false when there is none
  // or it is cut short.
  bool parse_aac_frame(unsigned& header_length, unsigned& frame_length);

  // sampling_frequency_index 0..12 in Hz; 0 for the reserved codes.
  static int sample_rate_of(unsigned sampling_frequency_index);
};
