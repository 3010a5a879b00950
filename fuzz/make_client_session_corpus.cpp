// Writes the seed inputs of client_session_fuzzer into the directory given:
// stream information runs of a live, a progressive and a download stream
// (some into a session with a progressive store), each followed by a few
// packets (native payload headers, an MMTP packet).
#include <cstdio>
#include <string>
#include <vector>

#include "core/network/stream_info_messages.h"

namespace {

using bytes = std::vector<unsigned char>;

void record(bytes& out, unsigned char kind, const bytes& body) {
  out.push_back(kind);
  out.push_back(static_cast<unsigned char>(body.size() & 0xFF));
  out.push_back(static_cast<unsigned char>(body.size() >> 8));
  out.insert(out.end(), body.begin(), body.end());
}

bytes packet(unsigned char first, size_t ts_packets) {
  bytes p = {first, 0};
  for (size_t i = 0; i < ts_packets; ++i) {
    bytes ts(188, static_cast<unsigned char>(i));
    ts[0] = 0x47;
    p.insert(p.end(), ts.begin(), ts.end());
  }
  return p;
}

void write(const std::string& dir, const char* name, unsigned char flags, const stream_info_run& run) {
  bytes in = {flags};
  unsigned char buffer[512];
  const int n = run.bufferize(buffer, sizeof buffer, false);
  record(in, 0, bytes(buffer, buffer + n));
  record(in, 0, packet(0x01, 7));        // two-byte payload header
  record(in, 0, packet(0x13, 7));        // extended, encrypted header
  record(in, 0, bytes());                // an idle tick
  record(in, 0, {0x40, 0x00, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0});  // an MMTP MPU packet
  const std::string path = dir + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const std::string dir = argv[1];
  stream_info_run live;
  live.info.flags = kInfoLive | kInfoPayloadHeader;
  live.info.packet_rate_16 = live.info.max_packet_rate = 1000;
  live.info.payload_size = 1316;
  live.live.value = 4;
  write(dir, "live", 0, live);
  write(dir, "live_mmt", 1, live);
  stream_info_run progressive = live;
  progressive.info.flags = kInfoProgressive | kInfoFileDownload | kInfoPayloadHeader;
  progressive.info.stream_type = 8;
  progressive.progressive.value = 10;
  progressive.file_download.file_size = 5264000;
  write(dir, "progressive", 0, progressive);
  write(dir, "download", 2, progressive);
  stream_info_run zero = live;
  zero.info.max_packet_rate = zero.info.packet_rate_16 = 0;
  zero.info.flags = kInfoProgressive;
  zero.progressive.value = 0;
  write(dir, "zero_rate", 0, zero);
  // With a progressive store and a progressive pull: the server's stream
  // information decides between the stored form and the live one.
  write(dir, "progressive_stored", 0x6C, progressive);
  write(dir, "progressive_stored_dynamic", 0x1C, progressive);
  write(dir, "live_stored", 0x0C, live);
  return 0;
}
