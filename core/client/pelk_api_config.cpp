// Exported C functions: logging, identity, error correction, adaptive
// bitrate, decryption, progressive download, local interface, output copy,
// custom I/O, version and descriptors. The settings go to the connection
// object (or the handle) and take effect at the next connect.

#include <cstring>
#include <string>

#include "core/client/pelk.h"
#include "core/client/pelk_handle.h"
#include "core/common/logging.h"
#include "core/common/version.h"
#include "core/network/custom_io_params.h"
#include "core/network/fec_info.h"
#include "core/network/latency_mode.h"

namespace {

// Both arguments must be valid: field needs room for kIdSize bytes, and text must end in a
// terminator or have at least kIdSize readable bytes. Text longer than kIdSize is cut to its first
// kIdSize bytes.
void copy_identity(char* field, const char* text) {
  // Zero-padded to the field's size, with no terminator when the text fills it.
  std::memset(field, 0, pelk_handle::kIdSize);
  // strnlen stops at kIdSize, so the copy never runs past the field even for longer text.
  std::memcpy(field, text, strnlen(text, pelk_handle::kIdSize));
}

}  // namespace

extern "C" {

// A level of -1 turns logging off whatever callback is given. Otherwise a callback selects
// advanced logging and a null one selects simple logging. The call always returns PELK_OK.
int pelk_client_configure_logging(int level, pelk_log_fn callback, void* user_data) {
  if (level == -1)
    set_no_logging();
  else if (callback)
    set_advanced_logging(level, callback, user_data);
  else
    set_simple_logging(level);
  // Runs after whichever logging mode was chosen, the no-logging case included.
  configure_logs(false, true, true);
  return PELK_OK;
}

int pelk_client_version(uint32_t* major, uint32_t* minor, uint32_t* minor_minor, int* build) {
  // All four outputs are required; if any is null, none is written.
  if (!major || !minor || !minor_minor || !build) return PELK_INVALID_PARAMETER;
  *major = static_cast<uint32_t>(GetMajor());
  *minor = static_cast<uint32_t>(GetMinor());
  *minor_minor = static_cast<uint32_t>(GetMinorMinor());
  *build = GetBuild();
  return PELK_OK;
}

int pelk_configure_id(void* handle, const char* node_id, const char* session_id) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // A refused call leaves the handle's earlier identity and flag as they were.
  if (!node_id || !session_id) return PELK_INVALID_PARAMETER;
  copy_identity(h->node_id, node_id);
  copy_identity(h->session_id, session_id);
  // The flag lets pelk_connect_url fall back to this identity when the URL names neither node nor
  // session. pelk_async_connect and pelk_accept always present the stored fields.
  h->id_configured = true;
  return PELK_OK;
}

int pelk_configure_error_correction(void* handle, int max_latency, int latency_mode, int fec_mode, int fec_overhead,
                                    int fec_block_ms, bool fec_content_aware, bool stuff_null_on_unrecovered,
                                    uint32_t max_jitter, bool fixed_end_to_end_delay) {
  // Logged before the handle check, so calls with a bad handle still leave a line.
  PELK_LOG(1, 0) << "pelk_configure_error_correction::  max_latency:" << max_latency
                 << " latency_mode:" << latency_mode << " fec_mode:" << fec_mode << " fec_overhead:" << fec_overhead
                 << " fec_block_ms:" << fec_block_ms << " fec_content_aware:" << fec_content_aware
                 << "stuff_null_on_unrecovered:" << stuff_null_on_unrecovered << " max_jitter=" << max_jitter
                 << " fixed_end_to_end_delay=" << fixed_end_to_end_delay;
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // The cast to unsigned turns negatives into large values, so this single test admits only 0, 1
  // and 2 (for example, -1 becomes UINT_MAX and is refused).
  if (static_cast<unsigned>(latency_mode) > 2) return PELK_INVALID_PARAMETER;
  fec_info fec;
  // FEC is on only for a positive mode with nonzero overhead. Mode 2 with overhead 0 is therefore
  // disabled, yet mode2 is still set.
  fec.enabled = fec_mode > 0 && fec_overhead != 0;
  fec.fec_content_aware = fec_content_aware;
  fec.mode2 = fec_mode == 2;
  fec.enabled_copy = fec.enabled;
  fec.fec_overhead = fec_overhead;
  fec.fec_block_ms = fec_block_ms;
  fec.fec_type = 'T';
  // The C numbering runs the other way from the core's.
  const auto mode = static_cast<pelk::latency_mode>(2 - latency_mode);
  // The flipped mode reaches configure_qos: C value 0 arrives as 2, 1 stays 1, and 2 arrives as 0.
  // A refusal by the connection object is reported as PELK_INVALID_PARAMETER.
  return h->client->configure_qos(max_latency, mode, fec, stuff_null_on_unrecovered, max_jitter,
                                  fixed_end_to_end_delay)
             ? PELK_OK
             : PELK_INVALID_PARAMETER;
}

