#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "core/common/pelk_guid.h"
#include "core/network/QoSSettings.h"
#include "core/network/UDPNetwork.h"
#include "core/network/pull_messages.h"
#include "core/flow/network_source.h"
#include "core/flow/pull_multicast.h"

// The older pull client, which the client session falls back to when a
// server refuses the newer pull request as not supported: one fixed-layout
// request (message 101) in the clear, no key exchange, DTLS, extension
// blocks, adaptive lists, peer-to-peer delivery or stream changes. Its reply
// starts reception from the older source-information record.
// Threads: the connection's worker thread; stop and the getters may come
// from any thread. Locks as in network_source (its work lock, then the
// data_source mutex); timer waits hold a strong reference.
class pull_source : public network_source {
 public:
  static constexpr size_t kRequestSize = 404;
  static constexpr size_t kReplyEchoAt = 1261;
  static constexpr size_t kReplyLatencyAt = 1266;

  // used_redirects: what the failed newer client reports from get_redirects.
  pull_source(network_source_status_handler* status, std::string const& id, std::string const& stream_name,
              boost::asio::io_context& io, unsigned& caller_ssrc, int max_outputs, int redirect_count,
              int used_redirects, bool low_delay);
  ~pull_source() override;

  void configure(node_guid const& node, session_guid const& session, QoSSettings const& qos, bool serialised,
                 float seek_position, std::string const& local_address, std::string const& local_device,
                 bool file_transfer, bool progressive, int download_index, int duration_ms);
  using network_source::start;
  bool start(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port, bool retry,
             unsigned ssrc, bool start_flag);
  bool connect(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port, bool retry,
               unsigned ssrc);
  bool send_pull_source();

  bool stop() override;
  int get_type() override { return 24; }
  std::string get_remote_addr_gui() override;
  std::string get_remote_addr() override;
  std::pair<std::string, uint16_t> get_remote_endpoint() override;
  buffer_ptr on_Tarn_message(buffer_ptr const& packet) override;
  void on_Tarn_reply(buffer_ptr const& packet) override;
  void network_failure(bool quiet) override;
  bool pause() override;
  bool using_multicast_source() const override { return m_multicast.receiving(); }
  bool pelk_multicast_source() const override { return m_multicast.in_use(); }

  // Multicast reception beside the unicast link (message 115): started once
  // the reply has connected the source, checked after check_ms.
  bool start_multicast_recv(std::string const& address, uint16_t port, std::string const& source,
                            std::string const& local_address);
  void check_multicast_status(boost::system::error_code const& error);
  bool stop_multicast();
  bool stop_multicast_recv();

  static constexpr int kMulticastCheckAfterReplyMs = 15000;
  static constexpr int kMulticastCheckMs = 8000;
  static std::atomic<int> m_port_counter;

 private:
  std::shared_ptr<pull_source> self1();
  void handle_reply(unsigned char const* msg, size_t size);
  void follow_redirect(unsigned char const* msg, size_t length);
  void take_reply_timing(unsigned char const* msg, size_t length);
  void take_reply_ssrc(unsigned char const* msg, size_t length);
  data_source_info describe_stream(unsigned char const* msg, size_t length);
  void start_pending_multicast();
  void arm_retry(int ms);
  void reconnect(boost::system::error_code const& error);
  void arm_multicast_check(int ms);

  std::shared_ptr<UDPNetwork> m_network;
  node_guid m_node;
  std::string m_server_host;
  unsigned short m_server_port = 0;
  std::string m_stream_name;
  bool m_same_host = false;
  bool m_serialised = false;
  float m_seek_position = -1.0f;
  int m_download_index = -1;
  int m_duration_ms = 0;
  bool m_file_transfer_flag = false;
  bool m_start_flag = true;
  bool m_retry = false;
  bool m_retrying = false;
  int m_retry_interval = 2;
  boost::asio::steady_timer m_retry_timer;
  uint64_t m_retry_generation = 0;
  bool m_source_stopped = false;  // stop ran: no retry is armed again (work lock)
  int m_configured_latency = 0;   // the latency asked for, the bound of a server's
  unsigned& m_caller_ssrc;
  int m_redirect_count;
  int m_redirect_budget;
  QoSSettings m_qos_copy;
  pull_multicast m_multicast;
  // A multicast group and port (decimal text) announced before the reply.
  std::string m_pending_group;
  std::string m_pending_port;
};
