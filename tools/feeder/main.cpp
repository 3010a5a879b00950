// pelk-feeder: pushes a transport-stream file to a push acceptor, single or
// bonded, with seeded loss per path.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/network/protocol_errors.h"
#include "tools/broadcaster/broadcaster_stream.h"
#include "tools/broadcaster/command_line.h"
#include "tools/common/shown_argument.h"
#include "tools/feeder/push_feeder.h"

namespace {

// The limits parse enforces: at most 100000 packets a second, 8 paths, and 600000 ms for --latency
// and --trailing.
constexpr int64_t kMaxRate = 100000;   // packets a second
constexpr int64_t kMaxPaths = 8;
constexpr int64_t kMaxMs = 600000;
constexpr size_t kMaxName = 64;        // stream name, brand, node: what the push message holds
constexpr int kDefaultTrailingMs = 500;
constexpr int kStayMs = 2000;          // answering requests after the last data packet
// wait_until gives up after 24 hours; report states this limit in hours as kMaxWaitMs / 3600000 =
// 24.
constexpr int kMaxWaitMs = 24 * 3600 * 1000;
constexpr const char* kHint = "usage: pelk-feeder --file F.ts --port N [options] (pelk-feeder --help lists them)";

// The full help text, written to standard output for --help; command_line is given only the
// one-line kHint.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pelk-feeder --file F.ts --port N [--host A] [--stream NAME] [--rate PPS]\n"
               "                   [--paths N] [--loss P] [--fec OVERHEAD] [--seed S] [--latency MS]\n"
               "                   [--brand B] [--node N] [--encrypt 0|1] [--trailing MS]\n"
               "       pelk-feeder --help\n"
               "Pushes the file once to the push acceptor at HOST:PORT, then answers retransmission\n"
               "requests for 2 s more.\n"
               "  --port N         1 to 65535; --host A: an IP address (default 127.0.0.1)\n"
               "  --stream NAME, --brand B, --node N: 1 to 64 characters; --brand defaults to pelk,\n"
               "                   the brand a pelk_accept listener takes\n"
               "  --rate PPS       1 to 100000 data packets a second (default 1000)\n"
               "  --paths N        1 to 8; 2 or more pushes bonded; --loss applies to every path\n"
               "  --loss P         0 to 1, the loss probability of each data packet's first send\n"
               "  --fec OVERHEAD   1 to 100, FEC packets per 100 data packets asked for\n"
               "  --seed S         0 to 18446744073709551615 (default PELK_TEST_SEED, else 1)\n"
               "  --latency MS     0 to 600000, the latency asked for (default 1000)\n"
               "  --encrypt 1      encrypts the payloads with the key agreed with the receiver\n"
               "  --trailing MS    0 to 600000: null packets for MS after the file, as a live encoder\n"
               "                   goes on (default 500): a receiver finds a loss only when a later\n"
               "                   packet arrives, so without them a lost last packet is never asked for\n"
               "The session identity (the receiver's password) comes from PELK_FEEDER_SESSION.\n"
               "A usage error (a value out of range, a file that cannot be opened, a bad\n"
               "PELK_TEST_SEED) exits 2 with one line naming it. Exits 0 when the receiver took the\n"
               "push, every data packet of the file went out and each one that --loss dropped was\n"
               "sent again when the receiver asked for it (with FEC granted, one not asked for may\n"
               "have been rebuilt: it is reported, not failed); loss on the way that --loss did not\n"
               "make is known to the feeder only from the receiver's requests. Else exits 1 with\n"
               "one line: an empty file or one that is not a transport stream (no sync byte 0x47\n"
               "every 188 bytes), a push refused (the receiver's reason), no answer within\n"
               "10 s, or data packets of the file dropped and not sent again.\n");
}

// Reads a name switch's value and refuses it when it is longer than 64 characters, the room the
// push message has for it.
bool name_value(command_line& line, std::string& out, const char* what) {
  if (!line.text(out, what)) return false;
  if (out.size() > kMaxName) return line.fail_switch("longer than " + std::to_string(kMaxName) + " characters");
  return true;
}

