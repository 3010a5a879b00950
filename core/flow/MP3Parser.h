#pragma once

#include <cstdint>
#include <memory>

#include "core/flow/AudioParser.h"
#include "core/flow/ParserHandler.h"

// Elementary-stream parser of MPEG audio layers I to III (stream types 3 and
// 4), MPEG-1 and the lower sampling frequencies of MPEG-2: reads each frame
// header into the AudioConfig and splits the PES payload into frames, one at
// a time, each timed by its own sample count. Runs on the parser base's
// thread; no lock of its own.
class MP3Parser : public AudioParser {
 public:
  MP3Parser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header);
  ~MP3Parser() override;

  void reset_parser() override;
  // First sync (FF, then F0 or above) at or below len - 2; once configured,
  // only a header of the stream's ID, layer, sampling frequency and emphasis
  // with 7 bytes at hand counts. -2 none, -3 no data.
  int get_next_start_code_pos(const uint8_t* data, unsigned len) override;
  unsigned generate_audio_mt() override;

  // Reads the frame header at the reader's position (after an FF FF prefix,
  // when present); false when it is cut short. frame_length includes the
  // prefix.
  bool parse_mp3_frame(unsigned& header_length, unsigned& frame_length);

  // Bytes of a frame from its header fields (without prefix); 0 when the
  // header gives no length (free format, reserved values).
  static unsigned frame_bytes(unsigned id, unsigned layer, unsigned bitrate_index, unsigned sampling_frequency,
                              unsigned padding);
  // Bit rate in bit/s; 0 for free format and the bad index 15.
  static int bit_rate_of(unsigned id, unsigned layer, unsigned bitrate_index);
  // Sample rate in Hz: the ID bit picks MPEG-1 or the lower sampling
  // frequencies.
  static int sample_rate_of(unsigned id, unsigned sampling_frequency);
  static int samples_per_frame_of(unsigned id, unsigned layer);

 private:
  // The first header parsed: frame starts must agree with it.
  bool m_first_stored = false;
  unsigned m_first_id = 0;
  unsigned m_first_layer = 0;
  unsigned m_first_sampling_frequency = 0;
  unsigned m_first_emphasis = 0;
};
