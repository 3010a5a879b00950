#pragma once

#include <map>
#include <memory>

class Parser;

// Receives the demuxer's stream notifications, on the demuxing thread; all
// but on_unknown_parser arrive with the demuxer's lock held. Never deleted
// through this interface.
class parsers_notifier {
 public:
  using parser_map = std::map<int, std::shared_ptr<Parser>>;

  // A codec parser was created for a newly seen elementary stream.
  virtual void on_new_parser(int pid, std::shared_ptr<Parser> parser) = 0;
  // A SCTE-35, ID3 or unknown-stream parser was created.
  virtual void on_unknown_parser(int pid, std::shared_ptr<Parser> parser) = 0;
  // The first PMT has been processed, with the video and audio parsers it
  // initialised.
  virtual void on_pmt_parse_completed(int video_streams, int audio_streams) = 0;
  virtual void on_stream_changed(const parser_map& new_streams, const parser_map& replaced_streams,
                                 const parser_map& removed_streams, const parser_map& new_other_streams,
                                 const parser_map& removed_other_streams) = 0;
  // Part of the interface; the demuxer does not call it.
  virtual void on_parser_stopped(int pid, std::shared_ptr<Parser> parser) = 0;
  // The stream type of a PID changed; `parser` is its new parser.
  virtual void on_parser_replaced(int pid, std::shared_ptr<Parser> parser) = 0;

 protected:
  ~parsers_notifier() = default;
};
