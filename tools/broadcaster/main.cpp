// pelk-broadcaster: serves a transport-stream file (or MP4 tracks in MMT
// mode) on loopback to pull clients, for the demo, the tool tests and for
// trying a client by hand. A test peer, not a product server: see
// tools/broadcaster/broadcaster.h.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/broadcaster_network.h"
#include "tools/broadcaster/broadcaster_stream.h"
#include "tools/broadcaster/command_line.h"
#include "tools/broadcaster/mapped_file.h"
#include "tools/broadcaster/mmt_programme.h"
#include "tools/broadcaster/mpu_packager.h"
#include "tools/common/shown_argument.h"

namespace {

// The handler only sets this flag; the main loop polls it, which keeps the handler within what a
// signal handler may do.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Upper bounds of the switch ranges, also used in the error lines.
constexpr int64_t kMaxRate = 100000;         // packets a second
constexpr int64_t kMaxMs = 600000;           // latency
constexpr int64_t kMaxDelayMs = 10000;       // delay, reorder
constexpr int64_t kMaxDurationS = 31536000;  // a year
// The largest 32-bit unsigned value.
constexpr int64_t kMaxLengthS = 4294967295;  // what the stream information carries
constexpr const char* kHint = "usage: pelk-broadcaster --ts FILE [options] (pelk-broadcaster --help lists them)";

// Printed on stdout for --help; usage errors print only the short kHint.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pelk-broadcaster --ts FILE [--address A] [--port N] [--rate PPS] [--latency MS]\n"
               "       [--loop] [--fec T|U --overhead PCT [--block N]] [--encrypt [--key-bytes 16|24|32]]\n"
               "       [--dtls CERT.pem KEY.pem] [--loss P] [--burst ENTER LEAVE] [--delay MS]\n"
               "       [--reorder P MS] [--duplicate P] [--seed N] [--log-drops] [--duration S]\n"
               "       [--stream-type N] [--progressive [--recorded] [--length S]]\n"
               "       pelk-broadcaster --mmt TRACK.mp4 [--mmt TRACK.mp4] [options above but --ts,\n"
               "       --loop, --fec, --encrypt, --progressive]\n"
               "       pelk-broadcaster --help\n"
               "Loss, burst, reorder, duplicate and delay apply to first sends; retransmissions and\n"
               "FEC packets get the same model. Runs until SIGINT/SIGTERM or the duration.\n"
               "Prints \"pelk-broadcaster: serving on ADDRESS:PORT\" once it listens.\n"
               "  --address A      the IP address to listen on (default 127.0.0.1)\n"
               "  --port N         0 to 65535; 0 (the default): any free port\n"
               "  --rate PPS       1 to 100000 data packets a second (default 1000)\n"
               "  --latency MS     0 to 600000, the latency announced (default 1000)\n"
               "  --overhead PCT   1 to 100, FEC packets per 100 data packets; --block N: 1 to 100\n"
               "                   data packets a block (default 20)\n"
               "  --loss P, --duplicate P, --burst ENTER LEAVE, --reorder P MS: probabilities\n"
               "                   from 0 to 1 per packet; MS and --delay MS: 0 to 10000\n"
               "  --seed N         0 to 18446744073709551615 (default PELK_TEST_SEED, else random)\n"
               "  --dtls CERT.pem KEY.pem  DTLS 1.2 with this certificate and its private key,\n"
               "                   checked at start\n"
               "  --duration S     0 to 31536000 seconds; 0 (the default): until a signal\n"
               "  --stream-type N  0 to 255, the stream-type byte of the stream information; bit 2\n"
               "                   marks a stream with presentation times, which a client needs to\n"
               "                   copy it to UDP (pelk_configure_ts_output_stream, pelk-cat --ts-output)\n"
               "  --progressive    serve FILE as a recorded file, faster than real time, from the\n"
               "                   offset a client asks for, with byte and percentage seeks and the\n"
               "                   play rate it asks for; as a download (pelk-cat --download);\n"
               "                   not with --loop, --fec or --encrypt\n"
               "  --recorded       with --progressive: as a recorded stream with presentation times\n"
               "                   (pulled into the progressive store: pelk-cat --cache BYTES, or\n"
               "                   fetched with --download; sets stream-type bit 2)\n"
               "  --length S       with --progressive: the file plays S seconds (percentage seeks),\n"
               "                   0 to 4294967295; 0 (the default): unknown, and a percentage\n"
               "                   seek is refused (not supported)\n"
               "  --mmt TRACK.mp4  MMT mode: serves a one-track fragmented MP4 (one per --mmt, at\n"
               "                   most two) as MPUs over MMTP with AL-FEC to an MMT client\n"
               "                   (pelk-cat --mmt --download)\n"
               "A usage error (a value out of range, a file that cannot be opened, a --dtls pair that\n"
               "does not load, a bad PELK_TEST_SEED) exits 2 with one line naming it; a file that\n"
               "holds no stream (a --ts file that is empty or not a transport stream: no sync\n"
               "byte 0x47 every 188 bytes; an --mmt file that is not a one-track fragmented MP4), or\n"
               "an address that cannot be listened on, exits 1. A --ts file that becomes shorter while\n"
               "it is served ends the serving: its clients are told (a disconnect), one line names\n"
               "the file, exit 1.\n");
}

