#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/network/fec_info.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/network_source.h"
#include "core/flow/reflector_node.h"

// The network source of a stream that a remote feeder pushes to this system.
// The push acceptor answers the feeder, makes the per-peer link and agrees
// keys and FEC, then starts this source with what it learnt; from then on it
// is an ordinary network source fed by that link, plus the peer-to-peer mode
// flags and the P2P target message. Its QoS timer ticks only the owner; the
// chain moves on with each packet (or with heartbeat, for bonded paths).
//
// Threads: runs on the io_context its owner gave; stop and the statistics
// getters may come from the owner's thread. Locks: the receive entry, start,
// stop, heartbeat and the P2P target send take the work lock, so a stop never
// overlaps a packet being processed. Always owned by a shared_ptr.
class push_source : public network_source {
 public:
  push_source(network_source_status_handler* status, boost::asio::io_context& io, data_source_info const& info,
              std::string const& stream_id, std::vector<unsigned char> const& session_key, int max_outputs,
              std::string const& session_text, std::optional<rtmp_out_info> rtmp_out, unsigned short local_port,
              std::string const& local_interface, std::string const& local_device, bool no_qos_timer);
  ~push_source() override;

  // ---- data_source / network_source
  bool stop() override;
  int get_type() override;
  std::optional<rtmp_out_info> get_rtmp_out() override;
  std::string get_remote_addr() override;
  unsigned on_p2p_abort() override;
  void on_message(buffer_ptr const& packet) override;
  buffer_ptr on_Tarn_message(buffer_ptr const& packet) override;
  void on_send_failed(buffer_ptr const& message, sendrecv_handler::SR_SendError error) override;
  void check_qos_buffers(boost::system::error_code const& error) override;
  void update_stats() override;

  // ---- the push source's own operations
  virtual bool configure_p2p(bool p2p, bool force_p2p);
  virtual bool force_p2p();
  virtual bool start(node_guid const& remote, pelk_guid<128, session_guid_t> const& session,
                     std::shared_ptr<UDPSendRecv> link, unsigned ssrc, QoSSettings& settings,
                     unsigned max_packet_rate, fec_info const& fec, unsigned short port2, bool aggressive,
                     std::vector<reflector::node> const& reflectors,
                     std::shared_ptr<chunked_buffer_pool> const& pool, std::optional<unsigned> multiplex_count);
  // The receive chain's tick (a bonded source ticks its paths with it).
  void heartbeat() override;
  virtual bool bonded();
  virtual bool stop_locked();
  virtual bool start();
  using network_source::start;

  // Tells the feeder where to send the stream now (message 203); a non-zero
  // ssrc becomes the session's.
  void set_p2p_target(std::string const& address, unsigned short port, unsigned short port2, unsigned ssrc,
                      fec_info const& fec);

  // Set by the acceptor from the push message: the feeder came over an
  // established peer-to-peer path.
  void set_p2p_connected(bool connected) { m_p2p_connected = connected; }
  bool p2p_connected() const { return m_p2p_connected; }
  bool p2p() const { return m_p2p; }
  void set_v2_protocol(bool v2) { m_v2_protocol = v2; }
  void set_stream_key(std::vector<unsigned char> const& key) { m_stream_key = key; }
  void set_stop_on_drop_enabled(bool enabled) { m_stop_on_drop_enabled = enabled; }
  bool stop_on_drop_enabled() const { return m_stop_on_drop_enabled; }
  bool v2_protocol() const { return m_v2_protocol; }
  std::vector<unsigned char> const& stream_key() const { return m_stream_key; }
  std::vector<unsigned char> const& session_key() const { return m_session_key; }
  bool new_headers() const { return m_new_headers; }
  unsigned char fec_type() const { return m_fec_type; }

 protected:
  int announced_first_sequence() const;

  std::optional<rtmp_out_info> m_rtmp_out;
  bool m_p2p = false;
  bool m_force_p2p = false;
  bool m_p2p_connected = false;
  boost::asio::ip::address m_remote_address;
  unsigned short m_remote_port = 0;
  bool m_no_qos_timer;
};
