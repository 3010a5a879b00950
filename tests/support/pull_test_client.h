#pragma once

// The owner of one pull client for the end-to-end tests and benchmarks: a
// worker thread of its own, the UDP network, and what the source reports
// (the transport stream it delivered, its description, a fatal error),
// under a lock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/chunked_buffer_pool.h"
#include "core/common/worker_thread.h"
#include "tests/support/run_on_worker.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/flow/pull_source.h"
#include "core/flow/pull_source_2.h"
#include "tools/pull_demo/received_payload.h"

namespace pelk_test {

using bytes = std::vector<unsigned char>;
using steady = std::chrono::steady_clock;

struct client_options {
  std::string channel = "live";
  int latency_ms = 1000;
  fec_info fec{};
  bool adaptive_handler = true;
  bool verify_certificate = false;
  bool retry = false;
  bool file_transfer = false;
  bool low_delay = false;
  // The worker as the C API runs it (io polls every 100 ms, naps of 5 ms
  // idle / 1 ms busy) instead of the tests' performance worker (io polled
  // on every cycle, 1 ms idle naps).
  bool api_worker = false;
  // Called with the sender's 90 kHz timestamp, the sequence number and the
  // due time (local 90 kHz chain clock) of each delivered data packet (not
  // the nulls), under the lock.
  std::function<void(unsigned timestamp, int sequence, std::optional<long long> due)> on_packet = nullptr;
};

// The owner of one pull client: a worker thread of its own, the UDP network,
// and what the source reports, under a lock.
class pull_client : public network_source_status_handler,
                    public data_source_data_handler,
                    public pull_source_handler {
 public:
  explicit pull_client(const client_options& o)
      : worker_(std::make_shared<worker_thread>(false, o.api_worker ? 100 : 1, !o.api_worker, nullptr, "pull e2e")) {
    worker_->start();
    network_ = std::make_shared<UDPNetworkSimple>(*worker_, pool_, false);
    source_ = std::make_shared<pull_source_2>(this, o.adaptive_handler ? this : nullptr, "e2e", o.channel,
                                              worker_->io_service(), ssrc_, o.fec, -1, 3, o.low_delay, false);
    source_->set_data_handler(this);
    source_->set_extension_flag(true);
    QoSSettings qos;
    qos.max_latency = o.latency_ms;
    qos.latency_mode = 2;
    qos.stuff_null_on_unrecovered = true;
    source_->configure(node_guid(std::string("e2e-node")), "e2e-client", "", session_guid(std::string("e2e-session")),
                       qos, false, "", "", o.file_transfer, false, -1, 0, 0, 0, true, 1420, 0);
    source_->set_dtls_certificate_check(o.verify_certificate);
    retry_ = o.retry;
    on_packet_ = o.on_packet;
  }
  ~pull_client() override {
    run([this] {
      source_->stop();
      if (old_) old_->stop();
    });
    worker_->stop();
  }

  void connect(const std::string& host, unsigned short port) {
    run([this, host, port] { source_->start(network_, host, port, retry_, 0, true, false); });
  }
  // Runs f on the worker and waits for it.
  void run(const std::function<void()>& f) { pelk_test::run_on_worker(*worker_, f); }
  // The receive statistics as of now: gathered on the worker first (the
  // source itself gathers them once a second).
  void recv_stats(network_recv_stats* network, arq_recv_stats* arq, fec_recv_stats* fec) {
    run([this] { source_->gather_stats(); });
    source_->get_recv_stats(network, arq, fec);
  }
  // Calls read_and_check until it holds (the last requests and
  // retransmissions may still be in flight, for long on a loaded machine)
  // or 30 s have passed; the caller then checks what it read.
  void settle_stats(const std::function<bool()>& read_and_check) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!read_and_check() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool wait(const std::function<bool()>& done, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }

  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fatal = true;
    error = source->last_error();
    fatal_at = steady::now();
    cv_.notify_all();
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const& i) override {
    std::lock_guard<std::mutex> lock(mutex_);
    info = i;
    ++infos;
    key = source_->stream_key();
    cv_.notify_all();
    return true;
  }
  void on_network_source_redirect(std::string const& address, std::string const& channel, bool flag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    redirects.push_back({address, channel, flag});
    cv_.notify_all();
  }
  void on_adaptive_info(std::vector<unsigned> const& list) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bitrates = list;
    cv_.notify_all();
  }
  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence, unsigned timestamp, bool,
                               std::optional<long long> due, std::optional<long long>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!payload || payload.payload_size() == 0) return true;  // a tick
    if (sequence == network_source::kNullSequence) {
      ++nulls;
      ++nulls_since_packet;
      cv_.notify_all();
      return true;
    }
    if (!append_transport_stream(payload, key, ts)) return true;
    // Each given-up packet is stood in for by one null, in its place.
    if (packets > 0 && static_cast<uint16_t>(sequence - last_sequence) != 1 + nulls_since_packet) ++out_of_order;
    last_sequence = sequence;
    nulls_since_packet = 0;
    ++packets;
    if (on_packet_) on_packet_(timestamp, sequence, due);
    cv_.notify_all();
    return true;
  }

  std::shared_ptr<pull_source_2> source() const { return source_; }
  std::shared_ptr<pull_source> old_source() const { return old_; }

  // The fallback the client session makes after error 16: the older pull
  // client on the same worker and network, with the redirects already used.
  void fall_back(const std::string& host, unsigned short port) {
    run([this, host, port] {
      const int used = static_cast<int>(source_->get_redirects());
      source_->stop();
      old_ = std::make_shared<pull_source>(this, "e2e-old", "live", worker_->io_service(), ssrc_, -1, 3, used, false);
      old_->set_data_handler(this);
      QoSSettings qos;
      qos.max_latency = 1000;
      qos.latency_mode = 2;
      qos.stuff_null_on_unrecovered = true;
      old_->configure(node_guid(std::string("e2e-node")), session_guid(std::string("e2e-session")), qos, false, 0.0f,
                      "", "", false, false, -1, 0);
      {
        // Not held across start: the source calls this client's handlers
        // under its own lock, so the two locks are never taken the other way.
        std::lock_guard<std::mutex> lock(mutex_);
        fatal = false;
      }
      old_->start(network_, host, port, false, ssrc_, true);
    });
  }
  void stop_fallback() {
    run([this] {
      if (old_) old_->stop();
    });
  }

  // Recorded, under mutex_ (read after wait, or with the lock).
  bool fatal = false;
  data_error error = data_error_none;
  steady::time_point fatal_at;
  std::optional<data_source_info> info;
  int infos = 0;
  bytes key;
  std::vector<unsigned> bitrates;
  struct redirect_notice {
    std::string address;
    std::string channel;
    bool flag = false;
  };
  std::vector<redirect_notice> redirects;  // the sources' notices of a moved stream
  bytes ts;
  uint64_t packets = 0;
  uint64_t nulls = 0;
  uint64_t out_of_order = 0;
  uint64_t nulls_since_packet = 0;
  int last_sequence = 0;
  std::mutex mutex_;

 private:
  std::condition_variable cv_;
  unsigned ssrc_ = 0;
  bool retry_ = false;
  std::function<void(unsigned, int, std::optional<long long>)> on_packet_;
  std::shared_ptr<worker_thread> worker_;
  std::shared_ptr<chunked_buffer_pool> pool_ = std::make_shared<chunked_buffer_pool>(1452, 1024, true);
  std::shared_ptr<UDPNetworkSimple> network_;
  std::shared_ptr<pull_source_2> source_;
  std::shared_ptr<pull_source> old_;
};


}  // namespace pelk_test
