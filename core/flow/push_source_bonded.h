#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/flow/data_source_info.h"
#include "core/flow/push_source.h"

class push_source_bonded_link;

// The push source that stands for a stream carried over several UDP paths at
// once. It owns the stream's chain, clock, statistics, keepalives and
// supervision; each path is a push_source_bonded_link whose inner packets
// come here and whose managed filter asks its own sender for the sequence
// numbers this source's chain misses. What it sends fans out to every path.
//
// Threads: the links and the timers run on one io_context; the owner may
// stop, disconnect and read statistics from its thread. Locks: the work lock
// for writers of the link list, which is replaced copy-on-write with atomic
// shared-pointer stores (readers iterate a snapshot); links are stopped
// outside the lock, and removals after a link failure are posted.
class push_source_bonded : public push_source, public network_source_status_handler {
 public:
  using link_list = std::list<std::shared_ptr<push_source_bonded_link>>;

  push_source_bonded(network_source_status_handler* status, boost::asio::io_context& io, data_source_info const& info,
                     std::string const& stream_id, std::vector<unsigned char> const& session_key, int max_outputs,
                     std::string const& session_text, std::optional<rtmp_out_info> rtmp_out,
                     unsigned short local_port, std::string const& local_interface, std::string const& local_device,
                     bool no_qos_timer);
  ~push_source_bonded() override;

  bool stop() override;
  int get_type() override;
  bool disconnect(data_error reason) override;
  std::shared_ptr<data_source> sub_link(std::string const& client_id) override;
  std::list<std::shared_ptr<data_source>> sub_links() override;
  std::map<std::string, source_info> sub_links_info() override;
  bool reset_recv_stats() override;
  bool compare_remote_addr(std::string const& address) override;
  bool add_link(std::shared_ptr<data_source> link) override;
  bool send_recovery_request(buffer_ptr const& request) override;
  void check_connection_status(boost::system::error_code const& error) override;
  void commit_retransmission_interval(unsigned interval, unsigned delay) override;
  bool verify_flow(buffer_ptr const& packet, long long local_time) override;
  void check_qos_buffers(boost::system::error_code const& error) override;
  void gather_stats() override;
  bool configure_p2p(bool p2p, bool force_p2p) override;
  bool start(node_guid const& remote, pelk_guid<128, session_guid_t> const& session,
             std::shared_ptr<UDPSendRecv> link, unsigned ssrc, QoSSettings& settings, unsigned max_packet_rate,
             fec_info const& fec, unsigned short port2, bool aggressive,
             std::vector<reflector::node> const& reflectors, std::shared_ptr<chunked_buffer_pool> const& pool,
             std::optional<unsigned> multiplex_count) override;
  bool start() override;
  bool bonded() override;

  // An inner packet of a path, handed to this source's request/reply layer.
  virtual bool handle_link_packet(buffer_ptr const& inner);
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override;
  bool add_recovery_request(unsigned sequence) override;
  bool remove_recovery_request(unsigned sequence) override;

  void remove_link(std::shared_ptr<push_source_bonded_link> link);
  bool send_bonded_message(buffer_ptr const& b1, buffer_ptr const& b2, bool flag);
  bool send_bonded_link_Tarn_message(buffer_ptr const& message, bool first, bool second, bool third);
  std::shared_ptr<link_list> links() const { return std::atomic_load(&m_links); }

  static constexpr unsigned kBondedInterval = 10;

 private:
  class bonded_source_sendrecv;
  void count_added(std::string const& name);
  std::shared_ptr<push_source_bonded> bonded_self();

  std::shared_ptr<link_list> m_links;  // atomic shared-pointer operations only
  std::map<std::string, source_info> m_link_stats;
  bool m_links_no_qos_timer;
};
