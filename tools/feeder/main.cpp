// pelk-feeder: pushes a transport-stream file to a push acceptor, single or
// bonded, with seeded loss per path.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tools/feeder/push_feeder.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: pelk-feeder --file F.ts --port N [--host A] [--stream NAME] [--rate PPS]\n"
               "                   [--paths N] [--loss P] [--fec OVERHEAD] [--seed S] [--latency MS]\n"
               "                   [--brand B] [--node N] [--encrypt 1] [--trailing MS]\n"
               "  --paths 2 or more pushes bonded; --loss applies to every path.\n"
               "  --encrypt 1 encrypts the payloads with the key agreed with the receiver;\n"
               "  --trailing sends null packets for MS after the file, as a live encoder goes on.\n"
               "  The session identity (the receiver's password) comes from PELK_FEEDER_SESSION.\n");
}

}  // namespace

int main(int argc, char** argv) {
  push_feeder_config c;
  std::string file;
  size_t paths = 1;
  double loss = 0.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      usage();
      return 2;
    }
    ++i;
    if (a == "--file") {
      file = v;
    } else if (a == "--host") {
      c.host = v;
    } else if (a == "--port") {
      c.port = static_cast<uint16_t>(std::atoi(v));
    } else if (a == "--stream") {
      c.stream_name = v;
    } else if (a == "--rate") {
      c.packet_rate = static_cast<uint32_t>(std::atoi(v));
    } else if (a == "--paths") {
      paths = static_cast<size_t>(std::max(1, std::atoi(v)));
    } else if (a == "--loss") {
      loss = std::atof(v);
    } else if (a == "--fec") {
      c.fec = true;
      c.fec_overhead = std::atoi(v);
    } else if (a == "--seed") {
      c.seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--latency") {
      c.latency_ms = std::atoi(v);
    } else if (a == "--brand") {
      c.brand = v;
    } else if (a == "--node") {
      c.node = v;
    } else if (a == "--trailing") {
      c.trailing_ms = std::atoi(v);
    } else if (a == "--encrypt") {
      c.encrypt_with_agreed_key = std::atoi(v) != 0;
    } else {
      usage();
      return 2;
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (file.empty() || c.port == 0 || !in) {
    usage();
    return 2;
  }
  c.ts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (const char* session = std::getenv("PELK_FEEDER_SESSION")) c.session = session;
  c.bonded = paths > 1;
  c.paths.assign(paths, feeder_path_config{});
  for (auto& p : c.paths) p.first.loss = loss;
  c.log_drops = true;
  push_feeder feeder(c);
  if (!feeder.start()) return 1;
  const bool ok = feeder.wait_until(
      [](const push_feeder_stats& s) {
        return s.stream_done || s.state == push_feeder_stats::refused || s.state == push_feeder_stats::failed;
      },
      24 * 3600 * 1000);
  const push_feeder_stats s = feeder.stats();
  // Stay a little for the last retransmission requests.
  if (s.stream_done) std::this_thread::sleep_for(std::chrono::seconds(2));
  feeder.disconnect(13);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feeder.stop();
  std::printf("feeder: state=%d result=%u data=%llu\n", static_cast<int>(s.state), s.result,
              static_cast<unsigned long long>(s.data_sent));
  return ok && s.stream_done ? 0 : 1;
}
