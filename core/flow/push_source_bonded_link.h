#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/flow/push_source.h"

class push_source_bonded;

// One path of a bonded push: a push source with its own link, ssrc and
// receive chain (a managed recovery filter that asks this path's sender for
// the sequence numbers the bonded source hands down), which delivers
// nothing itself: every datagram carries a 12-byte bonded header and the
// inner packet goes to the bonded source. Sends keepalives on its path and
// an alternate keepalive on every path through the bonded source.
//
// Threads: the bonded source's io_context; the owner may stop it from its
// thread; paths may also be fed from threads of their own. Locks: the work
// lock of the push source around the receive entry, heartbeat and the
// main-source reference. The bonded source takes a link's work lock under
// its own (request fan-out, supervision), so a link never calls into the
// bonded source with its work lock held: inner packets found under the lock
// are handed over after it is released. The bonded source and its links
// hold each other; the bonded source's stop breaks the cycle.
class push_source_bonded_link : public push_source {
 public:
  static constexpr int kBondedHeader = 12;
  static constexpr unsigned kBondedData = 101;
  static constexpr unsigned kBondedOther = 102;

  push_source_bonded_link(network_source_status_handler* status, boost::asio::io_context& io,
                          data_source_info const& info, std::string const& stream_id, unsigned short local_port,
                          std::string const& local_interface, std::string const& local_device, bool no_qos_timer);
  ~push_source_bonded_link() override;

  int get_type() override;
  void on_message(buffer_ptr const& packet) override;
  buffer_ptr on_Tarn_message(buffer_ptr const& packet) override;
  bool qos_packet_ready(buffer_ptr const& packet, unsigned sequence) override;
  void check_connection_status(boost::system::error_code const& error) override;
  void configure_qos(QoSSettings const& settings, bool aggressive, int fec_wait,
                     std::shared_ptr<chunked_buffer_pool> const& pool) override;
  void handle_network_packet(buffer_ptr const& packet, unsigned local_ts, long long local_time) override;
  void gather_stats() override;
  bool send_keepalive() override;
  bool configure_p2p(bool p2p, bool force_p2p) override;
  bool start(node_guid const& remote, pelk_guid<128, session_guid_t> const& session,
             std::shared_ptr<UDPSendRecv> link, unsigned ssrc, QoSSettings& settings, unsigned max_packet_rate,
             fec_info const& fec, unsigned short port2, bool aggressive,
             std::vector<reflector::node> const& reflectors, std::shared_ptr<chunked_buffer_pool> const& pool,
             std::optional<unsigned> multiplex_count) override;
  using push_source::start;
  bool add_recovery_request(unsigned sequence) override;
  bool remove_recovery_request(unsigned sequence) override;

  void set_main_source(std::shared_ptr<push_source_bonded> main);
  // Sends b1 and b2 behind a bonded header on this path.
  bool send_bonded_message(buffer_ptr const& b1, buffer_ptr const& b2, bool flag);
  // The path's own supervision step, run by the bonded source.
  void really_check_connection_status();

 private:
  std::shared_ptr<push_source_bonded> main_source();
  void hand_over(std::vector<buffer_ptr> const& inner);

  std::shared_ptr<push_source_bonded> m_main_source;
  // Under the work lock: set while a data packet runs through the path's
  // chain, which collects its inner packets for hand-over after the lock.
  bool m_collect_inner = false;
  std::vector<buffer_ptr> m_collected_inner;
};
