#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/DH_Keys_interface.h"
#include "core/network/keepalive_messages.h"
#include "core/network/sendrecv_handler.h"
#include "core/network/stream_info_messages.h"
#include "tools/broadcaster/broadcaster_link.h"
#include "tools/broadcaster/broadcaster_stream.h"
#include "tools/broadcaster/pcr_pacing.h"
#include "tools/broadcaster/progressive_stream.h"
#include "tools/broadcaster/round_trip_meter.h"

class broadcaster;
class broadcaster_session;

// Forwards a link's calls to a session that it must not keep alive (the
// session owns the link). Threads: those of the session.
class weak_session_handler : public sendrecv_handler {
 public:
  explicit weak_session_handler(std::weak_ptr<broadcaster_session> session) : session_(std::move(session)) {}
  void on_message(buffer_ptr const& packet) override;
  buffer_ptr on_Tarn_message(buffer_ptr const& packet) override;
  void on_Tarn_reply(buffer_ptr const& packet) override;
  void on_mmt_reply(buffer_ptr const&) override {}
  void on_send_failed(buffer_ptr const&, SR_SendError) override {}
  void on_dtls_report_status(bool, bool) override {}
  void on_recv_failed(SR_SendError) override {}

 private:
  std::weak_ptr<broadcaster_session> session_;
};

// The broadcaster's side of one client's session: answers the key exchange
// (212), the pull request (210, with the scripted outcome) and the older
// pull request (101), keep-alives with the send statistics, retransmission
// requests from the stream's history, and sends the data packets, the FEC
// packets and the scripted server messages of its stream. The requests that
// set up or change a stream are in broadcaster_session_pull.cpp, the sending
// in broadcaster_session_stream.cpp, progressive serving in
// broadcaster_progressive.cpp.
// Threads: the broadcaster's loop thread only (link callbacks, tick); no
// lock of its own. The owner outlives its sessions.
class broadcaster_session : public std::enable_shared_from_this<broadcaster_session> {
 public:
  broadcaster_session(broadcaster& owner, std::shared_ptr<broadcaster_link> link);

  // The answer to a request (view at its 12-byte header): 12 bytes reserved
  // for the header, then the reply; empty for none.
  buffer_ptr answer(const buffer_ptr& packet);
  // The protocol key a key exchange handed out and the link does not use
  // yet (its reply must go out in the clear first); empty when none.
  std::vector<unsigned char> take_pending_key();
  // Sends what is due at now_us (steady microseconds): data and FEC packets,
  // server messages. Returns when the next packet is due (0: nothing pending).
  int64_t tick(int64_t now_us);
  void stop();
  std::shared_ptr<broadcaster_link> link() const { return link_; }
  // The request that opened the session (a key exchange or a pull), kept so
  // that its repeats can be told from the opening request of a client that
  // connects again from the same address and port.
  void set_opening_request(const buffer_ptr& request) {
    opening_.assign(request.data(), request.data() + request.payload_size());
  }
  bool is_opening_request(const buffer_ptr& request) const {
    return request.payload_size() == opening_.size() &&
           std::equal(opening_.begin(), opening_.end(), request.data());
  }

  // What the link hands on (through weak_session_handler): retransmission
  // requests, requests, answers to the broadcaster's own messages.
  void on_message(buffer_ptr const& packet);
  buffer_ptr on_Tarn_message(buffer_ptr const& packet);
  void on_Tarn_reply(buffer_ptr const& packet);

