#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/common/worker_thread.h"
#include "core/network/UDPAcceptor.h"
#include "core/network/UDPAcceptorHandler.h"
#include "tools/broadcaster/broadcaster_config.h"
#include "tools/broadcaster/broadcaster_mmt_session.h"
#include "tools/broadcaster/broadcaster_network.h"
#include "tools/broadcaster/broadcaster_session.h"
#include "tools/broadcaster/broadcaster_stats.h"
#include "tools/broadcaster/link_impairment.h"
#include "tools/broadcaster/peer_stats.h"

// A test broadcaster on loopback: the server side of the pull protocol for
// the end-to-end tests, the benchmarks and the demo. Serves a transport
// stream to every client that pulls it (plain or DTLS, with the key exchange,
// the scripted pull outcomes, FEC, payload encryption, retransmissions and
// keep-alive answers) or, in its MMT mode, MPUs over MMTP (broadcaster_mmt_session), impairs what it sends from a printed seed and logs
// every packet it drops. Not a product feature: a deterministic test peer.
// Threads: one loop thread of its own runs the network, the links, the
// sessions and the delayed sends; start, stop and the statistics calls may
// come from any thread (the statistics under their own lock).
class broadcaster : public UDPAcceptorHandler {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  explicit broadcaster(broadcaster_config config);
  ~broadcaster() override;
  broadcaster(const broadcaster&) = delete;
  broadcaster& operator=(const broadcaster&) = delete;

  // Binds address:port and starts the loop; false when the socket cannot be
  // opened. Prints the seed.
  bool start();
  // Ends the loop and closes the socket at once, as a server that is killed.
  void stop();
  uint16_t port() const { return port_; }
  const std::string& address() const { return config_.address; }
  uint64_t seed() const { return config_.seed; }
  const broadcaster_config& config() const { return config_; }

  broadcaster_stats stats() const;
  // Waits until done(stats) holds or timeout_ms pass; its last answer.
  bool wait_until(const std::function<bool(const broadcaster_stats&)>& done, int timeout_ms) const;
  size_t dtls_sessions_done() const { return dtls_done_.load(); }
  // Caps what all sessions send together at bits_per_second (0: no cap);
  // packets beyond it are dropped as a congested link would. Any thread.
  void set_bandwidth_limit(uint64_t bits_per_second) { bandwidth_limit_.store(bits_per_second); }

  buffer_ptr on_udp_acceptor_message(const buffer_ptr& packet, const endpoint& from, unsigned socket, bool encrypted,
                                     bool& short_lived) override;

 private:
  friend class broadcaster_session;
  friend class broadcaster_mmt_session;
  struct delayed_send {
    endpoint to;
    buffer_ptr packet;
  };

  void loop();
  std::shared_ptr<broadcaster_session> make_session(const endpoint& peer);
  // A plain key exchange or pull from a client with a session that is not a
  // repeat of the session's opening request: the client connected again
  // from the same address and port (a fixed port, a NAT), so its old
  // session (and MMT session) ends and the request opens a new one, answered
  // here (the acceptor may still hold the old session's reply to a request
  // with the same numbers). True when the packet was taken so.
  bool open_replacing_session(const buffer_ptr& packet, const endpoint& from);
  // A new client's first request: its session, and the reply (empty for none).
  buffer_ptr open_session(const buffer_ptr& packet, const endpoint& from);
  void end_session(const endpoint& peer);
  bool adopt_encrypted(const buffer_ptr& packet, const endpoint& from);
  // MMT mode: the first MMTP packet of a new client starts its session.
  bool adopt_mmt(const buffer_ptr& packet, const endpoint& from);
  // Through the impairment of its class: dropped (logged), sent now or later.
  // unimpaired: sent as it is (and counted), without a judgement.
  void send_data(const endpoint& to, const buffer_ptr& packet, packet_class cls, uint16_t sequence, uint64_t index,
                 bool unimpaired = false);
  // When the packet held back longest goes (0: none held back).
  int64_t last_delayed_due() const { return delayed_.empty() ? 0 : delayed_.rbegin()->first; }
  // A packet held back until `due` or before has not gone yet.
  bool delayed_due_by(int64_t due) const { return !delayed_.empty() && delayed_.begin()->first <= due; }
  pull_outcome next_outcome();
  uint32_t new_ssrc();
  template <class F>
  void update(F f) {
    stats_.update(std::move(f));
  }
  static int64_t now_us();
  // Loop thread: false when the packet does not fit the bandwidth limit.
  bool within_bandwidth(size_t bytes);
  // The served channel of that name, or null.
  const served_channel* find_channel(const std::string& name) const;
  // The configuration a stream of that channel is served from (this
  // broadcaster's own when the name is no served channel).
  const broadcaster_config* channel_config(const std::string& name) const;

  broadcaster_config config_;
  uint16_t port_ = 0;
  std::shared_ptr<worker_thread> worker_;  // no thread: holds the io_context the loop polls
  std::shared_ptr<broadcaster_network> network_;
  std::shared_ptr<UDPAcceptor> acceptor_;
  // The acceptor holds its handler weakly: a non-owning handle to this,
  // dropped by stop() so nothing reaches a broadcaster that is going away.
  std::shared_ptr<UDPAcceptorHandler> acceptor_handle_;
  std::map<endpoint, std::shared_ptr<broadcaster_session>> sessions_;
  std::map<endpoint, std::shared_ptr<broadcaster_mmt_session>> mmt_sessions_;
  link_impairment impairments_[3];
  std::multimap<int64_t, delayed_send> delayed_;
  std::mt19937_64 random_;
  size_t outcome_index_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<size_t> dtls_done_{0};
  std::thread thread_;
  peer_stats<broadcaster_stats> stats_;
  std::atomic<uint64_t> bandwidth_limit_{0};
  std::vector<broadcaster_config> channel_configs_;  // one per served channel, in order
  double bucket_bytes_ = 0;  // the limit's token bucket (loop thread)
  int64_t bucket_time_us_ = 0;
};
