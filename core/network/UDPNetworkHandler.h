#pragma once

#include <optional>

#include <boost/system/error_code.hpp>

#include "core/common/buffer_ptr.h"
#include "core/common/certificate_details.h"

// The link that a UDP network hands its one peer's datagrams to (the server
// link). Called on the network's thread (the connection's worker).
class UDPNetworkHandler {
 public:
  virtual ~UDPNetworkHandler() = default;

  // One datagram from the peer (length as received; the buffer's payload is
  // the datagram after any DTLS decryption), or, with receive_failed set,
  // the news that reading failed (length 0, empty buffer). True when taken.
  virtual bool handleReceive(const boost::system::error_code& error, unsigned long length,
                             const buffer_ptr& datagram, bool receive_failed, std::optional<unsigned> tag) = 0;
  virtual void heartbeat() = 0;
  virtual void on_send_failed() = 0;
  // The outcome of the client role's DTLS handshake with the peer.
  virtual void dtls_report_status(bool server_is_dtls, const certificate_details& details) = 0;
};