int pelk_configure_adaptive(void* handle, uint32_t initial_bitrate, uint32_t max_bitrate,
                            int adaptive_down_threshold) {
  PELK_LOG(1, 0) << "pelk_configure_adaptive::  initial_bitrate:" << initial_bitrate
                 << " max_bitrate:" << max_bitrate << " adaptive_down_threshold:" << adaptive_down_threshold;
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // Stored without checks on the handle's pseudo object. start_pull reads them at the next
  // pelk_connect_impl or pelk_async_connect.
  h->pseudo->initial_bitrate = initial_bitrate;
  h->pseudo->max_bitrate = max_bitrate;
  h->pseudo->down_threshold = adaptive_down_threshold;
  return PELK_OK;
}

int pelk_configure_decryption(void* handle, int key_type, const char* key) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  static const char* const kTypes[] = {"aes128", "aes192", "aes256"};
  // This range check must precede the kTypes lookup, which it keeps within indices 0 to 2.
  if (key_type < 0 || key_type > 2 || !key) return PELK_INVALID_PARAMETER;
  return h->client->configure_decryption(kTypes[key_type], key) ? PELK_OK : PELK_INVALID_PARAMETER;
}

int pelk_configure_pdl(void* handle, int cache_size, const char* file_name, uint8_t* buffer) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // A file name and a caller buffer exclusive of each other. A negative size is refused here
  // because the cast below would turn it into a huge unsigned value.
  if ((file_name && buffer) || cache_size < 0) return PELK_INVALID_PARAMETER;
  // A null file name reaches the connection object as an empty string.
  return h->client->configure_progressive(static_cast<uint32_t>(cache_size), file_name ? file_name : "", false,
                                          buffer)
             ? PELK_OK
             : PELK_INVALID_PARAMETER;
}

int pelk_configure_local_nic(void* handle, const char* interface_name, uint16_t port) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // Unlike the other settings here, the local interface cannot change while the handle is busy.
  if (h->busy()) return PELK_BUSY;
  // A null interface name becomes an empty string; the port is passed unchanged, zero included.
  h->client->configure_local_interface(interface_name ? interface_name : "", port);
  return PELK_OK;
}

int pelk_configure_ts_output_stream(void* handle, const char* host, uint16_t port) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // Only a null host is refused; an empty string and port 0 pass through.
  if (!host) return PELK_INVALID_PARAMETER;
  h->client->configure_ts_output(host, port, "0.0.0.0", "");
  return PELK_OK;
}

int pelk_configure_custom_io(void* handle, pelk_io_fn read_callback, void* read_context, pelk_io_fn send_callback,
                             void* send_context) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // Comparing the negations tests nullness only: both callbacks must be given, or neither.
  if (!read_callback != !send_callback) return PELK_INVALID_PARAMETER;
  // The opaque handle, not h, is passed on.
  h->client->configure_custom_io(handle, read_callback, read_context, send_callback, send_context);
  return PELK_OK;
}

int pelk_get_descriptors(void* handle, int* first, int* second) {
  pelk_handle* h = pelk_handle::from(handle);
  if (!h) return PELK_NOT_INITIALIZED;
  // At least one output is required; either may be null on its own.
  if (!first && !second) return PELK_INVALID_PARAMETER;
  int socket_descriptor = -1;
  int thread_number = 0;
  if (!h->client->get_descriptors(&socket_descriptor, &thread_number)) return PELK_FAILED;
  // No readiness descriptor is exposed (never descriptor 0): poll pelk_read.
  if (first) *first = -1;
  // second receives the thread number from get_descriptors.
  if (second) *second = thread_number;
  return PELK_OK;
}

}  // extern "C"
