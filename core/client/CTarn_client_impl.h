#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/client/CTarn_client_handler.h"
#include "core/client/client_session.h"
#include "core/client/client_session_handler.h"
#include "core/client/client_statistics.h"
#include "core/client/pelk_single_stream_listener.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/common/pelk_guid.h"
#include "core/common/worker_thread.h"
#include "core/network/custom_io_params.h"
#include "core/network/fec_info.h"
#include "core/network/latency_mode.h"

// The connection object of one handle: owns the handle's worker thread, its
// packet pool, the stored configuration and at most one session or
// listener, and turns connects, accepts, stream control and disconnects into
// work for that worker.
// Threads: public calls from any thread take the API lock, then the state
// lock; reads and most queries take the state lock only; the worker takes
// only the state lock (seeked, changed, the exit job) and never the API
// lock. Blocking calls wait with the state lock released; handler calls of
// the exit job are made with it released.
class CTarn_client_impl : public client_session_handler {
 public:
  static constexpr unsigned kPoolBuffers = 8192;
  static constexpr unsigned kPoolBufferSize = 1452;
  static constexpr int kMaxLatency = 16000;
  static constexpr size_t kMaxIdLength = 45;

  struct progressive_settings {
    FILE* cache_file = nullptr;
    unsigned cache_size = 0;
    bool dynamic = false;
    unsigned char* buffer = nullptr;
    std::string cache_path;  // the cache file this object made; removed with it
  };

  CTarn_client_impl();
  ~CTarn_client_impl() override;
  CTarn_client_impl(const CTarn_client_impl&) = delete;
  CTarn_client_impl& operator=(const CTarn_client_impl&) = delete;

  // ---- connection
  bool set_handler(CTarn_client_handler* handler);
  bool connect_udp(std::string const& host, uint16_t port, int stream_index, bool reconnect, bool pull_option,
                   pelk::seek_mode seek_mode, uint64_t position, bool performance, unsigned max_bitrate,
                   unsigned initial_bitrate, int down_threshold, bool skip_certificate_check);
  bool connect_download(std::string const& host, uint16_t port, int stream_index, uint64_t start_offset,
                        int64_t end_offset, uint64_t request_value, uint32_t payload_size,
                        bool skip_certificate_check);
  bool accept(std::vector<std::pair<uint16_t, std::string>> const& end_points);
  bool disconnect(data_error reason);
  bool pause(bool pause);
  bool seek(pelk::seek_mode mode, uint64_t position);
  bool manual_migrate(int index, bool smooth);
  bool manual_migrate(int bitrate);

  // ---- configuration and identity
  bool configure_id(node_guid const& node_id, pelk_guid<128, session_guid_t> const& session_id);
  bool configure_local_interface(std::string const& name, uint16_t port);
  std::string get_local_interface();
  bool configure_decryption(std::string const& type, std::string const& key);
  bool configure_qos(int latency, pelk::latency_mode mode, fec_info const& fec, bool stuff_null, unsigned max_jitter,
                     bool fixed_delay);
  bool configure_progressive(unsigned cache_size, std::string const& file_name, bool dynamic, unsigned char* buffer);
  bool configure_ts_output(std::string const& host, uint16_t port, std::string const& local_address,
                           std::string const& file_prefix);
  bool configure_custom_io(void* user_data, custom_io_params::read_fn read, void* read_context,
                           custom_io_params::send_fn send, void* send_context);
  bool configure_streams(channel_list const& channels, bool adaptive);
  bool config_mmt_client(bool add_adts, bool start_codes);

  // ---- reading and statistics
  bool read_frame(char* buffer, unsigned& length, bool* eof, bool* discontinuity, int* stream_index, bool android,
                  int* bitrate);
  int get_ready_buffer(unsigned char** data, bool* key, int* remaining, bool* eof, int* stream_index,
                       bool* discontinuity, bool* mmt);
  bool read_mmt_frame(char** data, unsigned* length, bool* discontinuity, PELK_MEDIA_INFO* info, bool* is_video,
                      int64_t* timestamp);
  int get_statistics(PELK_CONNECTION_STATS& connection, network_recv_stats& network, arq_recv_stats& arq,
                     fec_recv_stats& fec, client_statistics& client);
  double get_buffer_fullness(unsigned& fill, double* ratio, int* count);
  bool get_adaptive_info(std::set<unsigned>& bitrates, unsigned& current);
  bool get_descriptors(int* first, int* second);
  int getLastError() const { return m_last_error.load(); }

  // ---- client_session_handler (worker thread)
  void connect_ok(bool, int) override;
  void connect_failed(data_error reason) override;
  void seeked() override;
  void changed(bool ok) override;

