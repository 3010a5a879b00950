/*
 * Turns status and error codes into display texts. Status texts come from a switch over the four
 * states. Error texts come from a table indexed by the numeric value, where a null slot or an
 * index past the table's 50 entries falls back to "Unknown", so 1, 9 and anything above 49 share
 * that text. A new error code needs its text at the table index equal to its value, because the
 * lookup goes by position alone.
 */
#include "core/network/data_error.h"

#include <array>

namespace {

// Indexed by value; a null entry has no text of its own.
constexpr std::array<const char*, 50> kErrorTexts = {
    "None",                            // 0
    nullptr,                           // 1: generic failure
    "Resolve",                         // 2
    "Timeout",                         // 3
    "Network",                         // 4
    "Protocol",                        // 5
    "Full",                            // 6
    "Rejected",                        // 7
    "Authentication",                  // 8
    nullptr,                           // 9: not used
    "End of file",                     // 10
    "Overflow",                        // 11
    "Redirected",                      // 12
    "Stopped",                         // 13
    "Limit",                           // 14
    "No Source",                       // 15
    "Not Supported",                   // 16
    "Local file error",                // 17
    "Remote file error",               // 18
    "Replaced",                        // 19
    "P2P error",                       // 20
    "Compression error",               // 21
    "Multiple sources detected",       // 22
    "Adaptive stream",                 // 23
    "TCP connect failed",              // 24
    "RTMP connect failed",             // 25
    "RTMP handshake failed",           // 26
    "Connection closed",               // 27
    "RTMP stream failed",              // 28
    "RTMP publish failed",             // 29
    "RTMP stream closed",              // 30
    "RTMP play failed",                // 31
    "RTMP protocol malfunction",       // 32
    "Timeout, Bad stream data",        // 33
    "Failed to open port",             // 34
    "Data is encrypted",               // 35
    "Transcoder",                      // 36
    "Failed to start program",         // 37
    "Failed to access program",        // 38
    "Akamai authentication",           // 39
    "Over max outputs configuration",  // 40
    "Error",                           // 41
    "Zero bitrate",                    // 42
    "Insufficient bitrate",            // 43
    "No multicast data",               // 44
    "Unaligned timestamps",            // 45
    "Destination address error",       // 46
    "Certificate error",               // 47
    "Invalid file",                    // 48
    "Unsupported encoding",            // 49
};

}  // namespace

// A value outside the four enumerators matches no case and reaches the fallback below instead of
// failing.
std::string to_string(data_status const& status) {
  switch (status) {
    case data_status_offline:
      return "Offline";
    case data_status_connecting:
      return "Connecting";
    case data_status_reconnecting:
      return "Reconnecting";
    case data_status_connected:
      return "Connected";
  }
  return "Unknown";
}

std::string to_string(data_error const& error) {
  // Takes the enum's numeric value to index the table; the underlying type is uint32_t, so no
  // value is negative.
  const uint32_t value = error;
  // Both tests are needed. The size test keeps values above 49 from reading past the table, and
  // the null test covers 1 and 9, whose slots hold no text. Example: 27 gives "Connection closed",
  // while 9 and 60 give "Unknown".
  if (value < kErrorTexts.size() && kErrorTexts[value] != nullptr) return kErrorTexts[value];
  return "Unknown";
}
