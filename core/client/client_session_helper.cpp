/*
 * Measures the headers in front of a packet's transport-stream bytes for the native and MMT
 * layouts, using the payload-header and MMTP parsers. The native form adds one payload header at
 * the given offset. The MMT form starts from the value MMTP_v1::get_payload_size returns and adds
 * a payload header when the MMTP flag is positive. On failure, offset is left untouched.
 */
#include "core/client/client_session_helper.h"

#include "core/client/payload_header.h"
#include "core/network/MMTP_v1.h"

namespace {

// Adds the native payload header that starts at p[offset] to offset.
bool add_payload_header(const uint8_t* p, size_t size, int& offset) {
  // A negative or out-of-range offset, or a header size the parser cannot read (negative), fails
  // with offset unchanged.
  if (offset < 0 || static_cast<size_t>(offset) >= size) return false;
  const int n = PayloadHeader2::header_size(p + offset, size - static_cast<size_t>(offset), false);
  if (n < 0) return false;
  offset += n;
  return true;
}

}  // namespace

bool pelk_client_session_helper::get_header_size(const uint8_t* p, size_t size, int& offset) {
  return add_payload_header(p, size, offset);
}

bool mmt_client_session_helper::get_header_size(const uint8_t* p, size_t size, int& offset) {
  int at = MMTP_v1::get_payload_size(p, size);
  if (MMTP_v1::get_payloadheader2_flag(p, size) > 0 && !add_payload_header(p, size, at)) return false;
  offset = at;
  return true;
}

int mmt_client_session_helper::get_pat_pmt_header_size(const uint8_t* p, size_t size) {
  const int header = MMTP_v1::get_size(p, size);
  if (header < 0) return -1;
  return header + MMTP_v1::get_payload_size(p, size);
}

bool mmt_client_session_helper::is_mpu(const uint8_t* p, size_t size) { return MMTP_v1::get_type(p, size) == 0; }