 private:
  buffer_ptr key_exchange(const unsigned char* message, size_t size);
  buffer_ptr pull(const unsigned char* message, size_t size);
  buffer_ptr old_pull(const unsigned char* message, size_t size);
  buffer_ptr keepalive(const unsigned char* message, size_t size);
  // The round trip to the client that a keep-alive reply reports, in ms,
  // measured from the packet clock the keep-alive carries.
  uint32_t measure_round_trip(const keepalive_message& request);
  buffer_ptr change(const unsigned char* message, size_t size);
  // A migrate request (124): the stream goes on with the named channel's,
  // its sequence numbers running on.
  buffer_ptr migrate(const unsigned char* message, size_t size);
  // The configuration the stream is served from: the broadcaster's, or that
  // of the channel the client asked for.
  const broadcaster_config& stream_config() const { return own_config_ ? *own_config_ : *stream_config_; }
  void serve_channel(const std::string& name);
  // As a peer: the client's keepalive starts the stream under its ssrc.
  buffer_ptr peer_keepalive(const buffer_ptr& packet, const unsigned char* message, size_t size);
  // The stream information this broadcaster announces, without a key.
  stream_info_run describe_stream() const;
  void send_p2p_target();
  // The stream information update (204) whose live block names the stream's
  // first sequence number, so that a client whose first data packet is
  // lost asks for it instead of starting at the next one.
  void send_stream_start();
  // The data starts now (the start announcement was answered, or its wait
  // ended): paced from now_us on.
  void release_held_start(int64_t now_us);
  // The last packet message (240) naming the sequence number of a stream's
  // last data packet once it went out, so that a client whose last packets
  // are lost asks for them (no later packet shows it the gap).
  void send_stream_end(uint32_t last);
  // The served file became shorter while it was served: the client is told
  // (a disconnect naming the remote file) and nothing more is sent.
  void end_on_lost_source();
  // Where first sends and FEC packets go: the group, or the client.
  boost::asio::ip::udp::endpoint data_destination() const;
  // Starts the stream once (a repeated pull keeps the running one).
  void start_stream(bool new_headers, std::vector<unsigned char> stream_key, unsigned char fec_type);
  // Progressive serving (broadcaster_progressive.cpp): the byte offset a
  // pull or seek of this mode and position starts at; (re)starting the
  // stream there; the seek request (205), the play rate (119), the
  // retransmission requests and the paced sending.
  uint64_t progressive_offset(unsigned mode, uint64_t position) const;
  void start_progressive(uint64_t offset);
  buffer_ptr progressive_seek(const unsigned char* message, size_t size);
  buffer_ptr play_rate(const unsigned char* message, size_t size);
  void progressive_retransmissions(const buffer_ptr& packet);
  int64_t progressive_tick(int64_t now_us);
  // A class-4 answer sent by hand (to a request of class 0, which the link does not answer).
  void send_unsolicited_reply(const buffer_ptr& request, const buffer_ptr& reply);
  static buffer_ptr reply_buffer();

  broadcaster& owner_;
  std::shared_ptr<broadcaster_link> link_;
  std::vector<unsigned char> pending_key_;
  std::vector<unsigned char> opening_;
  std::vector<unsigned char> protocol_key_;
  uint32_t ssrc_ = 0;
  std::unique_ptr<broadcaster_stream> stream_;
  std::unique_ptr<pcr_pacing> pacing_;  // with pace_by_pcr; otherwise the packet rate paces
  int64_t start_us_ = 0;
  uint64_t next_index_ = 0;
  size_t next_message_ = 0;
  bool stopped_ = false;
  bool done_reported_ = false;
  uint64_t sent_packets_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t retransmitted_ = 0;
  uint64_t requested_ = 0;
  uint64_t fec_sent_ = 0;
  // What the running stream was started with, for a restart after a change.
  bool new_headers_ = false;
  unsigned char fec_type_ = 0;
  bool p2p_sent_ = false;
  bool first_stream_ = false;  // the first stream this broadcaster started
  const broadcaster_config* stream_config_;
  std::unique_ptr<broadcaster_config> own_config_;  // after a migration
  bool announce_switch_ = false;  // the pull carried a replace block
  bool announce_start_ = false;   // the stream's first sequence is still to be announced
  // The start announcement is out and unanswered: the data waits until its
  // answer comes or start_wait_until_us_ passes.
  bool awaiting_start_answer_ = false;
  int64_t start_wait_until_us_ = 0;
  size_t start_stat_index_ = 0;  // this stream's entry in broadcaster_stats::stream_start_us

  std::unique_ptr<progressive_stream> progressive_;
  unsigned seek_generation_ = 0;   // server seeks so far
  float play_rate_ = 1.0f;         // share of packet_rate the client asked for
  int64_t next_due_us_ = 0;        // when the next progressive packet goes
  int64_t end_due_us_ = 0;         // when the progressive last packet message goes (0: none due)
  // A live stream's last packet message waits for the packets held back
  // until end_after_us_ (its data among them) to go first.
  bool end_waiting_ = false;
  int64_t end_after_us_ = 0;

  round_trip_meter round_trips_;  // from the client's keep-alives
};
