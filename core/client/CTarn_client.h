#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/client/CTarn_client_handler.h"
#include "core/client/client_session.h"
#include "core/client/client_statistics.h"
#include "core/common/pelk_guid.h"
#include "core/network/custom_io_params.h"
#include "core/network/data_error.h"
#include "core/network/fec_info.h"
#include "core/network/latency_mode.h"
#include "core/network/recv_stats.h"
#include "core/network/seek_mode.h"
#include "core/flow/pelk_media_info.h"

class CTarn_client_impl;

// The connection object behind one C API handle: a facade that owns its
// implementation and forwards every call unchanged. Threads and locks are
// the implementation's: public calls from any application thread (API lock,
// then state lock), reads from one reader thread (state lock only).
class CTarn_client {
 public:
  CTarn_client();
  virtual ~CTarn_client();
  CTarn_client(const CTarn_client&) = delete;
  CTarn_client& operator=(const CTarn_client&) = delete;

  // ---- connection
  bool set_handler(CTarn_client_handler* handler);
  // Starts a pull of channel stream_index (-1: the highest bitrate) of the
  // configured channel list; the outcome arrives through the handler.
  bool connect_udp(std::string const& host, uint16_t port, int stream_index, bool reconnect, bool pull_option,
                   pelk::seek_mode seek_mode, uint64_t position, bool performance, unsigned max_bitrate,
                   unsigned initial_bitrate, int down_threshold, bool skip_certificate_check);
  bool connect_download(std::string const& host, uint16_t port, int stream_index, uint64_t start_offset,
                        int64_t end_offset, uint64_t request_value, uint32_t payload_size,
                        bool skip_certificate_check);
  bool accept(std::vector<std::pair<uint16_t, std::string>> const& end_points);
  // Ends the connection and returns once it is gone; false when there was
  // nothing to disconnect. Not from a handler callback.
  bool disconnect(data_error reason);
  // Whether the caller runs on this connection's worker thread, where a
  // call that waits for the worker would wait for itself.
  bool on_worker_thread() const;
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

  // ---- reading and statistics (the reader thread)
  bool read_frame(char* buffer, unsigned& length, bool* eof, bool* discontinuity, int* stream_index, int* bitrate);
  bool read_frame_android(char* buffer, unsigned& length, bool* eof, bool* discontinuity, int* stream_index,
                          int* bitrate);
  bool read_mmt_frame(char** data, unsigned* length, bool* discontinuity, PELK_MEDIA_INFO* info, bool* is_video,
                      int64_t* timestamp);
  // The next packet without a copy: its payload size, 0 when none is
  // ready, -1 without a connection. The memory stays valid until the next
  // read call on the handle.
  int get_ready_buffer(unsigned char** data, bool* key, int* remaining, bool* eof, int* stream_index,
                       bool* discontinuity, bool* mmt);
  int get_statistics(PELK_CONNECTION_STATS& connection, network_recv_stats& network, arq_recv_stats& arq,
                     fec_recv_stats& fec, client_statistics& client);
  double get_buffer_fullness(unsigned& fill, double* ratio, int* count);
  bool get_adaptive_info(std::set<unsigned>& bitrates, unsigned& current);
  bool get_descriptors(int* first, int* second);
  int getLastError();

  // The unique identifier that closes this handle's log lines.
  std::string unique_id();

 private:
  CTarn_client_impl* m_impl;
};
