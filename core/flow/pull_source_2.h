#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/common/DH_Keys_interface.h"
#include "core/common/pelk_guid.h"
#include "core/network/P2PSendRecv.h"
#include "core/network/QoSSettings.h"
#include "core/network/UDPNetwork.h"
#include "core/network/UDPSendRecv.h"
#include "core/network/fec_info.h"
#include "core/network/pull_messages.h"
#include "core/network/keepalive_messages.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/network_source.h"
#include "core/flow/pull_multicast.h"
#include "core/flow/source_handlers.h"

// The pull client: a network source that asks a server for one stream over
// one UDP session. It resolves the server, binds a local port, opens the
// link (DTLS where the server speaks it, otherwise a Diffie-Hellman key
// exchange for the protocol key), sends the pull request with its blocks and
// starts reception from the reply, or follows a redirect, hands an adaptive
// list to its owner or reports the refusal; once running it answers the
// server's messages, keeps the session alive, receives from a multicast
// group or a peer when the server says so, changes the stream of a file
// transfer, and retries with a growing back-off when told to.
// Threads: everything runs on the connection's worker thread; stop and the
// getters may come from any thread. Locks: the base's work lock (recursive)
// around every handler, then the data_source mutex for the stream
// description and status; upward calls are made with the work lock only.
// Timer waits and posted jobs hold a strong reference.
class pull_source_2 : public network_source {
 public:
  static constexpr int kType = 24;
  static constexpr int kRetryStartSeconds = 2;
  static constexpr int kRetryMaxSeconds = 8;
  static constexpr int kRedirectDelayMs = 100;
  static constexpr uint16_t kPortFirst = 30000;
  static constexpr uint16_t kPortLast = 39999;
  static constexpr uint16_t kPortSkipped = 37709;
  static constexpr uint32_t kMaxRoundTripMs = 60000;
  static constexpr int kMulticastCheckAfterReplyMs = 15000;
  static constexpr int kMulticastCheckMs = 8000;
  static constexpr int kP2pCheckMs = 4000;
  static constexpr uint16_t kChangePayloadSize = 1420;

  pull_source_2(network_source_status_handler* status, pull_source_handler* adaptive, std::string const& id,
                std::string const& stream_name, boost::asio::io_context& io, unsigned& caller_ssrc,
                fec_info const& fec, int max_outputs, int redirect_count, bool low_delay, bool mmt);
  ~pull_source_2() override;

  void configure(node_guid const& node, std::string const& client_id, std::string const& second_id,
                 session_guid const& session, QoSSettings const& qos, bool serialised,
                 std::string const& local_address, std::string const& local_device, bool file_transfer,
                 bool progressive, int download_index, unsigned long long expected_size,
                 unsigned long long file_size, unsigned short local_port, bool init_qos_option,
                 unsigned payload_size, unsigned long long extension_value);
  void configure_offset(pelk::seek_mode mode, unsigned long long offset);
  void configure_range(unsigned long long start, long long end);
  // Flags the owner sets after construction.
  void set_extension_flag(bool on) { m_extension_flag = on; }
  void set_keep_own_fec_type(bool on) { m_keep_own_fec_type = on; }
  void set_owner_init_qos_flag(bool on) { m_owner_init_qos = on; }

  using network_source::start;
  bool start(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port, bool retry,
             unsigned ssrc, bool start_flag, bool fatal);
  bool connect(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port, bool retry,
               unsigned ssrc, bool fatal);
  bool send_key_exchange(bool fatal);
  void skip_key_exchange();
  bool key_exchange_done();
  bool send_pull_source(bool unsaved, bool fatal);
  void set_replace(std::string const& target, uint32_t mode, uint32_t exit_mode);