// The switches, each value checked.
bool parse(command_line& line, push_feeder_config& c, std::string& file, size_t& paths, double& loss, bool& help) {
  // port and seed record whether those switches were seen: --port has no default, and a given
  // --seed must win over PELK_TEST_SEED.
  std::string a;
  bool port = false;
  bool seed = false;
  while (line.next(a)) {
    // --help ends parsing at once, so later switches and the checks for --file and --port are
    // skipped.
    if (a == "--help") {
      help = true;
      return true;
    } else if (a == "--file") {
      if (!line.readable_file(file, "a transport-stream file")) return false;
    } else if (a == "--host") {
      if (!line.text(c.host, "an IP address")) return false;
      if (!command_line::is_address(c.host))
        return line.fail_switch(command_line::quoted(c.host) + " is not an IP address");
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
      // FEC is switched on before the overhead is checked; a bad value still fails the whole
      // parse.
      c.fec = true;
      if (!line.whole(1, 100, c.fec_overhead)) return false;
    } else if (a == "--seed") {
      // Any 64-bit value is taken, 0 included.
      if (!line.whole_u64(c.seed)) return false;
      seed = true;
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
      // Any other argument is refused as unknown.
      return line.fail_unknown();
    }
  }
  // Both checks run after all switches have been read, so the order of switches on the command
  // line does not matter.
  if (file.empty()) return line.fail("--file F.ts is needed");
  if (!port) return line.fail("--port N is needed");
  // As the broadcaster: a run replays with the seed it printed.
  if (!seed && !line.environment_u64("PELK_TEST_SEED", c.seed)) return false;
  return true;
}

// The receiver's reason for refusing a push, in words.
std::string refusal_text(uint32_t result) {
  // Maps the result code of a refused push to the reason report prints. A code not listed prints
  // as an unknown reason, and report adds the number itself.
  switch (result) {
    case PROTOCOL_ERROR:
      return "not accepted (a brand it does not take, a key agreement that failed or a stream it cannot set up)";
    case PROTOCOL_PID_ERROR:
      return "a program identifier it does not take";
    case PROTOCOL_SERVER_FULL_ERROR:
      return "server full";
    case PROTOCOL_NOT_SUPPORTED_ERROR:
      return "not supported (a kind of push it does not take)";
    case PROTOCOL_BUSY_ERROR:
      return "busy";
    case PROTOCOL_QOS_ERROR:
      return "the latency or FEC asked for is not granted";
    case PROTOCOL_ALREADY_CONNECTED:
      return "already connected";
    case PROTOCOL_AUTHENTICATION_ERROR:
      return "wrong session identity (PELK_FEEDER_SESSION)";
    case PROTOCOL_NOT_FOUND:
      return "not found";
    default:
      return "an unknown reason";
  }
}

// One line on standard error for a push that did not wholly succeed; the
// exit status.
int report(const push_feeder_stats& s, bool ended) {
  // The checks go from the most final outcome down: a refusal, a failure, a stream that never
  // finished, then packets dropped and not repaired.
  if (s.state == push_feeder_stats::refused) {
    std::fprintf(stderr, "pelk-feeder: the receiver refused the push: %s (result %u)\n",
                 refusal_text(s.result).c_str(), s.result);
    return 1;
  }
  if (s.state == push_feeder_stats::failed) {
    std::fprintf(stderr, "pelk-feeder: %s\n", s.failure.empty() ? "the push failed" : s.failure.c_str());
    return 1;
  }
  // Either the wait ran out of time, or the feeder stopped waiting before every data packet went
  // out.
  if (!ended || !s.stream_done) {
    std::fprintf(stderr, "pelk-feeder: the file did not go out within %d hours\n", kMaxWaitMs / 3600000);
    return 1;
  }
  // unrepaired holds the file packets whose first send --loss dropped and for which no
  // retransmission got through.
  if (!s.unrepaired.empty()) {
    const bool fec = s.fec.enabled && s.fec.fec_overhead > 0;
    std::fprintf(stderr, "pelk-feeder: %zu of %llu data packets of the file were dropped by --loss and not sent "
                 "again (the receiver did not ask for them%s)\n",
                 s.unrepaired.size(), static_cast<unsigned long long>(s.file_packets),
                 fec ? "; FEC may have rebuilt them" : "");
    // With FEC granted, the receiver may have rebuilt those packets, so the run still exits 0
    // after printing the line.
    return fec ? 0 : 1;
  }
  return 0;
}

}  // namespace

