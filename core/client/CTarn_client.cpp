/*
 * Implements the connection object as a thin forwarder: every public method passes its arguments
 * unchanged to the one implementation object made in the constructor and returns its result. All
 * locking, threading and connection state live behind that pointer, so the thread rules of each
 * call are the implementation's. The facade owns the implementation through a raw pointer freed in
 * the destructor; copying is deleted, which keeps two facades from freeing the same
 * implementation.
 */
#include "core/client/CTarn_client.h"

#include "core/client/CTarn_client_impl.h"

// The implementation starts its worker thread when it is built, so even a handle that never
// connects owns a running thread until it is destroyed.
CTarn_client::CTarn_client() : m_impl(new CTarn_client_impl()) {}
// Deleting the implementation stops its worker and closes and deletes any progressive cache file,
// so destroying the facade is the handle's final teardown.
CTarn_client::~CTarn_client() { delete m_impl; }

bool CTarn_client::set_handler(CTarn_client_handler* handler) { return m_impl->set_handler(handler); }

// Fails without a running worker, identity, handler or channel list, or when a connection already
// exists; true means only that the session started connecting, because the outcome arrives through
// the handler.
bool CTarn_client::connect_udp(std::string const& host, uint16_t port, int stream_index, bool reconnect,
                               bool pull_option, pelk::seek_mode seek_mode, uint64_t position, bool performance,
                               unsigned max_bitrate, unsigned initial_bitrate, int down_threshold,
                               bool skip_certificate_check) {
  return m_impl->connect_udp(host, port, stream_index, reconnect, pull_option, seek_mode, position, performance,
                             max_bitrate, initial_bitrate, down_threshold, skip_certificate_check);
}

// Unlike connect_udp, this may replace a running connection: with an unchanged configuration and
// the same host and port it redirects the existing session to the new byte range, otherwise it
// disconnects first and builds a new session.
bool CTarn_client::connect_download(std::string const& host, uint16_t port, int stream_index, uint64_t start_offset,
                                    int64_t end_offset, uint64_t request_value, uint32_t payload_size,
                                    bool skip_certificate_check) {
  return m_impl->connect_download(host, port, stream_index, start_offset, end_offset, request_value, payload_size,
                                  skip_certificate_check);
}

// Listens on the given port and address pairs instead of pulling from a server; at most one
// session or listener exists at a time, so this fails while either is present.
bool CTarn_client::accept(std::vector<std::pair<uint16_t, std::string>> const& end_points) {
  return m_impl->accept(end_points);
}
// Waits for the worker to tear the connection down; false both when there was nothing to end and
// when the old connection is still set after the wait.
bool CTarn_client::disconnect(data_error reason) { return m_impl->disconnect(reason); }
bool CTarn_client::on_worker_thread() const { return m_impl->on_worker_thread(); }
bool CTarn_client::pause(bool pause) { return m_impl->pause(pause); }
bool CTarn_client::seek(pelk::seek_mode mode, uint64_t position) { return m_impl->seek(mode, position); }
// A negative index becomes 0 and an index inside the channel list is replaced by that channel's
// bitrate before the session sees it.
bool CTarn_client::manual_migrate(int index, bool smooth) { return m_impl->manual_migrate(index, smooth); }
bool CTarn_client::manual_migrate(int bitrate) { return m_impl->manual_migrate(bitrate); }

bool CTarn_client::configure_id(node_guid const& node_id, pelk_guid<128, session_guid_t> const& session_id) {
  return m_impl->configure_id(node_id, session_id);
}
bool CTarn_client::configure_local_interface(std::string const& name, uint16_t port) {
  return m_impl->configure_local_interface(name, port);
}
std::string CTarn_client::get_local_interface() { return m_impl->get_local_interface(); }
bool CTarn_client::configure_decryption(std::string const& type, std::string const& key) {
  return m_impl->configure_decryption(type, key);
}
bool CTarn_client::configure_qos(int latency, pelk::latency_mode mode, fec_info const& fec, bool stuff_null,
                                 unsigned max_jitter, bool fixed_delay) {
  return m_impl->configure_qos(latency, mode, fec, stuff_null, max_jitter, fixed_delay);
}
bool CTarn_client::configure_progressive(unsigned cache_size, std::string const& file_name, bool dynamic,
                                         unsigned char* buffer) {
  return m_impl->configure_progressive(cache_size, file_name, dynamic, buffer);
}
bool CTarn_client::configure_ts_output(std::string const& host, uint16_t port, std::string const& local_address,
                                       std::string const& file_prefix) {
  return m_impl->configure_ts_output(host, port, local_address, file_prefix);
}
bool CTarn_client::configure_custom_io(void* user_data, custom_io_params::read_fn read, void* read_context,
                                       custom_io_params::send_fn send, void* send_context) {
  return m_impl->configure_custom_io(user_data, read, read_context, send, send_context);
}
bool CTarn_client::configure_streams(channel_list const& channels, bool adaptive) {
  return m_impl->configure_streams(channels, adaptive);
}
bool CTarn_client::config_mmt_client(bool add_adts, bool start_codes) {
  return m_impl->config_mmt_client(add_adts, start_codes);
}

// Both frame readers reach the same implementation method and differ only in the flag passed after
// stream_index: false here, true in read_frame_android.
bool CTarn_client::read_frame(char* buffer, unsigned& length, bool* eof, bool* discontinuity, int* stream_index,
                              int* bitrate) {
  return m_impl->read_frame(buffer, length, eof, discontinuity, stream_index, false, bitrate);
}
bool CTarn_client::read_frame_android(char* buffer, unsigned& length, bool* eof, bool* discontinuity,
                                      int* stream_index, int* bitrate) {
  return m_impl->read_frame(buffer, length, eof, discontinuity, stream_index, true, bitrate);
}
bool CTarn_client::read_mmt_frame(char** data, unsigned* length, bool* discontinuity, PELK_MEDIA_INFO* info,
                                  bool* is_video, int64_t* timestamp) {
  return m_impl->read_mmt_frame(data, length, discontinuity, info, is_video, timestamp);
}
int CTarn_client::get_ready_buffer(unsigned char** data, bool* key, int* remaining, bool* eof, int* stream_index,
                                   bool* discontinuity, bool* mmt) {
  return m_impl->get_ready_buffer(data, key, remaining, eof, stream_index, discontinuity, mmt);
}
int CTarn_client::get_statistics(PELK_CONNECTION_STATS& connection, network_recv_stats& network, arq_recv_stats& arq,
                                 fec_recv_stats& fec, client_statistics& client) {
  return m_impl->get_statistics(connection, network, arq, fec, client);
}
double CTarn_client::get_buffer_fullness(unsigned& fill, double* ratio, int* count) {
  return m_impl->get_buffer_fullness(fill, ratio, count);
}
bool CTarn_client::get_adaptive_info(std::set<unsigned>& bitrates, unsigned& current) {
  return m_impl->get_adaptive_info(bitrates, current);
}
bool CTarn_client::get_descriptors(int* first, int* second) { return m_impl->get_descriptors(first, second); }
int CTarn_client::getLastError() { return m_impl->getLastError(); }
// Underneath only the state lock is taken, not the API lock, so this can be read while another API
// call is waiting for the worker.
std::string CTarn_client::unique_id() { return m_impl->unique_id(); }
