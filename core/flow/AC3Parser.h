#pragma once

#include <cstdint>
#include <memory>

#include "core/flow/AudioParser.h"
#include "core/flow/ParserHandler.h"

// Elementary-stream parser of AC-3 and E-AC-3 (stream type 129, 0x87, or 6
// with an AC-3 descriptor): reads each syncframe's header into the
// AudioConfig and splits the PES payload into syncframes. Runs on the parser
// base's thread; no lock of its own.
class AC3Parser : public AudioParser {
 public:
  AC3Parser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header);
  ~AC3Parser() override;

  void reset_parser() override;
  // First 0B 77 at a position below len - 2; -2 none, -3 no data.
  int get_next_start_code_pos(const uint8_t* data, unsigned len) override;
  // Bytes in front of the sync word count into the frame that follows them.
  unsigned generate_audio_mt() override;

  // Reads the syncframe header at the first sync word from the reader's
  // position; `skipped` gets the bytes in front of it. False when there is
  // none, it is cut short or a field holds a reserved value.
  bool parse_ac3_frame(unsigned& skipped, unsigned& frame_length);

 private:
  bool parse_ac3_bsi(unsigned bsid, unsigned& frame_length);
  bool parse_eac3_bsi(unsigned& frame_length);
  void set_common(unsigned acmod, unsigned lfeon, int samples_per_frame);
};
