// pelk-broadcaster: serves a transport-stream file (or MP4 tracks in MMT
// mode) on loopback to pull clients, for the demo, the tool tests and for
// trying a client by hand. A test peer, not a product server: see
// tools/broadcaster/broadcaster.h.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/broadcaster/broadcaster.h"
#include "tools/broadcaster/mmt_programme.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// To standard error after a usage error, to standard output for --help.
void usage(std::FILE* to = stderr) {
  std::fprintf(to,
               "usage: pelk-broadcaster --ts FILE [--address A] [--port N] [--rate PPS] [--latency MS]\n"
               "       [--loop] [--fec T|U --overhead PCT [--block N]] [--encrypt [--key-bytes 16|24|32]]\n"
               "       [--dtls CERT.pem KEY.pem] [--loss P] [--burst ENTER LEAVE] [--delay MS]\n"
               "       [--reorder P MS] [--duplicate P] [--seed N] [--log-drops] [--duration S]\n"
               "       [--stream-type N] [--progressive [--recorded] [--length S]]\n"
               "       pelk-broadcaster --mmt TRACK.mp4 [--mmt TRACK.mp4] [options above but --ts]\n"
               "       pelk-broadcaster --help\n"
               "Loss, burst, reorder, duplicate and delay apply to first sends; retransmissions and\n"
               "FEC packets get the same model. Runs until SIGINT/SIGTERM or the duration.\n"
               "Prints \"pelk-broadcaster: serving on ADDRESS:PORT\" once it listens (--port 0: any port).\n"
               "  --stream-type N  the stream-type byte of the stream information; bit 2 marks a\n"
               "                   stream with presentation times, which a client needs to copy it\n"
               "                   to UDP (pelk_configure_ts_output_stream, pelk-cat --ts-output)\n"
               "  --progressive    serve FILE as a recorded file, faster than real time, from the\n"
               "                   offset a client asks for, with byte and percentage seeks and the\n"
               "                   play rate it asks for; as a download (pelk-cat --download)\n"
               "  --recorded       with --progressive: as a recorded stream with presentation times\n"
               "                   (pulled into the progressive store: pelk-cat --cache BYTES, or\n"
               "                   fetched with --download; sets stream-type bit 2)\n"
               "  --length S       with --progressive: the file plays S seconds (percentage seeks)\n"
               "  --mmt TRACK.mp4  MMT mode: serves a one-track fragmented MP4 (one per --mmt, at\n"
               "                   most two) as MPUs over MMTP with AL-FEC to an MMT client\n"
               "                   (pelk-cat --mmt --download)\n");
}