// The MMT mode's MPUs cut from one-track fragmented MP4s, sent in turn.
bool load_mmt(const std::vector<std::string>& files, mmt_serving& out) {
  // Sized before any pointer is taken and never resized after, so the pointers pushed into order
  // stay valid.
  std::vector<mpu_packager> tracks(files.size());
  std::vector<const mpu_packager*> order;
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<uint8_t> bytes;
    // read_file can fail without setting the packager's error, hence the fallback text in the
    // message.
    if (!mpu_packager::read_file(files[i], bytes) || !tracks[i].read(bytes)) {
      std::fprintf(stderr, "pelk-broadcaster: --mmt: cannot read %s as a one-track fragmented MP4: %s\n",
                   shown_argument(files[i]).c_str(),
                   tracks[i].error().empty() ? "cannot read the file" : tracks[i].error().c_str());
      return false;
    }
    order.push_back(&tracks[i]);
  }
  out.enabled = true;
  out.mpus = mmt_programme::interleave(order, mpu_packager::options{});
  return true;
}

// The switches, each value checked; false with the fault in `line`.
struct parsed {
  std::string ts_file;
  std::vector<std::string> mmt_files;
  int duration_s = 0;
  bool help = false;
  bool saw_overhead = false, saw_block = false, saw_key_bytes = false, saw_length = false, saw_seed = false;
};

