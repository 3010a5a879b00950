#pragma once

// Helpers of the video parser tests: byte concatenation and the ffprobe
// references of the samples made by tests/data/ts/make_video_samples.sh.

#include <initializer_list>
#include <map>
#include <string>

#include "tests/core/flow/ts_test_util.h"

namespace ts_test {

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// key=value pairs of the first line of <sample>.streams.txt.
inline std::map<std::string, std::string> stream_facts(const std::string& sample) {
  std::map<std::string, std::string> facts;
  for (const auto& kv : split(read_lines(sample + ".streams.txt").at(0), '|')) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) facts[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return facts;
}

// Picture type letters (I, P, B) of <sample>.frames.txt by presentation
// time (90 kHz).
inline std::map<long long, char> picture_types(const std::string& sample) {
  std::map<long long, char> out;
  for (const auto& line : read_lines(sample + ".frames.txt")) {
    const auto f = split(line, ',');
    out[std::stoll(f[0])] = f[1][0];
  }
  return out;
}

// One line of <sample>.packets.txt: PTS and DTS (90 kHz), size, key flag.
struct ref_packet {
  long long pts, dts;
  unsigned size;
  bool key;
};

inline std::vector<ref_packet> video_packets(const std::string& sample) {
  std::vector<ref_packet> out;
  for (const auto& line : read_lines(sample + ".packets.txt")) {
    const auto f = split(line, ',');
    out.push_back({std::stoll(f[0]), std::stoll(f[1]), static_cast<unsigned>(std::stoul(f[2])),
                   f[3].find('K') != std::string::npos});
  }
  return out;
}

}  // namespace ts_test