  // ---- data_source / network_source
  bool stop() override;
  int get_type() override { return kType; }
  bool pause() override;
  bool set_bitrate(unsigned long long bitrate) override;
  std::string get_remote_addr_gui() override;
  std::string get_remote_addr() override;
  std::pair<std::string, uint16_t> get_remote_endpoint() override;
  bool config_max_limit(unsigned long long value) override;
  bool change_stream(std::string const& name, unsigned long long file_size, unsigned long long offset,
                     long long range_end) override;
  bool using_multicast_source() const override;
  bool pelk_multicast_source() const override;
  bool send_recovery_request(buffer_ptr const& request) override;
  bool send_keepalive() override;
  void on_message(buffer_ptr const& packet) override;
  buffer_ptr on_Tarn_message(buffer_ptr const& packet) override;
  void on_Tarn_reply(buffer_ptr const& packet) override;
  void on_dtls_report_status(bool is_dtls, bool cert_ok) override;
  unsigned get_redirects() override;
  void check_qos_buffers(boost::system::error_code const& error) override;
  void network_failure(bool quiet) override;

  // Multicast reception beside the unicast link, on the server's word: the
  // receiver delivers into the link; the check ends it (and tells the
  // server with message 118) when no payload came within its time.
  bool start_multicast_recv(std::string const& address, uint16_t port, std::string const& source,
                            std::string const& local_address);
  void check_multicast_status(boost::system::error_code const& error);
  bool stop_multicast();
  bool stop_multicast_recv();
  // Peer-to-peer delivery from another client at address:port (an empty
  // address with port 0 ends it); checked 4 s on.
  void configure_p2p_target(std::string const& address, uint16_t port, unsigned ssrc);
  void check_p2p_status(boost::system::error_code const& error);
  // What the peer last reported of its sending (its keepalive replies).
  void get_peer_send_stats(network_send_stats* network, arq_send_stats* arq);
  bool p2p_active() const { return std::atomic_load(&m_p2p_link) != nullptr; }

  // The local-port search over 30000-39999 with the process-wide counter:
  // try_bind is asked for each port in turn until it succeeds (the port) or
  // the range is exhausted (0). Any thread.
  static unsigned short search_local_port(std::atomic<int>& counter, const std::function<bool(unsigned short)>& try_bind);
  // Connect steps both pull clients take. resolve_server: the server's
  // address, or false (logged under who) when there is no network or the
  // name does not resolve. bind_searched_port: starts network towards
  // server_text on the first port of the search that binds; false when none
  // does. open_link: the link to server with ssrc (the tick count when 0),
  // handed to source's init_network.
  static bool resolve_server(UDPNetwork const* network, std::string const& host, unsigned short port,
                             boost::asio::ip::udp::endpoint& server, const char* who);
  static bool bind_searched_port(std::atomic<int>& counter, UDPNetwork& network, std::string const& server_text,
                                 std::string const& local_interface);
  static std::shared_ptr<UDPSendRecv> open_link(network_source& source, boost::asio::io_context& io,
                                                std::shared_ptr<UDPNetwork> const& network,
                                                boost::asio::ip::udp::endpoint const& server, bool mmt,
                                                bool serialised, unsigned ssrc);
  // A server's re-pull (110), as both pull clients read it: the host
  // (zero-terminated text at byte 12) and, in the longer form (length field
  // above 140), a stream name at byte 76 and a flag byte at byte 140.
  struct repull_request {
    std::string host;
    bool longer = false;
    std::string stream_name;
    bool flag = false;
  };
  static repull_request read_repull(unsigned char const* msg, size_t size);
  // Follows a re-pull's host: an empty one, or the host in use, sets
  // same_host; another clears it and becomes server_host.
  static void follow_repull_host(repull_request const& request, std::string& server_host, bool& same_host);
  // The longer form moves the stream: its name becomes stream_name and the
  // owner (status, may be null) is told of the move to server_host.
  static void announce_repull(repull_request const& request, std::string const& server_host,
                              std::string& stream_name, network_source_status_handler* status);
  // The error a refused pull request ends with: the reply's result through
  // the refusal table (the newer pull maps an authentication refusal to 8,
  // the older pull and the stream change to 1).
  static data_error refusal_error(uint32_t result, bool authentication);
  static std::atomic<int> m_port_counter;
  static std::atomic<int64_t> m_active_objects;

