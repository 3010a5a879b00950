/*
 * Gives the header length to strip from each packet: the native payload header is parsed for its
 * size, the MMT one has a fixed size.
 */
#include "core/client/ts_proxy_queue_helper.h"

#include "core/client/payload_header.h"
#include "core/network/MMTP_v1.h"

int pelk_ts_proxy_queue_helper::get_header_size(buffer_ptr const& packet) {
  return PayloadHeader2::header_size(packet.data(), packet.payload_size(), false);
}

// Ignores the packet: every MMT packet has the same header size.
int mmt_ts_proxy_queue_helper::get_header_size(buffer_ptr const&) { return MMTP_payload_GFD::get_size(); }