// The MMT mode's MPUs cut from one-track fragmented MP4s, sent in turn.
bool load_mmt(const std::vector<std::string>& files, mmt_serving& out) {
  std::vector<mpu_packager> tracks(files.size());
  std::vector<const mpu_packager*> order;
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<uint8_t> bytes;
    if (!mpu_packager::read_file(files[i], bytes) || !tracks[i].read(bytes)) {
      std::fprintf(stderr, "pelk-broadcaster: cannot read %s as a one-track fragmented MP4: %s\n", files[i].c_str(),
                   tracks[i].error().c_str());
      return false;
    }
    order.push_back(&tracks[i]);
  }
  out.enabled = true;
  out.mpus = mmt_programme::interleave(order, mpu_packager::options{});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  broadcaster_config config;
  // As a real server: the client asks for a lost first or last packet.
  config.announce_first_sequence = true;
  config.announce_last_sequence = true;
  std::string ts_file;
  std::vector<std::string> mmt_files;
  int duration_s = 0;
  const char* seed_env = std::getenv("PELK_TEST_SEED");
  config.seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](void) -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--ts") {
      ts_file = next();
    } else if (a == "--address") {
      config.address = next();
    } else if (a == "--port") {
      config.port = static_cast<uint16_t>(std::atoi(next()));
    } else if (a == "--rate") {
      config.packet_rate = static_cast<uint32_t>(std::atoi(next()));
    } else if (a == "--latency") {
      config.latency_ms = std::atoi(next());
    } else if (a == "--loop") {
      config.loop = true;
    } else if (a == "--fec") {
      config.fec_type = static_cast<unsigned char>(next()[0]);
    } else if (a == "--overhead") {
      config.fec_overhead = std::atoi(next());
    } else if (a == "--block") {
      config.fec_block = std::atoi(next());
    } else if (a == "--encrypt") {
      config.encrypt = true;
    } else if (a == "--key-bytes") {
      config.stream_key_bytes = std::atoi(next());
    } else if (a == "--dtls") {
      config.dtls = true;
      config.certificate_file = next();
      config.key_file = next();
    } else if (a == "--loss") {
      config.first.loss = std::atof(next());
    } else if (a == "--burst") {
      config.first.burst_enter = std::atof(next());
      config.first.burst_leave = std::atof(next());
    } else if (a == "--delay") {
      config.first.delay_ms = std::atoi(next());
    } else if (a == "--reorder") {
      config.first.reorder = std::atof(next());
      config.first.reorder_ms = std::atoi(next());
    } else if (a == "--duplicate") {
      config.first.duplicate = std::atof(next());
    } else if (a == "--seed") {
      config.seed = std::strtoull(next(), nullptr, 10);
    } else if (a == "--log-drops") {
      config.log_drops = true;
    } else if (a == "--duration") {
      duration_s = std::atoi(next());
    } else if (a == "--stream-type") {
      config.stream_type = static_cast<uint8_t>(std::atoi(next()));
    } else if (a == "--progressive") {
      config.progressive = true;
    } else if (a == "--recorded") {
      config.progressive_file_transfer = false;
    } else if (a == "--length") {
      config.progressive_duration_s = static_cast<uint32_t>(std::atoi(next()));
    } else if (a == "--mmt") {
      mmt_files.push_back(next());
    } else {
      usage();
      return 2;
    }
  }
  const bool mmt = !mmt_files.empty();
  if (ts_file.empty() == !mmt || mmt_files.size() > 2 || (mmt && config.progressive) ||
      (!config.progressive_file_transfer && !config.progressive) ||
      (config.fec_type != 0 && config.fec_type != 'T' && config.fec_type != 'U')) {
    usage();
    return 2;
  }
  if (mmt) {
    if (!load_mmt(mmt_files, config.mmt)) return 1;
  } else {
    std::ifstream in(ts_file, std::ios::binary);
    config.ts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (config.ts.empty()) {
      std::fprintf(stderr, "pelk-broadcaster: cannot read %s\n", ts_file.c_str());
      return 1;
    }
  }
  // A recorded stream carries presentation times.
  if (config.progressive && !config.progressive_file_transfer) config.stream_type |= 2;
  config.retransmission = config.first;
  config.fec = config.first;
  broadcaster server(config);
  if (!server.start()) {
    std::fprintf(stderr, "pelk-broadcaster: cannot listen on %s:%u\n", config.address.c_str(), config.port);
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("pelk-broadcaster: serving on %s:%u\n", config.address.c_str(), server.port());
  std::fflush(stdout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(duration_s);
  while (g_stop == 0 && (duration_s <= 0 || std::chrono::steady_clock::now() < until)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.stop();
  const broadcaster_stats s = server.stats();
  std::printf("broadcaster: pulls=%llu sent=%llu dropped=%llu requested=%llu retransmitted=%llu "
              "retransmissions dropped=%llu fec=%llu fec dropped=%llu\n",
              static_cast<unsigned long long>(s.pulls + s.old_pulls), static_cast<unsigned long long>(s.first_sent),
              static_cast<unsigned long long>(s.first_dropped), static_cast<unsigned long long>(s.requested),
              static_cast<unsigned long long>(s.retransmitted), static_cast<unsigned long long>(s.retransmit_dropped),
              static_cast<unsigned long long>(s.fec_sent), static_cast<unsigned long long>(s.fec_dropped));
  return 0;
}
