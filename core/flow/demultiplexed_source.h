#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/network/keepalive_messages.h"
#include "core/network/recv_stats.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/data_source.h"

// One stream of a multiplexed feed: a light source with no link, chain or
// timers. Its parent network source hands it the released packets and the
// custom messages addressed to it; it delivers them through the common path
// with its own windowed counters and asks its parent everything else.
// Data and messages arrive on the parent's worker thread; statistics queries
// may come from any thread: the window counters change under m_mutex (the
// data handler is called after it is released), get_recv_stats holds it, and
// the parent pointer is only touched through atomic shared-pointer
// operations, so stop may race a forwarding query without a lock.
class demultiplexed_source : public data_source {
 public:
  demultiplexed_source(data_source_info const& info, std::string const& stream_id, int max_outputs,
                       std::optional<rtmp_out_info> rtmp_out, std::shared_ptr<data_source> parent);
  ~demultiplexed_source() override;

  bool stop() override;
  int get_type() override { return 13; }
  bool disconnect(data_error reason) override;
  bool get_send_stats(network_send_stats* network, arq_send_stats* arq, fec_send_stats* fec) override;
  bool get_recv_stats(network_recv_stats* network, arq_recv_stats* arq, fec_recv_stats* fec) override;
  bool reset_recv_stats() override;
  std::optional<rtmp_out_info> get_rtmp_out() override;
  std::string get_remote_addr() override;
  std::pair<std::string, uint16_t> get_remote_endpoint() override;
  std::string get_remote_ip() override;
  bool query_qos(QoSSettings& settings, unsigned* value, bool* flag) override;
  unsigned max_latency() override;
  unsigned max_packet_rate() override;
  unsigned get_ssrc() override;
  unsigned up_time() override;
  int max_outputs() override;

  // One released packet of this stream, with deliver_data's arguments.
  virtual bool on_demultiplexed_data(buffer_ptr const& header, buffer_ptr const& payload, int sequence,
                                     unsigned timestamp, bool random_access,
                                     std::optional<long long> increasing_90khz_time_to_send,
                                     std::optional<long long> max_90khz_time_to_send);
  void on_custom_message(custom_message const& message);
  // Replaces the clock (see data_source) and starts a new counting window on it.
  void set_clock(const chain_clock* clock);

  // A window shorter than this (ms) is not closed by get_recv_stats.
  static constexpr int64_t kMinWindowMs = 500;

 private:
  std::shared_ptr<data_source> parent() const { return std::atomic_load(&m_parent); }

  std::shared_ptr<data_source> m_parent;
  std::optional<rtmp_out_info> m_rtmp_out;
  network_recv_stats m_recv_stats;
  int64_t m_window_start;
  uint64_t m_window_packets = 0;
  uint64_t m_window_bytes = 0;
};
