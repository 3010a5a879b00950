#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/alertable.h"
#include "core/common/buffer_ptr.h"
#include "core/common/certificate_details.h"
#include "core/common/pelk_guid.h"
#include "core/network/QoSSettings.h"
#include "core/network/data_error.h"
#include "core/network/fec_info.h"
#include "core/network/recv_stats.h"
#include "core/network/send_stats.h"
#include "core/network/stream_info_messages.h"
#include "core/recovery/chain_clock.h"
#include "core/flow/data_source_data_handler.h"
#include "core/flow/data_source_info.h"
#include "core/flow/source_handlers.h"

// Multicast-output settings of a source; only stored and returned.
struct pelk_multicast_out_info {
  fec_info fec;  // off, 30 ms blocks, type 'T'
  bool flag_1 = false;
  bool flag_2 = false;
  bool flag_3 = true;
  std::string text_1;
  std::string text_2;
  uint16_t value_1 = 0;
  uint16_t value_2 = 1;
  bool flag_4 = false;
};

// The base of every stream source: the operations an owner may ask of any
// source, each with a neutral default, the state every source shares
// (identifiers, stream description, status, last error, data handler) and
// deliver_data, the one path by which payload leaves a source. Sources have
// no threads: everything runs on the owning connection's worker thread,
// except the statistics and information getters, which derived sources
// guard with m_mutex, and up_time, whose start time is atomic. Always owned
// by a shared_ptr.
class data_source : public alertable, public std::enable_shared_from_this<data_source> {
 public:
  data_source(data_source_data_handler* handler, std::string const& stream_id, int max_outputs);
  ~data_source() override;
  data_source(const data_source&) = delete;
  data_source& operator=(const data_source&) = delete;

  virtual bool stop();
  virtual int get_type() = 0;
  virtual std::vector<std::shared_ptr<data_source>> get_dependent_sources();
  virtual bool disconnect(data_error reason);
  virtual void set_data_handler(data_source_data_handler* handler);
  virtual void set_alertable_handler(protocol_alertable_handler* handler);
  virtual bool pause();
  virtual bool resume();
  virtual bool set_bitrate(unsigned long long bitrate);
  virtual bool set_playrate(float rate);
  virtual bool migrate(bool smooth, long long value);

  virtual bool get_send_stats(network_send_stats* network, arq_send_stats* arq, fec_send_stats* fec);
  virtual bool get_recv_stats(network_recv_stats* network, arq_recv_stats* arq, fec_recv_stats* fec);
  virtual std::shared_ptr<data_source> sub_link(std::string const& client_id);
  virtual std::list<std::shared_ptr<data_source>> sub_links();
  virtual std::map<std::string, source_info> sub_links_info();
  virtual bool reset_recv_stats();

  virtual std::string const& get_stream_id() const;
  virtual pelk_guid<128, session_guid_t> const& get_session_id() const;
  virtual std::string const& get_client_id() const;
  virtual bool built_in_fec();
  virtual std::string remote_brand();
  virtual void remote_brand(std::string const& brand);
  virtual std::optional<rtmp_out_info> get_rtmp_out();
  virtual std::optional<data_source_info>& get_info();

  virtual std::string get_remote_addr_gui();
  virtual std::string get_remote_addr();
  virtual bool compare_remote_addr(std::string const& address);
  // Host text and port.
  virtual std::pair<std::string, uint16_t> get_remote_endpoint();
  virtual std::string get_remote_ip();

  virtual bool update_qos(QoSSettings const& settings);
  virtual bool query_qos(QoSSettings& settings, unsigned* value, bool* flag);
  virtual unsigned max_latency();
  virtual unsigned max_packet_rate();
  virtual bool get_progresive();
  virtual unsigned get_seek_sequence();
  virtual unsigned get_ssrc();
  virtual bool is_mmt_out_enabled();
  virtual bool send_direct(unsigned char const* data, unsigned size, std::optional<unsigned> tag);
  virtual unsigned on_p2p_abort();
  // Whole seconds since the start time, rounded; 0 when there is none.
  virtual unsigned up_time();
  virtual int max_outputs();
  virtual pelk_multicast_out_info const& multicast_out() const;
  virtual void set_multicast_out(pelk_multicast_out_info const& info);
  virtual bool add_link(std::shared_ptr<data_source> link);

  virtual unsigned get_remuxing_resets_count();
  virtual unsigned get_smoother_drops_count();
  virtual unsigned get_remuxing_overflow_count();
  virtual std::string get_local_device() const;
  virtual std::string get_local_interface() const;
  virtual unsigned get_local_port() const;
  virtual bool encrypted() const;
  virtual bool dtls_protected() const;
  virtual certificate_details get_dtls_certificate_description() const;

  // Hands one payload to the data handler. A payload whose send time lies
  // more than 120 s ahead is logged and dropped (true, so the chain does not
  // stall on it); without a handler every payload is taken and discarded.
  bool deliver_data(buffer_ptr const& header, buffer_ptr const& payload, int sequence, unsigned timestamp,
                    bool random_access, std::optional<long long> increasing_90khz_time_to_send,
                    std::optional<long long> max_90khz_time_to_send);

  data_status status() const { return m_status; }
  data_error last_error() const { return m_last_error; }
  // The clock read by deliver_data and up_time (tests pass a simulated one).
  void set_clock(const chain_clock* clock) { m_clock = clock ? clock : &chain_clock::system(); }

  // 120 s of 90 kHz ticks.
  static constexpr long long kFutureLimit = 10800000;

 protected:
  void handle_alert_set(unsigned index) override;
  void handle_alert_clear(unsigned index) override;

  bool m_v2_protocol = false;
  std::vector<unsigned char> m_stream_key;
  uint32_t m_max_latency = 0;
  uint32_t m_max_packet_rate = 0;
  std::string m_stream_id;
  // Written on the worker thread, read by up_time() from statistics readers.
  std::atomic<int64_t> m_start_time{0};
  std::optional<data_source_info> m_info;
  std::mutex m_mutex;
  data_status m_status = data_status_offline;
  data_error m_last_error = data_error_none;
  data_source_data_handler* m_data_handler;
  protocol_alertable_handler* m_alertable_handler = nullptr;
  bool m_progressive = false;
  std::string m_remote_brand;
  std::string m_client_id;
  pelk_guid<128, session_guid_t> m_session_id;
  int m_max_outputs;
  pelk_multicast_out_info m_multicast_out;
  const chain_clock* m_clock = &chain_clock::system();
};
