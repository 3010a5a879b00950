#pragma once

// The committed media samples of the platform tests (made by
// tests/data/platform/make_samples.sh) cut into what a decoder is fed.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace platform_test {

using bytes = std::vector<uint8_t>;

inline bytes read_sample(const std::string& name) {
  std::ifstream in(std::string(PELK_TEST_DATA_DIR) + "/platform/" + name, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> read_sample_lines(const std::string& name) {
  std::ifstream in(std::string(PELK_TEST_DATA_DIR) + "/platform/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The NAL units of an Annex B stream, start codes removed.
inline std::vector<bytes> annexb_nal_units(const bytes& s) {
  std::vector<bytes> units;
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 3 <= s.size();) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;  // trailing zero of a 4-byte start code
        units.emplace_back(s.begin() + start, s.begin() + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX) units.emplace_back(s.begin() + start, s.end());
  return units;
}

// A stream as the client SDK hands it on: parameter sets apart, access units
// with 4-byte length prefixes (parameter sets and delimiters left out).
struct length_prefixed_stream {
  std::vector<bytes> parameter_sets;
  std::vector<bytes> access_units;
  std::vector<bool> key_frames;
};

inline length_prefixed_stream to_length_prefixed(const bytes& annexb, bool hevc) {
  length_prefixed_stream out;
  bytes au;
  bool key = false;
  bool au_has_slice = false;
  for (const bytes& nal : annexb_nal_units(annexb)) {
    if (nal.size() < 3) continue;
    const int type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    const bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
    const bool first_slice = vcl && (hevc ? (nal[2] & 0x80) : (nal[1] & 0x80));
    const bool param = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    const bool delimiter = hevc ? type == 35 : type == 9;
    const bool suffix = hevc && type == 40;  // suffix SEI stays with its picture
    if ((first_slice || (!vcl && !suffix)) && au_has_slice) {
      out.access_units.push_back(au);
      out.key_frames.push_back(key);
      au.clear();
      key = false;
      au_has_slice = false;
    }
    if (param) {
      bool known = false;
      for (const auto& p : out.parameter_sets) known = known || p == nal;
      if (!known) out.parameter_sets.push_back(nal);
      continue;
    }
    if (delimiter) continue;
    const uint32_t n = static_cast<uint32_t>(nal.size());
    au.insert(au.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n)});
    au.insert(au.end(), nal.begin(), nal.end());
    if (vcl) au_has_slice = true;
    key = key || (hevc ? (type >= 16 && type <= 21) : type == 5);
  }
  if (au_has_slice) {
    out.access_units.push_back(au);
    out.key_frames.push_back(key);
  }
  return out;
}

// A file of audio packets cut by the sizes ffprobe listed.
inline std::vector<bytes> packets_by_sizes(const std::string& name) {
  const bytes data = read_sample(name);
  std::vector<bytes> packets;
  size_t at = 0;
  for (const std::string& line : read_sample_lines(name + ".sizes")) {
    const size_t n = std::stoul(line);
    if (at + n > data.size()) break;
    packets.emplace_back(data.begin() + at, data.begin() + at + n);
    at += n;
  }
  return packets;
}

// The checksums of a framemd5 file, in order.
inline std::vector<std::string> framemd5_hashes(const std::string& name) {
  std::vector<std::string> hashes;
  for (const std::string& line : read_sample_lines(name)) {
    if (line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

// A WAV path of this process in the temporary directory.
inline std::string temp_wav(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("pelk_") + name + "_" + std::to_string(getpid()) + ".wav"))
      .string();
}

// The samples of a WAV file this platform wrote (44-byte header).
inline std::vector<int16_t> read_wav(const std::string& path, uint32_t& rate, uint32_t& channels) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 44) return {};
  rate = b[24] | b[25] << 8 | b[26] << 16 | static_cast<uint32_t>(b[27]) << 24;
  channels = b[22] | b[23] << 8;
  const uint32_t data = b[40] | b[41] << 8 | b[42] << 16 | static_cast<uint32_t>(b[43]) << 24;
  std::vector<int16_t> samples(std::min<size_t>(data, b.size() - 44) / 2);
  std::memcpy(samples.data(), b.data() + 44, samples.size() * 2);
  return samples;
}

}  // namespace platform_test
