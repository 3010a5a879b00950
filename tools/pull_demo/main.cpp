// pelk-pull: pulls one live channel from a server with the pull client alone
// (no C API) and writes the received transport stream to a file, showing the
// receive statistics once a second.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/common/chunked_buffer_pool.h"
#include "core/common/worker_thread.h"
#include "core/flow/pull_source_2.h"
#include "core/network/UDPNetworkSimple.h"
#include "tools/broadcaster/command_line.h"
#include "tools/common/shown_argument.h"
#include "tools/pull_demo/received_payload.h"

namespace {

// These are the upper bounds for --latency (milliseconds), --timeout (seconds, one day) and the
// --channel length; the lower bounds sit in parse.
constexpr int64_t kMaxLatencyMs = 16000;
constexpr int64_t kMaxTimeoutS = 86400;
constexpr size_t kMaxChannel = 255;
constexpr const char* kHint = "usage: pelk-pull --port N --out FILE [options] (pelk-pull --help lists them)";

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pelk-pull --port N --out FILE [--host H] [--channel NAME] [--latency MS]\n"
               "                 [--fec T|U] [--expect-bytes N] [--timeout S] [--insecure]\n"
               "       pelk-pull --help\n"
               "Pulls one live channel with the pull client alone (no C API) and writes its\n"
               "transport stream to FILE, with the receive statistics once a second. A server\n"
               "that serves a recorded file or stream is refused (pelk-cat --download fetches it).\n"
               "  --port N          1 to 65535, the server's port\n"
               "  --out FILE        the file to write (created, or emptied when it exists)\n"
               "  --host H          the server's address or name (default 127.0.0.1)\n"
               "  --channel NAME    1 to 255 characters (default demo)\n"
               "  --latency MS      0 to 16000, the receive latency (default 1000)\n"
               "  --fec T|U         ask for FEC of type T or U (default: none)\n"
               "  --expect-bytes N  1 or more: write N bytes, then stop\n"
               "  --timeout S       1 to 86400 seconds (default 60)\n"
               "  --insecure        do not check the server's DTLS certificate (a test server's)\n"
               "Runs until the expected bytes are written, the time runs out, the connection\n"
               "ends, or SIGINT/SIGTERM.\n"
               "Exit status: 0 the expected bytes (without --expect-bytes: any data, until the\n"
               "time ran out or a signal) arrived with no packet lost; 1 the connection failed,\n"
               "a packet was not recovered, or too little arrived; 2 a usage error.\n");
}

// It is set only by on_signal and polled by the main loop every 50 ms, so a signal ends the run
// within about one poll and still gets a final report.
std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted = true; }

// fec holds 'T' or 'U', with 0 for no FEC; expect 0 means no byte limit; port 0 means --port was
// not given.
struct pull_options {
  std::string host = "127.0.0.1";
  std::string channel = "demo";
  std::string out_file;
  unsigned short port = 0;
  int latency = 1000;
  unsigned char fec = 0;
  uint64_t expect = 0;
  int timeout_s = 60;
  bool insecure = false;
  bool help = false;
};

// The switches, each value checked.
bool parse(command_line& line, pull_options& o) {
  std::string a;
  while (line.next(a)) {
    // --help wins at once: the remaining switches are not read, and --port and --out are not
    // required.
    if (a == "--help") {
      o.help = true;
      return true;
    } else if (a == "--host") {
      if (!line.text(o.host, "an address or a host name")) return false;
    } else if (a == "--port") {
      if (!line.whole(1, 65535, o.port)) return false;
    } else if (a == "--out") {
      if (!line.text(o.out_file, "a file to write")) return false;
    } else if (a == "--channel") {
      if (!line.text(o.channel, "a channel name")) return false;
      if (o.channel.size() > kMaxChannel) {
        return line.fail_switch("longer than " + std::to_string(kMaxChannel) + " characters");
      }
    } else if (a == "--latency") {
      if (!line.whole(0, kMaxLatencyMs, o.latency)) return false;
    } else if (a == "--fec") {
      std::string type;
      if (!line.text(type, "T or U")) return false;
      // Only the exact one-letter strings pass, so type[0] on the next line is 'T' or 'U'.
      if (type != "T" && type != "U") return line.fail_switch(command_line::quoted(type) + " is not T or U");
      o.fec = static_cast<unsigned char>(type[0]);
    } else if (a == "--expect-bytes") {
      if (!line.whole(1, INT64_MAX, o.expect)) return false;
    } else if (a == "--timeout") {
      if (!line.whole(1, kMaxTimeoutS, o.timeout_s)) return false;
    } else if (a == "--insecure") {
      o.insecure = true;
    } else {
      return line.fail_unknown();
    }
  }
  // A failure already recorded by line takes precedence over the checks for a missing --port or
  // --out.
  if (line.failed()) return false;
  if (o.port == 0) return line.fail("--port N is needed");
  if (o.out_file.empty()) return line.fail("--out FILE is needed");
  return true;
}

