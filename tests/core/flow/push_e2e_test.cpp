// The push side end to end on loopback: the push feeder pushes a transport
// stream to a push acceptor on a real UDP network (127.0.0.1, port 0), single
// with FEC at 5 % loss, and bonded over three paths with one lossy path and
// one given up mid-stream. Seeds are printed (PELK_TEST_SEED replays).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/buffer_impl.h"
#include "core/common/worker_thread.h"
#include "core/network/UDPAcceptor.h"
#include "core/network/UDPNetworkSimple.h"
#include "core/network/protocol_errors.h"
#include "core/flow/push_acceptor_2.h"
#include "core/flow/push_source_bonded.h"
#include "core/flow/push_source_bonded_link.h"
#include "tests/support/loopback_feeder.h"
#include "tests/support/run_on_worker.h"
#include "tests/support/synthetic_ts.h"
#include "tests/support/test_seed.h"
#include "tools/broadcaster/broadcaster_network.h"
#include "tools/feeder/push_feeder.h"
#include "tools/pull_demo/received_payload.h"

namespace {

using bytes = std::vector<uint8_t>;

// Counts the fatal errors the sources report to the acceptor, which stops them.
class counting_acceptor : public push_acceptor_2 {
 public:
  using push_acceptor_2::push_acceptor_2;
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override {
    ++fatal;
    push_acceptor_2::on_network_source_fatal_error(source);
  }
  std::atomic<int> fatal{0};
};

// The receiving side: a UDP network with its acceptor front end on a worker
// thread of its own, the push acceptor, and an owner that accepts every push,
// joins the later paths of a bonded push to their bonded source and keeps
// what the stream delivers, under a lock.
class push_owner : public push_acceptor_handler,
                   public io_service_provider,
                   public UDPAcceptorHandler,
                   public data_source_data_handler {
 public:
  // several_peers: a network that serves every path of a bonded push (the
  // test peers' multi-peer network); else the client's one-peer network.
  push_owner(int max_latency, bool several_peers) : max_latency_(max_latency) {
    worker_->start();
    if (several_peers) {
      network_ = std::make_shared<broadcaster_network>(*worker_, broadcaster_network::dtls_files{}, pool_);
    } else {
      network_ = std::make_shared<UDPNetworkSimple>(*worker_, pool_, false);
    }
    acceptor_ = std::make_unique<counting_acceptor>(this, this, false);
    handle_ = std::shared_ptr<UDPAcceptorHandler>(this, [](UDPAcceptorHandler*) {});
    udp_acceptor_ = std::make_shared<UDPAcceptor>(worker_->io_service(), handle_, network_);
    run([this] {
      udp_acceptor_->start();
      started_ = network_->start("127.0.0.1", 0, "127.0.0.1", "", 0);
      if (started_) network_->gogo();
    });
  }
  ~push_owner() override {
    run([this] {
      for (auto& s : sources_) s->stop();
      udp_acceptor_->stop();
      network_->stop();
    });
    worker_->stop();
  }

  bool started() const { return started_; }
  unsigned short port() { return network_->getPort(0); }

  // Runs f on the worker and waits for it.
  void run(const std::function<void()>& f) { pelk_test::run_on_worker(*worker_, f); }
  bool wait(const std::function<bool()>& done, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }

  buffer_ptr on_udp_acceptor_message(const buffer_ptr& packet, const boost::asio::ip::udp::endpoint& from,
                                     unsigned socket, bool, bool&) override {
    buffer_ptr reply(new buffer_impl(1500));
    bool untouched = false;
    if (!acceptor_->on_udp_message(packet, reply, network_, from, socket, untouched, {})) return buffer_ptr();
    return reply;
  }

  data_error on_push_can_accept(boost::asio::ip::udp::endpoint const&, push_message const&, unsigned,
                                std::optional<rtmp_out_info> const&, std::string const&,
                                push_accept_config& config) override {
    config.node_id = node_guid(std::string("e2e-listener"));
    config.max_latency = max_latency_;
    config.redirect = redirect_;
    return answer_;
  }
  // What the owner answers to every push (set on the worker).
  void answer_with(data_error answer, const std::string& redirect = std::string()) {
    run([&] {
      answer_ = answer;
      redirect_ = redirect;
    });
  }
  bool on_push_accepted(std::shared_ptr<push_source> source) override {
    if (source->get_type() == 15) {
      // A later path of a bonded push: it joins the bonded source of its session.
      for (auto& s : sources_) {
        auto bonded = std::dynamic_pointer_cast<push_source_bonded>(s);
        if (!bonded) continue;
        auto link = std::static_pointer_cast<push_source_bonded_link>(source);
        link->set_main_source(bonded);
        if (bonded->add_link(link)) return true;
      }
      return false;
    }
    source->set_data_handler(this);
    sources_.push_back(source);
    return true;
  }
  boost::asio::io_context& get_io_service_for_new_source() override { return worker_->io_service(); }

  bool on_data_source_new_data(buffer_ptr const&, buffer_ptr const& payload, int sequence, unsigned, bool,
                               std::optional<long long>, std::optional<long long>) override {
    if (!payload || payload.payload_size() == 0) return true;  // a tick
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequence == network_source::kNullSequence) {
      ++nulls;
    } else if (append_transport_stream(payload, {}, received)) {
      sequences.push_back(sequence);
    } else {
      ++unreadable;
    }
    cv_.notify_all();
    return true;
  }
  bool on_data_source_new_info(std::shared_ptr<data_source>, std::optional<data_source_info> const&) override {
    return true;
  }

