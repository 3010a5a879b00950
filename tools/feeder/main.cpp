// pelk-feeder: pushes a transport-stream file to a push acceptor, single or
// bonded, with seeded loss per path.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/broadcaster/command_line.h"
#include "tools/feeder/push_feeder.h"

namespace {

constexpr int64_t kMaxRate = 100000;   // packets a second
constexpr int64_t kMaxPaths = 8;
constexpr int64_t kMaxMs = 600000;
constexpr size_t kMaxName = 64;        // stream name, brand, node: what the push message holds
constexpr const char* kHint = "usage: pelk-feeder --file F.ts --port N [options] (pelk-feeder --help lists them)";

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pelk-feeder --file F.ts --port N [--host A] [--stream NAME] [--rate PPS]\n"
               "                   [--paths N] [--loss P] [--fec OVERHEAD] [--seed S] [--latency MS]\n"
               "                   [--brand B] [--node N] [--encrypt 0|1] [--trailing MS]\n"
               "       pelk-feeder --help\n"
               "Pushes the file once to the push acceptor at HOST:PORT; exits 0 when it all went out.\n"
               "  --port N         1 to 65535; --host A: an IP address (default 127.0.0.1)\n"
               "  --stream NAME, --brand B, --node N: 1 to 64 characters\n"
               "  --rate PPS       1 to 100000 data packets a second (default 1000)\n"
               "  --paths N        1 to 8; 2 or more pushes bonded; --loss applies to every path\n"
               "  --loss P         0 to 1, the loss probability of each data packet's first send\n"
               "  --fec OVERHEAD   1 to 100, FEC packets per 100 data packets asked for\n"
               "  --seed S         0 to 18446744073709551615 (default 1)\n"
               "  --latency MS     0 to 600000, the latency asked for (default 1000)\n"
               "  --encrypt 1      encrypts the payloads with the key agreed with the receiver\n"
               "  --trailing MS    0 to 600000: null packets for MS after the file, as a live encoder\n"
               "                   goes on\n"
               "The session identity (the receiver's password) comes from PELK_FEEDER_SESSION.\n"
               "A usage error (a value out of range, a file that cannot be opened) exits 2 with one\n"
               "line naming the switch; an empty file or a push that fails exits 1.\n");
}

bool name_value(command_line& line, std::string& out, const char* what) {
  if (!line.text(out, what)) return false;
  if (out.size() > kMaxName) return line.fail_switch("longer than " + std::to_string(kMaxName) + " characters");
  return true;
}

// The switches, each value checked.
bool parse(command_line& line, push_feeder_config& c, std::string& file, size_t& paths, double& loss, bool& help) {
  std::string a;
  bool port = false;
  while (line.next(a)) {
    if (a == "--help") {
      help = true;
      return true;
    } else if (a == "--file") {
      if (!line.readable_file(file, "a transport-stream file")) return false;
    } else if (a == "--host") {
      if (!line.text(c.host, "an IP address")) return false;
      if (!command_line::is_address(c.host)) return line.fail_switch("'" + c.host + "' is not an IP address");
    } else if (a == "--port") {
      if (!line.whole(1, 65535, c.port)) return false;
      port = true;
    } else if (a == "--stream") {
      if (!name_value(line, c.stream_name, "a stream name")) return false;
    } else if (a == "--rate") {
      if (!line.whole(1, kMaxRate, c.packet_rate)) return false;
    } else if (a == "--paths") {
      if (!line.whole(1, kMaxPaths, paths)) return false;
    } else if (a == "--loss") {
      if (!line.real(0, 1, loss)) return false;
    } else if (a == "--fec") {
      c.fec = true;
      if (!line.whole(1, 100, c.fec_overhead)) return false;
    } else if (a == "--seed") {
      if (!line.whole_u64(c.seed)) return false;
    } else if (a == "--latency") {
      if (!line.whole(0, kMaxMs, c.latency_ms)) return false;
    } else if (a == "--brand") {
      if (!name_value(line, c.brand, "a brand name")) return false;
    } else if (a == "--node") {
      if (!name_value(line, c.node, "a node name")) return false;
    } else if (a == "--trailing") {
      if (!line.whole(0, kMaxMs, c.trailing_ms)) return false;
    } else if (a == "--encrypt") {
      int on = 0;
      if (!line.whole(0, 1, on)) return false;
      c.encrypt_with_agreed_key = on != 0;
    } else {
      return line.fail("unknown switch " + a);
    }
  }
  if (file.empty()) return line.fail("--file F.ts is needed");
  if (!port) return line.fail("--port N is needed");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  push_feeder_config c;
  std::string file;
  size_t paths = 1;
  double loss = 0.0;
  bool help = false;
  command_line line("pelk-feeder", kHint, argc, argv);
  if (!parse(line, c, file, paths, loss, help)) return line.refuse();
  if (help) {
    usage(stdout);
    return 0;
  }
  std::string why;
  if (!command_line::read_file(file, c.ts, why) || c.ts.empty()) {
    std::fprintf(stderr, "pelk-feeder: --file: cannot read %s: %s\n", file.c_str(),
                 why.empty() ? "the file is empty" : why.c_str());
    return 1;
  }
  if (const char* session = std::getenv("PELK_FEEDER_SESSION")) c.session = session;
  c.bonded = paths > 1;
  c.paths.assign(paths, feeder_path_config{});
  for (auto& p : c.paths) p.first.loss = loss;
  c.log_drops = true;
  push_feeder feeder(c);
  if (!feeder.start()) {
    std::fprintf(stderr, "pelk-feeder: cannot open a socket to push to %s:%u\n", c.host.c_str(), c.port);
    return 1;
  }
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
  uint64_t dropped = 0, requested = 0, retransmitted = 0;
  uint32_t rtt = 0;
  for (const feeder_path_stats& p : s.paths) {
    dropped += p.first_dropped;
    requested += p.requested;
    retransmitted += p.retransmitted;
    if (!p.reported_rtt_ms.empty()) rtt = p.reported_rtt_ms.back();
  }
  std::printf("feeder: state=%d result=%u data=%llu dropped=%llu requested=%llu retransmitted=%llu rtt=%u\n",
              static_cast<int>(s.state), s.result, static_cast<unsigned long long>(s.data_sent),
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(requested),
              static_cast<unsigned long long>(retransmitted), rtt);
  return ok && s.stream_done ? 0 : 1;
}
