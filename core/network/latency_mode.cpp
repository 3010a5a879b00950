/*
 * Maps each latency mode to its enumerator name, and any value outside the three to "error".
 */
#include "core/network/latency_mode.h"

namespace pelk {

std::string to_string(latency_mode mode) {
  switch (mode) {
    case dynamic_latency: return "dynamic_latency";
    case increase_on_errors: return "increase_on_errors";
    case static_latency: return "static_latency";
  }
  return "error";
}

}  // namespace pelk