  // The first source handed over (the stream's), read on the worker.
  size_t source_count() {
    size_t n = 0;
    run([&] { n = sources_.size(); });
    return n;
  }
  std::shared_ptr<push_source> source() {
    std::shared_ptr<push_source> s;
    run([&] { s = sources_.empty() ? nullptr : sources_.front(); });
    return s;
  }
  size_t received_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received.size();
  }

  counting_acceptor& acceptor() { return *acceptor_; }

  std::mutex mutex_;
  bytes received;
  std::vector<int> sequences;
  uint64_t nulls = 0;
  uint64_t unreadable = 0;  // payloads whose header does not fit, or encrypted ones

 private:
  int max_latency_;
  data_error answer_ = data_error_none;  // worker thread only
  std::string redirect_;
  bool started_ = false;
  std::condition_variable cv_;
  std::shared_ptr<worker_thread> worker_ = std::make_shared<worker_thread>(false, 1, true, nullptr, "push e2e");
  std::shared_ptr<chunked_buffer_pool> pool_ = std::make_shared<chunked_buffer_pool>(1500, 2048, true);
  std::shared_ptr<UDPNetworkSimple> network_;
  std::unique_ptr<counting_acceptor> acceptor_;
  std::shared_ptr<UDPAcceptorHandler> handle_;
  std::shared_ptr<UDPAcceptor> udp_acceptor_;
  std::vector<std::shared_ptr<push_source>> sources_;  // worker thread only
};

// Where two byte strings first differ, and the delivered sequence numbers
// around it, for the failure message.
std::string first_difference(const bytes& got, const bytes& want, const std::vector<int>& sequences) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::string out = "first difference at byte " + std::to_string(at) + " (packet " + std::to_string(at / 1316) +
                    ") of " + std::to_string(want.size()) + "; " + std::to_string(sequences.size()) + " packets";
  if (!sequences.empty()) out += ", last sequence " + std::to_string(sequences.back());
  return out;
}

// What each path of the feeder did, for the failure message.
std::string paths_summary(const push_feeder_stats& s) {
  std::string out;
  for (size_t i = 0; i < s.paths.size(); ++i) {
    const feeder_path_stats& p = s.paths[i];
    out += " path" + std::to_string(i) + ": sent=" + std::to_string(p.first_sent) +
           " dropped=" + std::to_string(p.first_dropped) + " requests=" + std::to_string(p.request_packets) +
           " requested=" + std::to_string(p.requested) + " resent=" + std::to_string(p.retransmitted) +
           " keepalives=" + std::to_string(p.keepalives_answered);
  }
  return out;
}

