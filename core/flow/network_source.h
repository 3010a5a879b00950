#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "core/common/buffer_ptr.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/common/moving_nth_element.h"
#include "core/network/QoSSettings.h"
#include "core/network/UDPSendRecv.h"
#include "core/network/keepalive_messages.h"
#include "core/network/seek_mode.h"
#include "core/network/recv_stats.h"
#include "core/network/send_stats.h"
#include "core/network/sendrecv_handler.h"
#include "core/recovery/qos_filter.h"
#include "core/recovery/qos_filter_handler.h"
#include "core/recovery/recovery_filter_handler.h"
#include "core/flow/clock_source.h"
#include "core/flow/data_source.h"
#include "core/flow/network_source_helpers.h"
#include "core/flow/network_source_status_handler.h"
#include "core/flow/source_handlers.h"

class demultiplexed_source;


// The receiving end of one UDP session: fed by one per-peer link, it runs
// every data packet through its receive chain (qos_filter) and its clock,
// hands the released payload to its data handler (or to a demultiplexed
// source), answers the server's control messages, sends keepalives and
// supervises the connection. The pull and push sources derive from it.
//
// Threads: link callbacks, the four timers and the owner's calls normally
// run on the connection's worker thread; stop, the statistics getters and
// the MPU time query may come from any thread. Locks, always in this order:
// the work lock (recursive; every operation that touches the chain, clock,
// link or timers, so a stop from another thread waits for a running handler
// and no handler starts on a stopped source), then the data_source mutex
// (statistics and the state their readers see), then the MPU times lock.
// Handler calls upward are made with the work lock only, so an owner's
// lock comes after it: owners call the operations that take the work lock
// without holding their own lock. Timer waits and
// the link hold a strong reference, so the source outlives its handlers.
class network_source : public data_source,
                       public sendrecv_handler,
                       public qos_filter_handler,
                       public clock_source_handler,
                       public recovery_filter_handler {
 public:
  network_source(network_source_status_handler* status, data_source_data_handler* data, std::string const& stream_id,
                 boost::asio::io_context& io, int max_outputs, bool mmt, bool low_delay);
  ~network_source() override;

  // ---- data_source
  bool stop() override;
  std::vector<std::shared_ptr<data_source>> get_dependent_sources() override;
  bool disconnect(data_error reason) override;
  bool pause() override;
  bool resume() override;
  bool set_bitrate(unsigned long long bitrate) override;
  bool set_playrate(float rate) override;
  bool get_send_stats(network_send_stats* network, arq_send_stats* arq, fec_send_stats* fec) override;
  bool get_recv_stats(network_recv_stats* network, arq_recv_stats* arq, fec_recv_stats* fec) override;
  bool reset_recv_stats() override;
  unsigned get_ssrc() override;
  std::string get_local_device() const override;
  std::string get_local_interface() const override;
  unsigned get_local_port() const override;
  bool encrypted() const override;
  bool dtls_protected() const override;
  certificate_details get_dtls_certificate_description() const override;

  // ---- the network source's own operations
  virtual void set_status_handler(network_source_status_handler* handler);
  virtual void init_network(unsigned ssrc, std::shared_ptr<UDPSendRecv> link);
  virtual bool init_qos(QoSSettings const& settings, unsigned max_packet_rate, bool progressive, int expected_sequence,
                        unsigned char fec_type, bool aggressive, int fec_wait,
                        std::shared_ptr<chunked_buffer_pool> const& pool, bool flag);
  virtual void make_aggressive(bool aggressive);
  virtual bool start(std::optional<unsigned> multiplex_count);
  virtual bool seek(pelk::seek_mode mode, unsigned long long position);
  virtual bool config_max_limit(unsigned long long limit);
  virtual bool change_stream(std::string const& name, unsigned long long, unsigned long long, long long);
  virtual unsigned life_time();
  void on_message(buffer_ptr const& packet) override;
  buffer_ptr on_Tarn_message(buffer_ptr const& packet) override;
  void on_Tarn_reply(buffer_ptr const& packet) override;
  void on_mmt_reply(buffer_ptr const& packet) override;
  void on_send_failed(buffer_ptr const& message, sendrecv_handler::SR_SendError error) override;
  void on_recv_failed(sendrecv_handler::SR_SendError error) override;
  void on_dtls_report_status(bool is_dtls, bool cert_ok) override;
  bool qos_packet_ready(buffer_ptr const& packet, unsigned sequence) override;
  void stuff_null_packet() override;
  bool send_recovery_request(buffer_ptr const& request) override;
  void clock_started() override;
  virtual unsigned get_redirects();
  virtual bool send_protocol_message(buffer_ptr const& message, bool first, bool second, bool third);
  virtual bool using_multicast_source() const;
  virtual bool pelk_multicast_source() const;
  virtual void check_connection_status(boost::system::error_code const& error);
  virtual void configure_qos(QoSSettings const& settings, bool aggressive, int fec_wait,
                             std::shared_ptr<chunked_buffer_pool> const& pool);
  virtual void commit_retransmission_interval(unsigned interval, unsigned delay);
  virtual void handle_network_packet(buffer_ptr const& packet, unsigned local_ts, long long local_time);
  virtual bool verify_flow(buffer_ptr const& packet, long long local_time);
  virtual void check_qos_buffers(boost::system::error_code const& error);
  virtual void gather_stats();
  virtual void update_stats();
  virtual void network_failure(bool quiet);
  virtual void prepare_keepalive_msg(keepalive_message& message);
  virtual bool send_keepalive();

  // ---- non-virtual operations
  bool send_disconnect(data_error reason);
  bool migrate(std::string const& target, int sequence, bool smooth, int value, int value2);
  using data_source::migrate;
  void set_file_transfer(bool file_transfer);
  void set_dtls_certificate_check(bool check);
  void get_qos_info(unsigned& latency, unsigned& time_to_drop, unsigned& recovery_delay);
  void reset_qos(bool new_seek);
  // The presentation time of an MPU learnt from MMT signalling, in 1/65536 s
  // (the signalled NTP value without its lowest 16 fraction bits); 0 when the
  // number is not among the last 20. Any thread.
  uint64_t get_mpu_presentation_time(unsigned mpu_sequence);
  void update_jitter_measurement(unsigned ts, unsigned local_ts, long long local_time);
  void stop_on_drop(unsigned sequence);
  bool send_RQF_message();
  void start_MC_measurement();
  bool timed_start_MC_measurement(boost::system::error_code const& error);
  bool timed_send_RQF_message(boost::system::error_code const& error);
  void handle_mmt_MC_message(unsigned char const* message, size_t size);
  void handle_mmt_PA_message(unsigned char const* message, size_t size);

  // ---- queries
  int seek_sequence() const { return m_seek_sequence; }
  // The largest payload of the stream's packets, as the pull client learnt
  // it with the stream information (0 until then).
  unsigned largest_payload() const { return m_largest_payload; }
  // Milliseconds of silence the server's keepalive settings allow (the
  // connection check never waits less than 10 s nor less than the latency).
  int keepalive_timeout() const { return m_keepalive_timeout; }
  bool payload_seen() const { return m_payload_seen; }
  bool is_stopped() const { return m_stopped; }
  int flow() const { return m_flow; }
  int jitter_ms() const { return m_jitter_ms; }
  std::shared_ptr<qos_filter> get_qos() const { return m_qos; }
  std::shared_ptr<UDPSendRecv> get_link() const { return std::atomic_load(&m_link); }
  void set_deliver_ticks(bool deliver) { m_deliver_ticks = deliver; }
  void set_notify_without_info(bool notify) { m_notify_without_info = notify; }

  // The clocks the source reads: the chain clock for the 90 kHz receive
  // timeline and wall-clock milliseconds, and a monotonic millisecond clock
  // for silence and intervals (tests pass simulated ones). Before start.
  void set_clocks(const chain_clock* clock, std::function<int64_t()> steady_ms);

  // The null packet handed on in place of a packet the chain gave up: a
  // zero byte and seven MPEG-TS null packets (1317 bytes). Shared by every
  // source, built once, only read.
  static buffer_ptr const& null_packet();
  static constexpr int kNullSequence = -333;
  static constexpr unsigned kNullPacketSize = 1317;
  static constexpr unsigned kPoolBufferSize = 1452;
  static constexpr unsigned kPoolBuffers = 64;
  static constexpr size_t kMaxMpuTimes = 20;
  static constexpr unsigned kMultiplexIndexes = 8;  // a 3-bit field in the payload header
  static constexpr int kSilenceFloorMs = 10000;

  // The retransmission interval the receive chain is given for a configured
  // one: interval x 5 / 4, truncating toward zero (so -1 stays -1), worked in
  // 64 bits and held to the int range (a pushed interval comes off the wire).
  static int chain_retransmission_interval(int interval);

 protected:
  std::shared_ptr<network_source> self();
  int64_t steady_now() const { return m_steady_ms(); }
  // Silence after which the connection counts as lost: the keepalive
  // time-out, never below 10 s nor below the latency.
  int64_t silence_timeout() const;
  void arm_connection_timer(int ms);
  void arm_qos_timer(int ms);
  void update_flowcontrol(int flow, long long local_time);
  // Records the error and fails the source (network_failure(quiet)).
  void fail_source(data_error error, bool quiet);
  // The source is connected and its last error cleared.
  void set_connected_status();
  // The stream came without the information this source needs: error 15,
  // the disconnect sent to the peer, the source failed.
  void end_without_source();
  void reset_jitter();
  // A fresh pool buffer with its payload size 0; empty when none is free.
  buffer_ptr get_buffer();
  // Sends an older-form message: the 12-byte magic/length/type head and
  // body bytes, behind room for the packet header.
  bool send_old_message(uint32_t type, unsigned char const* body, size_t body_size, bool first, bool second,
                        bool third, const char* no_buffer_line);
  buffer_ptr make_reply(int type, uint32_t result, const char* no_buffer_line);
  void report_new_info();
  void handle_source_update(unsigned char const* msg, size_t size, bool& end_source);
  // A source update (204) taken: stored and offered to the data handler, or
  // the source ends when the stream came without the information it needs.
  void take_source_update(unsigned char const* msg, size_t size);
  void offer_description(bool end_source);
  void handle_source_info(unsigned char const* msg, size_t size, bool& end_source);
  buffer_ptr handle_multiplex_add(unsigned char const* msg, size_t size);
  buffer_ptr handle_custom_message(unsigned char const* msg, size_t size);
  void handle_keepalive_reply_old(unsigned char const* msg, size_t size, size_t packet_payload);
  // Steps of on_Tarn_reply, one per reply that carries something to take.
  bool handle_keepalive_reply_2(unsigned char const* msg, size_t size);
  void handle_seek_reply(unsigned char const* msg, size_t size);
  void take_seek_resume(uint8_t flags, unsigned char const* msg, size_t size, size_t offset);
  void handle_migrate_reply(uint32_t result, unsigned char const* msg, size_t size);
  void handle_stop_multicast_reply(uint32_t result);
  void apply_interval_after_keepalive();
  bool send_keepalive_old();
  buffer_ptr make_mmt_report_buffer(unsigned char*& out, int& room);
  // Alert conditions are sampled under the data_source mutex and reported
  // (upward, to the data handler) once it is released.
  void sample_alert(bool condition, unsigned index);
  void report_alerts();

  // Seek, flow and request state.
  int m_seek_sequence = -1;
  unsigned m_largest_payload = 0;
  bool m_new_headers = false;
  bool m_accept_any_ssrc = false;
  bool m_stop_on_drop_enabled = false;

  // Jitter and delay measurement.
  int64_t m_jitter_sample_time = 0;
  std::shared_ptr<moving_nth_element<int>> m_packet_window;
  std::shared_ptr<moving_nth_element<int>> m_second_window;
  std::shared_ptr<moving_nth_element<int>> m_rtt_window;
  int64_t m_last_second_step = 0;
  std::vector<int> m_delay_samples;
  bool m_clock_is_started = false;
  int m_jitter_ms = 0;
  unsigned m_min_rtt = 0;

  unsigned m_last_released_sequence = 0;
  int64_t m_first_timed_local = 0;
  int64_t m_last_timed_local = 0;
  unsigned m_lowest_ts = 0;
  unsigned m_highest_ts = 0;
  bool m_timed_seen = false;
  int m_seek_counter = 0;
  int m_flow = -1;
  bool m_first_put_reported = false;

  boost::asio::io_context& m_io;
  boost::asio::steady_timer m_connection_timer;
  boost::asio::steady_timer m_aux_timer;
  boost::asio::steady_timer m_qos_timer;
  boost::asio::steady_timer m_measurement_timer;
  // Timer generations: a wait whose generation is stale does nothing, so a
  // cancelled wait that had already fired cannot re-arm.
  uint64_t m_connection_generation = 0;
  uint64_t m_qos_generation = 0;

  int64_t m_start_steady = 0;     // steady ms at start
  int64_t m_last_activity = 0;    // steady ms; the peer was last heard

  // MMT measurement.
  bool m_measuring = false;
  unsigned m_measurement_start = 0;
  unsigned m_stop_MC_time = 0;
  bool m_periodic_measurement = false;
  int m_mc_version = 255;
  int64_t m_delay_sum = 0;
  unsigned m_delay_min = 0xFFFFFFFF;
  unsigned m_delay_max = 0;
  unsigned m_delay_count = 0;
  // The round trip last measured on the wire (the pull exchange) or reported
  // by the peer in a keepalive reply, ms; 0: none yet. The reception report's
  // delay figure never lowers the round trip below it.
  uint32_t m_measured_rtt = 0;

  int m_keepalive_timeout = 20000;
  network_source_status_handler* m_status_handler;
  std::shared_ptr<UDPSendRecv> m_link;  // atomic shared-pointer operations only
  std::shared_ptr<chunked_buffer_pool> m_pool;

  // Statistics.
  network_send_stats m_send_network;
  arq_send_stats m_send_arq;
  fec_send_stats m_send_fec;
  uint64_t m_delivered_packets = 0;
  network_recv_stats m_recv_network;
  arq_recv_stats m_recv_arq;
  fec_recv_stats m_recv_fec;
  network_recv_stats m_snap_network;
  arq_recv_stats m_snap_arq;
  fec_recv_stats m_snap_fec;
  bool m_first_stats = true;
  int64_t m_last_stats_time = 0;
  int64_t m_last_rate_check = 0;
  uint64_t m_rate_check_delivered = 0;
  std::array<int8_t, 4> m_alert_samples{{-1, -1, -1, -1}};  // by alert index: -1 none, else the condition
  int64_t m_rate_time = 0;
  uint64_t m_rate_packets = 0;
  uint64_t m_rate_bytes = 0;

  std::vector<unsigned char> m_session_key;
  unsigned m_ssrc = 0;
  bool m_mmt;
  bool m_low_delay;
  std::mutex m_mpu_mutex;
  std::deque<std::pair<uint32_t, uint64_t>> m_mpu_times;
  bool m_deliver_ticks = false;
  bool m_report_bitrate_once = true;
  bool m_first_flow_change = true;
  bool m_notify_without_info = true;
  bool m_first_packet_queued = false;
  unsigned char m_fec_type = 0;
  bool m_stopped = true;
  bool m_payload_seen = false;
  bool m_file_transfer = false;
  std::optional<unsigned> m_pending_last_sequence;
  std::shared_ptr<qos_filter> m_qos;
  std::shared_ptr<clock_source> m_clock_source;
  std::optional<unsigned> m_multiplex_count;
  std::map<unsigned, std::shared_ptr<demultiplexed_source>> m_demultiplexed;
  int m_latency_ms = 1;
  unsigned short m_local_port = 0;
  std::string m_local_interface;
  std::string m_local_device;
  bool m_seen_encrypted = false;
  std::shared_ptr<network_source_helpers> m_helpers;
  bool m_skip_certificate_check = false;

  std::recursive_mutex m_work_mutex;
  std::function<int64_t()> m_steady_ms;

 private:
  // The receive path's steps (network_source_receive.cpp). They run for
  // every packet, so each is inline and defined in its caller's file: the
  // compiler folds them back into on_message and qos_packet_ready, which
  // then make no more calls than one function did.
  struct released_packet;
  inline bool screen_received_packet(buffer_ptr const& packet, unsigned char const* p, size_t size);
  inline void note_payload_and_activity(unsigned char const* p, size_t size);
  inline void deliver_without_chain(buffer_ptr const& packet, size_t size);
  inline void time_received_packet(buffer_ptr const& packet, bool timed, unsigned ts, unsigned& local_ts,
                                   long long& local_time);
  inline void sample_jitter(unsigned ts, unsigned local_ts, long long local_time);
  inline void report_first_put();
  inline void queue_received_packet(buffer_ptr const& packet, unsigned char const* p, size_t size,
                                    unsigned local_ts, long long local_time);
  inline bool frame_mmt_packet(buffer_ptr const& packet, released_packet& released);
  inline void account_mmt_delay();
  inline void read_payload_flags(buffer_ptr const& packet, released_packet& released);
  inline void set_release_times(released_packet& released);
  inline bool hand_on_released(released_packet const& released, unsigned sequence);
  inline void count_delivered(unsigned sequence);

  // The statistics update's steps (network_source_supervision.cpp).
  struct stats_deltas;
  void copy_rtt_and_jitter();
  void update_high_water();
  stats_deltas deltas_since_snapshot() const;
  void update_loss(stats_deltas const& deltas);
  void update_delay_percentile();
  void update_clock_drift();
  void check_delivery_rate(int64_t now);
  void take_stats_snapshot();
  void update_rates(stats_deltas const& deltas, int64_t elapsed);

  // The server's messages (network_source_messages.cpp).
  buffer_ptr take_source_description(uint32_t type, unsigned char const* msg, size_t size);
  void handle_old_stop(unsigned char const* msg, size_t size);
  void handle_disconnect(unsigned char const* msg, size_t size);
  buffer_ptr handle_last_packet(unsigned char const* msg, size_t size);
};
