#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client/CTarn_client_handler.h"
#include "core/client/client_session_handler.h"
#include "core/client/client_statistics.h"
#include "core/client/ready_queue.h"
#include "core/client/ready_queue_handler.h"
#include "core/client/release_timer.h"
#include "core/client/simple_acceptor_interface.h"
#include "core/client/sourceInfo.h"
#include "core/common/chunked_buffer_pool.h"
#include "core/common/pelk_guid.h"
#include "core/common/worker_thread.h"
#include "core/network/custom_io_params.h"
#include "core/network/fec_info.h"
#include "core/network/latency_mode.h"
#include "core/network/recv_stats.h"
#include "core/flow/data_source_data_handler.h"
#include "core/flow/network_source_status_handler.h"
#include "core/flow/push_acceptor_2.h"
#include "core/flow/push_acceptor_handler.h"
#include "core/flow/push_source.h"
#include "core/flow/source_handlers.h"

// Listener mode of a handle: waits on UDP end points for a feeder to push one
// stream, decides whether a pusher may come in (brand, identity, one stream
// at a time unless the same feeder comes back), attaches the push source,
// builds the ready queue with decryption from the stream information and
// reports to the handle's event handler as a pulling session would.
// Threads: config, start, stop and the reads come from the connection object
// (under its locks); every handler call, the front end and the sources run
// on the handle's worker thread. m_mutex guards the attached source, the ready
// queue reference and the cached stream description; the reader's get_packet
// holds it around the queue's GetPacket. No handler call is made with m_mutex
// held.
class pelk_single_stream_listener : public push_acceptor_handler,
                                    public ready_queue_handler,
                                    public data_source_data_handler,
                                    public network_source_status_handler,
                                    public io_service_provider {
 public:
  using end_point = simple_acceptor_interface::end_point;

  struct configuration {
    node_guid self_guid;               // answered to pushers; required
    std::vector<end_point> end_points;  // at least one
    std::string decryption_key;        // for a stream without a key of its own
    std::string decryption_type;       // "", "none", "aes128", "aes192", "aes256"
    std::string output_address;        // TS copy target; empty for none
    int output_port = 0;
    std::string output_local_interface;
    bool fec_capability = false;       // give fec_limits to the push acceptor
    fec_info fec_limits;
    int latency = 0;                   // ms, of the ready queue
    // The identity a feeder must present: when not empty, a push whose
    // session id differs is refused with the authentication code.
    pelk_guid<128, session_guid_t> session_id;
  };

  pelk_single_stream_listener(CTarn_client_handler* handler, client_session_handler* session_handler,
                              worker_thread& worker, std::shared_ptr<custom_io_params> custom_io,
                              pelk::latency_mode mode);
  ~pelk_single_stream_listener() override;
  pelk_single_stream_listener(const pelk_single_stream_listener&) = delete;
  pelk_single_stream_listener& operator=(const pelk_single_stream_listener&) = delete;

  // ---- called by the connection object
  bool config(configuration const& c);
  bool start(std::shared_ptr<chunked_buffer_pool> pool);
  void stop();
  buffer_ptr get_packet(bool* key, int* remaining, bool* eof, int* stream_index, bool* discontinuity, bool* mmt,
                        unsigned short* sequence);
  double get_buffer_fullness(unsigned& fill, double* ratio, int* count);
  bool get_statistics(PELK_CONNECTION_STATS& connection, network_recv_stats& network, arq_recv_stats& arq,
                      fec_recv_stats& fec, client_statistics& client);
  bool get_descriptors(int* first, int* second);

  // ---- push_acceptor_handler (worker thread)
  data_error on_push_can_accept(boost::asio::ip::udp::endpoint const& remote, push_message const& message,
                                unsigned bitrate, std::optional<rtmp_out_info> const& rtmp_out,
                                std::string const& brand, push_accept_config& accept) override;
  bool on_push_accepted(std::shared_ptr<push_source> source) override;

  // ---- ready_queue_handler (worker thread)
  void started() override {}
  void on_migrate_done(int) override {}
  void on_first_frame() override;
  void on_no_frames() override;
  void on_rate_adjust(double rate) override;
  bool on_file_part(buffer_ptr const&, unsigned) override { return false; }
  bool on_frame(buffer_ptr const& packet, bool key, bool eof, int stream_index, unsigned sequence) override;

  // ---- data_source_data_handler (worker thread)
  bool on_data_source_new_data(buffer_ptr const& header, buffer_ptr const& payload, int sequence, unsigned timestamp,
                               bool random_access, std::optional<long long> release_time_1,
                               std::optional<long long> release_time_2) override;
  bool on_data_source_new_info(std::shared_ptr<data_source> source,
                               std::optional<data_source_info> const& info) override;

  // ---- network_source_status_handler (worker thread)
  void on_network_source_fatal_error(std::shared_ptr<network_source> source) override;
  void on_network_source_latency_updating() override;
  void on_network_source_latency_updated(unsigned latency) override;
  void on_network_source_redirect(std::string const& address, std::string const& channel, bool) override;

  // ---- io_service_provider
  boost::asio::io_context& get_io_service_for_new_source() override;

  // ---- for the connection object and tests
  std::optional<sourceInfo> stream_info();
  std::shared_ptr<push_source> source() const;  // any thread
  // The local port of an opened end point (0 when none).
  unsigned short port(int index) const { return m_front_end ? m_front_end->port(index) : 0; }
  // The acceptor front end while started (fuzzers hand it datagrams).
  std::shared_ptr<simple_acceptor_interface> front_end() const { return m_front_end; }

 private:
  // Builds the queue for a stream; false when it cannot be built.
  bool build_queue(data_source_info const& info);
  // Gives the queue the source's own key, else the configured one; false
  // (logged) when the cipher is refused.
  bool set_decryption(ready_queue& queue, push_source const* source);
  // Ends a stream whose queue could not be set up: status 0, the source
  // disconnected and let go, so a new push can come in.
  void detach_failed_stream(data_error reason);
  sourceInfo describe(data_source& source, data_source_info const& info);
  // Stops and forgets the attached source (worker thread).
  void drop_source(data_error reason);
  void report_status(eConnectionStatus status);

  CTarn_client_handler* m_handler;
  client_session_handler* m_session_handler;
  worker_thread& m_worker;
  release_timer m_release_timer;  // releases held packets at their due time
  std::shared_ptr<custom_io_params> m_custom_io;
  pelk::latency_mode m_latency_mode;
  configuration m_config;
  std::shared_ptr<simple_acceptor_interface> m_front_end;
  std::shared_ptr<push_acceptor_2> m_push_acceptor;
  std::shared_ptr<chunked_buffer_pool> m_pool;
  mutable std::mutex m_mutex;
  std::shared_ptr<push_source> m_source;       // under m_mutex
  std::shared_ptr<ready_queue> m_ready_queue;  // replaced under m_mutex
  std::optional<sourceInfo> m_stream_info;     // under m_mutex
};