  // The stream key unwrapped from the stream information (empty when the
  // stream is not encrypted); the owner builds the stream's decryptor from it.
  std::vector<unsigned char> const& stream_key() const { return m_stream_key; }
  // The pull reply's third flag bit (the owner copies it into its stream
  // description).
  bool reply_flag() const { return m_reply_flag; }

  // Test hooks: the retry interval in seconds now pending, and whether a
  // retry is pending. Any thread (read under the work mutex).
  int retry_interval() {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    return m_retry_interval;
  }
  bool retrying() {
    std::lock_guard<std::recursive_mutex> work(m_work_mutex);
    return m_retrying;
  }

 private:
  std::shared_ptr<pull_source_2> self2();
  void handle_key_exchange_reply(unsigned char const* msg, size_t size);
  void handle_pull_reply(unsigned char const* msg, size_t size);
  void handle_pull_success(pull_reply const& reply, unsigned char const* msg, size_t size);
  void take_reply_settings(pull_reply const& reply);
  void measure_round_trip(pull_reply const& reply);
  void take_reply_ssrc(pull_reply const& reply);
  void agree_session_key(pull_reply const& reply);
  void start_without_stream_info(pull_reply const& reply, unsigned char const* msg, size_t size);
  bool start_with_stream_info(pull_reply const& reply, unsigned char const* msg, size_t size,
                              std::optional<data_source_info>& described);
  void unwrap_stream_key(stream_info_run& run, pull_reply const& reply);
  void redirect_to(unsigned char const* msg, size_t size, const char* what);
  void arm_retry(int ms);
  void reconnect(boost::system::error_code const& error);
  buffer_ptr repull(unsigned char const* msg, size_t size);
  buffer_ptr old_reply(uint32_t type, uint32_t result, const char* no_buffer_line);
  void start_chain_if_none(unsigned max_packet_rate);
  // The server's messages this client handles itself
  // (pull_source_2_operation.cpp).
  void start_chain_for_source_info(unsigned char const* msg, size_t size);
  void start_chain_for_source_update(unsigned char const* msg, size_t size);
  // A source update that repeats the running live stream's description and
  // first sequence after the chain has put packets at or past that
  // sequence is either a late copy of one already taken or a restart of the
  // stream from the same number. True when it is held, answered but not
  // taken, until the data that follows shows which (settle_held_update).
  bool hold_repeated_update(unsigned char const* msg, size_t size);
  // With every packet before the base sees it: the newest timestamp of the
  // live stream's data, and the held update taken when a restart's packet
  // comes or dropped once the stream has gone on past it.
  void note_stream_data(buffer_ptr const& packet);
  void settle_held_update(uint32_t sequence, uint32_t stamp);
  // The live stream's data packets as read there, native or MMTP: how far
  // sequence a is ahead of b, timestamp a ahead of b, and a span of ms in
  // timestamp units.
  int64_t sequence_diff(uint32_t a, uint32_t b) const;
  int64_t stamp_diff(uint32_t a, uint32_t b) const;
  int64_t stamp_units(int64_t ms) const;
  // The chain starts again (a pull reply, an update or source information
  // taken, a re-pull): what was noted of the stream before is forgotten.
  void forget_stream_data();
  buffer_ptr config_multicast(unsigned char const* msg, size_t size);
  buffer_ptr config_multicast_new(unsigned char const* msg, size_t size);
  buffer_ptr update_file_info(unsigned char const* msg, size_t size);
  // A latency from the server (where names the message for the log): taken
  // into the QoS copy when the client's limits allow it, else refused, logged
  // and the configured latency kept.
  void take_server_latency(int64_t wire, const char* where);
  // The packet rate to size the receive chain for from a stream's announced
  // rate; a rate beyond the limit is refused and logged, and the limit used.
  unsigned checked_packet_rate(uint64_t wire, const char* where) const;
  // Reads the block run after a pull or change reply (at the reply's first
  // byte plus length) into run, and sets m_progressive, m_seek_sequence and
  // m_largest_payload from it. With multicast, a multicast block after the run is read into
  // group; with extended, the extended block after that. False when the
  // description block is not there.
  bool read_stream_info(unsigned char const* msg, size_t size, uint32_t length, bool extended, bool multicast,
                        stream_info_run& run, multicast_info* group);
  // The pull request's fields (210, or 211 for a stream change) without key
  // and ssrc; the progressive block as this source is configured.
  void fill_pull_message(pull_message& message) const;
  progressive_download_info progressive_block(uint8_t kind, uint16_t payload_size) const;
  void handle_change_reply(unsigned char const* msg, size_t size);
  void arm_multicast_check(int ms);
  buffer_ptr handle_p2p_target(unsigned char const* msg, size_t size);
  void handle_p2p_keepalive_reply(unsigned char const* msg, size_t size);
  void arm_p2p_check(int ms);
  bool send_p2p_keepalive();
  std::string host_port() const;

