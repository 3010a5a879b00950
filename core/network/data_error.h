#pragma once

#include <cstdint>
#include <string>

// State of a source or session as its owner sees it.
enum data_status : uint32_t {
  data_status_offline = 0,
  data_status_connecting = 1,
  data_status_reconnecting = 2,
  data_status_connected = 3,
};

// Why a source, session or connection failed or ended. 0 is no error; 1 is
// the generic failure used when nothing more precise fits. The values travel
// in disconnect messages, so they are fixed; 9 is not used.
enum data_error : uint32_t {
  data_error_none = 0,
  data_error_unknown = 1,
  data_error_resolve = 2,
  data_error_timeout = 3,
  data_error_network = 4,
  data_error_protocol = 5,
  data_error_full = 6,
  data_error_rejected = 7,
  data_error_authentication = 8,
  data_error_end_of_file = 10,
  data_error_overflow = 11,
  data_error_redirected = 12,
  data_error_stopped = 13,
  data_error_limit = 14,
  data_error_no_source = 15,
  data_error_not_supported = 16,
  data_error_local_file = 17,
  data_error_remote_file = 18,
  data_error_replaced = 19,
  data_error_p2p = 20,
  data_error_compression = 21,
  data_error_multiple_sources = 22,
  data_error_adaptive_stream = 23,
  data_error_tcp_connect = 24,
  data_error_rtmp_connect = 25,
  data_error_rtmp_handshake = 26,
  data_error_connection_closed = 27,
  data_error_rtmp_stream = 28,
  data_error_rtmp_publish = 29,
  data_error_rtmp_stream_closed = 30,
  data_error_rtmp_play = 31,
  data_error_rtmp_protocol = 32,
  data_error_bad_stream_data = 33,
  data_error_open_port = 34,
  data_error_encrypted = 35,
  data_error_transcoder = 36,
  data_error_start_program = 37,
  data_error_access_program = 38,
  data_error_akamai_authentication = 39,
  data_error_max_outputs = 40,
  data_error_error = 41,
  data_error_zero_bitrate = 42,
  data_error_insufficient_bitrate = 43,
  data_error_no_multicast_data = 44,
  data_error_unaligned_timestamps = 45,
  data_error_destination_address = 46,
  data_error_certificate = 47,
  data_error_invalid_file = 48,
  data_error_unsupported_encoding = 49,
};

// Display texts for log lines and the C API; "Unknown" for any value that
// has no text of its own (1, 9, above 49).
std::string to_string(data_status const& status);
std::string to_string(data_error const& error);
