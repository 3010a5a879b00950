#pragma once

// Hand-made MPU pieces for the MPU tool tests: metadata and movie fragments
// with just the boxes the tool looks at, and a clock that moves on every read.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/flow/MPU_tool.h"
#include "core/recovery/chain_clock.h"
#include "tools/broadcaster/mpu_packager.h"

namespace mpu_test {

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A box: size, type, body.
inline std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  out.reserve(8 + body.size());
  put32(out, static_cast<uint32_t>(8 + body.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<uint8_t> text_bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

inline std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> mfhd(uint32_t seq) {
  std::vector<uint8_t> body{0, 0, 0, 0};
  put32(body, seq);
  return box("mfhd", body);
}

// A movie fragment with an mfhd and a tfdt (version 0).
inline std::vector<uint8_t> moof(uint32_t seq, uint32_t decode_time = 0) {
  std::vector<uint8_t> tfdt{0, 0, 0, 0};
  put32(tfdt, decode_time);
  return box("moof", cat({mfhd(seq), box("traf", box("tfdt", tfdt))}));
}

inline std::vector<uint8_t> video_moov() { return box("moov", box("avc1", std::vector<uint8_t>(78, 0))); }
inline std::vector<uint8_t> audio_moov() { return box("moov", box("mp4a", std::vector<uint8_t>(28, 0))); }

inline buffer_ptr metadata(uint32_t mpu, const std::vector<uint8_t>& bytes, int f_i = 0, uint8_t counter = 0) {
  return mpu_packager::payload(0, false, f_i, false, counter, mpu, bytes);
}
inline buffer_ptr fragment(uint32_t mpu, const std::vector<uint8_t>& bytes, int f_i = 0, uint8_t counter = 0) {
  return mpu_packager::payload(1, false, f_i, false, counter, mpu, bytes);
}
inline std::vector<uint8_t> du(uint32_t moof_seq, uint32_t sample, uint32_t offset, const std::vector<uint8_t>& data) {
  return mpu_packager::data_unit(moof_seq, sample, offset, data.data(), data.size());
}
// One data unit per payload.
inline buffer_ptr mfu(uint32_t mpu, const std::vector<uint8_t>& unit) {
  return mpu_packager::payload(2, true, 0, false, 0, mpu, unit);
}
// Several data units with their 16-bit lengths.
inline buffer_ptr aggregated(uint32_t mpu, const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> bytes;
  for (const auto& u : units) {
    bytes.push_back(static_cast<uint8_t>(u.size() >> 8));
    bytes.push_back(static_cast<uint8_t>(u.size()));
    bytes.insert(bytes.end(), u.begin(), u.end());
  }
  return mpu_packager::payload(2, true, 0, true, 0, mpu, bytes);
}

// A 90 kHz clock set by the test; each read after the first moves it one
// tick on, so files made in a row have distinct, ordered creation times.
class stepping_clock : public chain_clock {
 public:
  explicit stepping_clock(int64_t start = 1000000) : now(start) {}
  int64_t query_ms() const override { return now / 90; }
  int64_t query_90khz() const override { return step ? now++ : now; }
  uint32_t tick_count() const override { return static_cast<uint32_t>(now / 90); }
  mutable int64_t now;
  bool step = true;
};

inline std::vector<std::string> names(MPU_tool& tool, std::vector<std::string> const& wanted) {
  std::vector<std::string> present;
  for (const auto& n : wanted)
    if (tool.find_file(n)) present.push_back(n);
  return present;
}

// One line of `ffprobe -show_packets` as make_mmt_sample.sh wrote it.
struct ffprobe_packet {
  long long pts;
  long long size;
  bool key;
};

inline std::vector<ffprobe_packet> read_ffprobe_packets(const std::string& path) {
  std::vector<ffprobe_packet> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) f.push_back(field);
    if (f.size() < 5) continue;
    out.push_back({std::stoll(f[0]), std::stoll(f[3]), f[4][0] == 'K'});
  }
  return out;
}

// The key=value lines of `ffprobe -show_streams`.
inline std::map<std::string, std::string> read_ffprobe_streams(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// An H.264 access unit with start codes holds an IDR slice.
inline bool has_idr(const std::vector<uint8_t>& frame) {
  for (size_t i = 0; i + 4 < frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && (frame[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

}  // namespace mpu_test
