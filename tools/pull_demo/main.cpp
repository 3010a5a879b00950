// pelk-pull: pulls one stream from a server with the pull client and writes
// the received transport stream to a file, showing the receive statistics
// once a second. The demo's client until the C API drives the pull client.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/common/chunked_buffer_pool.h"
#include "core/common/worker_thread.h"
#include "core/flow/pull_source_2.h"
#include "core/network/UDPNetworkSimple.h"
#include "tools/pull_demo/received_payload.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: pelk-pull --host H --port N --out FILE [--channel NAME] [--latency MS] [--fec T|U]\n"
               "                 [--expect-bytes N] [--timeout S] [--insecure]\n"
               "--insecure skips the DTLS certificate check (for a test server's certificate).\n");
}

class demo_client : public network_source_status_handler, public data_source_data_handler {
 public:
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override {
    error = source->last_error();
    failed = true;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const&) override {
    connected = true;
    return true;
  }
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence, unsigned, bool,
                               std::optional<long long>, std::optional<long long>) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (sequence == network_source::kNullSequence) {
      ++nulls;
      return true;
    }
    if (append_transport_stream(payload, key ? *key : std::vector<unsigned char>(), ts)) {
      out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
      written += ts.size();
    }
    ts.clear();
    return true;
  }

  std::atomic<bool> failed{false};
  std::atomic<bool> connected{false};
  std::atomic<int> error{0};
  std::mutex mutex;
  std::ofstream out;
  std::vector<unsigned char> ts;
  const std::vector<unsigned char>* key = nullptr;
  uint64_t written = 0;
  uint64_t nulls = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string channel = "demo";
  std::string out_file;
  unsigned short port = 0;
  int latency = 1000;
  unsigned char fec = 0;
  unsigned long long expect = 0;
  int timeout_s = 60;
  bool insecure = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") host = next();
    else if (a == "--port") port = static_cast<unsigned short>(std::atoi(next()));
    else if (a == "--out") out_file = next();
    else if (a == "--channel") channel = next();
    else if (a == "--latency") latency = std::atoi(next());
    else if (a == "--fec") fec = static_cast<unsigned char>(next()[0]);
    else if (a == "--expect-bytes") expect = std::strtoull(next(), nullptr, 10);
    else if (a == "--timeout") timeout_s = std::atoi(next());
    else if (a == "--insecure") insecure = true;
    else {
      usage();
      return 2;
    }
  }
  if (port == 0 || out_file.empty()) {
    usage();
    return 2;
  }
  demo_client client;
  client.out.open(out_file, std::ios::binary | std::ios::trunc);
  if (!client.out) {
    std::fprintf(stderr, "pelk-pull: cannot write %s\n", out_file.c_str());
    return 1;
  }
  if (insecure) std::printf("pelk-pull: the server's DTLS certificate is NOT checked (--insecure)\n");

  auto worker = std::make_shared<worker_thread>(false, 1, true, nullptr, "pelk client thread");
  worker->start();
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 2048, true);
  auto network = std::make_shared<UDPNetworkSimple>(*worker, pool, false);
  unsigned ssrc = 0;
  fec_info settings;
  settings.enabled = fec != 0;
  settings.mode2 = fec != 0;
  settings.fec_type = fec == 'U' ? 'U' : 'T';
  auto source = std::make_shared<pull_source_2>(&client, nullptr, "pelk-pull", channel, worker->io_service(), ssrc,
                                                settings, -1, 3, false, false);
  client.key = &source->stream_key();
  source->set_data_handler(&client);
  source->set_extension_flag(true);
  QoSSettings qos;
  qos.max_latency = latency;
  qos.latency_mode = 2;
  qos.stuff_null_on_unrecovered = true;
  source->configure(node_guid(std::string("pelk-pull")), "pelk-pull", "", session_guid(std::string("pelk-pull")),
                    qos, false, "", "", false, false, -1, 0, 0, 0, true, 1420, 0);
  source->set_dtls_certificate_check(!insecure);
  worker->add_job([&] { source->start(network, host, port, false, 0, true, false); });

  const auto start = std::chrono::steady_clock::now();
  int result = 1;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    network_recv_stats net;
    arq_recv_stats arq;
    fec_recv_stats fs;
    network_send_stats sent;
    source->get_recv_stats(&net, &arq, &fs);
    source->get_send_stats(&sent, nullptr, nullptr);
    uint64_t written = 0;
    {
      std::lock_guard<std::mutex> lock(client.mutex);
      written = client.written;
    }
    std::printf("bitrate %.2f Mbit/s  loss %.2f %%  recovered %llu (ARQ %llu, FEC %llu)  not recovered %llu  "
                "RTT %u ms  received %llu bytes\n",
                net.bitrate / 1e6, net.loss / 1000.0,
                static_cast<unsigned long long>(arq.recovered + fs.fec_rebuilt),
                static_cast<unsigned long long>(arq.recovered), static_cast<unsigned long long>(fs.fec_rebuilt),
                static_cast<unsigned long long>(arq.not_recovered), std::max(net.rtt, sent.rtt),
                static_cast<unsigned long long>(written));
    std::fflush(stdout);
    if (client.failed) {
      std::printf("pelk-pull: the connection failed: %s\n", to_string(static_cast<data_error>(client.error.load())).c_str());
      break;
    }
    if (expect != 0 && written >= expect) {
      result = arq.not_recovered == 0 ? 0 : 1;
      break;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(timeout_s)) {
      std::printf("pelk-pull: timed out\n");
      break;
    }
  }
  source->stop();
  worker->stop();
  client.out.close();
  return result;
}
