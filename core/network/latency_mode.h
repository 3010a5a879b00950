#pragma once

#include <string>

namespace pelk {

// The latency policy of the ready queues, shared by the control messages,
// the sources and the C API.
enum latency_mode {
  dynamic_latency = 0,     // each packet is handed on as it arrives
  increase_on_errors = 1,  // held until the first of its two due times
  static_latency = 2,      // held until the second of its two due times
};

// The mode's name; "error" for any other value.
std::string to_string(latency_mode mode);

}  // namespace pelk
