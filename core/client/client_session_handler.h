#pragma once

#include "core/network/data_error.h"

// How a session or the single-stream listener reports to its connection
// object, which implements it. Called on the handle's worker thread, except
// connect_failed from a connect that fails before it posts anything, which
// comes on the thread that called the connect.
class client_session_handler {
 public:
  virtual ~client_session_handler() = default;

  // The stream information has arrived: the connection works. The two
  // values come from the stream information.
  virtual void connect_ok(bool, int) = 0;
  virtual void connect_failed(data_error reason) = 0;
  // A seek posted by the connection object has been run.
  virtual void seeked() = 0;
  // A posted stream change has been run; true when the source changed stream.
  virtual void changed(bool) = 0;
};
