/*
 * Builds small MPEG transport streams byte by byte for the demuxer tests and feeds them to a
 * demuxer that reports into a recording handler. Section builders append a big-endian CRC_32, and
 * pes_packet encodes 90 kHz timestamps. packetize splits a section or PES packet into 188-byte TS
 * packets, advancing a continuity counter that the caller keeps per PID across calls. append joins
 * the packets into one stream. rig wires one recorder into a labelled_demuxer, both as the
 * parsers' handler through the factory and as the notifier, then feeds the stream in chunks of a
 * chosen size; tests then inspect the recorder's trace lines and copied frames.
 */
#pragma once

// Builders of small transport streams and a recording handler for the tests
// of the demuxer and parsers.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/buffer_ptr.h"
#include "core/flow/AudioParser.h"
#include "core/flow/Parser.h"
#include "core/flow/ParserHandler.h"
#include "core/flow/full_parser_factory.h"
#include "core/flow/parsers_notifier.h"
#include "core/flow/ts_demuxer.h"
#include "core/flow/ts_tools.h"

namespace ts_test {

using bytes = std::vector<uint8_t>;

// If the file cannot be opened, the iterators meet at once and an empty vector is returned.
inline bytes read_file(const std::string& name) {
  std::ifstream in(std::string(PELK_TEST_DATA_DIR) + "/ts/" + name, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Blank lines are dropped; a missing file yields an empty list.
inline std::vector<std::string> read_lines(const std::string& name) {
  std::ifstream in(std::string(PELK_TEST_DATA_DIR) + "/ts/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Follows getline rules: "a,,b" gives "a", "", "b", a trailing separator adds no empty part, and
// an empty string gives no parts.
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

// Capacity is at least one byte even for an empty chunk, while the payload size stays 0.
inline buffer_ptr make_chunk(const uint8_t* data, size_t size, bool discontinuity = false) {
  buffer_ptr b(new buffer_impl(static_cast<unsigned>(size ? size : 1)));
  if (size) std::memcpy(b.data(), data, size);
  b.set_payload_size(static_cast<unsigned>(size));
  b.discontinuity(discontinuity);
  return b;
}

// Appends the section's CRC_32 (big-endian) and returns the section.
inline bytes with_crc(bytes section) {
  // The CRC covers every byte already in the section, header included; the loop then pushes it
  // most significant byte first (shifts 24, 16, 8, 0).
  const uint32_t crc = calc_crc32(section.data(), static_cast<int>(section.size()));
  for (int s = 24; s >= 0; s -= 8) section.push_back(static_cast<uint8_t>(crc >> s));
  return section;
}

// TS packets carrying `payload` on `pid`, the first with
// payload_unit_start_indicator; the last is padded with an adaptation field.
inline std::vector<bytes> packetize(int pid, const bytes& payload, uint8_t& cc, bool psi = false) {
  // cc is taken by reference and advanced once per packet modulo 16, so successive calls for one
  // PID continue the count.
  std::vector<bytes> out;
  bytes data = payload;
  // A zero pointer_field places the section straight after it; it sits only at the front of the
  // data, so only the first packet carries it.
  if (psi) data.insert(data.begin(), 0);  // pointer_field
  size_t pos = 0;
  bool first = true;
  // do-while emits at least one packet, even for an empty payload.
  do {
    bytes p(188, 0xFF);
    p[0] = 0x47;
    // 0x40 sets payload_unit_start_indicator on the first packet only; the low 5 bits carry PID
    // bits 12..8.
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    const size_t left = data.size() - pos;
    // PSI packets never get an adaptation field; a short final section is followed by the 0xFF
    // fill already in the packet.
    if (left >= 184 || psi) {
      // 0x10 means payload only.
      p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
      const size_t n = std::min<size_t>(184, left);
      std::memcpy(&p[4], data.data() + pos, n);
      pos += n;
    } else {
      // 0x30 means adaptation field then payload.
      p[3] = static_cast<uint8_t>(0x30 | (cc & 0x0F));
      // The length byte itself uses one of the 184 bytes. Example: left=100 gives stuffing=83, the
      // flags byte at 5, 0xFF at 6..87 and the payload at 88..187; left=183 gives a zero-length
      // field with no flags byte.
      const size_t stuffing = 184 - left - 1;  // adaptation_field_length
      p[4] = static_cast<uint8_t>(stuffing);
      if (stuffing > 0) p[5] = 0x00;
      std::memcpy(&p[5 + stuffing], data.data() + pos, left);
      pos += left;
    }
    cc = static_cast<uint8_t>((cc + 1) & 0x0F);
    out.push_back(p);
    first = false;
  } while (pos < data.size());
  return out;
}

inline bytes pat_section(int pmt_pid) {
  // section_length 13 counts the 5 header bytes after it, one 4-byte program entry (program 1 to
  // pmt_pid, reserved bits 0xE0) and the CRC; 0xC1 is version 0 with current_next_indicator set.
  bytes s = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
             static_cast<uint8_t>(0xE0 | (pmt_pid >> 8)), static_cast<uint8_t>(pmt_pid)};
  return with_crc(s);
}

// type is the stream_type byte, pid the elementary PID, and descriptors the raw ES_info bytes
// copied into the entry.
struct es_entry {
  int type;
  int pid;
  bytes descriptors;
};

inline bytes pmt_section(const std::vector<es_entry>& entries, int pcr_pid = 0x100) {
  // section_length starts at 0 and is patched below; program_info_length is 0, so the ES loop
  // follows the PCR PID directly.
  bytes s = {0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00, static_cast<uint8_t>(0xE0 | (pcr_pid >> 8)),
             static_cast<uint8_t>(pcr_pid), 0xF0, 0x00};
  for (const auto& e : entries) {
    s.push_back(static_cast<uint8_t>(e.type));
    s.push_back(static_cast<uint8_t>(0xE0 | (e.pid >> 8)));
    s.push_back(static_cast<uint8_t>(e.pid));
    s.push_back(static_cast<uint8_t>(0xF0 | (e.descriptors.size() >> 8)));
    s.push_back(static_cast<uint8_t>(e.descriptors.size()));
    s.insert(s.end(), e.descriptors.begin(), e.descriptors.end());
  }
  // section_length counts everything after the 3-byte header plus the 4 CRC bytes. Example: one
  // entry without descriptors makes 17 bytes, so length = 17 - 3 + 4 = 18.
  const size_t length = s.size() - 3 + 4;
  s[1] = static_cast<uint8_t>(0xB0 | (length >> 8));
  s[2] = static_cast<uint8_t>(length);
  return with_crc(s);
}

// A PES packet with PTS (and DTS when dts >= 0), 90 kHz.
inline bytes pes_packet(int stream_id, long long pts, long long dts, const bytes& payload, bool aligned = false) {
  // Packs a 33-bit timestamp into 5 bytes: a 4-bit prefix (2 for PTS only, 3 for PTS with DTS, 1
  // for DTS), then bits 32..30, 29..15 and 14..0, each group followed by a marker bit of 1.
  auto ts = [](bytes& out, int prefix, long long v) {
    out.push_back(static_cast<uint8_t>((prefix << 4) | (((v >> 30) & 7) << 1) | 1));
    out.push_back(static_cast<uint8_t>(v >> 22));
    out.push_back(static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1));
    out.push_back(static_cast<uint8_t>(v >> 7));
    out.push_back(static_cast<uint8_t>((v & 0x7F) << 1 | 1));
  };
  // Length bytes start at 0; 0x80 carries the fixed '10' bits, plus 0x04 data_alignment_indicator
  // when aligned; PTS_DTS_flags and header_data_length (5 or 10) follow whether a DTS is present.
  bytes p = {0x00, 0x00, 0x01, static_cast<uint8_t>(stream_id), 0, 0, static_cast<uint8_t>(aligned ? 0x84 : 0x80),
             static_cast<uint8_t>(dts >= 0 ? 0xC0 : 0x80), static_cast<uint8_t>(dts >= 0 ? 10 : 5)};
  ts(p, dts >= 0 ? 3 : 2, pts);
  if (dts >= 0) ts(p, 1, dts);
  p.insert(p.end(), payload.begin(), payload.end());
  // PES_packet_length counts the bytes after the length field.
  const size_t length = p.size() - 6;
  // For stream_id 0xE0 or a length beyond 16 bits the field stays 0, meaning unbounded.
  if (length < 65536 && stream_id != 0xE0) {
    p[4] = static_cast<uint8_t>(length >> 8);
    p[5] = static_cast<uint8_t>(length);
  }
  return p;
}

inline void append(bytes& stream, const std::vector<bytes>& packets) {
  for (const auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());
}

// Records every callback of the handler and notifier interfaces as a line.
class recorder : public ParserHandler, public parsers_notifier {
 public:
  // data owns a copy of the frame bytes, since the stored frame's data pointer is cleared.
  struct video {
    PARSER_COMMON::H264Config config;
    PARSER_COMMON::AVData frame;
    bytes data;
  };
  struct audio {
    PARSER_COMMON::AudioConfig config;
    PARSER_COMMON::AVData frame;
    bytes data;
  };

  void OnVideoFrame(const PARSER_COMMON::H264Config& config, const PARSER_COMMON::AVData& frame) override {
    // The stored copy's pointer is nulled so records hold no pointer into the parser's buffer; the
    // checksum below still reads the caller's frame.
    videos.push_back({config, frame, bytes(frame.data, frame.data + frame.size)});
    videos.back().frame.data = nullptr;
    std::ostringstream s;
    s << "video pid=" << config.pid << " pts=" << frame.pts << " dts=" << frame.dts << " size=" << frame.size
      << " type=" << frame.frame_type << " idx=" << frame.frame_index << " sum=" << checksum(frame.data, frame.size);
    trace.push_back(s.str());
  }
  void OnAudioFrame(const PARSER_COMMON::AudioConfig& config, const PARSER_COMMON::AVData& frame) override {
    audios.push_back({config, frame, bytes(frame.data, frame.data + frame.size)});
    audios.back().frame.data = nullptr;
    std::ostringstream s;
    s << "audio pid=" << config.pid << " pts=" << frame.pts << " size=" << frame.size
      << " sum=" << checksum(frame.data, frame.size);
    trace.push_back(s.str());
  }
  void OnScte35(const SCTE35_DATA& e) override {
    scte35.push_back(e);
    trace.push_back("scte35 " + std::to_string(e.event_id));
  }
  void Reset() override {
    ++resets;
    trace.push_back("reset");
  }
  void on_new_parser(int pid, std::shared_ptr<Parser>) override { trace.push_back("new " + std::to_string(pid)); }
  void on_unknown_parser(int pid, std::shared_ptr<Parser>) override {
    trace.push_back("unknown " + std::to_string(pid));
  }
  void on_pmt_parse_completed(int v, int a) override {
    trace.push_back("pmt completed " + std::to_string(v) + " " + std::to_string(a));
  }
  // Each of the five maps prints its keys, each followed by a space, e.g. "changed [256 ] [] [] []
  // []".
  void on_stream_changed(const parser_map& n, const parser_map& r, const parser_map& rm, const parser_map& no,
                         const parser_map& ro) override {
    std::string s = "changed";
    for (auto* m : {&n, &r, &rm, &no, &ro}) {
      s += " [";
      for (const auto& e : *m) s += std::to_string(e.first) + " ";
      s += "]";
    }
    trace.push_back(s);
    changes.push_back(s);
  }
  // Stopped parsers are not recorded.
  void on_parser_stopped(int pid, std::shared_ptr<Parser>) override {}
  void on_parser_replaced(int pid, std::shared_ptr<Parser>) override {
    trace.push_back("replaced " + std::to_string(pid));
  }

  // 32-bit FNV-1a; an empty frame hashes to the offset basis 2166136261.
  static uint32_t checksum(const uint8_t* d, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 16777619u;
    return h;
  }

  // Lines in callback order; changes repeats only the on_stream_changed lines.
  std::vector<std::string> trace;
  std::vector<std::string> changes;
  std::vector<video> videos;
  std::vector<audio> audios;
  std::vector<SCTE35_DATA> scte35;
  int resets = 0;
};

// An audio parser for the demuxer tests: every PES payload is one frame.
class whole_pes_audio_parser : public AudioParser {
 public:
  whole_pes_audio_parser(const std::shared_ptr<ParserHandler>& handler, int type, int pid)
      : AudioParser(handler, type, pid, false) {}
  // Marks the config initialised with the stream type as codec detail, and returns all remaining
  // bytes, so each PES payload becomes one frame.
  unsigned generate_audio_mt() override {
    m_config.initialised = true;
    m_config.codec_detail = stream_type();
    return m_remaining;
  }
  // Any non-empty data starts a frame at offset 0; null or empty data returns -3.
  int get_next_start_code_pos(const uint8_t* data, unsigned len) override { return data && len ? 0 : -3; }
};

// The full factory with the test audio parser for every audio stream type,
// so that the demuxer's audio paths run whatever audio parsers are built.
class test_factory : public full_ts_demuxer::full_parser_factory {
 public:
  explicit test_factory(const std::shared_ptr<ParserHandler>& h) : full_parser_factory(h) {}
  // Audio streams that is_codec_supported accepts get the test parser; everything else, including
  // a null stream, goes to the full factory.
  std::shared_ptr<Parser> create_parser(const ts_stream* stream, bool video_flag, bool audio_flag) override {
    bool is_audio = false;
    if (stream && is_codec_supported(stream, &is_audio) && is_audio)
      return std::make_shared<whole_pes_audio_parser>(m_handler, stream->stream_type(), stream->get_PID());
    return full_parser_factory::create_parser(stream, video_flag, audio_flag);
  }
};

// A demuxer that also records the audio labels it reports.
class labelled_demuxer : public ts_demuxer {
 public:
  using ts_demuxer::ts_demuxer;
  // Keeps every reported map in order, so tests can check each change.
  void on_languages_changed(const std::map<int, std::string>& l) override { labels.push_back(l); }
  std::vector<std::map<int, std::string>> labels;
};

struct rig {
  // length_prefixed: the video parsers deliver NAL units behind 4-byte
  // lengths (the demuxer's video flag); otherwise as received (Annex B).
  explicit rig(bool test_audio = true, bool feed_all_audio = false, bool length_prefixed = true) {
    // The same recorder object serves as the handler and as the notifier.
    rec = std::make_shared<recorder>();
    std::shared_ptr<ParserHandler> handler = rec;
    std::shared_ptr<parsers_factory> factory;
    if (test_audio)
      factory = std::make_shared<test_factory>(handler);
    else
      factory = std::make_shared<full_ts_demuxer::full_parser_factory>(handler);
    demuxer = std::make_unique<labelled_demuxer>(false, factory, length_prefixed, nullptr, nullptr, true, rec,
                                                  feed_all_audio);
  }
  void feed(const bytes& data, size_t chunk = 0) {
    // Chunk 0 means one demux call. Example: 400 bytes with chunk 188 gives calls of 188, 188 and
    // 24, so packets can span calls; empty data makes no call.
    if (chunk == 0) chunk = data.size();
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
      const size_t n = std::min(chunk, data.size() - pos);
      demuxer->demux(make_chunk(data.data() + pos, n));
    }
  }
  std::shared_ptr<recorder> rec;
  std::unique_ptr<labelled_demuxer> demuxer;
};

}  // namespace ts_test
