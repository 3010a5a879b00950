#pragma once

#include "core/common/buffer_ptr.h"

// Where a recovery filter sends its retransmission requests: implemented by
// the owning source, called on its worker thread.
class recovery_filter_handler {
 public:
  // Sends a finished request packet to the sender; false = not sent (the
  // filter keeps the packet and tries it first on its next pass).
  virtual bool send_recovery_request(buffer_ptr const& request) = 0;
  // A request for this sequence number is being sent; true = the handler
  // takes its retransmission over and the filter will not repeat it for 30 s.
  virtual bool add_recovery_request(unsigned /*sequence*/) { return false; }
  // The request for this sequence number is settled (arrived, rebuilt or
  // given up).
  virtual bool remove_recovery_request(unsigned /*sequence*/) { return false; }

 protected:
  ~recovery_filter_handler() = default;
};