// Polls done every 10 ms until it holds or timeout_ms pass; its last answer.
bool poll_until(const std::function<bool()>& done, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

push_feeder_config feeder_config(unsigned short port, size_t data_packets, uint64_t seed) {
  push_feeder_config c = pelk_test::loopback_feeder(port, pelk_test::make_synthetic_ts(data_packets * 7), seed);
  c.latency_ms = 1000;
  return c;
}

bool streamed(const push_feeder_stats& s) {
  return s.stream_done || s.state == push_feeder_stats::refused || s.state == push_feeder_stats::failed;
}

TEST(push_e2e, single_push_with_fec_at_five_percent_loss) {
  const uint64_t seed = pelk_test::test_seed("push_e2e_single");
  push_owner owner(1000, false);
  ASSERT_TRUE(owner.started());
  push_feeder_config c = feeder_config(owner.port(), 1500, seed);
  c.fec = true;
  c.fec_overhead = 20;
  c.fec_block_ms = 20;
  c.paths[0].first.loss = 0.05;
  push_feeder feeder(c);
  ASSERT_TRUE(feeder.start());
  ASSERT_TRUE(feeder.wait_until(streamed, 20000)) << "seed " << seed;
  push_feeder_stats s = feeder.stats();
  ASSERT_EQ(s.state, push_feeder_stats::streaming) << "result " << s.result;
  EXPECT_TRUE(s.reply_fault.empty()) << s.reply_fault;
  EXPECT_TRUE(s.extended_reply);
  EXPECT_TRUE(s.fec.enabled);
  EXPECT_GT(s.paths[0].first_dropped, 0u) << "seed " << seed;
  EXPECT_GT(s.paths[0].fec_sent, 0u);

  const bytes& ts = feeder.ts();
  EXPECT_TRUE(owner.wait([&] { return owner.received.size() >= ts.size(); }, 15000)) << "seed " << seed;
  {
    std::lock_guard<std::mutex> lock(owner.mutex_);
    EXPECT_EQ(owner.nulls, 0u) << "seed " << seed;
    EXPECT_EQ(owner.unreadable, 0u);
    const bytes head(owner.received.begin(), owner.received.begin() + static_cast<long>(std::min(owner.received.size(), ts.size())));
    EXPECT_TRUE(head == ts) << "seed " << seed << " " << first_difference(head, ts, owner.sequences);
  }
  // The agreed key is the same on both sides.
  std::shared_ptr<push_source> source = owner.source();
  ASSERT_TRUE(source);
  EXPECT_FALSE(s.secret.empty());
  std::vector<unsigned char> key;
  owner.run([&] { key = source->stream_key(); });
  EXPECT_EQ(key, s.secret);

  // The feeder goes away: the source fails once and is stopped.
  feeder.disconnect(data_error_stopped);
  EXPECT_TRUE(poll_until([&] { return owner.acceptor().fatal.load() > 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool stopped = false;
  owner.run([&] { stopped = source->is_stopped() && source->status() == data_status_offline; });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(owner.acceptor().fatal.load(), 1);
  feeder.stop();
}

TEST(push_e2e, bonded_push_over_three_paths) {
  const uint64_t seed = pelk_test::test_seed("push_e2e_bonded");
  push_owner owner(1000, true);
  ASSERT_TRUE(owner.started());
  const size_t kPackets = 1500;
  push_feeder_config c = feeder_config(owner.port(), kPackets, seed);
  c.bonded = true;
  c.paths.assign(3, feeder_path_config{});
  c.paths[1].first.loss = 0.3;
  c.paths[2].remove_at = 600;
  push_feeder feeder(c);
  ASSERT_TRUE(feeder.start());

  // The third path is given up mid-stream; once the bonded source has let it
  // go, it gets no more requests.
  ASSERT_TRUE(feeder.wait_until([](const push_feeder_stats& s) { return s.paths[2].removed || streamed(s); },
                                20000));
  std::shared_ptr<push_source_bonded> bonded;
  for (int i = 0; i < 200 && !bonded; ++i) {
    bonded = std::dynamic_pointer_cast<push_source_bonded>(owner.source());
    if (!bonded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(bonded);
  size_t links = 0;
  for (int i = 0; i < 200; ++i) {
    owner.run([&] { links = bonded->links()->size(); });
    if (links == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(links, 2u);
  // Requests already on their way have arrived by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t removed_requests = feeder.stats().paths[2].request_packets;

  ASSERT_TRUE(feeder.wait_until(streamed, 20000)) << "seed " << seed;
  const bytes& ts = feeder.ts();
  EXPECT_TRUE(owner.wait([&] { return owner.received.size() >= ts.size(); }, 15000)) << "seed " << seed;
  push_feeder_stats s = feeder.stats();
  ASSERT_EQ(s.state, push_feeder_stats::streaming) << "result " << s.result;
  EXPECT_TRUE(s.reply_fault.empty()) << s.reply_fault;
  SCOPED_TRACE(paths_summary(s));
  {
    std::lock_guard<std::mutex> lock(owner.mutex_);
    EXPECT_EQ(owner.nulls, 0u) << "seed " << seed;
    EXPECT_EQ(owner.unreadable, 0u);
    const bytes head(owner.received.begin(), owner.received.begin() + static_cast<long>(std::min(owner.received.size(), ts.size())));
    EXPECT_TRUE(head == ts) << "seed " << seed << " " << first_difference(head, ts, owner.sequences);
    for (size_t i = 1; i < owner.sequences.size(); ++i) {
      ASSERT_EQ(static_cast<uint16_t>(owner.sequences[i] - owner.sequences[i - 1]), 1) << "at " << i;
    }
  }
  EXPECT_GT(s.paths[1].first_dropped, 0u) << "seed " << seed;
  EXPECT_GT(s.paths[0].requested + s.paths[1].requested, 0u) << "the lossy path's gaps were asked for";
  EXPECT_EQ(s.paths[2].request_packets, removed_requests) << "no requests on a path given up";
  for (const auto& p : s.paths) EXPECT_TRUE(p.accepted);
  EXPECT_GT(s.paths[0].keepalives_answered, 0u) << "a path's own keepalive";

  // Summed statistics: the stream's counts are the live paths' sums.
  uint64_t requested = 0, paths_requested = 0, sent = 0, paths_sent = 0;
  owner.run([&] {
    bonded->gather_stats();
    arq_recv_stats total;
    bonded->get_recv_stats(nullptr, &total, nullptr);
    requested = total.requested;
    network_send_stats send;
    bonded->get_send_stats(&send, nullptr, nullptr);
    sent = send.packets;
    for (auto const& link : *bonded->links()) {
      arq_recv_stats a;
      link->get_recv_stats(nullptr, &a, nullptr);
      paths_requested += a.requested;
      network_send_stats n;
      if (link->get_send_stats(&n, nullptr, nullptr)) paths_sent += n.packets;
    }
  });
  EXPECT_EQ(requested, paths_requested);
  EXPECT_GT(requested, 0u);
  EXPECT_EQ(sent, paths_sent);

  // The feeder goes away on every path: the stream fails once.
  feeder.disconnect(data_error_stopped);
  EXPECT_TRUE(poll_until([&] { return owner.acceptor().fatal.load() > 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(owner.acceptor().fatal.load(), 1);
  feeder.stop();
}

// The reply checked: a redirect is followed to the owner it names, an older
// build gets no extended part, and a refusal ends the push with its result.
TEST(push_e2e, redirect_followed_and_refusal_reported) {
  const uint64_t seed = pelk_test::test_seed("push_e2e_redirect");
  push_owner target(1000, false);
  push_owner redirecting(1000, false);
  push_owner full(1000, false);
  ASSERT_TRUE(target.started() && redirecting.started() && full.started());
  const std::string there = "127.0.0.1:" + std::to_string(target.port());
  redirecting.answer_with(data_error_redirected, there);
  full.answer_with(data_error_full);
  {
    push_feeder_config c = feeder_config(redirecting.port(), 200, seed);
    c.build = 9932;
    push_feeder feeder(c);
    ASSERT_TRUE(feeder.start());
    ASSERT_TRUE(feeder.wait_until(streamed, 20000));
    const push_feeder_stats s = feeder.stats();
    ASSERT_EQ(s.state, push_feeder_stats::streaming) << "result " << s.result;
    EXPECT_EQ(s.redirects, std::vector<std::string>{there});
    EXPECT_FALSE(s.extended_reply);
    EXPECT_TRUE(s.reply_fault.empty()) << s.reply_fault;
    const bytes& ts = feeder.ts();
    EXPECT_TRUE(target.wait([&] { return target.received.size() >= ts.size(); }, 15000)) << "seed " << seed;
    std::lock_guard<std::mutex> lock(target.mutex_);
    const bytes head(target.received.begin(),
                     target.received.begin() + static_cast<long>(std::min(target.received.size(), ts.size())));
    EXPECT_TRUE(head == ts) << first_difference(head, ts, target.sequences);
  }
  EXPECT_EQ(redirecting.source_count(), 0u);
  {
    push_feeder_config c = feeder_config(full.port(), 50, seed);
    push_feeder feeder(c);
    ASSERT_TRUE(feeder.start());
    ASSERT_TRUE(feeder.wait_until(streamed, 10000));
    const push_feeder_stats s = feeder.stats();
    EXPECT_EQ(s.state, push_feeder_stats::refused);
    EXPECT_EQ(s.result, static_cast<uint32_t>(PROTOCOL_SERVER_FULL_ERROR));
    EXPECT_EQ(s.data_sent, 0u);
  }
  EXPECT_EQ(full.source_count(), 0u);
}

}  // namespace
