#pragma once

#include <cstdint>
#include <string>

// The description of a stream that the first connection event carries
// (CTarn_client_handler::on_stream_info), filled by the session or the
// single-stream listener and turned into the C API's stream header by the
// pseudo client. Plain data, copied whole.
struct sourceInfo {
  uint32_t live_interval = 0;         // the live block's 16-bit value (seconds)
  std::string stream_id;              // the source's stream identifier
  uint64_t file_size = UINT64_MAX;    // the file-download block's size; all ones without one
  uint32_t duration = UINT32_MAX;     // the progressive block's seconds; all ones without one
  uint8_t stream_type = 0;            // the stream information's stream-type byte
  bool payload_header = false;        // the stream carries the payload header
  uint8_t video_profile = 0;          // learned from the stream
  uint64_t rate = 0;                  // the stream information's 64-bit rate value
  uint8_t reply_flag = 0;             // bit 2 of the pull reply's flag byte
  bool progressive = false;           // the stream information has a progressive block
  uint32_t trailing_value = 0;        // the stream information's trailing 16-bit value
  uint32_t trailing_high = 0;         // high half of its trailing 64-bit value
  uint32_t trailing_low = 0;          // low half of it
  std::string remote_brand;           // the brand the remote peer reports
  std::string session_id;             // the reporting source's session identifier
  std::string remote_address;         // the remote peer's address
};