// The order matters. The file is read and checked before any socket is opened. The feeder is told
// to disconnect before stop, so the disconnect messages leave while its loop still runs.
int main(int argc, char** argv) {
  push_feeder_config c;
  // Defaults are set before parsing so that --brand and --trailing can override them.
  c.brand = "pelk";
  c.trailing_ms = kDefaultTrailingMs;
  std::string file;
  size_t paths = 1;
  double loss = 0.0;
  bool help = false;
  command_line line("pelk-feeder", kHint, argc, argv);
  // line.refuse() gives the exit status of a usage error, which the help text puts at 2.
  if (!parse(line, c, file, paths, loss, help)) return line.refuse();
  if (help) {
    usage(stdout);
    return 0;
  }
  std::string why;
  // The file name is masked once, for every message that follows.
  const std::string file_shown = shown_argument(file);
  // An empty file fails here too. why is then empty, so the message says the file is empty.
  if (!command_line::read_file(file, c.ts, why) || c.ts.empty()) {
    std::fprintf(stderr, "pelk-feeder: --file: cannot read %s: %s\n", file_shown.c_str(),
                 why.empty() ? "the file is empty" : why.c_str());
    return 1;
  }
  // As the broadcaster checks a file it serves.
  const int64_t at = broadcaster_stream::not_transport_stream_at(c.ts);
  if (at >= 0) {
    std::fprintf(stderr, "pelk-feeder: --file: %s is not a transport stream (no sync byte 0x47 at byte %lld)\n",
                 file_shown.c_str(), static_cast<long long>(at));
    return 1;
  }
  // When the variable is unset, the session keeps the configuration's default.
  if (const char* session = std::getenv("PELK_FEEDER_SESSION")) c.session = session;
  c.bonded = paths > 1;
  // Only first sends get --loss; each path's retransmission impairment stays as
  // feeder_path_config{} leaves it.
  c.paths.assign(paths, feeder_path_config{});
  for (auto& p : c.paths) p.first.loss = loss;
  // send_data prints each dropped packet.
  c.log_drops = true;
  push_feeder feeder(c);
  // start fails only on a host that is not an address or on a socket that cannot be opened.
  if (!feeder.start()) {
    std::fprintf(stderr, "pelk-feeder: cannot open a socket to push to %s:%u\n", c.host.c_str(), c.port);
    return 1;
  }
  // Waits until the whole file has gone out, the push is refused or it fails; the wait returns
  // false after 24 hours.
  const bool ended = feeder.wait_until(
      [](const push_feeder_stats& s) {
        return s.stream_done || s.state == push_feeder_stats::refused || s.state == push_feeder_stats::failed;
      },
      kMaxWaitMs);
  // Stay a little for the last retransmission requests.
  if (feeder.stats().stream_done) std::this_thread::sleep_for(std::chrono::milliseconds(kStayMs));
  // Asks the loop to send each accepted path a disconnect with reason 13. The 100 ms pause gives
  // the loop turns to do this before stop ends it.
  feeder.disconnect(13);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feeder.stop();
  const push_feeder_stats s = feeder.stats();
  uint64_t dropped = 0, requested = 0, retransmitted = 0;
  uint32_t rtt = 0;
  // Totals over every path. rtt is the latest report of the last path that has one.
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
  std::fflush(stdout);
  // The summary line has already been printed and flushed, whatever report decides.
  return report(s, ended);
}
