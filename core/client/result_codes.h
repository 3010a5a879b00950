#pragma once

#include "core/network/data_error.h"

// The public result codes that every exported C function returns, and the
// two steps from a failure reason to them: data_error -> the connection's
// last error (0 to 17, with whether the session still sends the server a
// disconnect message) -> public code. Stateless; any thread.
enum PELK_ERROR : int {
  PELK_OK = 0,
  PELK_INVALID_PARAMETER = 1,        // or identity / settings refused
  PELK_BUSY = 4,                     // a connection is being set up or running; also: rejected
  PELK_NO_DATA = 5,                  // no data or information ready
  PELK_FAILED = -1,
  PELK_TIMEOUT = -2,
  PELK_NOT_INITIALIZED = -3,
  PELK_NOT_CONNECTED = -4,
  PELK_AUTHORIZATION_FAILED = -7,
  PELK_NOT_SUPPORTED_BY_PEER = -10,  // version or protocol
  PELK_SERVER_FULL = -11,            // full or over one of its limits
  PELK_END_OF_FILE = -12,
  PELK_NOT_SUPPORTED = -13,          // pause, resume or seek refused
  PELK_RESOLVE_FAILED = -15,
  PELK_CACHE_TOO_SMALL = -16,
  PELK_NETWORK_ERROR = -17,
  PELK_NOT_FOUND = -18,
  PELK_BAD_URL = -19,
  PELK_DECRYPTION_ERROR = -23,       // encrypted stream, wrong or missing decryption
  PELK_CERTIFICATE_ERROR = -24,
};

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