// Takes the source's status and data callbacks and writes the decoded stream to out; the main loop
// reads the atomic flags directly and reads written and write_failed under mutex.
class demo_client : public network_source_status_handler, public data_source_data_handler {
 public:
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override {
    error = source->last_error();
    failed = true;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const& info) override {
    // A recorded file or stream comes in packets of another form (and wants
    // the progressive store): this program takes live channels only.
    if (info && (info->stream.flags & (kInfoProgressive | kInfoFileDownload)) != 0) stored = true;
    // Any info callback counts as contact; the main loop uses this to tell a server that never
    // answered from a connection that failed later.
    connected = true;
    return true;
  }
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence, unsigned, bool,
                               std::optional<long long>, std::optional<long long>) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Payloads with the null sequence are only counted, and nothing is written for them.
    if (sequence == network_source::kNullSequence) {
      ++nulls;
      return true;
    }
    // Once the source is known to be stored content, payloads are dropped and the main loop ends
    // on stored.
    if (stored) return true;
    if (append_transport_stream(payload, key ? *key : std::vector<unsigned char>(), ts)) {
      // Nothing past the bytes asked for.
      const uint64_t take = limit != 0 ? std::min<uint64_t>(ts.size(), limit - std::min(limit, written)) : ts.size();
      out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(take));
      // A failed write leaves written unchanged and sets write_failed, which ends the main loop
      // with status 1.
      if (out) written += take;
      else write_failed = true;
    }
    // ts is scratch space for one payload only, emptied whether or not it decoded.
    ts.clear();
    return true;
  }

  std::atomic<bool> failed{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> stored{false};
  uint64_t limit = 0;  // the bytes to write at most; 0 for no limit
  // Holds the data_error from the fatal-error callback as an int; main casts it back.
  std::atomic<int> error{0};
  std::mutex mutex;
  std::ofstream out;
  std::vector<unsigned char> ts;
  // Points at the source's stream key, so it is valid only while source lives; it is set before
  // the start job, so every data callback sees it.
  const std::vector<unsigned char>* key = nullptr;
  // written, nulls and write_failed are shared with the main loop and guarded by mutex.
  uint64_t written = 0;
  uint64_t nulls = 0;
  bool write_failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  command_line line("pelk-pull", kHint, argc, argv);
  pull_options o;
  // parse reports its own failures through line, and the value refuse returns becomes the exit
  // status.
  if (!parse(line, o)) return line.refuse();
  if (o.help) {
    usage(stdout);
    return 0;
  }
  // The values given as messages show them (a URL given where a host or a
  // file name was due may hold a password).
  const std::string out_shown = shown_argument(o.out_file);
  const std::string host_shown = shown_argument(o.host);
  demo_client client;
  // The file is created or truncated before any connection, so an unwritable path fails with
  // status 1 without contacting the server.
  client.out.open(o.out_file, std::ios::binary | std::ios::trunc);
  if (!client.out) {
    std::fprintf(stderr, "pelk-pull: --out: cannot write %s: %s\n", out_shown.c_str(), std::strerror(errno));
    return 1;
  }
  if (o.insecure) std::printf("pelk-pull: the server's DTLS certificate is NOT checked (--insecure)\n");
  // Both signals only set g_interrupted, and the polling loop below does the rest.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto worker = std::make_shared<worker_thread>(false, 1, true, nullptr, "pelk client thread");
  worker->start();
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 2048, true);
  auto network = std::make_shared<UDPNetworkSimple>(*worker, pool, false);
  unsigned ssrc = 0;
  fec_info settings;
  // FEC is enabled only when --fec was given; fec_type is 'U' only for --fec U and 'T' otherwise,
  // even with FEC off.
  settings.enabled = o.fec != 0;
  settings.mode2 = o.fec != 0;
  settings.fec_type = o.fec == 'U' ? 'U' : 'T';
  auto source = std::make_shared<pull_source_2>(&client, nullptr, "pelk-pull", o.channel, worker->io_service(), ssrc,
                                                settings, -1, 3, false, false);
  client.key = &source->stream_key();
  client.limit = o.expect;
  source->set_data_handler(&client);
  source->set_extension_flag(true);
  QoSSettings qos;
  qos.max_latency = o.latency;
  qos.latency_mode = 2;
  qos.stuff_null_on_unrecovered = true;
  source->configure(node_guid(std::string("pelk-pull")), "pelk-pull", "", session_guid(std::string("pelk-pull")),
                    qos, false, "", "", false, false, -1, 0, 0, 0, true, 1420, 0);
  source->set_dtls_certificate_check(!o.insecure);
  // started stays -1 while the start job is pending, then becomes 1 on success or 0 on failure; 0
  // ends the main loop.
  std::atomic<int> started{-1};
  worker->add_job([&] { started = source->start(network, o.host, o.port, false, 0, true, false) ? 1 : 0; });

  const std::string server = host_shown + ":" + std::to_string(o.port);
  const auto start = std::chrono::steady_clock::now();
  auto next_report = start + std::chrono::seconds(1);
  int result = 1;
  // Every 50 ms this reads the statistics and the client's counters and decides whether this is
  // the last pass. It prints a report at most once a second and always on the last pass, then
  // picks the message and the exit status.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = std::chrono::steady_clock::now();
    network_recv_stats net;
    arq_recv_stats arq;
    fec_recv_stats fs;
    network_send_stats sent;
    source->get_recv_stats(&net, &arq, &fs);
    source->get_send_stats(&sent, nullptr, nullptr);
    uint64_t written = 0;
    bool write_failed = false;
    {
      std::lock_guard<std::mutex> lock(client.mutex);
      written = client.written;
      write_failed = client.write_failed;
    }
    const bool enough = o.expect != 0 && written >= o.expect;
    const bool timed_out = now - start > std::chrono::seconds(o.timeout_s);
    // Any one of these ends the run.
    const bool last =
        g_interrupted || client.failed || enough || timed_out || write_failed || started == 0 || client.stored;
    if (now >= next_report || last) {
      // next_report advances by whole seconds from start rather than from now, keeping the reports
      // on a one-second grid.
      next_report += std::chrono::seconds(1);
      // The RTT shown is the larger of the receive-side and send-side values.
      std::printf("bitrate %.2f Mbit/s  loss %.2f %%  recovered %llu (ARQ %llu, FEC %llu)  not recovered %llu  "
                  "RTT %u ms  received %llu bytes\n",
                  net.bitrate / 1e6, net.loss / 1000.0,
                  static_cast<unsigned long long>(arq.recovered + fs.fec_rebuilt),
                  static_cast<unsigned long long>(arq.recovered), static_cast<unsigned long long>(fs.fec_rebuilt),
                  static_cast<unsigned long long>(arq.not_recovered), std::max(net.rtt, sent.rtt),
                  static_cast<unsigned long long>(written));
      std::fflush(stdout);
    }
    if (!last) continue;
    // The order matters: stored content and write failures are reported before connection errors,
    // and those before the byte-count outcomes, so a run that wrote enough but then failed still
    // exits 1.
    if (client.stored) {
      std::fprintf(stderr, "pelk-pull: %s serves a recorded file or stream, not a live channel (fetch it with pelk-cat "
                   "--download)\n", server.c_str());
    } else if (write_failed) {
      std::fprintf(stderr, "pelk-pull: --out: cannot write %s\n", out_shown.c_str());
    } else if (started == 0 || client.failed) {
      // The fatal-error callback's code is preferred; a failed start uses the source's own
      // last_error.
      const auto error = client.failed ? static_cast<data_error>(client.error.load()) : source->last_error();
      if (error == data_error_resolve) {
        std::fprintf(stderr, "pelk-pull: cannot resolve %s\n", host_shown.c_str());
      } else if (!client.connected && (error == data_error_timeout || error == data_error_none)) {
        std::fprintf(stderr, "pelk-pull: no answer from %s\n", server.c_str());
      } else {
        std::fprintf(stderr, "pelk-pull: the connection to %s failed: %s\n", server.c_str(),
                     to_string(error).c_str());
      }
    } else if (enough) {
      // With --expect-bytes met, the exit is 0 only when ARQ reported no unrecovered packets.
      result = arq.not_recovered == 0 ? 0 : 1;
      if (result != 0) {
        std::fprintf(stderr, "pelk-pull: %llu packets were not recovered\n",
                     static_cast<unsigned long long>(arq.not_recovered));
      }
    } else if (o.expect != 0) {
      std::fprintf(stderr, "pelk-pull: %llu of the %llu bytes expected arrived%s\n",
                   static_cast<unsigned long long>(written), static_cast<unsigned long long>(o.expect),
                   g_interrupted ? " before the signal" : " within the time-out");
    } else if (written == 0) {
      std::fprintf(stderr, "pelk-pull: no data from %s within %d s\n", server.c_str(), o.timeout_s);
    } else if (arq.not_recovered != 0) {
      std::fprintf(stderr, "pelk-pull: %llu packets were not recovered\n",
                   static_cast<unsigned long long>(arq.not_recovered));
    } else {
      result = 0;
    }
    break;
  }
  // The source and its network live on the worker thread: stopped there.
  std::promise<void> stopped;
  // main blocks until stop has run on the worker, so the worker is stopped and the file closed
  // only after the source has stopped.
  worker->add_job([&] {
    source->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  worker->stop();
  client.out.close();
  // Closing flushes out, so a flush failure still turns a success into status 1.
  if (result == 0 && !client.out) {
    std::fprintf(stderr, "pelk-pull: --out: cannot write %s\n", out_shown.c_str());
    result = 1;
  }
  return result;
}