  // ---- queries for the C API and tests
  std::string unique_id();
  node_guid node_id();
  bool connected();
  std::shared_ptr<worker_thread> worker() const { return m_worker; }
  bool on_worker_thread() const { return m_worker && m_worker->on_worker_thread(); }
  std::shared_ptr<chunked_buffer_pool> pool() const { return m_pool; }
  // The process-wide count of configure_id calls.
  static int64_t configured_ids();
  // The current listener (tests).
  std::shared_ptr<pelk_single_stream_listener> listener();

 private:
  // With both locks held (state through the given lock, released while
  // waiting for the worker).
  bool disconnect_locked(std::unique_lock<std::mutex>& state, data_error reason);
  void disconnect_external(data_error reason);
  void disconnect_internal(bool send_message, uint64_t generation);
  void client_thread_exit();
  // The exit job's last act, with the state lock released: counts the exit
  // and wakes every blocking call waiting for the worker (seek, change,
  // disconnect, in that order).
  void report_exit_to_waiters();
  // The download steps, with both locks held (state released while waiting
  // for the worker). The running session changes its stream in place;
  // true when it reported the change done.
  bool change_download_stream(std::unique_lock<std::mutex>& state, uint64_t start_offset, int64_t end_offset);
  // Hands a new session the stored output, decryption and progressive
  // settings; false (logged under who) when one is refused.
  bool configure_session(client_session& session, const char* who);
  void reset_read_state();
  int prepare_packet_locked(bool android);
  // " this=<address> id=<unique id>", the tail of the object's log lines.
  std::string tail() const;

  CTarn_client_handler* m_handler = nullptr;
  std::shared_ptr<client_session> m_session;
  std::shared_ptr<pelk_single_stream_listener> m_listener;
  std::shared_ptr<chunked_buffer_pool> m_pool;
  std::shared_ptr<worker_thread> m_worker;
  std::mutex m_api_mutex;
  std::mutex m_state_mutex;
  std::condition_variable m_disconnect_done;
  std::condition_variable m_seek_done;
  std::condition_variable m_change_done;
  // Event counts: a wait ends when its count has moved, not on a bare wake-up.
  uint64_t m_exit_count = 0;
  std::atomic<uint64_t> m_exits_reported{0};  // exit jobs whose report has been made
  uint64_t m_seek_count = 0;
  uint64_t m_change_count = 0;
  // Raised for every new session: a failure report posted for an earlier
  // session does not tear down a later one.
  std::atomic<uint64_t> m_session_generation{0};
  bool m_change_result = false;
  bool m_disconnecting = false;
  std::atomic<int> m_last_error{0};
  unsigned m_last_ssrc = 0;
  std::string m_saved_host;
  uint16_t m_saved_port = 0;
  bool m_config_unchanged = true;

  // Configuration.
  node_guid m_node_id;
  std::string m_user_id;
  std::string m_unique_id;
  pelk_guid<128, session_guid_t> m_session_id;
  channel_list m_channels;
  bool m_adaptive = true;
  int m_latency = 8000;
  pelk::latency_mode m_latency_mode = pelk::increase_on_errors;
  fec_info m_fec;
  bool m_qos_configured = false;
  bool m_stuff_null = false;
  bool m_fixed_delay = false;
  unsigned m_max_jitter = 0;
  std::string m_decryption_type;
  std::string m_decryption_key;
  // Closes and removes the cache file of the progressive settings, if any.
  void drop_cache_file();
  std::optional<progressive_settings> m_progressive;
  speed_limits m_filling_limits;
  speed_limits m_draining_limits;
  std::string m_ts_host;
  uint16_t m_ts_port = 0;
  std::string m_ts_local_address;
  std::string m_ts_file_prefix;
  std::string m_local_interface;
  uint16_t m_local_port = 0;
  std::shared_ptr<custom_io_params> m_custom_io;
  bool m_mmt = false;

  // Read state.
  buffer_ptr m_read_packet;
  int m_read_offset = 0;
  bool m_pkt_key = false;
  int m_pkt_remaining = 0;
  bool m_pkt_eof = false;
  int m_pkt_stream_index = 0;
  bool m_pkt_discontinuity = false;
  bool m_pkt_mmt = false;
  unsigned short m_pkt_sequence = 0;
  int m_pkt_bitrate = 0;
  buffer_ptr m_mmt_frame;
  PELK_MEDIA_INFO m_mmt_video_info{};
  PELK_MEDIA_INFO m_mmt_audio_info{};
};
