#pragma once

#include <memory>
#include <vector>

#include "core/flow/parsers_factory.h"

class ts_stream;

// AC-3 carried in private PES (stream type 6): a registration "AC-3", an AC-3
// descriptor (0x6A) or an enhanced AC-3 descriptor (0x7A).
bool is_ac3_in_private_pes(const ts_stream* stream);

// Holds the handler of the codec parsers and the supported stream-type
// lists, which a subclass fills on first use. Used on the demuxing thread.
class base_parsers_factory : public parsers_factory {
 public:
  explicit base_parsers_factory(std::shared_ptr<ParserHandler> handler);

  // AC-3 in private PES gets an AC-3 parser; everything else null.
  std::shared_ptr<Parser> create_parser(const ts_stream* stream, bool video_flag, bool audio_flag) override;
  bool is_codec_supported(const ts_stream* stream, bool* is_audio) override;
  std::shared_ptr<ParserHandler> GetHandler() override { return m_handler; }
  // Fills m_video_types and m_audio_types.
  virtual void populate_supported_codecs() = 0;

 protected:
  bool has_type(const std::vector<int>& list, int type) const;

  std::shared_ptr<ParserHandler> m_handler;
  std::vector<int> m_video_types;
  std::vector<int> m_audio_types;
  bool m_populated = false;
};
