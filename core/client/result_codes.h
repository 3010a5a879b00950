#pragma once

#include "core/client/pelk.h"
#include "core/network/data_error.h"

// The two steps from a failure reason to the public result codes (PELK_ERROR,
// declared with the exported functions): data_error -> the connection's
// last error (0 to 17, with whether the session still sends the server a
// disconnect message) -> public code. Stateless; any thread.

// What the connection object keeps of a failure reason.
struct last_error_entry {
  int last_error;           // 0 to 17
  bool disconnect_message;  // the session still sends the server a disconnect message
};

// The reason's last error; reasons not in the table (and above 47) give 3
// with no message.
last_error_entry last_error_from(data_error reason);
// The public code of a last error; -1 for a value without one.
int public_code_from(int last_error);
