#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/buffer_ptr.h"

// The header accessors of one protocol flavour, chosen once by the network
// source: the native 12-byte packet header or MMTP. Each reader takes the
// packet's bytes and their count and reads nothing beyond them. Keeps the
// last timestamp of a timed packet (and, for MMTP, the wrap count), so one
// instance serves one source; its worker thread only, no locks.
class network_source_helpers {
 public:
  virtual ~network_source_helpers() = default;

  virtual bool is_data(unsigned char const* packet, size_t size) = 0;
  // The flow identifier, or -1 when the packet carries none.
  virtual int get_flow(buffer_ptr const& packet, bool progressive, bool file_transfer) = 0;
  virtual bool is_ssrc_ok(buffer_ptr const& packet, unsigned ssrc) = 0;
  // The length of the payload header that follows the packet header; 0 when
  // it is not at hand.
  virtual unsigned get_payload_size(unsigned char const* packet, size_t size) = 0;
  // The packet's 31-bit sender timestamp in 90 kHz ticks; a zero timestamp
  // is filled in from the last timed packet.
  virtual unsigned get_timestamp(buffer_ptr const& packet, bool timed) = 0;
  // Stamps the header of a retransmission request the recovery filter built.
  virtual void set_recovery_request_header(buffer_ptr const& request, bool new_headers, unsigned ssrc) = 0;
  virtual bool is_timed_packet(unsigned char const* packet, size_t size, bool progressive) = 0;
  virtual bool is_eof(unsigned char const* packet, size_t size) = 0;
  // The length of the packet header (12 native; the MMTP header with its
  // extension), 0 when it is not readable.
  virtual unsigned get_header_size(unsigned char const* packet, size_t size) = 0;

  // Timestamp wraps counted so far (always 0 for the native format); handed
  // to the receive chain with every packet.
  virtual unsigned wrap_count() const { return 0; }
  // The last timed packet's timestamp in 90 kHz ticks.
  virtual int64_t last_timestamp_90khz() const = 0;
};
