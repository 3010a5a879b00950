#pragma once

// A frame-side media source that the tests feed transport streams without a
// connection, and a delegate that records the format reports it answers.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_sdk/PelkMediaSourceDelegate.h"
#include "client_sdk/media_source_frames.h"
#include "core/flow/ts_demuxer.h"
#include "tests/core/flow/ts_test_util.h"

namespace sdk_test {

// Answers every message except those listed in `silent`; keeps what it got.
class recording_delegate : public PelkMediaSourceDelegate {
 public:
  bool responds_to(std::string_view selector) const override { return silent.count(std::string(selector)) == 0; }
  void OnStreamParsed(const platform::dictionary_ref& d) override { stream_counts.push_back(d); }
  void OnVideoSettings(const platform::dictionary_ref& d) override { video_formats.push_back(d); }
  void OnAudioSettings(const platform::dictionary_ref& d) override { audio_formats.push_back(d); }

  std::set<std::string> silent;
  std::vector<platform::dictionary_ref> stream_counts, video_formats, audio_formats;
};

// The Opus packets of one access unit, behind their control headers
// (ETSI TS 102 366 style: 0x7FE, trim and extension flags, au_size in bytes
// of 0xFF and a last one below it).
inline std::vector<std::pair<const uint8_t*, int>> packets_of(const uint8_t* p, size_t n) {
  std::vector<std::pair<const uint8_t*, int>> out;
  size_t i = 0;
  while (i + 2 <= n && p[i] == 0x7F && (p[i + 1] & 0xE0) == 0xE0) {
    const uint8_t flags = p[i + 1];
    i += 2;
    int size = 0;
    while (i < n) {
      const uint8_t b = p[i++];
      size += b;
      if (b != 0xFF) break;
    }
    if (flags & 0x10) i += 2;  // start trim
    if (flags & 0x08) i += 2;  // end trim
    if ((flags & 0x04) && i < n) i += 1 + p[i];
    if (i + size > n) break;
    out.emplace_back(p + i, size);
    i += size;
  }
  return out;
}

class fed_source : public media_source_frames, public std::enable_shared_from_this<fed_source> {
 public:
  explicit fed_source(const std::shared_ptr<PelkMediaSourceDelegate>& d)
      : media_source_frames(platform::weak_delegate<PelkMediaSourceDelegate>(d)) {}

  bool has_connection() const override { return connected; }

  // One reader run over `ts` in chunks of `chunk` bytes (0: whole).
  void feed(const ts_test::bytes& ts, size_t chunk) {
    auto demuxer = begin_demuxing(shared_from_this());
    const size_t step = chunk ? chunk : ts.size();
    for (size_t at = 0; at < ts.size(); at += step)
      demuxer->demux(ts_test::make_chunk(&ts[at], std::min(step, ts.size() - at)));
    demuxer_ = demuxer;
  }
  void end_run() {
    demuxer_.reset();
    end_demuxing();
  }
  using media_source_frames::begin_demuxing;
  using media_source_frames::clear_queues;
  using media_source_frames::end_demuxing;

  bool connected = true;

 private:
  std::shared_ptr<ts_demuxer> demuxer_;
};

}  // namespace sdk_test
