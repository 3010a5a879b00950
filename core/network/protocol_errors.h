#pragma once

#include <cstdint>
#include <string>

// Result codes of a control-message reply.
enum PROTOCOL_ERRORS : uint32_t {
  PROTOCOL_OK = 0,
  PROTOCOL_ERROR = 1,
  PROTOCOL_PID_ERROR = 2,
  PROTOCOL_SERVER_FULL_ERROR = 3,  // no room for another pushed stream
  PROTOCOL_NOT_SUPPORTED_ERROR = 4,
  PROTOCOL_BUSY_ERROR = 5,
  PROTOCOL_QOS_ERROR = 6,
  PROTOCOL_REDIRECT_ERROR = 7,  // a redirect block follows the reply header
  PROTOCOL_ALREADY_CONNECTED = 8,
  PROTOCOL_AUTHENTICATION_ERROR = 9,
  PROTOCOL_NOT_FOUND = 10,
  PROTOCOL_ADAPTIVE = 12,  // an adaptive block follows the reply header
};

// The code's name for log lines; "PROTOCOL_UNKNOWN" for any other value.
std::string to_string(PROTOCOL_ERRORS code);
