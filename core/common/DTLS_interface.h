#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/common/buffer_ptr.h"
#include "core/common/certificate_details.h"

// Why a DTLS handshake ended without securing the session.
enum dtls_error {
  dtls_error_certificate = 2,  // the server's certificate failed the client's check
  dtls_error_non_dtls = 3,     // the server answered with a datagram that is not DTLS
  // The server spoke DTLS, then the handshake failed (a fatal error) or did
  // not complete in time: the session must not go on in the clear.
  dtls_error_handshake = 4,
};

// Filled by a DTLS endpoint's owner and handed back unchanged with every
// datagram the endpoint sends or reports.
struct UDP_DTLS_interface_parameters {
  int socket_index = 0;                     // into the owner's socket table
  boost::asio::ip::udp::endpoint endpoint;  // the peer
  bool owner = false;                       // meaning is the owner's
};

// Implemented by the owner of a DTLSHandler (a UDP network): carries the
// endpoint's datagrams and hears the outcome of its handshake. Called on the
// owner's worker thread, never under the endpoint's own lock for the
// handshake outcome (complete, failed, expired).
class DTLS_interface {
 public:
  virtual ~DTLS_interface() = default;
  // The handshake completed and its outcome was accepted.
  virtual void dtls_handshake_complete(const certificate_details& details) = 0;
  // A new buffer for an outgoing datagram (payload empty); empty for none.
  virtual buffer_ptr dtls_allocate_buffer() = 0;
  virtual void dtls_handshake_failed(dtls_error error, const certificate_details& details) = 0;
  // Sends the buffer's payload as one datagram to parameters.endpoint.
  virtual bool dtls_send_packet(const buffer_ptr& datagram, const UDP_DTLS_interface_parameters& parameters) = 0;
  // The handshake did not complete in time and the peer never sent a DTLS
  // record (a server without DTLS that stays silent); once the peer has
  // spoken DTLS, an expiry is reported as dtls_handshake_failed instead.
  virtual void dtls_state_unknown_expired(const UDP_DTLS_interface_parameters& parameters) = 0;
  // The service whose thread runs the endpoint's resend timer.
  virtual boost::asio::io_context& dtls_get_io_service() = 0;
};