bool parse(command_line& line, broadcaster_config& config, parsed& out) {
  std::string a;
  // The loop ends at the last argument or at a fault; a fault also returns false at once.
  while (line.next(a)) {
    if (a == "--help") {
      out.help = true;
      // --help returns at once, so switches after it are not checked, even bad ones.
      return true;
    } else if (a == "--ts") {
      // A repeated --ts takes the last file.
      if (!line.readable_file(out.ts_file, "a transport-stream file")) return false;
    } else if (a == "--address") {
      if (!line.text(config.address, "an IP address")) return false;
      // text accepts any non-empty value; is_address then refuses what is not an IPv4 or IPv6
      // address.
      if (!command_line::is_address(config.address))
        return line.fail_switch(command_line::quoted(config.address) + " is not an IP address");
    } else if (a == "--port") {
      if (!line.whole(0, 65535, config.port)) return false;
    } else if (a == "--rate") {
      if (!line.whole(1, kMaxRate, config.packet_rate)) return false;
    } else if (a == "--latency") {
      if (!line.whole(0, kMaxMs, config.latency_ms)) return false;
    } else if (a == "--loop") {
      config.loop = true;
    } else if (a == "--fec") {
      std::string letter;
      if (!line.text(letter, "T or U")) return false;
      if (letter != "T" && letter != "U") return line.fail_switch(command_line::quoted(letter) + " is not T or U");
      // Stored as the character 'T' or 'U'; 0 means no FEC.
      config.fec_type = static_cast<unsigned char>(letter[0]);
    } else if (a == "--overhead") {
      if (!line.whole(1, 100, config.fec_overhead)) return false;
      out.saw_overhead = true;
    } else if (a == "--block") {
      if (!line.whole(1, 100, config.fec_block)) return false;
      out.saw_block = true;
    } else if (a == "--encrypt") {
      config.encrypt = true;
    } else if (a == "--key-bytes") {
      if (!line.whole(16, 32, config.stream_key_bytes)) return false;
      // whole allows 16 to 32, and the multiple-of-8 test leaves 16, 24 and 32; 20 is refused.
      if (config.stream_key_bytes % 8 != 0) return line.fail_switch("'" + std::to_string(config.stream_key_bytes) + "' is not 16, 24 or 32");
      out.saw_key_bytes = true;
    } else if (a == "--dtls") {
      config.dtls = true;
      // Takes two values in order, certificate then key; the second is checked only if the first
      // passes.
      if (!line.readable_file(config.certificate_file, "a PEM certificate file, then its key file") ||
          !line.readable_file(config.key_file, "the PEM key file after the certificate file")) {
        return false;
      }
    } else if (a == "--loss") {
      if (!line.real(0, 1, config.first.loss)) return false;
    } else if (a == "--burst") {
      // ENTER then LEAVE, each from 0 to 1.
      if (!line.real(0, 1, config.first.burst_enter) || !line.real(0, 1, config.first.burst_leave)) return false;
    } else if (a == "--delay") {
      if (!line.whole(0, kMaxDelayMs, config.first.delay_ms)) return false;
    } else if (a == "--reorder") {
      if (!line.real(0, 1, config.first.reorder) || !line.whole(0, kMaxDelayMs, config.first.reorder_ms)) return false;
    } else if (a == "--duplicate") {
      if (!line.real(0, 1, config.first.duplicate)) return false;
    } else if (a == "--seed") {
      if (!line.whole_u64(config.seed)) return false;
      out.saw_seed = true;
    } else if (a == "--log-drops") {
      config.log_drops = true;
    } else if (a == "--duration") {
      if (!line.whole(0, kMaxDurationS, out.duration_s)) return false;
    } else if (a == "--stream-type") {
      if (!line.whole(0, 255, config.stream_type)) return false;
    } else if (a == "--progressive") {
      config.progressive = true;
    } else if (a == "--recorded") {
      // Clears the file-transfer default; the check after the loop refuses it without
      // --progressive.
      config.progressive_file_transfer = false;
    } else if (a == "--length") {
      if (!line.whole(0, kMaxLengthS, config.progressive_duration_s)) return false;
      out.saw_length = true;
    } else if (a == "--mmt") {
      std::string file;
      if (!line.readable_file(file, "a one-track fragmented MP4 file")) return false;
      // Any number of --mmt switches are collected here; more than two are refused after the loop.
      out.mmt_files.push_back(file);
    } else {
      return line.fail_unknown();
    }
  }
  // The combinations the usage allows.
  const bool mmt = !out.mmt_files.empty();
  // The checks run in this order, and the first that fails is the one reported.
  if (out.ts_file.empty() && !mmt) return line.fail("--ts FILE or --mmt TRACK.mp4 is needed");
  if (!out.ts_file.empty() && mmt) return line.fail("--ts and --mmt exclude each other");
  if (out.mmt_files.size() > 2) return line.fail("--mmt: at most two tracks");
  if (mmt && config.progressive) return line.fail("--progressive serves a --ts file, not --mmt tracks");
  if (mmt && config.fec_type != 0) return line.fail("--fec serves a --ts file (MMT tracks carry their own AL-FEC)");
  if (mmt && config.encrypt) return line.fail("--encrypt serves a --ts file, not --mmt tracks");
  if (mmt && config.loop) return line.fail("--loop serves a --ts file, not --mmt tracks");
  if (!config.progressive_file_transfer && !config.progressive) return line.fail("--recorded needs --progressive");
  if (out.saw_length && !config.progressive) return line.fail("--length needs --progressive");
  if (config.progressive && config.fec_type != 0) return line.fail("--fec serves a live stream, not --progressive");
  if (config.progressive && config.encrypt) return line.fail("--encrypt serves a live stream, not --progressive");
  if (config.progressive && config.loop) return line.fail("--loop serves a live stream, not --progressive");
  if (config.fec_type != 0 && !out.saw_overhead) return line.fail("--fec needs --overhead PCT");
  if (config.fec_type == 0 && (out.saw_overhead || out.saw_block)) return line.fail("--overhead and --block need --fec T|U");
  if (out.saw_key_bytes && !config.encrypt) return line.fail("--key-bytes needs --encrypt");
  // --seed wins. PELK_TEST_SEED is read only without it, and a set but non-numeric value is then a
  // usage error.
  if (!out.saw_seed && !line.environment_u64("PELK_TEST_SEED", config.seed)) return false;
  if (config.dtls) {
    // Checked now: a pair that does not load would fail only when a client comes.
    const std::string fault = broadcaster_network::dtls_files_fault({config.certificate_file, config.key_file});
    if (!fault.empty()) return line.fail("--dtls: " + fault);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  broadcaster_config config;
  // As a real server: the client asks for a lost first or last packet.
  config.announce_first_sequence = true;
  config.announce_last_sequence = true;
  // Else PELK_TEST_SEED (checked with the switches).
  config.seed = static_cast<uint64_t>(std::random_device{}());
  command_line line("pelk-broadcaster", kHint, argc, argv);
  parsed args;
  // refuse prints the fault and the hint and gives exit status 2.
  if (!parse(line, config, args)) return line.refuse();
  if (args.help) {
    usage(stdout);
    return 0;
  }
  const int duration_s = args.duration_s;
  const std::string ts_shown = shown_argument(args.ts_file);
  std::shared_ptr<const mapped_file> served;  // the --ts file, watched while it is served
  if (!args.mmt_files.empty()) {
    if (!load_mmt(args.mmt_files, config.mmt)) return 1;
  } else {
    // Read where it is sent, not before: the broadcaster serves at once, whatever the file's size.
    std::string why;
    // why is filled when opening fails. An empty file opens but is refused below with "the file is
    // empty".
    config.ts_file = mapped_file::open(args.ts_file, why);
    if (!config.ts_file || config.ts_file->size() == 0) {
      std::fprintf(stderr, "pelk-broadcaster: --ts: cannot read %s: %s\n", ts_shown.c_str(),
                   why.empty() ? "the file is empty" : why.c_str());
      return 1;
    }
    // Only its first packets are read: the rest of a large file stays unread until served.
    std::vector<unsigned char> head(
        static_cast<size_t>(std::min<uint64_t>(config.ts_size(), broadcaster_stream::kCheckedBytes)));
    // A failed read clears the head, which is then reported as not a transport stream at byte 0.
    if (!config.ts_read(0, head.data(), head.size())) head.clear();
    // A 200-byte file checks offsets 0 and 188; -1 means the file passed.
    const int64_t at = head.empty() ? 0 : broadcaster_stream::not_transport_stream_at(head);
    if (at >= 0) {
      std::fprintf(stderr, "pelk-broadcaster: --ts: %s is not a transport stream (no sync byte 0x47 at byte %lld)\n",
                   ts_shown.c_str(), static_cast<long long>(at));
      return 1;
    }
  }
  // In MMT mode there is no --ts file, so served stays empty and the shrink check below is
  // skipped.
  served = config.ts_file;
  // A recorded stream carries presentation times.
  if (config.progressive && !config.progressive_file_transfer) config.stream_type |= 2;
  // Retransmissions and FEC packets get copies of the first-send model.
  config.retransmission = config.first;
  config.fec = config.first;
  // config is moved away; later reads go through server.config().
  broadcaster server(std::move(config));
  if (!server.start()) {
    // Reports the port that was asked for, since the server did not start.
    std::fprintf(stderr, "pelk-broadcaster: cannot listen on %s:%u\n", server.address().c_str(), server.config().port);
    return 1;
  }
  // Installed only once the server listens, so an early signal keeps its default action.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // server.port() is the port actually bound, also when 0 asked for any free one.
  std::printf("pelk-broadcaster: serving on %s:%u\n", server.address().c_str(), server.port());
  // Flushed so a process reading stdout through a pipe sees the line at once.
  std::fflush(stdout);
  // With duration 0 this time is never checked; the loop runs until a signal.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(duration_s);
  bool shrank = false;
  while (g_stop == 0 && (duration_s <= 0 || std::chrono::steady_clock::now() < until)) {
    // A file cut short while served ends the serving: its clients were told.
    if (served && served->shrank()) {
      shrank = true;
      break;
    }
    // Polled every 100 ms, so a signal or a shrunken file is noticed within about that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (shrank) {
    std::fprintf(stderr, "pelk-broadcaster: --ts: %s became shorter than its %llu bytes while it was served; stopped\n",
                 ts_shown.c_str(), static_cast<unsigned long long>(served->size()));
  }
  // Stopped before its statistics are read.
  server.stop();
  const broadcaster_stats s = server.stats();
  // pulls adds the two kinds of pull counted; rtt is the last round trip reported, or 0 when none
  // was.
  std::printf("broadcaster: pulls=%llu sent=%llu dropped=%llu requested=%llu retransmitted=%llu "
              "retransmissions dropped=%llu fec=%llu fec dropped=%llu rtt=%u\n",
              static_cast<unsigned long long>(s.pulls + s.old_pulls), static_cast<unsigned long long>(s.first_sent),
              static_cast<unsigned long long>(s.first_dropped), static_cast<unsigned long long>(s.requested),
              static_cast<unsigned long long>(s.retransmitted), static_cast<unsigned long long>(s.retransmit_dropped),
              static_cast<unsigned long long>(s.fec_sent), static_cast<unsigned long long>(s.fec_dropped),
              s.reported_rtt_ms.empty() ? 0u : s.reported_rtt_ms.back());
  // A file that shrank while served exits 1; a signal or the end of the duration exits 0.
  return shrank ? 1 : 0;
}
