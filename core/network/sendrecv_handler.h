#pragma once

#include "core/common/buffer_ptr.h"

// Implemented by the owner of a request/reply link (a stream source): the link
// hands it data packets, requests, matched replies, failure reports, the
// peer's DTLS outcome and heartbeats. Called on the thread that delivers the
// packet or runs the link's timer (the connection's worker thread), with at
// most the link's handling lock held; on_send_failed with no lock held.
class sendrecv_handler {
 public:
  // The reason given to on_send_failed and on_recv_failed.
  enum SR_SendError {
    SR_TIMEOUT = 0,      // a resendable message went unanswered until its time-out
    SR_RECV_FAILED = 2,  // the link's network could not read its socket
    SR_SEND_FAILED = 4,  // the link's network reported a failed send
  };

  virtual ~sendrecv_handler() = default;

  // A packet that is not a control packet of the link's flavour, view at its
  // first byte.
  virtual void on_message(buffer_ptr const& packet) = 0;
  // A request or one-way message: view at the 12-byte packet header followed
  // by the plain control message. Returns the reply (12 bytes reserved for
  // the header, then the message; payload size covering both) or an empty
  // buffer for none.
  virtual buffer_ptr on_Tarn_message(buffer_ptr const& packet) = 0;
  // A native reply (class 3 or 4) that ended a saved send.
  virtual void on_Tarn_reply(buffer_ptr const& packet) = 0;
  // An MMT signalling packet of class 4.
  virtual void on_mmt_reply(buffer_ptr const& packet) = 0;
  // reason 0: the buffer the caller handed to send_Tarn_message; reason 4:
  // an empty buffer.
  virtual void on_send_failed(buffer_ptr const& message, SR_SendError reason) = 0;
  virtual void on_dtls_report_status(bool is_dtls, bool cert_ok) = 0;
  virtual void on_recv_failed(SR_SendError reason) = 0;
  virtual void heartbeat() {}
};