  std::shared_ptr<UDPNetwork> m_network;
  std::string m_second_id;
  node_guid m_node;
  std::string m_server_host;
  unsigned short m_server_port = 0;
  std::string m_stream_name;
  bool m_same_host = false;
  bool m_serialised = false;
  bool m_replace_pending = false;
  std::string m_replace_target;
  uint32_t m_replace_mode = 0;
  uint32_t m_replace_exit_mode = 1;
  pelk::seek_mode m_seek_mode = pelk::seek_none;
  unsigned long long m_seek_offset = 0;
  long long m_range_end = -1;
  pull_source_handler* m_adaptive_handler;
  boost::asio::steady_timer m_retry_timer;
  uint64_t m_retry_generation = 0;
  bool m_source_stopped = false;  // stop ran: no retry is armed again (work lock)
  int m_retry_interval = kRetryStartSeconds;
  bool m_retrying = false;
  bool m_retry = false;
  bool m_start_flag = true;
  bool m_file_transfer_flag = false;
  bool m_init_qos_option = false;
  int m_download_index = -1;
  unsigned long long m_expected_size = 0;
  unsigned long long m_file_size = 0;
  unsigned long long m_extension_value = 0;
  int m_configured_latency = 0;
  unsigned m_own_ssrc = 0;
  unsigned& m_caller_ssrc;
  int m_redirect_count;
  int m_redirect_budget;
  unsigned m_payload_size = 1420;
  QoSSettings m_qos_copy;
  fec_info m_fec;
  std::shared_ptr<DH_Keys_interface> m_pull_keys;
  std::shared_ptr<DH_Keys_interface> m_exchange_keys;
  bool m_keep_own_fec_type = false;
  bool m_owner_init_qos = false;
  bool m_extension_flag = false;
  bool m_reply_flag = false;  // the pull reply's third flag bit
  // A repeated source update waiting for the data to show whether it is a
  // restart: the message, the chain's last sequence in order and the
  // newest data timestamp when it came (work lock).
  struct held_update {
    std::vector<unsigned char> message;
    uint32_t passed = 0;
    uint32_t newest = 0;
  };
  std::optional<held_update> m_held_update;
  // The newest sender timestamp of the live stream's original data since
  // the chain last started, as the packets carry it (90 kHz for native
  // packets, 1/65536 s for MMTP); none before its first packet (work lock).
  std::optional<uint32_t> m_newest_stamp;
  pull_multicast m_multicast;
  // Peer-to-peer delivery: the link to the peer (atomic shared-pointer
  // operations only), its endpoint and check timer, and the port the peer
  // listens on when it shares this host (0: none).
  std::shared_ptr<P2PSendRecv> m_p2p_link;
  boost::asio::ip::udp::endpoint m_p2p_endpoint;
  boost::asio::steady_timer m_p2p_timer;
  uint64_t m_p2p_generation = 0;
  uint16_t m_p2p_remote_port = 0;
  network_send_stats m_peer_send_network;  // under m_mutex
  arq_send_stats m_peer_send_arq;          // under m_mutex
};
