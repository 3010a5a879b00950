#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/openssl_dh_key_pair.h"
#include "core/common/worker_thread.h"
#include "core/network/fec_info.h"
#include "core/network/sendrecv_logic.h"
#include "tools/broadcaster/broadcaster_config.h"
#include "tools/broadcaster/broadcaster_link.h"
#include "tools/broadcaster/broadcaster_network.h"
#include "tools/broadcaster/broadcaster_stream.h"
#include "tools/broadcaster/link_impairment.h"
#include "tools/broadcaster/peer_stats.h"
#include "tools/broadcaster/round_trip_meter.h"
#include "tools/feeder/push_feeder_config.h"

// What one path of the feeder did.
struct feeder_path_stats {
  bool accepted = false;
  bool removed = false;
  uint32_t ssrc = 0;             // as replied
  uint64_t first_sent = 0;       // data packets offered to the path's impairment
  uint64_t first_dropped = 0;
  uint64_t fec_sent = 0;
  uint64_t fec_dropped = 0;
  uint64_t request_packets = 0;  // retransmission requests received on the path
  uint64_t requested = 0;        // sequence numbers in them
  uint64_t retransmitted = 0;    // retransmissions offered to the path's impairment
  uint64_t retransmit_dropped = 0;
  uint64_t keepalives_answered = 0;
  std::vector<uint32_t> reported_rtt_ms;  // the round trip each keep-alive reply reported, once measured
  std::vector<uint64_t> dropped;  // indices of the data packets dropped on first send
};

// What the feeder did, for tests to compare with what the receiving side saw.
struct push_feeder_stats {
  enum state_t { pushing, streaming, refused, failed };
  state_t state = pushing;
  uint32_t result = 0;                 // result of the last push reply
  std::vector<std::string> redirects;  // targets of redirect replies, in order
  bool extended_reply = false;         // the reply held the extended part
  std::string reply_fault;             // what was wrong with a reply; empty when it was sound
  std::string failure;                 // why the push failed (state failed), in words
  bool unanswered = false;             // a push got no answer within the link's time-out
  std::vector<unsigned char> secret;   // agreed with the receiver; empty without
  fec_info fec;                        // granted
  bool new_headers = false;            // payload types 112/113 with a 16-bit ssrc
  uint64_t data_sent = 0;              // data packets made
  bool stream_done = false;            // every data packet went out (or was dropped)
  uint64_t file_packets = 0;           // data packets that hold the file's bytes (then trailing nulls)
  // The file's data packets dropped on their first send and not sent again
  // since (a retransmission that went out takes one off).
  std::set<uint64_t> unrepaired;
  uint64_t stream_keepalives = 0;      // keepalives of a bonded stream answered
  std::vector<uint32_t> stream_reported_rtt_ms;  // what a bonded stream's keepalive replies reported
  std::vector<feeder_path_stats> paths;
};

// A test feeder on loopback: pushes a transport stream to a push acceptor
// as a remote encoder would. Sends the push message with its blocks, agrees
// a key, checks the reply (extended part, redirects, which it follows),
// sends the data on the replied ssrc with the granted FEC, answers
// retransmission requests and keepalives (on each path, and a bonded
// stream's own). In bonded mode it pushes over two or more sockets: every
// datagram carries the 12-byte bonded header, data in the path's own
// numbering; requests are answered on the path they came in on; a path can
// be given up mid-stream.
// Loss is per path from a printed seed, and every drop is logged. Shares the
// data packets, FEC, impairment and link with the test broadcaster. Not a
// product feature: a deterministic test peer.
// Threads: one loop thread of its own runs the sockets, the links and the
// sends; start, stop, disconnect and the statistics calls may come from any
// thread (the statistics under their own lock).
class push_feeder {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  explicit push_feeder(push_feeder_config config);
  ~push_feeder();
  push_feeder(const push_feeder&) = delete;
  push_feeder& operator=(const push_feeder&) = delete;

  // Opens one socket per path and starts the loop, which pushes at once;
  // false when a socket cannot be opened or the target is not an address.
  // Prints the seed.
  bool start();
  // Ends the loop and closes the sockets at once, as an encoder that dies.
  void stop();
  // Asks the loop to send a disconnect with this reason on every live path.
  void disconnect(uint32_t reason);

  push_feeder_stats stats() const;
  // Waits until done(stats) holds or timeout_ms pass; its last answer.
  bool wait_until(const std::function<bool(const push_feeder_stats&)>& done, int timeout_ms) const;
  const push_feeder_config& config() const { return config_; }
  // The transport-stream bytes the feeder pushes (what the receiver must deliver).
  const std::vector<unsigned char>& ts() const { return config_.ts; }

 private:
  class handler;
  class stream_link;
  struct path;
  struct delayed_send {
    size_t path = 0;
    buffer_ptr first;
    buffer_ptr second;
  };
  enum class kind { first, retransmission, fec };

  void loop();
  void push(size_t index);
  void on_reply(size_t index, const buffer_ptr& packet);
  // A tracked message (the push) was not answered within its time-out.
  void on_unanswered(size_t index);
  // The push failed: state failed, why in words.
  void fail(const std::string& why);
  buffer_ptr on_request(size_t index, const buffer_ptr& packet);
  void on_packet(size_t index, const buffer_ptr& packet);
  void start_stream();
  void send_due(int64_t now);
  void remove_path(size_t index, uint32_t reason);
  // Through the path's impairment: dropped (logged), sent now or later.
  void send_data(size_t index, const buffer_ptr& packet, kind k, uint16_t sequence, uint64_t index_in_stream,
                 bool unimpaired = false);
  void send_now(size_t index, const buffer_ptr& first, const buffer_ptr& second);
  // The bonded header in front of a packet on a path: 101 data in the
  // path's numbering, 102 anything else.
  buffer_ptr bonded_header(size_t index, bool data);
  size_t next_live_path();
  buffer_ptr keepalive_answer(const feeder_path_stats& totals, uint64_t bytes, uint32_t rtt_ms);
  template <class F>
  void update(F f) {
    stats_.update(std::move(f));
  }

  push_feeder_config config_;
  broadcaster_config stream_config_;
  std::shared_ptr<worker_thread> worker_;  // no thread: holds the io_context the loop polls
  std::vector<std::unique_ptr<path>> paths_;
  std::shared_ptr<stream_link> stream_link_;  // a bonded stream's own control link
  round_trip_meter stream_round_trips_;        // from the keep-alives on it
  endpoint target_;
  std::vector<unsigned char> public_key_;
  std::unique_ptr<openssl_dh_key_pair> dh_;  // the key pair, kept until the reply
  std::unique_ptr<broadcaster_stream> stream_;
  int64_t start_us_ = 0;
  uint64_t next_index_ = 0;
  size_t round_robin_ = 0;
  size_t answered_ = 0;  // paths whose push was answered
  std::multimap<int64_t, delayed_send> delayed_;
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> disconnect_reason_{0};
  std::atomic<bool> disconnect_asked_{false};
  std::thread thread_;
  peer_stats<push_feeder_stats> stats_;
};
